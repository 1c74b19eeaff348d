#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

base::Error over_the_limit(size_t max_bytes) {
  return base::Error(kTooLarge, fmt::format("larger than the limit of {} bytes", max_bytes));
}

// Reads into `buf` until it is full or the file ends; the bytes read.
base::Result<size_t> read_into(int fd, char* buf, size_t room) {
  size_t len = 0;
  while (len < room) {
    const ssize_t n = ::read(fd, buf + len, room - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::last_os_fail();
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  return len;
}

// Whether the file goes on past what was read. A few bytes more are read to
// tell; eight, not one, since /proc/self/pagemap, whose size says nothing,
// reads in whole 8-byte entries only.
base::Result<bool> goes_on(int fd) {
  char more[8];
  ssize_t n;
  do {
    n = ::read(fd, more, sizeof more);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::last_os_fail();
  return n > 0;
}

// Room for content whose size is not known beforehand: address space for
// all of it reserved at once, backed by memory only as the room grows with
// the data (mprotect). It never moves, so it never needs a second buffer,
// and giving it up returns its memory to the system at once. Room from
// malloc would stay behind after a refused read: the first large block freed
// raises glibc's mmap threshold to its size and the trim threshold to twice
// that, so the next read's blocks come from the pool thread's arena and are
// kept there after free (about 32 MiB per thread for a 16 MiB limit).
class GrowingRoom {
 public:
  // Room for at most `most` bytes.
  explicit GrowingRoom(size_t most) : most_(most) {}
  GrowingRoom(const GrowingRoom&) = delete;
  GrowingRoom& operator=(const GrowingRoom&) = delete;
  ~GrowingRoom() {
    if (map_ != MAP_FAILED) ::munmap(map_, reserved_);
  }

  // The most the room can hold: address space, not memory, so far more than
  // any limit a caller sets.
  static constexpr size_t kMost = size_t(1) << 40;

  char* data() const { return static_cast<char*>(map_); }
  size_t size() const { return size_; }

  // Room for `size` bytes, no more than it was made for, the content kept;
  // false when the memory cannot be had.
  bool grow(size_t size) {
    if (map_ == MAP_FAILED) {
      reserved_ = whole_pages(most_);
      map_ =
          ::mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (map_ == MAP_FAILED) return false;
    }
    if (::mprotect(map_, whole_pages(size), PROT_READ | PROT_WRITE) != 0) return false;
    size_ = size;
    return true;
  }

  // The first `len` bytes as a string. Each step copied is given back before
  // the next, so the two together hold little more than the content.
  base::Result<std::string> take(size_t len) {
    std::string out;
    try {
      out.resize_and_overwrite(len, [this](char* to, size_t n) {
        for (size_t at = 0; at < n; at += kStep) {
          const size_t step = std::min(kStep, n - at);
          std::memcpy(to + at, data() + at, step);
          if (step == kStep) ::madvise(data() + at, step, MADV_DONTNEED);
        }
        return n;
      });
    } catch (const std::bad_alloc&) {
      return base::os_fail(ENOMEM);
    } catch (const std::length_error&) {
      return base::os_fail(ENOMEM);
    }
    return out;
  }

 private:
  static constexpr size_t kStep = size_t(1) << 20;  // whole pages

  static size_t whole_pages(size_t size) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
  }

  size_t most_;
  void* map_ = MAP_FAILED;
  size_t reserved_ = 0;  // whole pages
  size_t size_ = 0;      // of them usable
};

// The file read into room for its size, allocated once; none when the file
// went on past that size below the limit (it grew meanwhile), the room then
// given back.
base::Result<std::optional<std::string>> read_sized(int fd, size_t size, size_t max_bytes) {
  std::string data;
  std::optional<base::Error> failed;
  try {
    data.resize_and_overwrite(size, [&](char* buf, size_t n) -> size_t {
      auto got = read_into(fd, buf, n);
      if (got) return *got;
      failed = std::move(got.error());
      return 0;
    });
  } catch (const std::bad_alloc&) {
    return base::os_fail(ENOMEM);
  } catch (const std::length_error&) {
    return base::os_fail(ENOMEM);
  }
  if (failed) return base::fail(std::move(*failed));
  // It ended within its size: it shrank meanwhile, or holds less than its
  // size says (as in /sys).
  if (data.size() < size) return data;
  auto more = goes_on(fd);
  if (!more) return base::fail(std::move(more.error()));
  if (!*more) return data;
  if (size == max_bytes) return base::fail(over_the_limit(max_bytes));
  return std::nullopt;
}

// The content of a file whose size says nothing (as in /proc), or that grew
// while it was read: room that grows only as data comes, up to the limit,
// and at most 8 bytes read past it.
base::Result<std::string> read_growing(int fd, size_t max_bytes) {
  constexpr size_t kFirstRoom = 64 * 1024;
  const size_t most = std::min(max_bytes, GrowingRoom::kMost);
  GrowingRoom room(most);
  size_t len = 0;
  while (len < most) {
    const size_t next = len > most / 2 ? most : std::max(kFirstRoom, len * 2);
    if (!room.grow(std::min(most, next))) return base::os_fail(ENOMEM);
    auto got = read_into(fd, room.data() + len, room.size() - len);
    if (!got) return base::fail(std::move(got.error()));
    len += *got;
    if (len < room.size()) return room.take(len);
  }
  auto more = goes_on(fd);
  if (!more) return base::fail(std::move(more.error()));
  if (*more) return base::fail(over_the_limit(max_bytes));
  return room.take(len);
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
  // takes a terminal nor waits on a FIFO, and fstat tells what it found. A
  // regular file found there is read: it is what the name holds now (an
  // atomic save renames its new content over the name at any moment), and
  // refusing it would gain nothing, as whatever the open did is done.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  ReadFd f{::open(path.c_str(), flags)};
  if (f.fd < 0) return base::last_os_fail();
  struct stat opened {};
  if (::fstat(f.fd, &opened) != 0) return base::last_os_fail();
  if (auto refused = refusal_by_kind(opened.st_mode)) return base::fail(std::move(*refused));
  if (auto refused = refusal_by_size(opened, max_bytes)) return base::fail(std::move(*refused));

  if (opened.st_size > 0) {
    auto sized = read_sized(f.fd, static_cast<size_t>(opened.st_size), max_bytes);
    if (!sized) return base::fail(std::move(sized.error()));
    if (*sized) return std::move(**sized);
    // It grew: read again from the start, its first room already given back.
    if (::lseek(f.fd, 0, SEEK_SET) != 0) return base::last_os_fail();
  }
  return read_growing(f.fd, max_bytes);
}

bool is_not_regular_file(const base::Error& e) {
  return e.is_os(EISDIR) || (e.os_code() == 0 && e.kind() == kNotRegular);
}

bool is_too_large(const base::Error& e) { return e.os_code() == 0 && e.kind() == kTooLarge; }

}  // namespace platform
