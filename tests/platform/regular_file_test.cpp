#include "platform/regular_file.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "support/io_runner.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The read on a thread of its own, waited for a bounded time, so that one
// that waits on a FIFO fails the test instead of hanging it: "hung" then.
std::string read_outcome(const fs::path& path, Links links, size_t max_bytes) {
  auto done = std::make_shared<std::promise<base::Result<std::string>>>();
  auto read = done->get_future();
  std::thread([done, path, links, max_bytes] {
    done->set_value(read_regular_file(path, links, max_bytes));
  }).detach();
  if (read.wait_for(60s) != std::future_status::ready) return "hung";
  auto r = read.get();
  if (r) {
    // The content comes in room made for it once, not grown past it.
    auto room = r->capacity() > std::max(r->size(), std::string().capacity())
                    ? " in room for " + std::to_string(r->capacity())
                    : "";
    return "read " + std::to_string(r->size()) + " bytes" + room;
  }
  const char* how = is_not_regular_file(r.error()) ? "refused: "
                    : is_too_large(r.error())      ? "over the limit: "
                                                   : "failed: ";
  return how + r.error().full();
}

TEST(ReadRegularFile, ReadsRegularFilesWholeWithinTheLimitAndRefusesAnythingElseAtOnce) {
  support::TempDir tmp("qel-regular-file");
  const auto at = [&](const char* name) { return tmp.path() / name; };
  // Larger than one block of the read, and not a multiple of it.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(at("big"), std::ios::binary) << big;
  std::ofstream(at("empty"), std::ios::binary);
  fs::create_symlink(at("big"), at("link"));
  fs::create_directory(at("dir"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(at("fifo"), at("fifo-link"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  at("socket").string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string read_big = "read " + std::to_string(big.size()) + " bytes";
  constexpr size_t kRoomy = 1 << 20;
  struct Case {
    fs::path path;
    Links links;
    size_t max_bytes;
    std::string expect;
  };
  const Case cases[] = {
      {at("big"), Links::Follow, kRoomy, read_big},
      {at("empty"), Links::Follow, kRoomy, "read 0 bytes"},
      {at("link"), Links::Follow, kRoomy, read_big},
      {at("link"), Links::Refuse, kRoomy,
       "failed: Too many levels of symbolic links (os error 40)"},
      {at("missing"), Links::Follow, kRoomy, "failed: No such file or directory (os error 2)"},
      {at("big/inside"), Links::Follow, kRoomy, "failed: Not a directory (os error 20)"},
      {at("dir"), Links::Follow, kRoomy, "refused: Is a directory (os error 21)"},
      {at("fifo"), Links::Follow, kRoomy, "refused: a FIFO, not a regular file"},
      {at("fifo"), Links::Refuse, kRoomy, "refused: a FIFO, not a regular file"},
      {at("fifo-link"), Links::Follow, kRoomy, "refused: a FIFO, not a regular file"},
      {"/dev/null", Links::Follow, kRoomy, "refused: a character device, not a regular file"},
      {at("socket"), Links::Follow, kRoomy, "refused: a socket, not a regular file"},
      // The limit itself is read; a byte more is refused by the size.
      {at("big"), Links::Follow, big.size(), read_big},
      {at("big"), Links::Follow, big.size() - 1,
       "over the limit: larger than the limit of " + std::to_string(big.size() - 1) + " bytes (" +
           std::to_string(big.size()) + " bytes)"},
      {at("empty"), Links::Follow, 0, "read 0 bytes"},
      // Its size says nothing (0): read to its end, or found over the limit by
      // reading past it, within the first room and after the room grew.
      {"/proc/sys/kernel/ostype", Links::Follow, kRoomy, "read 6 bytes"},
      {"/proc/sys/kernel/ostype", Links::Follow, 6, "read 6 bytes"},
      {"/proc/sys/kernel/ostype", Links::Follow, 5,
       "over the limit: larger than the limit of 5 bytes"},
      {"/proc/sys/kernel/ostype", Links::Follow, 0,
       "over the limit: larger than the limit of 0 bytes"},
      {"/proc/self/maps", Links::Follow, 10, "over the limit: larger than the limit of 10 bytes"},
      {"/proc/self/pagemap", Links::Follow, 300 * 1024,
       "over the limit: larger than the limit of 307200 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.links == Links::Follow ? " (links followed)" : "") +
                 ", at most " + std::to_string(c.max_bytes));
    EXPECT_EQ(read_outcome(c.path, c.links, c.max_bytes), c.expect);
  }
  ::close(sock);
  auto content = read_regular_file(at("big"), Links::Follow, big.size());
  ASSERT_TRUE(content) << content.error().full();
  EXPECT_TRUE(*content == big);
}

// A file whose size says nothing and whose content outgrows the first room:
// read whole all the same, into room made once for what came.
TEST(ReadRegularFile, ReadsAFileWhoseSizeSaysNothingPastItsFirstRoom) {
  const fs::path symbols = "/proc/kallsyms";
  ASSERT_TRUE(fs::exists(symbols)) << "Linux always has /proc/kallsyms";
  auto content = read_regular_file(symbols, Links::Follow, 256 << 20);
  ASSERT_TRUE(content) << content.error().full();
  EXPECT_GT(content->size(), 64u * 1024) << "past the first room";
  EXPECT_EQ(content->capacity(), content->size());
  EXPECT_EQ(content->back(), '\n') << "read to its end";
}

// What the process holds: its resident memory and what malloc keeps.
struct Held {
  size_t resident = 0;
  size_t in_malloc = 0;
};

Held held() {
  Held h;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) h.resident = std::stoul(line.substr(6)) * 1024;
  }
  const auto m = mallinfo2();
  h.in_malloc = m.arena + m.hblkhd;
  return h;
}

// Reads past the limit of a file whose size says nothing, made on the
// blocking pool's threads as the trust store makes them, again and again:
// each gives its room back to the system, so the process holds no more after
// them than before, nor after a good read once the file is fixed. Kept in a
// thread's allocator instead, each pool thread would hold about twice the
// limit.
TEST(ReadRegularFile, ReadsRefusedOverTheLimitGiveTheirRoomBack) {
  constexpr size_t kLimit = 16 << 20;
  test_support::IoRunner runner;
  const auto on_pool = [&](fs::path path) {
    return runner.run([&]() -> boost::asio::awaitable<base::Result<std::string>> {
      auto read = base::async::run_blocking(
          [path] { return read_regular_file(path, Links::Follow, kLimit); });
      co_return co_await std::move(read);
    });
  };
  ASSERT_TRUE(on_pool("/proc/sys/kernel/ostype"));
  const auto before = held();
  for (int i = 0; i < 17; ++i) {
    auto refused = on_pool("/proc/self/pagemap");
    ASSERT_FALSE(refused);
    ASSERT_TRUE(is_too_large(refused.error())) << refused.error().full();
  }
  const auto after_refused = held();
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(on_pool("/proc/sys/kernel/ostype"));
  const auto after_fixed = held();
  for (const auto& [when, now] : {std::pair{"after the refused reads", after_refused},
                                  std::pair{"after good reads since", after_fixed}}) {
    SCOPED_TRACE(when);
    EXPECT_LT(now.in_malloc, before.in_malloc + (1 << 20));
    EXPECT_LT(now.resident, before.resident + kLimit / 4);
  }
}

}  // namespace
}  // namespace platform
