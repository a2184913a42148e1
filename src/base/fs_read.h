// Reading the files of other programs (fs.cpp): the user's configuration, metadata in
// folders an agent writes, skill files. Any of them may be a FIFO nobody writes, a
// device that never ends or simply huge; these readers refuse each at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tavix {

// The size up to which ReadRegularFile reads by default: far above any configuration
// file, far below what would exhaust the daemon.
inline constexpr std::size_t kMaxForeignFileBytes = std::size_t{64} << 20;

// Reads a file that another program or the user controls. It is opened without waiting
// (a FIFO with no writer does not block the open), and anything but a regular file is
// refused before a byte is read ("read <path>: not a regular file"; a directory is
// EISDIR), so a FIFO or a device such as /dev/zero can neither block the reader nor
// fill its memory. More than `maxBytes` is refused with "read <path>: file exceeds
// <maxBytes> bytes". A missing file gives an error for which Is(err, ErrNotExist) holds.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes = kMaxForeignFileBytes);

// Reads the file `name` of the directory open as `dirFd` as ReadRegularFile does, and
// refuses it as "read <shownPath>: not a regular file" when it is a symbolic link
// (never followed), so that a reader that holds a directory by descriptor does not
// leave it through a link. Messages show `shownPath`.
Result<std::string> ReadRegularFileAt(int dirFd, const std::string& name, const std::string& shownPath,
                                      std::size_t maxBytes = kMaxForeignFileBytes);

// Reads a file that holds this user's secrets, as ReadRegularFile does, and refuses it
// with an error for which Is(err, ErrNotPrivateFile) holds ("read <path>: not a
// private regular file") when the path is a symbolic link (never followed), is not a
// regular file, or has any group or other permission bit set. The checks look at the
// descriptor that is read, so a file swapped in between check and read cannot pass.
// A missing file gives an error for which Is(err, ErrNotExist) holds.
Result<std::string> ReadPrivateFile(const std::string& path, std::size_t maxBytes = kMaxForeignFileBytes);
extern const Error ErrNotPrivateFile;  // "not a private regular file"

// Opens such a file for a reader that streams it: without waiting for a writer, and
// only a regular file (no size limit: the reader bounds what it takes). The caller
// closes the descriptor.
Result<int> OpenRegularFile(const std::string& path);

// Copies such a file to `dst`, which is created new (never over an existing file) with
// exactly `mode`. The source is refused as ReadRegularFile refuses it, and a copy that
// fails part way, or passes `maxBytes`, is removed.
Error CopyRegularFile(const std::string& src, const std::string& dst, mode_t mode,
                      std::size_t maxBytes = kMaxForeignFileBytes);

}  // namespace tavix
