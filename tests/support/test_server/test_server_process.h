#pragma once
// The qel-test-server program run by a test: started with its arguments,
// told things over its control socket, killed and started again on the same
// ports and certificate. The program is looked for next to the test
// executable. Threads that start it inside a network namespace start it
// there.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel_test {

class TestServerProcess {
 public:
  // Writes the certificate and key files and the control socket path under
  // a directory of its own; nothing runs yet.
  TestServerProcess(std::string cert_pem, std::string key_pem);
  ~TestServerProcess();
  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  static std::string program_path();

  // Starts the program (ports 0: any free port the first time, the ports it
  // had before afterwards) and reads its start line; false when it did not
  // start or print "ready".
  bool start();
  // SIGKILL, then waits for the process to end.
  void kill();
  // One control command; its one-line answer ("connect failed" when the
  // socket did not take it).
  std::string control(const std::string& command) const;

  uint16_t tls_port() const { return tls_port_; }
  uint16_t wss_port() const { return wss_port_; }
  uint16_t quic_port() const { return quic_port_; }
  const std::string& ready_line() const { return ready_; }

 private:
  std::string dir_, cert_path_, key_path_, socket_path_;
  pid_t pid_ = -1;
  uint16_t tls_port_ = 0;
  uint16_t wss_port_ = 0;
  uint16_t quic_port_ = 0;
  std::string ready_;
};

}  // namespace qel_test
