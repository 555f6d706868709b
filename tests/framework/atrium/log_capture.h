// A JSON or text log written into memory, safe to read while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logconfig/logger.h"

namespace zorn::testfakes {

class LogCapture {
 public:
  explicit LogCapture(logconfig::Format format = logconfig::Format::kJSON,
                      logconfig::Level level = logconfig::Level::kInfo)
      : stream_(&buf_), sink_(std::make_shared<logconfig::Sink>(&stream_, level, format)) {}

  logconfig::Logger Logger() const { return logconfig::Logger(sink_); }

  std::string Text() const { return buf_.Contents(); }

  // Every line parsed as JSON (JSON format only).
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // The lines whose message is `msg`.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines()) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }

  // The messages, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& l : Lines()) out.push_back(l.value("msg", ""));
    return out;
  }

 private:
  class LockedBuf : public std::stringbuf {
   public:
    std::string Contents() const {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      return str();
    }

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      return std::stringbuf::overflow(c);
    }

   private:
    mutable std::recursive_mutex mu_;
  };

  LockedBuf buf_;
  std::ostream stream_;
  std::shared_ptr<logconfig::Sink> sink_;
};

}  // namespace zorn::testfakes
