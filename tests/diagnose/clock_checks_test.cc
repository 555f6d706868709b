// The local clock against the API server's Date: the skew within what the Date's resolution and
// the round trip allow, the thresholds, and certificates judged by both clocks.
#include "diagnose/clock_checks.h"

#include <gtest/gtest.h>

#include <deque>

#include "http/date.h"

namespace zorn::diagnose {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-18T08:00:00Z.
const system_clock::time_point kNow = system_clock::from_time_t(1797580800);

// A reading of the API server whose clock is `offset` from the local one, with a round trip of
// `rtt` ending at kNow.
ClockReading Reading(seconds offset, milliseconds rtt = milliseconds(0)) {
  // The Date carries whole seconds only, so the server's real time can be up to a second later
  // than it says. With the default `rtt` of zero, sent and received are both kNow and that second
  // is the whole uncertainty.
  return {"the API server", http::FormatHTTPDate(kNow + offset), kNow - rtt, kNow};
}

// Only the subject and the validity bounds are set, the bounds as UTC text in the form the
// expected findings quote back.
CertificateInfo Certificate(const std::string& not_before, const std::string& not_after) {
  CertificateInfo c;
  c.subject = "CN=zorn.example";
  c.not_before = not_before;
  c.not_after = not_after;
  return c;
}

// The server stamped its Date somewhere between sent and received, so the skew lies between Date -
// received and Date + 1s - sent; the expected value is the point of that range nearest zero, cut
// to whole seconds towards zero. For -600s and 40ms the range is -600s to -598.96s, giving -598.
// For -3s and a 5s round trip it is -3s to +3s, which holds zero. For +45s the lower end, 45, is
// the nearest.
TEST(SkewOfTest, NearestZeroOfWhatTheDateAllows) {
  struct Case {
    std::string name;
    ClockReading reading;
    // Positive when the server is ahead of the local clock; nullopt when the Date is missing or
    // unparsable, which is distinct from a skew of zero.
    std::optional<seconds> skew;
  };
  const std::vector<Case> cases = {
      {"same clock", Reading(seconds(0), milliseconds(40)), seconds(0)},
      {"a slow answer is no skew", Reading(seconds(-3), seconds(5)), seconds(0)},
      {"server behind", Reading(seconds(-600), milliseconds(40)), seconds(-598)},
      {"server ahead", Reading(seconds(45), milliseconds(40)), seconds(45)},
      {"no Date", {"the API server", "", kNow, kNow}, std::nullopt},
      {"not a date", {"the API server", "yesterday", kNow, kNow}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SkewOf(c.reading), c.skew) << c.name;
}

// Readings here have no round trip, so a server behind by n seconds counts as n - 1: -12 is
// reported as 11s and -601 as exactly 600s, or 10m0s. A server ahead keeps its full offset, so 45
// stays 45s. The sign turns round in the text, as a server ahead means a local clock behind.
TEST(CheckClockTest, ThresholdsAndCertificatesMovedAcrossTheirBounds) {
  struct Case {
    std::string name;
    seconds offset;
    // Left empty where the skew alone is to decide the status. At 21s the skew alone passes, but a
    // certificate starting at 08:00:10 is not yet valid locally at 08:00:00 and already valid at
    // the server's 08:00:21, which makes it a failure.
    std::vector<CertificateInfo> chain;
    CheckStatus status;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"agrees", seconds(0), {}, CheckStatus::kPass, "the local clock agrees with the API server's"},
      {"within bounds",
       seconds(-12),
       {},
       CheckStatus::kPass,
       "the local clock is within 30s of the API server's (11s ahead of the API server's)"},
      {"45s behind",
       seconds(45),
       {},
       CheckStatus::kWarn,
       "the local clock (2026-12-18T08:00:00Z) is 45s behind the API server's (Fri, 18 Dec 2026 08:00:45 GMT)"},
      {"10 minutes ahead",
       seconds(-601),
       {},
       CheckStatus::kFail,
       "the local clock (2026-12-18T08:00:00Z) is 10m0s ahead of the API server's (Fri, 18 Dec 2026 07:49:59 GMT)"},
      {"a certificate valid by the server's clock only",
       seconds(21),
       {Certificate("2026-12-18T08:00:10Z", "2027-12-18T08:00:10Z")},
       CheckStatus::kFail,
       "the management service's certificate \"CN=zorn.example\" (valid from 2026-12-18T08:00:10Z until "
       "2027-12-18T08:00:10Z) is not yet valid by the local clock and valid by the API server's"},
      {"a certificate both clocks judge alike",
       seconds(21),
       {Certificate("2026-12-01T00:00:00Z", "2027-12-18T08:00:10Z")},
       CheckStatus::kPass,
       "the local clock is within 30s of the API server's (21s behind the API server's)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check = CheckClock({Reading(c.offset)}, c.chain, kNow);
    EXPECT_EQ(check.id, "cluster.clock");
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.finding, c.finding);
    // A fix is given exactly when the check does not pass.
    EXPECT_EQ(check.fix.empty(), c.status == CheckStatus::kPass) << check.fix;
  }
  Check warned = CheckClock({Reading(seconds(45))}, {}, kNow);
  EXPECT_EQ(warned.fix,
            "synchronise the clock of the node that runs the Pod (NTP, chrony or the cloud's time service): "
            "certificates and tokens are judged by it");
  EXPECT_EQ(warned.details.at("api_server_skew_seconds"), "45");
  EXPECT_EQ(warned.details.at("local_time"), "2026-12-18T08:00:00Z");

  // Without a usable Date from the only peer there is nothing to compare, so the check is skipped
  // with a reason rather than passed or failed.
  Check skipped = CheckClock({{"the API server", "", kNow, kNow}}, {}, kNow);
  EXPECT_EQ(skipped.status, CheckStatus::kSkip);
  EXPECT_EQ(skipped.skip_reason, "the API server sent no Date header");
}

TEST(CheckClockTest, EachPeerJudgedAndNamed) {
  const ClockReading api = Reading(seconds(0));
  // 601s behind with no round trip comes to -600, enough to fail on its own although the API
  // server agrees exactly.
  const ClockReading registry{"the image registry", http::FormatHTTPDate(kNow - seconds(601)), kNow, kNow};
  Check check = CheckClock({api, registry}, {}, kNow);
  EXPECT_EQ(check.status, CheckStatus::kFail);
  EXPECT_EQ(check.finding,
            "the local clock (2026-12-18T08:00:00Z) is 10m0s ahead of the image registry's (Fri, 18 Dec 2026 "
            "07:49:59 GMT)");
  EXPECT_EQ(check.details.at("api_server_skew_seconds"), "0");
  EXPECT_EQ(check.details.at("image_registry_skew_seconds"), "-600");
  // When all peers are within bounds the finding names them all, but the parentheses mention only
  // the one whose skew is not zero.
  EXPECT_EQ(
      CheckClock({api, {"the image registry", http::FormatHTTPDate(kNow + seconds(3)), kNow, kNow}}, {}, kNow).finding,
      "the local clock is within 30s of the API server's and the image registry's (3s behind the image "
      "registry's)");
}

// Answers in turn, each an answer or a failure.
class ScriptedTransport : public http::Transport {
 public:
  // The script must hold at least as many answers as there are calls to Do, since taking the front
  // of an empty deque is undefined.
  explicit ScriptedTransport(std::deque<base::Result<http::Response>> answers) : answers_(std::move(answers)) {}
  base::Result<http::Response> Do(const base::Context&, const http::Request&) override {
    base::Result<http::Response> next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }

