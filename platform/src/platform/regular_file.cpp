#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

namespace platform {
namespace {

struct ReadFd {
  int fd = -1;
  ~ReadFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The kinds of refusal that carry no errno, told apart by their kind.
constexpr base::ErrorKind kNotRegular = base::ErrorKind::InvalidInput;
constexpr base::ErrorKind kTooLarge = base::ErrorKind::InvalidData;

// Why what `mode` describes is not read; none for a regular file.
std::optional<base::Error> refusal_by_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  // A directory opens like a file and would read as nothing.
  if (S_ISDIR(mode)) return base::Error::os(EISDIR);
  // Seen by lstat only: the link that O_NOFOLLOW would refuse.
  if (S_ISLNK(mode)) return base::Error::os(ELOOP);
  std::string_view kind;
  if (S_ISFIFO(mode)) kind = "a FIFO";
  if (S_ISCHR(mode)) kind = "a character device";
  if (S_ISBLK(mode)) kind = "a block device";
  if (S_ISSOCK(mode)) kind = "a socket";
  if (kind.empty()) return base::Error(kNotRegular, "not a regular file");
  return base::Error(kNotRegular, fmt::format("{}, not a regular file", kind));
}

std::optional<base::Error> refusal_by_size(const struct stat& st, size_t max_bytes) {
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) <= max_bytes) return std::nullopt;
  return base::Error(kTooLarge, fmt::format("larger than the limit of {} bytes ({} bytes)",
                                            max_bytes, st.st_size));
}

// `data` resized to `size`; false when the memory cannot be had.
bool make_room(std::string& data, size_t size) {
  try {
    data.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace

base::Result<std::string> read_regular_file(const std::filesystem::path& path, Links links,
                                            size_t max_bytes) {
  // The kind and the size decide before anything is opened: opening a
  // terminal can make it the controlling one, and other devices act on open.
  struct stat seen {};
  const int looked =
      links == Links::Follow ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen);
  if (looked != 0) return base::last_os_fail();
  if (auto refused = refusal_by_kind(seen.st_mode)) return base::fail(std::move(*refused));
  if (auto refused = refusal_by_size(seen, max_bytes)) return base::fail(std::move(*refused));

  // Should another file have taken the name since, the open still neither
  // takes a terminal nor waits on a FIFO, and fstat tells.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  ReadFd f{::open(path.c_str(), flags)};
  if (f.fd < 0) return base::last_os_fail();
  struct stat opened {};
  if (::fstat(f.fd, &opened) != 0) return base::last_os_fail();
  if (auto refused = refusal_by_kind(opened.st_mode)) return base::fail(std::move(*refused));
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
    return base::fail(base::ErrorKind::Other, "replaced while it was opened");
  if (auto refused = refusal_by_size(opened, max_bytes)) return base::fail(std::move(*refused));

  // Room for the whole file as its size stands, so one read takes it; the
  // room grows, up to the limit, for a file that grew meanwhile or whose size
  // says nothing.
  constexpr size_t kBlock = 64 * 1024;
  const size_t most = std::min(max_bytes, std::string().max_size());
  std::string data;
  if (!make_room(data, std::min(most, static_cast<size_t>(opened.st_size) + kBlock)))
    return base::os_fail(ENOMEM);
  size_t len = 0;
  while (true) {
    if (len == data.size()) {
      if (len == most) break;
      if (!make_room(data, std::min(most, std::max(len, kBlock) * 2))) return base::os_fail(ENOMEM);
    }
    const ssize_t n = ::read(f.fd, data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::last_os_fail();
    }
    if (n == 0) {
      data.resize(len);
      return data;
    }
    len += static_cast<size_t>(n);
  }
  // The limit is read: a file with more is over it. A few bytes more are read
  // to tell, beside the room; eight, not one, since /proc/self/pagemap, whose
  // size says nothing, reads in whole 8-byte entries only.
  char more[8];
  ssize_t n;
  do {
    n = ::read(f.fd, more, sizeof more);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::last_os_fail();
  if (n > 0) return base::failf(kTooLarge, "larger than the limit of {} bytes", max_bytes);
  return data;
}

bool is_not_regular_file(const base::Error& e) {
  return e.is_os(EISDIR) || (e.os_code() == 0 && e.kind() == kNotRegular);
}

bool is_too_large(const base::Error& e) { return e.os_code() == 0 && e.kind() == kTooLarge; }

}  // namespace platform
