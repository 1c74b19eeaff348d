/*
 * Carries out the instance manager's file work with POSIX calls. A write is staged first:
 * stage_temp makes a temporary file with mkstemp in the target's directory, sets its mode, writes,
 * fsyncs and closes it. The returned Staged then renames it over the target (replace) or only onto
 * an empty name (create), and its destructor unlinks the temporary if neither succeeded. Reads
 * refuse links and oversized files and then check UTF-8. write_file holds the path's async mutex
 * from path_lock across the blocking write.
 */
#include "qel_web/instances/file_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "base/async/blocking.h"
#include "base/utf8.h"
#include "platform/regular_file.h"

namespace qel_web::files {
namespace fs = std::filesystem;

// The map holds weak pointers, so a mutex lives only while someone holds it; a static std::mutex
// guards the map across threads. Paths equal after lexical normalization, such as a/./b and a/b,
// share one mutex, while a name reached through a symbolic link gets its own.
std::shared_ptr<base::async::Mutex> path_lock(const fs::path& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<base::async::Mutex>> locks;
  std::lock_guard lock(mu);
  auto key = path.lexically_normal().string();
  // locks[key] inserts an empty weak_ptr for a new key; locking it gives null, so a new mutex is
  // made below.
  if (auto m = locks[key].lock()) return m;
  // Forget the entries nobody holds any more, so the table stays small.
  std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
  auto m = std::make_shared<base::async::Mutex>();
  locks[key] = m;
  return m;
}

namespace {

// Error text for content that is not UTF-8; is_too_large compares against it to tell this refusal
// apart from a size refusal.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

base::Error not_regular() {
  return base::Error(base::ErrorKind::InvalidInput, "not a regular file");
}

// Closes the descriptor on every early return; setting fd to -1 hands it off so it is not closed
// twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data; the loop moves past what was written and retries after
    // EINTR.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::last_os_fail();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Refuses an existing entry that is not a regular file.
base::Result<void> check_target(const fs::path& path) {
  struct stat st {};
  // lstat, so a symbolic link at the path is refused rather than followed; a missing entry
  // (ENOENT) is accepted because the write creates it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::fail(not_regular());
  } else if (errno != ENOENT) {
    return base::last_os_fail();
  }
  return {};
}

}  // namespace

Staged::Staged(fs::path target, std::string temp)
    : target_(std::move(target)), temp_(std::move(temp)) {}

// The moved-from object is left with an empty temp name, so only one destructor unlinks the file.
Staged::Staged(Staged&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::exchange(o.temp_, std::string{})) {}

Staged::~Staged() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

base::Result<void> Staged::replace() {
  // rename swaps the target in one step; on failure temp_ stays set and the destructor removes the
  // temporary.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return base::last_os_fail();
  temp_.clear();
  return {};
}

base::Result<void> Staged::create() {
  // RENAME_NOREPLACE makes the rename fail with EEXIST when anything is at the target, so create
  // never overwrites.
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0)
    return base::last_os_fail();
  temp_.clear();
  return {};
}

namespace {

// Nothing is staged that read_regular_file would refuse for its size.
base::Result<Staged> stage_temp(const fs::path& path, std::string_view data, mode_t mode) {
  // Checked before any file is made: a 65 MiB body fails here with nothing left on disk.
  if (data.size() > kMaxReadBytes) {
    return base::failf(base::ErrorKind::InvalidData, "larger than the limit of {} bytes ({} bytes)",
                       kMaxReadBytes, data.size());
  }
  // A short fixed name: every file name up to the 255-byte limit stays
  // writable, which a name built from the target's name would not.
  std::string tmpl = (path.parent_path() / ".qel-tmp-XXXXXX").string();
  Fd f;
  f.fd = ::mkstemp(tmpl.data());
  if (f.fd < 0) return base::last_os_fail();
  // From here the temporary file goes with `staged` whatever fails.
  Staged staged(path, tmpl);
  // fchmod sets the mode exactly, without the umask that would narrow it at creation.
  if (::fchmod(f.fd, mode) != 0) return base::last_os_fail();
  if (auto r = write_all(f.fd, data); !r) return base::fail(std::move(r.error()));
  // fsync before the rename, so the content is on disk before the name points at it.
  if (::fsync(f.fd) != 0) return base::last_os_fail();
  // close is checked as well, since a write error can first show there; the exchange leaves Fd
  // nothing to close again.
  if (::close(std::exchange(f.fd, -1)) != 0) return base::last_os_fail();
  return staged;
}

}  // namespace

base::Result<Staged> stage(const fs::path& path, std::string_view data, mode_t mode) {
  if (auto r = check_target(path); !r) return base::fail(std::move(r.error()));
  return stage_temp(path, data, mode);
}

bool is_missing(const base::Error& e) { return e.is_os(ENOENT); }

bool is_too_large(const base::Error& e) {
  // Content that is not UTF-8 is refused with the reader's kind for size.
  return platform::is_too_large(e) && e.text() != kNotUtf8;
}

base::Result<std::string> read_regular_file(const fs::path& path) {
  // Links::Refuse makes a symbolic link at the name fail instead of being followed, and the bound
  // stops the read at kMaxReadBytes.
  auto data = platform::read_regular_file(path, platform::Links::Refuse, kMaxReadBytes);
  if (!data) {
    // ELOOP: the name is a symbolic link.
    if (data.error().is_os(ELOOP) || platform::is_not_regular_file(data.error()))
      return base::fail(not_regular());
    return data;
  }
  if (!base::is_valid_utf8(*data))
    return base::fail(base::ErrorKind::InvalidData, std::string(kNotUtf8));
  return data;
}

base::Result<void> write_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto staged = stage(path, data, mode);
  if (!staged) return base::fail(std::move(staged.error()));
  return staged->replace();
}

base::Result<void> create_exclusive(const fs::path& path, std::string_view data, mode_t mode) {
  // No check_target: the rename only succeeds when nothing is at the path, so an existing entry of
  // any type already fails it.
  auto staged = stage_temp(path, data, mode);
  if (!staged) return base::fail(std::move(staged.error()));
  return staged->create();
}

base::Result<void> check_regular_file(const fs::path& path) {
  struct stat st {};
  // lstat: a symbolic link is not a regular file here, even when it points at one; a missing entry
  // fails with the OS error.
  if (::lstat(path.c_str(), &st) != 0) return base::last_os_fail();
  if (!S_ISREG(st.st_mode)) return base::fail(not_regular());
  return {};
}

base::Result<void> remove_regular_file(const fs::path& path) {
  // Checked first, so a directory or a link under the name is refused and never unlinked.
  if (auto r = check_regular_file(path); !r) return r;
  if (::unlink(path.c_str()) != 0) return base::last_os_fail();
  return {};
}

boost::asio::awaitable<base::Result<std::string>> read_file(fs::path path) {
  auto op = base::async::run_blocking([p = std::move(path)] { return read_regular_file(p); });
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> write_file(fs::path path, std::string data,
                                                      mode_t mode) {
  // The lock is taken before the blocking work is queued and held until it returns, so writes to
  // one path run one at a time.
  auto lock = path_lock(path);
  auto guard = co_await lock->lock();
  auto op = base::async::run_blocking(
      [p = std::move(path), d = std::move(data), mode] { return write_atomic(p, d, mode); });
  co_return co_await std::move(op);
}

}  // namespace qel_web::files
