/*
 * Works out how far the local clock is from a peer's by the Date headers of HTTP answers, and
 * judges certificates by both clocks. A wrapping transport times each request and keeps the first
 * dated answer in a state that it shares, under a mutex, with its recorder. SkewOf turns such a
 * reading into whole seconds, and CheckClock weighs the skews and the certificate chain into one
 * result. The readings have to be fetched after the wrapped requests have run, and their order
 * matters, because the first usable one serves as the reference clock.
 */
#include "diagnose/clock_checks.h"

#include <time.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/duration.h"
#include "diagnose/text.h"
#include "http/date.h"
#include "kube/credentials.h"

namespace zorn::diagnose {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

std::string RFC3339(system_clock::time_point t) {
  // Flooring first hands to_time_t a whole second, so the result does not depend on how that
  // conversion rounds.
  const time_t s = system_clock::to_time_t(std::chrono::floor<seconds>(t));
  struct tm tm {};
  ::gmtime_r(&s, &tm);
  char buf[32];
  return std::string(buf, ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

// "10m0s behind", "45s ahead of".
std::string Relation(seconds skew) {
  const seconds magnitude(std::llabs(skew.count()));
  return base::FormatDuration(magnitude) + (skew.count() > 0 ? " behind" : " ahead of");
}

// The key of a peer in the details: "the API server" -> "api_server".
std::string PeerKey(const std::string& peer) {
  std::string key;
  // rfind with position 0 matches just at the start, so a "the " further inside a name stays. The
  // cast to unsigned char is needed because tolower is undefined for a negative char.
  for (char c : peer.rfind("the ", 0) == 0 ? peer.substr(4) : peer) {
    key += (c == ' ' || c == '-') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// Whether `t` lies within the certificate's validity; nothing when its bounds are unknown.
std::optional<bool> ValidAt(const std::string& not_before, const std::string& not_after, system_clock::time_point t) {
  auto from = kube::ParseRFC3339(not_before);
  auto until = kube::ParseRFC3339(not_after);
  // One unreadable bound is enough to give no answer; the callers then leave the certificate out
  // instead of calling it invalid. Both bounds count as inside.
  if (!from || !until) return std::nullopt;
  return *from <= t && t <= *until;
}

std::string ValidityWords(bool valid, const std::string& not_before, system_clock::time_point t) {
  if (valid) return "valid";
  auto from = kube::ParseRFC3339(not_before);
  return from && t < *from ? "not yet valid" : "expired";
}

}  // namespace

// `peer` is set in the recorder's constructor, before the state is shared, and is read without
// changes after that; `reading` is the part that `mu` guards.
struct ClockRecorder::State {
  std::string peer;
  mutable std::mutex mu;
  std::optional<ClockReading> reading;
};

namespace {

class RecordingTransport : public http::Transport {
 public:
  RecordingTransport(std::shared_ptr<http::Transport> next, std::shared_ptr<ClockRecorder::State> state)
      : next_(std::move(next)), state_(std::move(state)) {}

  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req) override {
    // The two clock readings have to enclose the request: the peer writes its Date somewhere
    // between them, and SkewOf relies on that.
    const auto sent = system_clock::now();
    base::Result<http::Response> resp = next_->Do(ctx, req);
    const auto received = system_clock::now();
    if (resp.ok() && !resp->Header("Date").empty()) {
      std::lock_guard<std::mutex> lock(state_->mu);
      // The first dated answer wins, so later ones do not change the reading. The answer itself is
      // returned as it came, whether it failed or not.
      if (!state_->reading) state_->reading = ClockReading{state_->peer, resp->Header("Date"), sent, received};
    }
    return resp;
  }

 private:
  std::shared_ptr<http::Transport> next_;
  std::shared_ptr<ClockRecorder::State> state_;
};

}  // namespace

ClockRecorder::ClockRecorder(std::string peer) : state_(std::make_shared<State>()) { state_->peer = std::move(peer); }

std::shared_ptr<http::Transport> ClockRecorder::Wrap(std::shared_ptr<http::Transport> next) const {
  if (!next) return nullptr;
  // Each wrapped transport gets the same state, so several of them still yield one reading, from
  // whichever dated answer is recorded first.
  return std::make_shared<RecordingTransport>(std::move(next), state_);
}

std::optional<ClockReading> ClockRecorder::reading() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->reading;
}

std::optional<seconds> SkewOf(const ClockReading& reading) {
  auto date = http::ParseHTTPDate(reading.date);
  if (!date) return std::nullopt;
  // The server wrote the Date at a time in [date, date + 1s), while the local clock read between
  // `sent` and `received`.
  const auto low = *date - reading.received;
  // Together with `low` this bounds the true skew. With Date 12:00:00, sent 12:00:02.0 and
  // received 12:00:02.5, low is -2.5s and high -1s, so the result is -1.
  const auto high = *date + seconds(1) - reading.sent;
  // A range that includes zero means that the clocks may agree. Otherwise the end nearer zero is
  // taken and cut towards zero: a low of 59.6s gives 59.
  if (low <= system_clock::duration::zero() && high >= system_clock::duration::zero()) return seconds(0);
  return std::chrono::duration_cast<seconds>(low > system_clock::duration::zero() ? low : high);
}

Check CheckClock(const std::vector<ClockReading>& readings, const std::vector<CertificateInfo>& chain,
                 system_clock::time_point now) {
  struct Measured {
    const ClockReading* reading;
    seconds skew;
  };
  std::vector<Measured> measured;
  for (const ClockReading& r : readings) {
    // Readings without a usable Date drop out while the others keep their order. The stored
    // pointers lead into `readings`, which outlives them.
    if (auto skew = SkewOf(r)) measured.push_back({&r, *skew});
  }
  if (measured.empty()) {
    return Check::Skip(
        kClockID, kClockTitle,
        readings.empty() ? "the API server does not answer" : readings.front().peer + " sent no Date header");
  }
  // Collects the details while the status is still open; they are copied to the final check at the
  // end.
  Check details;
  details.With("local_time", RFC3339(now));
  const Measured* worst = &measured.front();
  std::vector<std::string> off;
  for (const Measured& m : measured) {
    const std::string key = PeerKey(m.reading->peer);
    details.With(key + "_time", m.reading->date).With(key + "_skew_seconds", std::to_string(m.skew.count()));
    if (std::llabs(m.skew.count()) > std::llabs(worst->skew.count())) worst = &m;
    // The comparison is strict: a skew of exactly 30 seconds still passes, 31 is reported.
    if (std::llabs(m.skew.count()) > kSkewWarning.count()) {
      off.push_back("the local clock (" + RFC3339(m.reading->received) + ") is " + Relation(m.skew) + " " +
                    m.reading->peer + "'s (" + m.reading->date + ")");
    }
  }
  // A certificate valid by one clock and not by the other: the API server's stands for the
  // right time.
  std::vector<std::string> moved;
  const seconds skew = measured.front().skew;
  for (const CertificateInfo& cert : chain) {
    auto local = ValidAt(cert.not_before, cert.not_after, now);
    auto peer = ValidAt(cert.not_before, cert.not_after, now + skew);
    // A certificate that is valid by both clocks, or by neither, says nothing about the skew, and
    // neither does one whose bounds cannot be read.
    if (!local || !peer || *local == *peer) continue;
    moved.push_back("the management service's certificate \"" + cert.subject + "\" (valid from " + cert.not_before +
                    " until " + cert.not_after + ") is " + ValidityWords(*local, cert.not_before, now) +
                    " by the local clock and " + ValidityWords(*peer, cert.not_before, now + skew) + " by " +
                    measured.front().reading->peer + "'s");
  }
  std::vector<std::string> peers;
  for (const Measured& m : measured) peers.push_back(m.reading->peer + "'s");
  const std::string clocks = JoinText(peers, " and ");
  const seconds magnitude(std::llabs(worst->skew.count()));
  Check check;
  if (off.empty() && moved.empty()) {
    check = Check::Pass(kClockID, kClockTitle,
                        worst->skew.count() == 0
                            ? "the local clock agrees with " + clocks
                            : "the local clock is within " + base::FormatDuration(kSkewWarning) + " of " + clocks +
                                  " (" + Relation(worst->skew) + " " + worst->reading->peer + "'s)");
  } else {
    std::vector<std::string> parts = off;
    parts.insert(parts.end(), moved.begin(), moved.end());
    const std::string fix =
        "synchronise the clock of the node that runs the Pod (NTP, chrony or the cloud's time service): "
        "certificates and tokens are judged by it";
    // A moved certificate fails the check however small the skew: with 15 seconds behind and an
    // expiry 10 seconds from now, it is valid locally and expired for the peer.
    check = magnitude > kSkewFailure || !moved.empty() ? Check::Fail(kClockID, kClockTitle, JoinText(parts, "; "), fix)
                                                       : Check::Warn(kClockID, kClockTitle, JoinText(parts, "; "), fix);
  }
  check.details = details.details;
  return check;
}

std::string ClockExplanation(const TLSVerdict& verdict, std::optional<seconds> skew, system_clock::time_point now) {
  if (!skew || (verdict.failure != TLSFailure::kExpired && verdict.failure != TLSFailure::kNotYetValid)) return "";
  // Adding the skew to `now` gives the API server's time. At local 12:10 with a skew of -600, a
  // certificate that ended at 12:05 is tested at 12:00 and found valid, so the clock explains the
  // refusal.
  auto valid = ValidAt(verdict.not_before, verdict.not_after, now + *skew);
  if (!valid) return "";
  if (*valid) {
    return "the local clock explains it: it is " + Relation(*skew) +
           " the API server's, by whose clock the certificate is valid";
  }
  return std::string("the local clock does not explain it: by the API server's clock too the certificate is ") +
         (verdict.failure == TLSFailure::kExpired ? "expired" : "not yet valid");
}

}  // namespace zorn::diagnose
