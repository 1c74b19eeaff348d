// The qel-test-server program: start line, registration over its listener,
// knobs over the control socket, clean exit on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/control_response.h"
#include "qel_core/tunnel_core/server/transport/server_transport.h"
#include "support/io_runner.h"
#include "support/test_certs.h"

// Declared so that posix_spawn can hand the test's own environment to the child program.
extern char** environ;

namespace qel_test {
namespace {

namespace tr = qel_core::tunnel_core::server::transport;
using namespace std::chrono_literals;

// The program is built next to the test executable.
std::string program_path() {
  // On Linux /proc/self/exe links to the running test binary, and its directory is where the
  // server program is looked for.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qel-test-server")
      .string();
}

// Runs the server as a child process whose standard output goes to a pipe. If terminate was not
// called, the destructor kills the child and reaps it, so a failed assertion never leaves a server
// running.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    // If the pipe fails, pid_ and out_ both stay -1: first_line then reads nothing and returns an
    // empty string, and the destructor does nothing.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, stdout becomes the pipe's write end and the read end is closed, so only the
    // parent holds it.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    args.insert(args.begin(), program_path());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end so that reads see end of file once the child exits, instead
    // of blocking forever.
    close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The first line the program prints.
  std::string first_line() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Sends SIGTERM and returns the exit status.
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Clearing pid_ keeps the destructor from sending SIGKILL and waiting a second time.
    pid_ = -1;
    // A child ended by a signal yields -1, so only a normal exit with status 0 passes the check
    // below.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Sends one newline-terminated command per connection and returns the first reply line without its
// newline, or "connect failed" when nothing listens at the path.
std::string control(const std::string& path, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes keeps the zero byte left by addr{} at the end, so an overlong
  // path is cut rather than left unterminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  const std::string line = command + "\n";
  EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
  std::string reply;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
  close(fd);
  return reply;
}

// Returns the value of the first whitespace-separated word that starts with key=, or an empty
// string. For example, field("ready tls=4433 wss=0", "tls") gives "4433".
std::string field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
  }
  return {};
}

TEST(TestServerProgram, ServesAndTakesKnobsOverItsControlSocket) {
  if (!std::filesystem::exists(program_path())) {
    GTEST_SKIP() << "qel-test-server is not built next to the test executable";
  }
  const auto cert = test_support::make_self_signed();
  test_support::TempFile cert_file(cert.cert_pem);
  test_support::TempFile key_file(cert.key_pem);
  // The process id keeps the socket paths of test runs held at the same time apart.
  const std::string sock = "/tmp/qel-test-server-" + std::to_string(getpid()) + ".sock";
  Program p({"--cert", cert_file.path(), "--key", key_file.path(), "--network", "10.77.0.0/24",
             "--control", sock, "--no-wss"});
  const auto ready = p.first_line();
  // rfind with position 0 only matches at the start, so this is a prefix test on the ready line.
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  EXPECT_EQ(field(ready, "gateway"), "10.77.0.1");
  EXPECT_EQ(field(ready, "wss"), "0");
  const auto port = uint16_t(std::stoul(field(ready, "tls")));
  // The given certificate is the one served and announced.
  EXPECT_EQ(field(ready, "fingerprint"), base::to_hex(cert.fingerprint));

  // Sets the next registration answer to error code 9 with the given message, which the
  // registration below must then carry back.
  EXPECT_EQ(control(sock, "reg-answer error 9 closed for tests"), "ok");
  EXPECT_EQ(control(sock, "nonsense"), "error unknown command (try help)");
  EXPECT_EQ(control(sock, "relayed"), "ok");
  // A triple that has seen no traffic still answers ok, with zero counts.
  EXPECT_EQ(control(sock, "relayed 10.77.0.2 10.77.0.3 1"), "ok packets=0 bytes=0");
  EXPECT_EQ(control(sock, "relayed 10.77.0.2 nowhere 1"), "error not an address: nowhere");

  test_support::IoRunner runner;
  tr::ServerTransport slot;
  tr::ConnectConfig target;
  target.protocol_type = qel_core::context::ProtocolType::TlsTcp;
  // The TLS port comes from the ready line, so the client reaches whichever port the program
  // actually bound.
  target.server_addr = base::SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  target.server_domain = "localhost";
  // Pins the generated certificate's fingerprint, so the handshake only succeeds if that
  // certificate is the one served.
  target.cert_mode = qel_core::context::CertMode::finger(cert.fingerprint);
  auto answer = runner.run([&]() -> boost::asio::awaitable<std::string> {
    if (auto c = co_await slot.connect(target); !c) co_return c.error().full();
    qel_core::protocol::RegistrationInputs in;
    in.network_code = "n";
    in.device_id = "d";
    auto req = qel_core::protocol::make_registration(
        qel_core::protocol::build_registration_request(in, 0, qel::control::Normal));
    auto message =
        tr::OutgoingMessage::from_vector(qel_core::protocol::encode_control_request(req));
    co_await slot.send(std::move(message));
    // The ten-second bound turns a server that never answers into an error string instead of a
    // hung test.
    auto f = co_await tr::recv_with_timeout(10s, slot);
    // Closing before the result is checked ends the link on every path out of the coroutine.
    slot.close();
    if (!f) co_return f.error().full();
    auto kind = qel_core::protocol::decode_response_message(f->as_slice());
    if (!kind) co_return kind.error().full();
    co_return qel_core::protocol::describe(*kind);
  });
  EXPECT_NE(answer.find("closed for tests"), std::string::npos) << answer;
  EXPECT_NE(answer.find("9"), std::string::npos) << answer;

  EXPECT_EQ(p.terminate(), 0);
  // A clean exit on SIGTERM also removes the control socket file.
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
}  // namespace qel_test
