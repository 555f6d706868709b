/*
 * Writes log entries for client calls on a gRPC channel through two interceptors, one for the
 * outcome of a call and one for its messages. gRPC asks each factory for an interceptor when a
 * call starts, then runs Intercept at the hook points of that call. An interceptor therefore
 * belongs to one call and can keep the start time, or the pointer to the response, from one hook
 * to the next. Both kinds build their logger with CallLogger, so the entries of one call share
 * their service and method fields. Each Intercept ends with Proceed, without which the call would
 * stall.
 */
#include "framework/atrium/interceptors.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/interceptor.h>

#include "api/message.h"
#include "base/error.h"

namespace zorn::framework::atrium {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;

// Both forms are built here, before the logger has decided which one it writes, so each logged
// message is serialised twice.
logconfig::RawJSON MessageField(const google::protobuf::Message& message) {
  return logconfig::RawJSON{api::ToJSON(message), api::ToText(message)};
}

// Whole microseconds are taken first, so anything finer is cut off: 1234567 ns become 1234 us,
// then the float 1.234, the text "1.234" and the double nearest to that text.
double ElapsedMilliseconds(std::chrono::steady_clock::duration elapsed) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  float ms = static_cast<float>(us) / 1000.0f;
  // Keep the float's shortest decimal form so the log shows e.g. 1.234, not 1.2339999675750732.
  char buf[32];
  // One byte of the buffer is held back because to_chars writes no terminator and strtod needs
  // one.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, ms);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

namespace {

struct MethodName {
  std::string service;  // between the leading "/" and the last "/"
  std::string method;   // after the last "/"
};

// "/pkg.Service/Get" gives {"pkg.Service", "Get"}. A null or empty name, or one with no slash
// after the leading one, gives "unknown" for both parts, so the log fields are not left out.
MethodName SplitMethod(const char* full) {
  std::string name = full != nullptr ? full : "";
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return {"unknown", "unknown"};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Everything but UNARY counts as a stream, including a client-streaming call that gets a single
// response.
bool IsUnary(const ClientRpcInfo* info) { return info->type() == ClientRpcInfo::Type::UNARY; }

logconfig::Logger CallLogger(const logconfig::Logger& base, const ClientRpcInfo* info, const MethodName& m) {
  return base.WithField("zorn-interceptor", std::string(IsUnary(info) ? "unary" : "stream"))
      .WithFields({{"system", std::string("grpc")},
                   {"span.kind", std::string("client")},
                   {"grpc.service", m.service},
                   {"grpc.method", m.method}});
}

// OK and the failures not listed, such as NOT_FOUND, share the info level; Finished attaches the
// error to the entry of a failure whatever its level.
logconfig::Level LevelForCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return logconfig::Level::kWarning;
    default:
      return logconfig::Level::kInfo;
  }
}

// Stage 1: one line per finished unary call / opened stream.
class LoggingInterceptor : public grpc::experimental::Interceptor {
 public:
  // start_ is declared last and so initialised last: the measured time begins after the logger has
  // been built.
  LoggingInterceptor(const logconfig::Logger& base, ClientRpcInfo* info)
      : unary_(IsUnary(info)),
        log_(CallLogger(base, info, SplitMethod(info->method()))),
        start_(std::chrono::steady_clock::now()) {}

  void Intercept(InterceptorBatchMethods* methods) override {
    // A stream's entry is written as its initial metadata is about to be sent. It therefore
    // carries code OK and the time up to that point, and says nothing about how the stream ends.
    if (!unary_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      Finished("finished client streaming call", grpc::Status::OK);
    }
    if (unary_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      // A missing status is logged as OK rather than dereferenced.
      const grpc::Status* status = methods->GetRecvStatus();
      Finished("finished client unary call", status != nullptr ? *status : grpc::Status::OK);
    }
    methods->Proceed();
  }

 private:
  void Finished(const char* msg, const grpc::Status& status) const {
    auto entry = log_.WithFields({{"grpc.code", base::GRPCCodeName(status.error_code())},
                                  {"grpc.time_ms", ElapsedMilliseconds(std::chrono::steady_clock::now() - start_)}});
    if (!status.ok()) entry = entry.WithError(base::GRPCStatusError(status.error_code(), status.error_message()));
    entry.Log(LevelForCode(status.error_code()), msg);
  }

