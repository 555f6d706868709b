/*
 * Reports progress by writing Kubernetes Event objects through a client supplied at construction.
 * NewEventRecorder fills in the missing options and builds the recorder. Normal and Warning differ
 * only in the type they hand to Report, which tries to create the Event and falls back to Update
 * when one of that name already exists. Both paths pass the text through EventMessage and the
 * times through FormatUTC, so a created and an updated Event obey the same limits and formats.
 */
#include "bootstrapper/eventhandler/events.h"

#include <ctime>

#include "base/status_macros.h"
#include "base/strings.h"

namespace zorn::bootstrapper::eventhandler {

namespace {

using SystemClock = std::chrono::system_clock;

std::string FormatUTC(SystemClock::time_point t, bool micros) {
  // Rounding down, not toward zero, keeps the fraction non-negative for times before 1970: 1.25 s
  // before the epoch becomes second -2 plus 750000 microseconds, printed as 23:59:58.750000Z.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = SystemClock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    char frac[24];  // room for any 64-bit value, though the count is below one million
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    out += frac;
  }
  return out + "Z";
}

// Writes each Event through the Kubernetes client.
class KubeEventRecorder : public EventRecorder {
 public:
  KubeEventRecorder(std::shared_ptr<kube::Interface> client, std::string pod_name, std::string pod_namespace,
                    std::string controller_name, std::string controller_instance, EventRecorderOptions::Now now)
      : client_(std::move(client)),
        pod_name_(std::move(pod_name)),
        pod_namespace_(std::move(pod_namespace)),
        controller_name_(std::move(controller_name)),
        controller_instance_(std::move(controller_instance)),
        now_(std::move(now)) {}

  base::Status Normal(const base::Context& ctx, const std::string& name, const std::string& reason,
                      const std::string& message) override {
    return Report(ctx, name, reason, message, kEventTypeNormal);
  }
  base::Status Warning(const base::Context& ctx, const std::string& name, const std::string& reason,
                       const std::string& message) override {
    return Report(ctx, name, reason, message, kEventTypeWarning);
  }

 private:
  // Creates first and reads only on a name clash, so the first report of a name costs one request
  // and a later one three: create, get, update. Any other create error goes back to the caller
  // unchanged, with no retry.
  base::Status Report(const base::Context& ctx, const std::string& name, const std::string& reason,
                      const std::string& message, const char* type) {
    // Three clock readings, in this order: first, last, event time.
    auto first = now_();
    auto last = now_();
    auto event_time = now_();
    nlohmann::json ev = {
        {"apiVersion", "v1"},
        {"kind", "Event"},
        {"metadata", {{"name", name}, {"namespace", pod_namespace_}}},
        {"involvedObject", {{"kind", "job"}, {"namespace", pod_namespace_}, {"name", pod_name_}}},
        {"reason", reason},
        {"message", EventMessage(message)},
        {"firstTimestamp", FormatTime(first)},
        {"lastTimestamp", FormatTime(last)},
        {"count", 1},
        {"type", type},
        {"eventTime", FormatMicroTime(event_time)},
        {"action", "None"},
        {"reportingComponent", controller_name_},
        {"reportingInstance", controller_instance_},
    };
    auto created = client_->CreateEvent(ctx, pod_namespace_, ev);
    if (created.ok()) return base::Ok();
    // Only a name clash means there is an Event to overwrite; after any other failure Update would
    // have nothing certain to read.
    if (!kube::IsAlreadyExists(created.error())) return created.error();
    return Update(ctx, name, reason, message, type);
  }

