#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace fs = std::filesystem;

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-process-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(
        p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static int run_and_wait(platform::ChildProcess& child) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, child.wait(), boost::asio::use_future);
    io.run();
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : -1;
  }

  // True once `pid` no longer exists at all (reaped, not a zombie).
  static bool gone(pid_t pid) {
    for (int i = 0; i < 10000; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // True once sweeps of `reaper` have reaped `pid`.
  static bool gone_after_sweeps(platform::Reaper& reaper, pid_t pid) {
    for (int i = 0; i < 10000; ++i) {
      if (reaper.sweep() == 0) return ::kill(pid, 0) != 0 && errno == ESRCH;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(Process, ArgumentsArriveExactlyAsGivenWithoutAShell) {
  auto out = dir_ / "argv";
  auto p = script("args.sh", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$OUT\"\n");
  ::setenv("OUT", out.c_str(), 1);
  std::vector<std::string> args = {
      "device_applied",           "--ip", "10.26.0.2", "with space",   "\"quoted\" 'single'",
      "$(touch pwned); rm -rf *", "a\nb", "",          "`id` | & > <", "中文 ü"};
  auto child = platform::spawn_process(p.string(), args);
  ::unsetenv("OUT");
  ASSERT_TRUE(child) << child.error().full();
  const pid_t pid = child->pid();
  int status = run_and_wait(*child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string expected;
  for (auto& a : args) expected += a + '\0';
  EXPECT_EQ(read(out), expected);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  // Reaped by wait: nothing left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Process, StandardStreamsOnDevNullAndNoInheritedDescriptors) {
  int leak = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 3);
  auto out = dir_ / "fds";
  // Where the shell's descriptors point (its own script file and pipes aside).
  auto p = script("fds.sh", "s=$(readlink /proc/$$/fd/*); echo \"$s\" > " + out.string() + "\n");
  auto child = platform::spawn_process(p.string(), {});
  ASSERT_TRUE(child);
  run_and_wait(*child);
  ::close(leak);
  const std::string fds = read(out);
  int nulls = 0;
  for (auto pos = fds.find("/dev/null"); pos != std::string::npos;
       pos = fds.find("/dev/null", pos + 1))
    ++nulls;
  EXPECT_EQ(nulls, 3) << fds;
  EXPECT_EQ(fds.find("/dev/zero"), std::string::npos) << fds;
}

TEST_F(Process, MissingOrNonExecutableProgramFailsToStart) {
  auto missing = platform::spawn_process((dir_ / "nope.sh").string(), {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), std::strerror(ENOENT));
  auto p = script("plain.sh", "exit 0\n", false);
  auto denied = platform::spawn_process(p.string(), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().full(), std::strerror(EACCES));
  // glibc reaps the failed child: none is left behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Process, AChildNobodyWaitsForIsStillReaped) {
  auto p = script("short.sh", "exit 3\n");
  pid_t pid;
  {
    auto child = platform::spawn_process(p.string(), {});
    ASSERT_TRUE(child);
    pid = child->pid();
  }  // dropped without wait
  EXPECT_TRUE(gone(pid)) << "process " << pid << " left as a zombie";
}

// With an environment given, the child has exactly that one; without, ours.
TEST_F(Process, TheChildGetsTheGivenEnvironment) {
  // Each child writes to the file named by its argument.
  auto p =
      script("env.sh", "printf '%s|%s|%s' \"$GIVEN\" \"$PARENT_ONLY\" \"$SECRET_VAR\" > \"$1\"\n");
  const auto own_out = dir_ / "own", given_out = dir_ / "given";
  ::setenv("PARENT_ONLY", "parent", 1);
  ::setenv("SECRET_VAR", "s3cret", 1);
  ::setenv("GIVEN", "inherited", 1);
  auto own = platform::spawn_process(p.string(), {own_out.string()});
  auto given = platform::spawn_process(p.string(), {given_out.string()},
                                       std::vector<std::string>{"GIVEN=given"});
  const std::string_view drop[] = {"SECRET_VAR", "GIVEN"};
  auto filtered = platform::environment_without(drop);
  ::unsetenv("PARENT_ONLY");
  ::unsetenv("SECRET_VAR");
  ::unsetenv("GIVEN");
  ASSERT_TRUE(own && given);
  run_and_wait(*own);
  run_and_wait(*given);
  EXPECT_EQ(read(own_out), "inherited|parent|s3cret");
  EXPECT_EQ(read(given_out), "given||");

  EXPECT_NE(std::find(filtered.begin(), filtered.end(), "PARENT_ONLY=parent"), filtered.end());
  for (const auto& e : filtered) {
    EXPECT_FALSE(e.starts_with("SECRET_VAR=")) << e;
    EXPECT_FALSE(e.starts_with("GIVEN=")) << e;
  }
}

// A reaper that cannot create a thread keeps the child and reaps it on a
// later sweep instead of ending the process.
TEST_F(Process, AReaperWithoutThreadsReapsLater) {
  int starts = 0;
  platform::Reaper reaper([&](std::function<void()>) {
    ++starts;
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  });
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  EXPECT_NO_THROW(reaper.reap(pid));
  EXPECT_EQ(starts, 1);
  // The child ends at once; sweeps find it ended and reap it.
  bool reaped = false;
  for (int i = 0; i < 10000 && !reaped; ++i) {
    reaped = reaper.sweep() == 0;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(reaped);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A child still running stays kept across sweeps until it ends.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    ::close(gate[1]);
    (void)!::read(gate[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(gate[0]);
  reaper.reap(pid);
  EXPECT_EQ(reaper.sweep(), 1u);
  EXPECT_EQ(::kill(pid, 0), 0);  // running, not reaped
  ::close(gate[1]);
  EXPECT_TRUE(gone_after_sweeps(reaper, pid));
}

// A reaper whose threads start reaps in the background without sweeps.
TEST_F(Process, AReaperWithThreadsReapsInTheBackground) {
  platform::Reaper reaper(
      [](std::function<void()> body) { std::thread(std::move(body)).detach(); });
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  reaper.reap(pid);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(reaper.sweep(), 0u);
}

}  // namespace
