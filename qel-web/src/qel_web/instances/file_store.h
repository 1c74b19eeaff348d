#pragma once
// File work of the instance manager, all on the one blocking pool: reads of
// regular files only (a directory, FIFO or symbolic link under a
// configuration's name is refused without blocking), and writes that replace
// a file atomically (temporary file in the same directory, flushed, renamed),
// so that a reader finds the old content or the new one whole, never half a
// file nor none, under a per-path lock, so that two writers of one path never
// interleave. Reads take no lock: a list or a start never waits behind a
// write, and a rename landing while a read opens the file gives the new one.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/error.h"

namespace qel_web::files {

// The lock of one path (the same object for equal paths while anyone holds it).
std::shared_ptr<base::async::Mutex> path_lock(const std::filesystem::path& path);

// The most read_regular_file reads of a file, and so the most the writes
// below write: 64 MiB, the largest message a server pushes (a WebSocket
// message), since the largest things stored come from one. Configurations
// saved through the API are 2 MiB at most (the body limit); one rewritten
// by a detach or an override clear is a configuration a server pushed.
// A subscription record holds that configuration three times (as delivered,
// and as applied in TOML and in JSON, each escaped in JSON), so the record of
// a pushed configuration above about 10 MiB may be over the limit: it is
// then refused when written, the record keeping its last state, rather than
// written to be refused when read back and taken for no record. Real
// configurations are kilobytes. The limit also keeps a large file dropped
// into the configuration folder from costing its size in memory and seconds
// at every list the page polls, and a /proc file without end from
// exhausting memory.
inline constexpr std::size_t kMaxReadBytes = std::size_t(64) << 20;

// Whole text of a regular file; fails on anything else, on a file over
// kMaxReadBytes ("larger than the limit of ..."), on I/O errors and on
// content that is not UTF-8. Blocking: call on the pool.
base::Result<std::string> read_regular_file(const std::filesystem::path& path);
// True when nothing at all is at the path (the read failed because of that).
bool is_missing(const base::Error& e);
// True when the file was refused for being over kMaxReadBytes.
bool is_too_large(const base::Error& e);

// The new content of a file, written beside it and flushed but not yet in
// place, for a change that has something else to do first: everything that
// can fail with the content is over, and replace() or create() is one
// rename. Dropped before either succeeded, the temporary file is removed.
class Staged {
 public:
  Staged(std::filesystem::path target, std::string temp);
  Staged(Staged&& o) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  Staged& operator=(Staged&&) = delete;
  ~Staged();

  // Puts the content in place, replacing what is there.
  base::Result<void> replace();
  // Puts the content in place only when nothing is at the path (EEXIST).
  base::Result<void> create();

 private:
  std::filesystem::path target_;
  std::string temp_;  // empty once in place
};

// Stages `data` for `path`, `mode` for a new file; refuses an existing entry
// that is not a regular file and data over kMaxReadBytes. Blocking.
base::Result<Staged> stage(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Replaces (or creates) the file with `data`, atomically, with `mode` for a
// new file. Blocking: call on the pool, under path_lock. An existing entry
// that is not a regular file is refused, and so is `data` over kMaxReadBytes
// ("larger than the limit of ..."). No temporary file is left behind.
base::Result<void> write_atomic(const std::filesystem::path& path, std::string_view data,
                                mode_t mode);
// Creates the file with `data` only when nothing is at the path yet (EEXIST
// otherwise), atomically as above.
base::Result<void> create_exclusive(const std::filesystem::path& path, std::string_view data,
                                    mode_t mode);
// Fails unless a regular file is at the path.
base::Result<void> check_regular_file(const std::filesystem::path& path);
// Removes a regular file; anything else is refused.
base::Result<void> remove_regular_file(const std::filesystem::path& path);

// The same, awaited on the blocking pool; the write under the path's lock,
// the read without one (see above).
boost::asio::awaitable<base::Result<std::string>> read_file(std::filesystem::path path);
boost::asio::awaitable<base::Result<void>> write_file(std::filesystem::path path, std::string data,
                                                      mode_t mode);

}  // namespace qel_web::files
