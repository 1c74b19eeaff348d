/*
 * Runs the qel-test-server program as a child process and talks to it. The constructor writes the
 * certificate and key into a private temporary directory. `start` spawns the program with those
 * paths, a control socket path and the three ports, then reads its first stdout line and takes the
 * real ports from it. `kill` ends and reaps the child, so that `start` can run again on the same
 * ports. `control` sends one command per new connection to the Unix socket and returns the
 * one-line reply.
 */
#include "support/test_server/test_server_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qel_test {
namespace {

// Returns the text after "key=" in the first space-separated word that starts with it, or an empty
// string when there is none; for "ready tls=4433 wss=4434", the key "tls" gives "4433".
std::string field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
  }
  return {};
}

// Together with the pid, this keeps the directories of several objects in one process, and of
// parallel test processes, apart.
std::atomic<int> counter{0};

}  // namespace

TestServerProcess::TestServerProcess(std::string cert_pem, std::string key_pem) {
  dir_ = (std::filesystem::temp_directory_path() /
          ("qel-tsp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
             .string();
  std::filesystem::create_directories(dir_);
  cert_path_ = dir_ + "/cert.pem";
  key_path_ = dir_ + "/key.pem";
  socket_path_ = dir_ + "/control.sock";
  std::ofstream(cert_path_) << cert_pem;
  std::ofstream(key_path_) << key_pem;
}

TestServerProcess::~TestServerProcess() {
  kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestServerProcess::program_path() {
  // Relies on /proc/self/exe, which exists on Linux, to find the directory of the running test
  // executable.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qel-test-server")
      .string();
}

bool TestServerProcess::start() {
  // A child is still running, so it is not started twice.
  if (pid_ > 0) return false;
  std::error_code ec;
  std::filesystem::remove(socket_path_, ec);  // a killed server leaves its socket
  std::vector<std::string> args = {program_path(),
                                   "--cert",
                                   cert_path_,
                                   "--key",
                                   key_path_,
                                   "--control",
                                   socket_path_,
                                   "--tls",
                                   std::to_string(tls_port_),
                                   "--wss",
                                   std::to_string(wss_port_),
                                   "--quic",
                                   std::to_string(quic_port_)};
  // The write end is duplicated onto the child's fd 1, and dup2 clears close-on-exec on the copy.
  // The original pipe ends carry O_CLOEXEC, so the child keeps no other copy open.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string line;
  char c;
  while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ready_ = line;
  if (pid_ <= 0 || line.rfind("ready ", 0) != 0) return false;
  // Storing the printed ports means that a later `start` passes the same ports rather than 0,
  // which is how a restart keeps its addresses.
  tls_port_ = uint16_t(std::stoul(field(line, "tls")));
  wss_port_ = uint16_t(std::stoul(field(line, "wss")));
  quic_port_ = uint16_t(std::stoul(field(line, "quic")));
  return true;
}

void TestServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string TestServerProcess::control(const std::string& command) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  const std::string line = command + "\n";
  // A write failure also reports "connect failed", so callers see one failure text for both steps.
  if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    ::close(fd);
    return "connect failed";
  }
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

}  // namespace qel_test
