// Progress reports as Kubernetes Events in the bootstrapper's namespace: one Event object per
// action name, created on the first report and overwritten (count + 1) on every later one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "kube/client.h"
#include "kube/rest_config.h"

namespace zorn::bootstrapper::eventhandler {

inline constexpr const char* kEventTypeNormal = "Normal";
inline constexpr const char* kEventTypeWarning = "Warning";

// The longest message the API server takes for an Event that carries an event time: 1,024
// bytes (so at most as many characters). A longer one is refused as Invalid.
inline constexpr size_t kMaxEventMessageLength = 1024;
// Ends a message that had to be cut.
inline constexpr std::string_view kTruncatedMarker = "... (truncated)";

// The message as it is written into an Event: bytes that are not valid UTF-8 become U+FFFD;
// when the result is longer than `limit` bytes it is cut after its last whole character that
// leaves room for kTruncatedMarker, and the marker is appended (never more than `limit` bytes).
std::string EventMessage(std::string_view message, size_t limit = kMaxEventMessageLength);

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  // `name` is the action word ("PreFlightRun") and names the Event object.
  virtual base::Status Normal(const base::Context& ctx, const std::string& name, const std::string& reason,
                              const std::string& message) = 0;
  virtual base::Status Warning(const base::Context& ctx, const std::string& name, const std::string& reason,
                               const std::string& message) = 0;
};

// Seams of the recorder: how its client is made and where the time comes from.
struct EventRecorderOptions {
  using ClientFactory =
      std::function<base::Result<std::shared_ptr<kube::Interface>>(std::shared_ptr<const kube::RESTConfig>)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;
  ClientFactory new_client;  // default: a client that sends nothing until first used
  Now now;                   // default: the system clock
};

// Creates the recorder's client for the configuration; that is its only failure, returned
// unchanged. No request is sent.
base::Result<std::shared_ptr<EventRecorder>> NewEventRecorder(std::shared_ptr<const kube::RESTConfig> rest_config,
                                                              const std::string& pod_name,
                                                              const std::string& pod_namespace,
                                                              const std::string& controller_name,
                                                              const std::string& controller_instance);
base::Result<std::shared_ptr<EventRecorder>> NewEventRecorder(
    std::shared_ptr<const kube::RESTConfig> rest_config, const std::string& pod_name, const std::string& pod_namespace,
    const std::string& controller_name, const std::string& controller_instance, EventRecorderOptions options);

// "2026-12-16T08:00:00Z" (seconds) and "2026-12-16T08:00:00.123456Z" (microseconds), in UTC.
std::string FormatTime(std::chrono::system_clock::time_point t);
std::string FormatMicroTime(std::chrono::system_clock::time_point t);

}  // namespace zorn::bootstrapper::eventhandler
