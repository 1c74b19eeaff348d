#pragma once
// Runs a test inside a fresh working directory (the instance manager's files
// are relative to it), and runs one coroutine to its end on a multi-thread
// io_context.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "support/run_mt.h"

namespace qel_web_test {

class TempCwd {
 public:
  TempCwd() {
    namespace fs = std::filesystem;
    old_ = fs::current_path();
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           fmt::format("qel-web-{}-{}-{}", getpid(), info->test_suite_name(), info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  ~TempCwd() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Runs the awaitable made by `make()` and returns its result.
template <class F>
auto run(F make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  test_async::run_mt([&](auto) -> boost::asio::awaitable<void> {
    auto op = make();
    out.emplace(co_await std::move(op));
  });
  return std::move(*out);
}

}  // namespace qel_web_test