  bool unary_;
  logconfig::Logger log_;
  std::chrono::steady_clock::time_point start_;
};

// Stage 2: request and response messages, for calls made while payload logging is on.
class PayloadInterceptor : public grpc::experimental::Interceptor {
 public:
  PayloadInterceptor(const logconfig::Logger& base, ClientRpcInfo* info) : unary_(IsUnary(info)) {
    MethodName m = SplitMethod(info->method());
    log_ = CallLogger(base, info, m);
    // The full name in the pool joins service and method with a dot: "pkg.Service" and "Get" are
    // looked up as "pkg.Service.Get". The result is null when the service's generated code is not
    // linked in, and this interceptor then logs nothing.
    method_ = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(m.service + "." + m.method);
    // A call whose shape differs from the declared method's is not a generated stub's call:
    // its messages are not of the declared types.
    if (method_ != nullptr && (method_->client_streaming() || method_->server_streaming()) == unary_) {
      method_ = nullptr;
    }
  }

  // The response of a unary call is only remembered when it arrives and is logged once the status
  // is known, so a failed call leaves no response entry. A stream has no such single response, so
  // each of its messages is logged on arrival.
  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) LogRequest(methods);
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // gRPC hands the message over as an untyped pointer, which the cast takes for a protobuf
      // message. LogMessage does not look into it while method_ is null.
      received_ = static_cast<const google::protobuf::Message*>(methods->GetRecvMessage());
      if (!unary_ && received_ != nullptr) {
        LogMessage("server response payload logged as grpc.response.content field", "grpc.response.content",
                   *received_);
      }
    }
    if (unary_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* status = methods->GetRecvStatus();
      if (status != nullptr && status->ok() && received_ != nullptr) {
        LogMessage("client response payload logged as grpc.response.content", "grpc.response.content", *received_);
      }
    }
    methods->Proceed();
  }

 private:
  // The request is rebuilt from its wire form, so only the method's declared type is trusted.
  void LogRequest(InterceptorBatchMethods* methods) {
    // Without a descriptor there is no type to parse the bytes as. This and the later early
    // returns drop only the log entry; the call itself goes on, since Intercept still reaches
    // Proceed.
    if (method_ == nullptr) return;
    grpc::ByteBuffer* buffer = methods->GetSerializedSendMessage();
    if (buffer == nullptr) return;
    std::vector<grpc::Slice> slices;
    if (!buffer->Dump(&slices).ok()) return;
    std::string wire;
    // The serialised message may be spread over several slices, and parsing needs them joined in
    // order.
    for (const auto& s : slices) wire.append(reinterpret_cast<const char*>(s.begin()), s.size());
    // The prototype is a shared default instance owned by the factory, so it is not freed here;
    // New makes the separate message that is filled.
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(method_->input_type());
    if (prototype == nullptr) return;
    std::unique_ptr<google::protobuf::Message> request(prototype->New());
    if (!request->ParseFromString(wire)) return;
    LogMessage(unary_ ? "client request payload logged as grpc.request.content"
                      : "server request payload logged as grpc.request.content field",
               "grpc.request.content", *request);
  }

  void LogMessage(const char* msg, const char* key, const google::protobuf::Message& m) const {
    if (method_ == nullptr) return;  // not a method of a linked-in service: the type is unknown
    log_.WithField(key, MessageField(m)).Info(msg);
  }

  bool unary_;
  logconfig::Logger log_;
  // Null means that the message types are unknown, which turns off every entry of this
  // interceptor.
  const google::protobuf::MethodDescriptor* method_ = nullptr;
  // Borrowed from the call, not owned; for a unary call it is kept from the message hook to the
  // status hook.
  const google::protobuf::Message* received_ = nullptr;
};

class LoggingFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit LoggingFactory(logconfig::Logger log) : log_(std::move(log)) {}
  // gRPC takes ownership of the returned interceptor and deletes it with the call.
  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    return new LoggingInterceptor(log_, info);
  }

 private:
  logconfig::Logger log_;
};

class PayloadFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  PayloadFactory(logconfig::Logger log, std::shared_ptr<const AtriumConfig> config)
      : log_(std::move(log)), config_(std::move(config)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    // The setting is looked at once, when the call starts. A stream that is already open keeps the
    // choice made then, whatever the setting becomes.
    if (!config_->unsafe_log_payloads) return nullptr;  // no interceptor for this call
    return new PayloadInterceptor(log_, info);
  }

 private:
  logconfig::Logger log_;
  std::shared_ptr<const AtriumConfig> config_;
};

}  // namespace

// The order of the vector is the order of the chain. Hooks before sending run from first to last
// and hooks after receiving from last to first, so a unary call's response payload is logged
// before its "finished" entry. Swapping the two would reverse that.
InterceptorFactories NewInterceptorFactories(const logconfig::Logger& log, std::shared_ptr<const AtriumConfig> config) {
  InterceptorFactories factories;
  factories.push_back(std::make_unique<LoggingFactory>(log));
  factories.push_back(std::make_unique<PayloadFactory>(log, std::move(config)));
  return factories;
}

}  // namespace zorn::framework::atrium