  // Changes only the fields of the latest report. The first timestamp, the event time and the
  // involved object stay as they were read. The clock is read once more here, after the three
  // readings in Report.
  base::Status Update(const base::Context& ctx, const std::string& name, const std::string& reason,
                      const std::string& message, const char* type) {
    ZORN_ASSIGN_OR_RETURN(nlohmann::json ev, client_->GetEvent(ctx, pod_namespace_, name));
    // Indexing a JSON array or string by key throws, so this check turns an unexpected reply into
    // an ordinary error.
    if (!ev.is_object()) return base::Errorf("event \"%s\" is not an object", name.c_str());
    int64_t count = 0;
    // A missing or non-integer count is taken as 0, so the update writes 1; a stored 3 becomes 4.
    if (ev.contains("count") && ev["count"].is_number_integer()) count = ev["count"].get<int64_t>();
    ev["reason"] = reason;
    ev["message"] = EventMessage(message);
    ev["lastTimestamp"] = FormatTime(now_());
    ev["type"] = type;
    ev["count"] = count + 1;
    // The object goes back whole, with the resourceVersion that was read.
    ZORN_RETURN_IF_ERROR(client_->UpdateEvent(ctx, pod_namespace_, ev));
    return base::Ok();
  }

  std::shared_ptr<kube::Interface> client_;
  std::string pod_name_;
  std::string pod_namespace_;
  std::string controller_name_;
  std::string controller_instance_;
  // Must hold a callable, since calling an empty std::function throws; NewEventRecorder puts in
  // the system clock when none is given.
  EventRecorderOptions::Now now_;
};

}  // namespace

std::string EventMessage(std::string_view message, size_t limit) {
  // Valid UTF-8 first: a replaced byte grows to three, and the limit counts the bytes sent.
  std::string text;
  text.reserve(message.size());
  for (std::string_view rest = message; !rest.empty();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(rest, width);
    // Width 1 marks an undecodable byte. A U+FFFD that is really in the input is three bytes wide
    // and takes the copying branch.
    if (r == 0xFFFD && width == 1) {
      base::AppendRune(text, r);
    } else {
      text.append(rest.substr(0, width));
    }
    rest.remove_prefix(width);
  }
  if (text.size() <= limit) return text;
  // Guards the unsigned subtraction below against wrapping around. A limit equal to the marker's
  // 15 bytes still passes and yields the marker alone.
  if (limit < kTruncatedMarker.size()) return std::string();
  // Keep whole characters only: step back over continuation bytes (10xxxxxx) to the start of
  // the character that would straddle the cut.
  size_t keep = limit - kTruncatedMarker.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  // With the limit of 1024, keep starts at 1009. If byte 1009 continues a character begun at 1008,
  // keep drops to 1008 and the result is 1023 bytes long.
  text.resize(keep);
  text.append(kTruncatedMarker);
  return text;
}

std::string FormatTime(SystemClock::time_point t) { return FormatUTC(t, false); }
std::string FormatMicroTime(SystemClock::time_point t) { return FormatUTC(t, true); }

base::Result<std::shared_ptr<EventRecorder>> NewEventRecorder(std::shared_ptr<const kube::RESTConfig> rest_config,
                                                              const std::string& pod_name,
                                                              const std::string& pod_namespace,
                                                              const std::string& controller_name,
                                                              const std::string& controller_instance) {
  return NewEventRecorder(std::move(rest_config), pod_name, pod_namespace, controller_name, controller_instance,
                          EventRecorderOptions{});
}

base::Result<std::shared_ptr<EventRecorder>> NewEventRecorder(
    std::shared_ptr<const kube::RESTConfig> rest_config, const std::string& pod_name, const std::string& pod_namespace,
    const std::string& controller_name, const std::string& controller_instance, EventRecorderOptions options) {
  // A caller's factory may ignore the configuration, as the one in program.cc does to reuse the
  // run's client.
  if (!options.new_client) options.new_client = &kube::NewLazyClient;
  if (!options.now) options.now = [] { return SystemClock::now(); };
  ZORN_ASSIGN_OR_RETURN(auto client, options.new_client(std::move(rest_config)));
  return std::shared_ptr<EventRecorder>(std::make_shared<KubeEventRecorder>(
      client, pod_name, pod_namespace, controller_name, controller_instance, std::move(options.now)));
}

}  // namespace zorn::bootstrapper::eventhandler
