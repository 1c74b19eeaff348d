#pragma once
// Whole reads of regular files, which nothing else under the name can stall.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace platform {

// Whether a symbolic link as the last part of the path is followed.
enum class Links { Follow, Refuse };

// The whole content of the regular file at `path`, read in large blocks.
// Nothing else is read or waited on: the open never blocks (a FIFO's would
// wait for a writer), and what it opened is checked before a byte is read.
// A failure is the system's errno (ELOOP for a link that Links::Refuse
// refuses, EISDIR for a directory), except for a FIFO, a device or a socket,
// refused by its kind: "a FIFO, not a regular file".
base::Result<std::string> read_regular_file(const std::filesystem::path& path, Links links);

// True when read_regular_file failed because the path holds something other
// than a regular file (a directory, a FIFO, a device, a socket).
bool is_not_regular_file(const base::Error& e);

}  // namespace platform
