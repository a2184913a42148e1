// How much of an atomic write a crash of the machine must keep. WriteFileAtomic
// (base/fs.h) always syncs; the few writers whose files nothing needs after a crash
// choose here.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix {

// Readers see the old bytes or the new ones either way. kSynced makes the new bytes
// durable (the file is synced before the rename, the directory after it); kUnsynced
// leaves the flushing to the kernel, so a crash may leave the old file, no file or an
// empty one. That is for files nothing needs after a crash: ones rebuilt before
// anything reads them again, or whose readers treat an unreadable file as absent.
enum class WriteSync { kSynced, kUnsynced };

// WriteFileAtomic with the durability chosen; tempPattern as there ("" for the default).
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view tempPattern,
                      WriteSync sync);

}  // namespace tavix
