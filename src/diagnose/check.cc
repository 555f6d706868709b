/*
 * Models the results of diagnostic checks and turns a list of them into console text, JSON or a
 * process exit code. Checks are made through the four factories, which set the fields that fit
 * each status. One table ties a status to its name and icon, and both reports take their wording
 * from the same finding helper, so a skipped check reads alike in each. The reports keep the order
 * of the list.
 */
#include "diagnose/check.h"

#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace zorn::diagnose {
namespace {

struct StatusRow {
  CheckStatus status;
  std::string_view name;
  api::Icon icon;
};

// Used in both directions, status to row and name to status. A new status needs its own row, since
// RowOf answers with the first one, pass, when it finds no match.
constexpr StatusRow kStatuses[] = {
    {CheckStatus::kPass, "pass", api::Icon::kPass},
    {CheckStatus::kWarn, "warn", api::Icon::kWarning},
    {CheckStatus::kFail, "fail", api::Icon::kFail},
    {CheckStatus::kSkip, "skip", api::Icon::kQuestion},
};

const StatusRow& RowOf(CheckStatus status) {
  for (const StatusRow& row : kStatuses) {
    if (row.status == status) return row;
  }
  return kStatuses[0];
}

Check Make(std::string id, std::string title, CheckStatus status, std::string finding, std::string fix) {
  Check c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.status = status;
  c.finding = std::move(finding);
  c.fix = std::move(fix);
  return c;
}

}  // namespace

std::string_view CheckStatusName(CheckStatus status) { return RowOf(status).name; }

// The match is exact, including case: "warn" is found, while "Warn" or an empty name gives
// nullopt.
std::optional<CheckStatus> ParseCheckStatus(std::string_view name) {
  for (const StatusRow& row : kStatuses) {
    if (row.name == name) return row.status;
  }
  return std::nullopt;
}

api::Icon CheckIcon(CheckStatus status) { return RowOf(status).icon; }

Check Check::Pass(std::string id, std::string title, std::string finding) {
  return Make(std::move(id), std::move(title), CheckStatus::kPass, std::move(finding), "");
}

Check Check::Warn(std::string id, std::string title, std::string finding, std::string fix) {
  return Make(std::move(id), std::move(title), CheckStatus::kWarn, std::move(finding), std::move(fix));
}

Check Check::Fail(std::string id, std::string title, std::string finding, std::string fix) {
  return Make(std::move(id), std::move(title), CheckStatus::kFail, std::move(finding), std::move(fix));
}

// The reason goes into its own field and the finding stays empty; ShownFinding joins them for
// display, so "no access" is shown as "skipped: no access".
Check Check::Skip(std::string id, std::string title, std::string reason) {
  Check c = Make(std::move(id), std::move(title), CheckStatus::kSkip, "", "");
  c.skip_reason = std::move(reason);
  return c;
}

std::string ShownFinding(const Check& check) {
  if (check.status == CheckStatus::kSkip) return "skipped: " + check.skip_reason;
  return check.finding;
}

void RenderText(const api::Console& console, const std::vector<Check>& checks) {
  for (const Check& check : checks) {
    console.Status(CheckIcon(check.status), check.title + ": " + ShownFinding(check));
    // Text output shows a fix just for warnings and failures that have one; the JSON report writes
    // the field for every check, even when empty.
    if ((check.status == CheckStatus::kFail || check.status == CheckStatus::kWarn) && !check.fix.empty()) {
      console.Line("  fix: " + check.fix);
    }
  }
}

std::string TextReport(const std::vector<Check>& checks, bool colour) {
  std::ostringstream out;
  // Both streams of the console are the same buffer, so the text is complete whichever one it
  // writes to.
  RenderText(api::Console(api::ConsoleOptions{api::ConsoleLevel::kInfo, colour, &out, &out}), checks);
  return out.str();
}

// The ordered JSON type keeps keys in the order they are added here, which makes the output stable
// to read and compare.
std::string JSONReport(const std::vector<Check>& checks) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Check& check : checks) {
    // Starting from an explicit object makes a check without details print {} instead of null.
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    for (const auto& [key, value] : check.details) details[key] = value;
    array.push_back({{"id", check.id},
                     {"title", check.title},
                     {"status", std::string(CheckStatusName(check.status))},
                     {"finding", ShownFinding(check)},
                     {"fix", check.fix},
                     {"details", std::move(details)}});
  }
  // Invalid UTF-8 in a finding (a server's bytes quoted) is replaced rather than thrown on.
  return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Warnings and skipped checks do not affect the exit code, and an empty list gives 0.
int ExitStatus(const std::vector<Check>& checks) {
  for (const Check& check : checks) {
    if (check.status == CheckStatus::kFail) return 1;
  }
  return 0;
}

}  // namespace zorn::diagnose
