/*
 * Pins what an operator or a script sees of a diagnosis: the text report, the JSON report, the
 * names and icons of the statuses and the exit status. Most report tests share one sample list
 * with a check of each status and compare the complete output, so a change in wording, spacing or
 * key order shows up here. Smaller lists cover colour, absent fixes, invalid bytes and the exit
 * status.
 */
#include "diagnose/check.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorn::diagnose {
namespace {

// One check of each status. The quotes inside the texts exercise JSON escaping, and the checks
// with none, one and two details cover the different forms of that object. The skip is given only
// its reason; the "skipped: " that the reports show before it is not part of this input.
std::vector<Check> SampleChecks() {
  return {
      Check::Pass("cluster.version", "API server", "v1.30.4").With("gitVersion", "v1.30.4"),
      Check::Warn("secrets.proxy", "Proxy settings", "no proxy configured",
                  "create the proxy Secret if the cluster needs a proxy"),
      Check::Fail("cluster.rights", "Rights", "cannot create events in namespace \"zorn\"",
                  "grant: apiGroups [\"\"], resources [\"events\"], verbs [\"create\"]")
          .With("missing", "create events")
          .With("namespace", "zorn"),
      Check::Skip("service.agent", "Agent", "the TLS handshake failed"),
  };
}

TEST(CheckStatus, NamesAndIcons) {
  struct Case {
    CheckStatus status;
    std::string name;
    api::Icon icon;
  };
  const Case cases[] = {
      {CheckStatus::kPass, "pass", api::Icon::kPass},
      {CheckStatus::kWarn, "warn", api::Icon::kWarning},
      {CheckStatus::kFail, "fail", api::Icon::kFail},
      {CheckStatus::kSkip, "skip", api::Icon::kQuestion},
  };
  // Name and status are checked in both directions, so a name that is printed can be parsed back
  // to the same status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckStatusName(c.status), c.name);
    EXPECT_EQ(ParseCheckStatus(c.name), c.status);
    EXPECT_EQ(CheckIcon(c.status), c.icon);
  }
  // Parsing takes whole names only: a longer word that begins with "fail" is no status, and
  // neither is the empty string.
  EXPECT_EQ(ParseCheckStatus("failed"), std::nullopt);
  EXPECT_EQ(ParseCheckStatus(""), std::nullopt);
}

TEST(TextReport, OneLinePerCheckAndAFixLineOnFailure) {
  // A warning gets a fix line as well as a failure, while the pass and the skip have none. The
  // order of the checks is kept, not sorted by severity.
  EXPECT_EQ(TextReport(SampleChecks(), false),
            "\u221a API server: v1.30.4\n"
            "! Proxy settings: no proxy configured\n"
            "  fix: create the proxy Secret if the cluster needs a proxy\n"
            "x Rights: cannot create events in namespace \"zorn\"\n"
            "  fix: grant: apiGroups [\"\"], resources [\"events\"], verbs [\"create\"]\n"
            "? Agent: skipped: the TLS handshake failed\n");
}

TEST(TextReport, ColouredIconsOnly) {
  std::vector<Check> checks = {Check::Fail("a", "A", "broken", "mend it"), Check::Pass("b", "B", "fine")};
  // The reset code comes directly after the icon, so the title, the finding and the fix line stay
  // uncoloured.
  EXPECT_EQ(TextReport(checks, true),
            "\x1b[31mx\x1b[0m A: broken\n"
            "  fix: mend it\n"
            "\x1b[32m\u221a\x1b[0m B: fine\n");
}

TEST(TextReport, ThroughTheConsoleGoesToItsOutputWriter) {
  std::ostringstream out, err;
  // The level is kCritical to show that the report is printed regardless of how little the console
  // logs.
  api::Console console(api::ConsoleOptions{api::ConsoleLevel::kCritical, false, &out, &err});
  RenderText(console, SampleChecks());
  EXPECT_EQ(out.str(), TextReport(SampleChecks(), false));
  EXPECT_EQ(err.str(), "");
}

TEST(TextReport, NoFixLineWithoutAFix) {
  std::vector<Check> checks = {Check::Fail("a", "A", "broken", ""), Check::Warn("b", "B", "odd", "")};
  EXPECT_EQ(TextReport(checks, false), "x A: broken\n! B: odd\n");
}

TEST(JSONReport, StableKeysInOrder) {
  // The text is compared whole, which fixes the order of the keys, the indent of two spaces and
  // the final newline. Fields without content stay present, as "" for a fix and {} for details, so
  // a reader need not test for them.
  EXPECT_EQ(JSONReport(SampleChecks()), R"([
  {
    "id": "cluster.version",
    "title": "API server",
    "status": "pass",
    "finding": "v1.30.4",
    "fix": "",
    "details": {
      "gitVersion": "v1.30.4"
    }
  },
  {
    "id": "secrets.proxy",
    "title": "Proxy settings",
    "status": "warn",
    "finding": "no proxy configured",
    "fix": "create the proxy Secret if the cluster needs a proxy",
    "details": {}
  },
  {
    "id": "cluster.rights",
    "title": "Rights",
    "status": "fail",
    "finding": "cannot create events in namespace \"zorn\"",
    "fix": "grant: apiGroups [\"\"], resources [\"events\"], verbs [\"create\"]",
    "details": {
      "missing": "create events",
      "namespace": "zorn"
    }
  },
  {
    "id": "service.agent",
    "title": "Agent",
    "status": "skip",
    "finding": "skipped: the TLS handshake failed",
    "fix": "",
    "details": {}
  }
]
)");
}

TEST(JSONReport, EveryObjectHasExactlyTheDocumentedKeys) {
  auto doc = nlohmann::json::parse(JSONReport(SampleChecks()));
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 4u);
  for (const auto& obj : doc) {
    ASSERT_TRUE(obj.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : obj.items()) keys.push_back(key);
    // The parsed json type keeps its keys sorted, so this list is alphabetical whatever order the
    // report uses. It checks that no key is absent or added; the order in the text is left to the
    // test above.
    EXPECT_EQ(keys, (std::vector<std::string>{"details", "finding", "fix", "id", "status", "title"}));
    for (const char* k : {"id", "title", "status", "finding", "fix"}) EXPECT_TRUE(obj[k].is_string()) << k;
    EXPECT_TRUE(obj["details"].is_object());
  }
}

TEST(JSONReport, EmptyReportAndInvalidBytes) {
  EXPECT_EQ(JSONReport({}), "[]\n");
  // The byte 0xff cannot occur in valid UTF-8. It has to come out as the replacement character
  // U+FFFD, so that one bad byte in a finding neither stops the report nor makes it unparsable.
  auto doc = nlohmann::json::parse(JSONReport({Check::Fail("x", "X", "bad \xff byte", "")}));
  EXPECT_EQ(doc[0]["finding"], "bad \ufffd byte");
}

TEST(ExitStatus, FailuresOnlyCount) {
  struct Case {
    std::string name;
    std::vector<Check> checks;
    int want;
  };
  // Warnings and skips leave the status at 0, as does an empty list. A single failure makes it 1,
  // even beside a pass.
  const Case cases[] = {
      {"none", {}, 0},
      {"passes", {Check::Pass("a", "A", "")}, 0},
      {"warnings and skips", {Check::Warn("a", "A", "", ""), Check::Skip("b", "B", "")}, 0},
      {"one failure", {Check::Pass("a", "A", ""), Check::Fail("b", "B", "", "")}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatus(c.checks), c.want) << c.name;
}

}  // namespace
}  // namespace zorn::diagnose
