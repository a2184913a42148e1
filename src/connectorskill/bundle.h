// The skills the server publishes for a document connector, so that agents on a
// runtime can drive the connector's command-line program. The checksum is taken over
// a canonical JSON form that the server computes the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavix::connectorskill {

// The errors of a refused bundle.
extern const Error ErrDuplicateFile;          // "duplicate file"
extern const Error ErrInvalidBinaryResource;  // "invalid binary resource"
extern const Error ErrInvalidBundle;          // "invalid connector skill bundle"
extern const Error ErrInvalidSkillPath;       // "invalid skill path"
extern const Error ErrMissingSkillEntry;      // "missing skill entry"
extern const Error ErrChecksumMismatch;       // "skill bundle checksum mismatch"

// Limits of a bundle.
inline constexpr std::size_t kMaxBundleFiles = 2000;
inline constexpr std::size_t kMaxBundleBytes = 16777216;

using FileMap = std::map<std::string, std::string>;  // path -> content, sorted by bytes

struct Bundle {
  std::string Connector;  // must be "feishu"
  std::int64_t Revision = 0;
  std::string Version;
  std::string MinCLI;  // major.minor.patch
  std::string SHA256;  // 64 lower-case hex digits, as Digest computes them
  FileMap Files;        // text files
  FileMap BinaryFiles;  // non-text files, standard base64

  // The checksum: the hex SHA-256 of the compact JSON form with "sha256" empty.
  std::string Digest() const;
  // All files by path, the non-text ones decoded.
  Result<FileMap> Materialize() const;
  // Nothing when the bundle may be installed; otherwise one of the errors above.
  Error Validate() const;
};

// The JSON form: keys in the order connector, revision, version, min_cli, sha256,
// files, binary_files; empty file maps left out.
void to_json(OrderedJson& j, const Bundle& b);
Error FromJSON(const Json& j, Bundle& out);

// True when version `actual` is at least `minimum`. Both must read as
// major.minor.patch of non-negative decimals after one leading "v" is dropped;
// otherwise false.
bool VersionAtLeast(std::string_view actual, std::string_view minimum);

}  // namespace tavix::connectorskill
