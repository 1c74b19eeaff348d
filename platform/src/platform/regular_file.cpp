#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

struct ReadFd {
  int fd = -1;
  ~ReadFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return {};
}

}  // namespace

base::Result<std::string> read_regular_file(const std::filesystem::path& path, Links links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  ReadFd f{::open(path.c_str(), flags)};
  struct stat st {};
  if (f.fd < 0) {
    // ENXIO is the open of a socket, or of a device without its driver.
    const int err = errno;
    if (err != ENXIO || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
      return base::os_fail(err);
  } else if (::fstat(f.fd, &st) != 0) {
    return base::last_os_fail();
  }
  // A directory opens like a file and would read as nothing.
  if (S_ISDIR(st.st_mode)) return base::os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    const std::string_view kind = kind_of(st.st_mode);
    if (kind.empty()) return base::fail(base::ErrorKind::InvalidInput, "not a regular file");
    return base::failf(base::ErrorKind::InvalidInput, "{}, not a regular file", kind);
  }
  // Room for the whole file as its size stands, so one read takes it; the
  // room grows for a file that grew meanwhile or whose size says nothing.
  constexpr size_t kBlock = 64 * 1024;
  std::string data(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + kBlock, '\0');
  size_t len = 0;
  while (true) {
    if (len == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(f.fd, data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::last_os_fail();
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  data.resize(len);
  return data;
}

bool is_not_regular_file(const base::Error& e) {
  // The refusal by kind is read_regular_file's one failure that is not an errno.
  return e.is_os(EISDIR) || e.os_code() == 0;
}

}  // namespace platform
