#pragma once
// Whole reads of regular files that nothing else under the name can stall,
// set off, or swell past a limit the caller sets.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace platform {

// Whether a symbolic link as the last part of the path is followed.
enum class Links { Follow, Refuse };

// The whole content of the regular file at `path`, read in large blocks; at
// most `max_bytes` of it.
//
// What the path names is looked at (stat; lstat with Links::Refuse) before
// anything is opened, and only a regular file is opened at all: no device is
// opened (a terminal would become the controlling terminal of a session
// leader; some devices act on open) and no FIFO waited on. The open itself
// (O_NOCTTY, O_NONBLOCK) then only guards against a swap in between, and
// fstat judges what it found the same way: a regular file that took the name
// meanwhile (a save's rename over it) is read, as the content the name holds
// now; anything else is refused. A file larger than `max_bytes` is refused
// before anything is allocated or read, and so is one found larger while it
// is read (it grew, or its size says nothing, as in /proc): no room beyond
// `max_bytes` is allocated, and at most 8 bytes more are read.
//
// The room is allocated once, for the file's size, and read into whole; the
// result holds no more. A file that goes on past its size (it grew, or its
// size says nothing) is read into room of its own mapping that grows only as
// data comes, without a second buffer, and whose memory goes back to the
// system when the read is refused.
//
// Never throws. A failure is
// - the system's errno: ENOENT, EACCES..., ELOOP for a link that
//   Links::Refuse refuses, EISDIR for a directory, ENOMEM when the room for
//   the content cannot be had;
// - refused by kind (is_not_regular_file): "a FIFO, not a regular file", "a
//   character device, not a regular file"...;
// - refused by size (is_too_large): "larger than the limit of 16777216
//   bytes (1099511627776 bytes)", without the size when found so while
//   reading.
base::Result<std::string> read_regular_file(const std::filesystem::path& path, Links links,
                                            std::size_t max_bytes);

// True when read_regular_file failed because the path holds something other
// than a regular file (a directory, a FIFO, a device, a socket).
bool is_not_regular_file(const base::Error& e);

// True when read_regular_file refused a file larger than its limit.
bool is_too_large(const base::Error& e);

}  // namespace platform
