#include "rolling_file_sink.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qel2 {

namespace fs = std::filesystem;

RollingFileSink::RollingFileSink(std::string path, bool append, uint64_t limit,
                                 std::string archive_pattern, uint32_t base, uint32_t count)
    : path_(std::move(path)),
      limit_(limit),
      pattern_(std::move(archive_pattern)),
      base_(base),
      count_(count) {
  file_.open(path_, !append);
  size_ = file_.size();
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  if (limit_ > 0 && size_ > 0 && size_ + buf.size() > limit_) roll();
  file_.write(buf);
  // Warnings and errors reach the disk at once; the rest within a second
  // (see setup_logging), which keeps a write call off every request.
  if (msg.level >= spdlog::level::warn) file_.flush();
  size_ += buf.size();
}

void RollingFileSink::flush_() { file_.flush(); }

std::string RollingFileSink::archive(uint32_t n) const {
  std::string out = pattern_;
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

void RollingFileSink::roll() {
  file_.close();
  std::error_code ec;
  if (count_ == 0) {
    fs::remove(path_, ec);
  } else {
    std::error_code ignore;
    fs::remove(archive(base_ + count_ - 1), ignore);
    for (uint32_t i = base_ + count_ - 1; i > base_; --i) {
      if (fs::exists(archive(i - 1), ignore)) fs::rename(archive(i - 1), archive(i), ignore);
    }
    auto first = fs::path(archive(base_));
    if (first.has_parent_path()) fs::create_directories(first.parent_path(), ignore);
    fs::rename(path_, first, ec);
  }
  if (ec) {
    // The lines in the file are still the only copy: reopening it truncated
    // would wipe them. Writing goes on in it, and the next roll-over is tried
    // one limit later. Logging about the logging goes to standard error.
    file_.open(path_, false);
    if (!roll_failure_reported_) {
      std::fprintf(stderr, "log file %s could not be rolled over (%s); writing on in it\n",
                   path_.c_str(), ec.message().c_str());
      roll_failure_reported_ = true;
    }
    size_ = 0;
    return;
  }
  file_.open(path_, true);
  size_ = 0;
}

}  // namespace qel2
