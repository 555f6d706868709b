// The local clock against the clocks of the peers the attach talks to. A node whose clock is off
// makes valid certificates look expired or not yet valid, and tokens fail in ways that look like
// trust problems; each answer's Date header tells the peer's time to the second.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnose/check.h"
#include "diagnose/tls_probe.h"
#include "http/transport.h"

namespace zorn::diagnose {

inline constexpr const char* kClockID = "cluster.clock";
inline constexpr const char* kClockTitle = "Clock";
// A skew beyond this is a warning, beyond kSkewFailure a failure.
inline constexpr std::chrono::seconds kSkewWarning{30};
inline constexpr std::chrono::seconds kSkewFailure{300};

// One answer's Date and the local clock just before the request and just after the answer.
struct ClockReading {
  std::string peer;  // "the API server", "the image registry"
  std::string date;  // the Date header as sent; "" when there was none
  std::chrono::system_clock::time_point sent{};
  std::chrono::system_clock::time_point received{};
};

// Takes the clock reading of an HTTP peer from the answers of the attach's own requests as they
// pass, so that no request is added for it.
class ClockRecorder {
 public:
  explicit ClockRecorder(std::string peer);

  // `next`, unchanged but for the reading of the first answer that carries a Date, which this
  // recorder keeps; null when `next` is null. The transport may outlive the recorder.
  std::shared_ptr<http::Transport> Wrap(std::shared_ptr<http::Transport> next) const;

  // The reading kept; nothing before an answer with a Date.
  std::optional<ClockReading> reading() const;

  // What the recorder shares with the transports it made.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The peer's clock minus the local one (positive: the local clock is behind), in whole seconds:
// of all the values the Date's one-second resolution and the request's round trip allow, the one
// nearest zero, so a slow answer never reads as skew. Nothing when the Date is missing or is not
// an HTTP date.
std::optional<std::chrono::seconds> SkewOf(const ClockReading& reading);

// "cluster.clock" from the readings (the API server's first) and the management service's chain
// as received (empty when unknown), judged at `now`. A skew over kSkewWarning warns, over
// kSkewFailure fails, and so does one that moves a certificate of the chain across a bound of its
// validity (valid by one clock, not by the other). Skipped when there is no reading (the API
// server did not answer) or no reading has a Date. Details:
// local_time, and per peer "<key>_time" and "<key>_skew_seconds" (key: api_server, registry, ...).
Check CheckClock(const std::vector<ClockReading>& readings, const std::vector<CertificateInfo>& chain,
                 std::chrono::system_clock::time_point now);

// For a certificate refused as expired or not yet valid: whether the local clock explains it, by
// the API server's `skew` (SkewOf); "" for any other verdict or an unknown skew.
std::string ClockExplanation(const TLSVerdict& verdict, std::optional<std::chrono::seconds> skew,
                             std::chrono::system_clock::time_point now);

}  // namespace zorn::diagnose
