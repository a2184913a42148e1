// Installing a connector's command-line program when a setup job finds none: one
// pinned release archive for this platform, proven by its SHA-256 digest before a byte
// of it is unpacked, its one executable copied into a temporary file in ~/.local/bin
// and published under its name by a hard link, which never replaces an existing entry.
//
// The pins (versions, archive names, download locations, digests) are data: the
// built-in table, whose digests a packager supplies through
// TAVIX_CONNECTOR_CHECKSUMS_FILE ({"dws": {"<os>-<arch>": "<sha256 hex>"},
// "lark-cli": {...}}), and TAVIX_CONNECTOR_RELEASE_BASE_URL, which replaces every
// download location's scheme, host and leading path (the archive's file name is kept).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/connectors/connector_cli.h"

namespace tavix::daemon::connectors {

inline constexpr std::size_t kMaxArchiveBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxBinaryBytes = std::size_t{128} << 20;

// "<os>-<arch>" of the running system: "linux-amd64", "darwin-arm64", ...
std::string platformKey();

struct releasePin {
  std::string version;
  std::string archivePrefix;  // the archive is prefix + platform key + ".tar.gz"
  // Download locations tried in order; each is followed by "/" and the archive name.
  std::vector<std::string> sources;
  Duration httpTimeout{0};
  std::string tempPattern;               // ".dws-install-", ".lark-install-"
  std::map<std::string, std::string> checksums;  // platform key -> lower-case hex SHA-256

  std::string archiveName(const std::string& platform) const { return archivePrefix + platform + ".tar.gz"; }
};

struct releaseTable {
  releasePin dws;
  releasePin lark;
  const releasePin& of(const vendorSpec& v) const { return v.vendor == Vendor::DingTalk ? dws : lark; }
};

// The built-in pins: every platform has a row; digests the build does not know are
// empty, and an empty digest installs nothing.
releaseTable builtinReleaseTable();
// The built-in pins with the two settings of `env` applied; a checksums file that
// cannot be read or decoded, and digests that are not 64 lower-case hex digits, are
// logged and left out.
releaseTable loadReleaseTable(const Env& env, const Logger& logger);

// Downloads, verifies and publishes the vendor's program under `home`/.local/bin;
// its path. Errors: "unsupported platform", "no pinned checksum for <platform>",
// "download failed", "download HTTP %d", "invalid download size", "checksum mismatch",
// "download or checksum verification failed" (several sources), "publish binary: %w",
// the extraction's errors and those of the file system.
Result<std::string> installConnectorBinary(const Context& ctx, const vendorSpec& v, const releasePin& pin,
                                           const std::string& home, const std::string& platform);

// Copies the first regular-file entry whose name is safe and whose last element is
// `name` from a .tar.gz archive to `outFd`. Errors: "binary missing from archive",
// "invalid binary size", "incomplete binary", and the reader's and writer's own.
Error extractDwsBinary(std::string_view archive, std::string_view ext, std::string_view name, int outFd);

}  // namespace tavix::daemon::connectors
