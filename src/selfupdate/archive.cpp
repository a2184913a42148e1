/*
 * Takes one named executable out of a gzip-compressed tar held in memory, through libarchive. The
 * leading bytes are checked first, then the library is loaded, and then the entries are walked in
 * order. An entry must pass the path and link checks before its type and name are looked at. The
 * walk goes on after a match, so a bad entry further down still refuses the archive.
 */
#include "selfupdate/archive.h"


#include <memory>
#include <optional>

#include "base/quote.h"
#include "base/libarchive.h"
#include "base/strings.h"

namespace tavix::selfupdate {
namespace {

// Only after LibArchive() loaded.
const LibArchiveCalls& A() { return *LibArchive(); }

using ArchivePtr = std::unique_ptr<struct archive, decltype(&::archive_read_free)>;

// Whether a relative path, taken element by element from `startDepth` directories
// below the unpack directory, never climbs above it.
bool staysInside(std::string_view relative, int startDepth) {
  int depth = startDepth;
  for (const std::string& elem : Split(relative, "/")) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // The depth is tested at each step, not just at the end: "a/../../b" from 0 goes 1, 0, -1
      // and is refused, although its last element would bring it back to 0.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Counts the directories above the last element, the depth from which a symbolic link's target
// starts. "a/b/link" gives 2, so the target "../../x" stays inside and "../../../x" does not. The
// path has passed staysInside by then, so the result is not negative.
int parentDepth(std::string_view path) {
  auto elems = Split(path, "/");
  int depth = 0;
  for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
    if (elems[i].empty() || elems[i] == ".") continue;
    depth += elems[i] == ".." ? -1 : 1;
  }
  return depth;
}

// Why an entry may not be unpacked, or nothing when it is safe.
std::optional<std::string> unsafeReason(struct archive_entry* entry, const std::string& path) {
  if (HasPrefix(path, "/")) return "absolute path";
  if (!staysInside(path, 0)) return "path leaves the archive";
  if (const char* hard = A().archive_entry_hardlink(entry)) {
    std::string target = hard;
    // Hard-link targets name another entry of the archive, from its root.
    if (HasPrefix(target, "/") || !staysInside(target, 0)) return "hard link to " + Quote(target) + " leaves the archive";
  }
  if (A().archive_entry_filetype(entry) == AE_IFLNK) {
    const char* sym = A().archive_entry_symlink(entry);
    std::string target = sym ? sym : "";
    // Symbolic links resolve from the directory that holds them.
    if (HasPrefix(target, "/") || !staysInside(target, parentDepth(path))) {
      return "link to " + Quote(target) + " leaves the archive";
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> extractBinaryFromTarGz(std::string_view data, std::string_view name) {
  // libarchive would take anything it can read; the release format is gzip alone.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    // Input without the two magic bytes counts as cut off when it is shorter than the fixed
    // 10-byte gzip header, and as a wrong format otherwise.
    return Fail(NewError(data.size() < 10 ? "gzip reader: unexpected EOF" : "gzip reader: gzip: invalid header"));
  }
  if (!LibArchive()) return Fail(Wrap(LibArchive().error(), "read tar"));
  ArchivePtr a(A().archive_read_new(), A().archive_read_free);
  if (!a) return Fail(NewError("gzip reader: out of memory"));
  A().archive_read_support_filter_gzip(a.get());
  A().archive_read_support_format_tar(a.get());
  if (A().archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(Wrap(LibArchiveError(a.get()), "read tar"));
  }
  std::optional<std::string> found;
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = A().archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results end the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(Wrap(LibArchiveError(a.get()), "read tar"));
    const char* p = A().archive_entry_pathname(entry);
    std::string path = p ? p : "";
    if (auto why = unsafeReason(entry, path)) {
      return Fail(Errorf("unsafe archive entry {}: {}", Quote(path), *why));
    }
    bool regular = A().archive_entry_filetype(entry) == AE_IFREG && A().archive_entry_hardlink(entry) == nullptr;
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // The first match wins. The data of an entry passed over need not be read: libarchive skips it
    // when the next header is asked for.
    if (found || !regular || base != name) continue;
    std::string out;
    char buf[64 * 1024];
    while (true) {
      la_ssize_t n = A().archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return Fail(Wrap(LibArchiveError(a.get()), "read binary"));
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    // An empty file still counts as found, because an optional holding an empty string differs
    // from one holding nothing.
    found = std::move(out);
  }
  if (!found) return Fail(Errorf("binary {} not found in archive", Quote(name)));
  return std::move(*found);
}

}  // namespace tavix::selfupdate