 private:
  std::deque<base::Result<http::Response>> answers_;
};

http::Response AnswerWithHeaders(http::Headers headers) {
  http::Response r;
  r.status = 200;
  r.headers = std::move(headers);
  return r;
}

TEST(ClockRecorderTest, KeepsTheFirstAnswerWithADate) {
  ClockRecorder recorder("the image registry");
  // A null transport stays null instead of being wrapped.
  EXPECT_EQ(recorder.Wrap(nullptr), nullptr);
  // The order matters: a failure and an answer without a Date come first and must leave no
  // reading, then a lower-case "date" must be recognised, and the later 09:00 must not replace it.
  auto transport = recorder.Wrap(std::make_shared<ScriptedTransport>(std::deque<base::Result<http::Response>>{
      base::Error("dial tcp: connection refused"),
      AnswerWithHeaders({{"Content-Type", "application/json"}}),
      AnswerWithHeaders(
          {{"date", "Fri, 18 Dec 2026 08:00:00 GMT"}, {"Docker-Distribution-Api-Version", "registry/2.0"}}),
      AnswerWithHeaders({{"Date", "Fri, 18 Dec 2026 09:00:00 GMT"}}),
  }));
  const base::Context ctx = base::Context::Background();
  const http::Request req;
  EXPECT_FALSE(transport->Do(ctx, req).ok());
  auto plain = transport->Do(ctx, req);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Header("Content-Type"), "application/json");  // answers pass unchanged
  EXPECT_FALSE(recorder.reading().has_value());

  // Taken after the first two calls, so the comparison with sent below shows that the reading's
  // times belong to a later request, not to those two or to the wrapping.
  const auto before = system_clock::now();
  ASSERT_TRUE(transport->Do(ctx, req).ok());
  ASSERT_TRUE(transport->Do(ctx, req).ok());
  std::optional<ClockReading> reading = recorder.reading();
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->peer, "the image registry");
  EXPECT_EQ(reading->date, "Fri, 18 Dec 2026 08:00:00 GMT");
  EXPECT_LE(before, reading->sent);
  EXPECT_LE(reading->sent, reading->received);
}

TEST(ClockExplanationTest, SaysWhetherTheLocalClockExplainsARefusal) {
  TLSVerdict expired;
  expired.failure = TLSFailure::kExpired;
  expired.not_before = "2025-12-18T08:00:00Z";
  expired.not_after = "2026-12-18T07:55:00Z";
  // At a skew of -600s the server's clock reads 07:50:00, before the 07:55:00 expiry, while the
  // local 08:00:00 is past it. With no skew both are past it.
  EXPECT_EQ(ClockExplanation(expired, seconds(-600), kNow),
            "the local clock explains it: it is 10m0s ahead of the API server's, by whose clock the certificate is "
            "valid");
  EXPECT_EQ(ClockExplanation(expired, seconds(0), kNow),
            "the local clock does not explain it: by the API server's clock too the certificate is expired");
  // An unknown skew supports neither explanation, so the text is empty.
  EXPECT_EQ(ClockExplanation(expired, std::nullopt, kNow), "");
  // An unknown issuer does not depend on the time, so even a ten-minute skew yields no
  // explanation.
  TLSVerdict unknown_issuer;
  unknown_issuer.failure = TLSFailure::kUnknownIssuer;
  EXPECT_EQ(ClockExplanation(unknown_issuer, seconds(-600), kNow), "");
}

}  // namespace
}  // namespace zorn::diagnose
