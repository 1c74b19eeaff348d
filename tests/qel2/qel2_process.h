#pragma once
// Runs the built qel2 binary in a directory of its own and watches its
// console, its exit code and its files.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace qel2_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes a process has read so far (rchar of /proc/PID/io); -1 when gone.
inline int64_t bytes_read(pid_t pid) {
  std::istringstream io(read_file(fs::path("/proc") / std::to_string(pid) / "io"));
  for (std::string key; io >> key;) {
    int64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return -1;
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

using TempDir = ::support::TempDir;

// A loopback port that was free a moment ago.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Exit {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  double cpu_seconds = 0;  // user and system time of all its threads
};

class Qel2 {
 public:
  // Starts qel2 in `dir` with `args`; `env` entries replace or add variables
  // (QEL_WEB_TOKEN and NOTIFY_SOCKET are removed unless given).
  // `program` is another binary to run the same way (a helper program).
  Qel2(const fs::path& dir, std::vector<std::string> args,
       std::vector<std::pair<std::string, std::string>> env = {},
       const std::string& program = QEL2_BINARY)
      : dir_(dir),
        out_(dir / (".qel2-stdout-" + std::to_string(next_id()))),
        err_(dir / (".qel2-stderr-" + std::to_string(next_id()))) {
    std::vector<std::string> argv_s{program};
    for (auto& a : args) argv_s.push_back(std::move(a));
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto key = kv.substr(0, kv.find('='));
      if (key == "QEL_WEB_TOKEN" || key == "NOTIFY_SOCKET") continue;
      bool replaced = false;
      for (const auto& [k, v] : env) replaced = replaced || k == key;
      if (!replaced) env_s.push_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string dir_s = dir.string(), out_s = out_.string(), err_s = err_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_s.c_str()) != 0) ::_exit(127);
      int o = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // The test's own descriptors (an in-process server's listener, say)
      // would otherwise live on in qel2 and count as its sockets.
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Qel2() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

  // Waits for the listening line and returns its port.
  std::optional<uint16_t> wait_listening() {
    static const std::regex re(R"(HTTP API Listening on http://[^\s]*:(\d+))");
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      auto text = out();
      if (std::regex_search(text, m, re)) return static_cast<uint16_t>(std::stoi(m[1]));
      if (poll_exit()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The token of the console's "Web access token" line.
  std::string console_token() const {
    static const std::regex re(R"(Web access token: (\S+))");
    std::smatch m;
    auto text = out();
    return std::regex_search(text, m, re) ? m[1].str() : std::string{};
  }

  // Waits for the process to end (killing it after a long while).
  Exit wait_exit() {
    for (int i = 0; i < 1500 && !poll_exit(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      exited_ = true;
      code_ = 999;
    }
    return Exit{code_, out(), err(), cpu_seconds_};
  }

  Exit signal_and_wait(int sig) {
    ::kill(pid_, sig);
    return wait_exit();
  }

  bool poll_exit() {
    if (exited_) return true;
    int st = 0;
    rusage usage{};
    if (::wait4(pid_, &st, WNOHANG, &usage) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      cpu_seconds_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return exited_;
  }

  // The CPU time the running process has used so far, all threads (utime
  // and stime of /proc/PID/stat); -1 when it cannot be read.
  double cpu_seconds_so_far() const {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid_) / "stat");
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) return -1;
    // After the name: the state and ten more fields, then utime and stime.
    std::istringstream fields(stat.substr(after_name + 1));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  static int next_id() {
    static int id = 0;
    return ++id;
  }

  static double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  }

  fs::path dir_;
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  double cpu_seconds_ = 0;
};

// Runs qel2 to its end (for runs that must fail or print and stop).
inline Exit run_to_exit(const fs::path& dir, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  Qel2 p(dir, std::move(args), std::move(env));
  return p.wait_exit();
}

// Runs another program the same way, to its end.
inline Exit run_program_to_exit(const std::string& program, const fs::path& dir,
                                std::vector<std::string> args) {
  Qel2 p(dir, std::move(args), {}, program);
  return p.wait_exit();
}

}  // namespace qel2_test
