// Provider packages: a gzip-compressed tar of a plugin directory with provider.json at
// its root. Packing writes ustar headers (PAX where a value does not fit); expansion
// reads the archive's headers and data and writes every file itself, created
// exclusively and without following links, into a fresh directory; nothing but
// directories and regular files with clean relative names is accepted.
//
// Packages travel as files: a download or an upload streams through a PackageFile, a
// 0600 temporary file whose digest is computed while it is written, so a package is
// never held whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/manifest.h"

namespace tavix {
class Sha256;
}

namespace tavix::plugins {

// The largest package file: what packing writes, downloads and uploads accept.
inline constexpr std::int64_t kMaxPackageBytes = std::int64_t{512} << 20;
// Entries and total bytes a package may hold.
inline constexpr std::int64_t kMaxArchiveEntries = 20000;
inline constexpr std::int64_t kMaxArchiveTotalBytes = std::int64_t{2} << 30;
inline constexpr std::size_t kMaxReadmeBytes = std::size_t{256} << 10;
// The deepest and longest path of an entry (levels are its "/"-separated elements).
inline constexpr std::size_t kMaxArchivePathDepth = 64;
inline constexpr std::size_t kMaxArchivePathBytes = 1024;

// Where bytes go as they are produced; an error stops the producer.
using ByteSink = std::function<Error(std::string_view chunk)>;

// The result of inspecting a package (also the "package" object of a marketplace
// artifact): the manifest, with its readme filled from README.md when blank, and the
// regular files in archive order.
struct Package {
  plugins::Manifest Manifest;       // "manifest"
  std::vector<std::string> Files;  // "files"
};
Error FromJSON(const Json& j, Package& out);
OrderedJson ToJSON(const Package& p);

// A package held in a temporary file of mode 0600 that this process created
// exclusively; removed when the object goes. Writes add to the running SHA-256 and
// size; a write past kMaxPackageBytes fails with `limitMessage` of Create.
class PackageFile {
 public:
  // A new empty file in the system's temporary directory (TMPDIR, else /tmp) whose
  // name starts "tavix-plugin-package-". `limitMessage` is the error of a write that
  // would pass kMaxPackageBytes.
  static Result<PackageFile> Create(std::string limitMessage = "package exceeds download limit");
  // The package at `path` (a regular file, at most kMaxPackageBytes, else
  // "package exceeds upload limit") streamed into a new PackageFile.
  static Result<PackageFile> CopyFrom(const std::string& path);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  Error Write(std::string_view chunk);
  // A sink that writes here (valid while this object lives).
  ByteSink Sink();
  // Flushes the file to disk and ends the digest; no writes after it.
  Error Finish();

  const std::string& Path() const { return path_; }
  std::int64_t Size() const { return size_; }
  // Lower-case hexadecimal SHA-256 of what was written; only after Finish.
  const std::string& Digest() const { return digest_; }

 private:
  PackageFile();
  void reset();

  int fd_ = -1;
  std::string path_;
  std::string limitMessage_;
  std::int64_t size_ = 0;
  std::string digest_;
  std::unique_ptr<Sha256> sha_;  // the running digest until Finish
};

// Packs the plugin directory into `out`; the manifest is validated fully first.
// Failures: ReadManifest's and Validate's errors, "refusing to package environment
// file %s", "package path %q exceeds %d levels or %d bytes", "only regular files and directories can be packed: %s", "package
// expansion limit exceeded", "package exceeds compressed size limit", and file-system
// and codec errors.
Error Pack(const std::string& dir, const ByteSink& out);

// Expands the package file into `destDir` (an existing, fresh directory) and returns
// the regular-file names. Failures: "unsafe or duplicate archive path %q", "archive
// path %q exceeds %d levels or %d bytes", "archive expansion limit exceeded" (also
// when the directories that entries imply pass the entry limit), "links and special
// files are not allowed: %s", the end of `ctx` (checked between entries), and codec
// and file-system errors. What was written stays in destDir on failure.
Result<std::vector<std::string>> Extract(const std::string& packagePath, const std::string& destDir,
                                         const Context& ctx = Context::Background());

// Expands into a fresh temporary directory, reads and validates the manifest, checks
// the adapter and the readme, and removes the directory again, also when `ctx` ends
// during the expansion. Failures beyond Extract's: ReadManifest's, Validate's,
// "adapter entry is missing", "README.md or distribution.readme is required".
Result<Package> Inspect(const std::string& packagePath, const Context& ctx = Context::Background());

// Reads and decodes provider.json; more than 1 MiB is "manifest too large".
Result<Manifest> ReadManifest(const std::string& path);

// The lower-case hexadecimal SHA-256 of the bytes.
std::string Digest(std::string_view data);

}  // namespace tavix::plugins
