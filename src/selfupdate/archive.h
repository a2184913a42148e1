// The executable inside a release archive (gzip-compressed tar), read in memory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::selfupdate {

// The first regular-file entry whose last path element is exactly `name`, in any
// directory of the archive. Every entry is checked on the way: one that would land
// outside the directory the archive is unpacked into (an absolute path, a ".." that
// climbs out, a link whose target leads out) refuses the whole archive. Failures:
// "gzip reader: %w", "read tar: %w", "read binary: %w", `binary "<name>" not found in
// archive`, `unsafe archive entry "<path>": ...`.
Result<std::string> extractBinaryFromTarGz(std::string_view archive, std::string_view name);

}  // namespace tavix::selfupdate
