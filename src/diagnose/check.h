// One check of a diagnosis and the report of all of them.
//
// Each check has a stable id ("cluster.rights", "service.tls", ...), a title for people, a status,
// the finding (what was seen), the fix (what to change; only for warn and fail), the reason a
// skipped check did not run, and details: named facts that tooling may read (certificate
// subjects, days to expiry, the missing rule, ...).
//
// Text report: one line per check, "<icon> <title>: <finding>", the icon by status (pass "√",
// warn "!", fail "x", skip "?"); a skipped check's finding is "skipped: <skip reason>". A check
// that failed or warned and has a fix gets a second line, indented by two spaces,
// "  fix: <fix>". Details are not part of the text report.
//
// JSON report: an array with one object per check, in order, with exactly these keys:
//   "id"       string  the stable id of the check
//   "title"    string  what was checked
//   "status"   string  "pass", "warn", "fail" or "skip"
//   "finding"  string  what was found; for a skipped check, why it did not run
//   "fix"      string  what to change; "" when there is nothing to change
//   "details"  object  string keys, string values (empty object when none)
//
// Exit status: 0 when no check failed (warnings and skips allowed), 1 otherwise.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/console.h"

namespace zorn::diagnose {

enum class CheckStatus { kPass, kWarn, kFail, kSkip };

// "pass", "warn", "fail", "skip".
std::string_view CheckStatusName(CheckStatus status);
std::optional<CheckStatus> ParseCheckStatus(std::string_view name);
// The icon of a status line: pass √, warn !, fail x, skip ?.
api::Icon CheckIcon(CheckStatus status);

struct Check {
  std::string id;
  std::string title;
  CheckStatus status = CheckStatus::kPass;
  std::string finding;
  std::string fix;
  std::string skip_reason;
  std::map<std::string, std::string> details;

  static Check Pass(std::string id, std::string title, std::string finding);
  static Check Warn(std::string id, std::string title, std::string finding, std::string fix);
  static Check Fail(std::string id, std::string title, std::string finding, std::string fix);
  static Check Skip(std::string id, std::string title, std::string reason);

  Check& With(std::string key, std::string value) {
    details[std::move(key)] = std::move(value);
    return *this;
  }
};

// The finding as the report shows it: "skipped: <reason>" for a skipped check.
std::string ShownFinding(const Check& check);

// The text report through the console's status lines (its colour setting applies).
void RenderText(const api::Console& console, const std::vector<Check>& checks);
// The text report as a string (the lines RenderText writes, each ending in a newline).
std::string TextReport(const std::vector<Check>& checks, bool colour);

// The JSON report: a pretty-printed array (two-space indent) and a final newline.
std::string JSONReport(const std::vector<Check>& checks);

// 0 when no check failed, 1 otherwise.
int ExitStatus(const std::vector<Check>& checks);

}  // namespace zorn::diagnose
