// Reports to the service manager over $NOTIFY_SOCKET.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/service.h"

namespace {

// SIGTERM and SIGINT may sit anywhere in the returned list; the test needs only that both are
// present.
TEST(Service, StopSignals) {
  auto s = platform::service::stop_signals();
  EXPECT_NE(std::find(s.begin(), s.end(), SIGTERM), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), SIGINT), s.end());
  EXPECT_FALSE(platform::service::needs_driver_library());
}

TEST(Service, ReadyAndStoppingReachTheNotifySocket) {
  // Naming the socket after the process id keeps concurrent runs apart, and the remove clears a
  // file left by an earlier run, which would make bind fail.
  auto path = std::filesystem::temp_directory_path() /
              ("qel-notify-" + std::to_string(::getpid()) + ".sock");
  std::filesystem::remove(path);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  platform::service::notify_ready();
  platform::service::notify_stopping();
  ::unsetenv("NOTIFY_SOCKET");
  platform::service::notify_ready();  // no socket: nothing happens

  char buf[256];
  // MSG_DONTWAIT returns at once instead of blocking; datagrams queue in send order, so READY=1
  // must come first and STOPPING=1 second.
  auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
  n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "STOPPING=1");
  // A third read finding nothing shows that the notify_ready call made after unsetenv sent no
  // datagram.
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
  ::close(fd);
  std::filesystem::remove(path);
}

}  // namespace
