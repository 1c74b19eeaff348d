#pragma once
// Captures the log lines of every logger while the object lives.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.h"

namespace test_support {

class LogCapture {
 public:
  LogCapture() : old_(base::log::sinks()) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    sink_->set_pattern("%l %n %v");
    auto all = old_;
    all.push_back(sink_);
    base::log::set_sinks(all);
  }
  ~LogCapture() { base::log::set_sinks(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "level target message" per line, oldest first.
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }

  // Lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::vector<spdlog::sink_ptr> old_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace test_support
