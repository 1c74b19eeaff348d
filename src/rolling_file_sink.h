#pragma once
// A log file that rolls over by size into a fixed window of numbered
// archives: the file becomes archive `base`, older archives move up one
// number, and the one beyond base+count-1 is dropped (count 0: the file is
// deleted instead).

#include <cstdint>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace qel2 {

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `archive_pattern` holds "{}" where the archive number goes.
  RollingFileSink(std::string path, bool append, uint64_t limit, std::string archive_pattern,
                  uint32_t base, uint32_t count);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::string archive(uint32_t n) const;
  void roll();

  spdlog::details::file_helper file_;
  std::string path_;
  uint64_t limit_;
  std::string pattern_;
  uint32_t base_;
  uint32_t count_;
  uint64_t size_ = 0;
  bool roll_failure_reported_ = false;
};

}  // namespace qel2
