#include "plugins/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_write.h"
#include "base/quote.h"
#include "base/libarchive.h"
#include "base/scope_exit.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace tavix::plugins {
namespace {

// Only after LibArchive() loaded.
const LibArchiveCalls& A() { return *LibArchive(); }

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string tempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// ---- expansion -------------------------------------------------------------------

// A name too deep or too long for a package, or nothing. Shown cut short: the name
// itself may be far longer than a message should be.
Error checkPathBounds(const std::string& name, std::string_view what) {
  std::size_t depth = 1 + static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
  if (depth <= kMaxArchivePathDepth && name.size() <= kMaxArchivePathBytes) return {};
  std::string shown = name.size() > 64 ? name.substr(0, 64) + "..." : name;
  return Errorf("{} {} exceeds {} levels or {} bytes", what, Quote(shown), kMaxArchivePathDepth,
                kMaxArchivePathBytes);
}

// Opens (creating when missing, mode 0755) each directory element of `rel` below the
// directory `root`, never following a symbolic link; the descriptor of the last.
Result<int> openDirs(int root, const std::vector<std::string>& elems, std::size_t count, const std::string& shown) {
  int cur = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return Fail(PathErr("open", shown, errno));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = elems[i].c_str();
    if (::mkdirat(cur, name, 0755) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(cur);
      return Fail(PathErr("mkdir", shown, e));
    }
    int next = ::openat(cur, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(cur);
    if (next < 0) return Fail(PathErr("open", shown, e));
    cur = next;
  }
  return cur;
}

Error writeEntry(struct archive* a, int root, const std::string& name, const std::string& shown, mode_t perm,
                 std::int64_t size) {
  auto elems = Split(name, "/");
  auto dir = openDirs(root, elems, elems.size() - 1, shown);
  if (!dir) return dir.error();
  FdCloser dirFd{*dir};
  mode_t mode = 0600 | (perm & 0111);
  int fd = ::openat(dirFd.fd, elems.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathErr("open", shown, errno);
  FdCloser file{fd};
  char buf[64 * 1024];
  std::int64_t left = size;
  while (left > 0) {
    la_ssize_t n = A().archive_read_data(a, buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
    if (n < 0) return LibArchiveError(a);
    if (n == 0) break;
    if (Error err = WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return Wrap(err, "write " + shown);
    left -= n;
  }
  if (left > 0) return NewError("unexpected EOF");
  file.fd = -1;
  if (::close(fd) != 0) return PathErr("close", shown, errno);
  return {};
}

}  // namespace

// ---- packages on disk ------------------------------------------------------------

PackageFile::PackageFile() = default;

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, {})),
      limitMessage_(std::move(other.limitMessage_)),
      size_(other.size_),
      digest_(std::move(other.digest_)),
      sha_(std::move(other.sha_)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    limitMessage_ = std::move(other.limitMessage_);
    size_ = other.size_;
    digest_ = std::move(other.digest_);
    sha_ = std::move(other.sha_);
  }
  return *this;
}

PackageFile::~PackageFile() { reset(); }

void PackageFile::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<PackageFile> PackageFile::Create(std::string limitMessage) {
  std::string pattern = JoinPath(tempDir(), "tavix-plugin-package-XXXXXX");
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathErr("create", pattern, errno));
  PackageFile f;
  f.fd_ = fd;
  f.path_ = pattern;
  f.limitMessage_ = std::move(limitMessage);
  f.sha_ = std::make_unique<Sha256>();
  if (::fchmod(fd, 0600) != 0) return Fail(PathErr("chmod", f.path_, errno));
  return f;
}

Result<PackageFile> PackageFile::CopyFrom(const std::string& path) {
  auto src = OpenRegularFile(path);
  if (!src) return Fail(src.error());
  FdCloser in{*src};
  auto f = Create("package exceeds upload limit");
  if (!f) return Fail(f.error());
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathErr("read", path, errno));
    if (n == 0) break;
    if (Error err = f->Write(std::string_view(buf, static_cast<std::size_t>(n)))) return Fail(err);
  }
  if (Error err = f->Finish()) return Fail(err);
  return f;
}

Error PackageFile::Write(std::string_view chunk) {
  if (fd_ < 0 || !sha_) return NewError("package file is closed");
  if (static_cast<std::int64_t>(chunk.size()) > kMaxPackageBytes - size_) return NewError(limitMessage_);
  if (Error err = WriteAll(fd_, chunk)) return Wrap(err, "write " + path_);
  sha_->Update(chunk);
  size_ += static_cast<std::int64_t>(chunk.size());
  return {};
}

ByteSink PackageFile::Sink() {
  return [this](std::string_view chunk) { return Write(chunk); };
}

Error PackageFile::Finish() {
  if (!sha_) return {};
  digest_ = HexDigest(sha_->Final());
  sha_.reset();
  if (::fsync(fd_) != 0) return PathErr("sync", path_, errno);
  return {};
}

std::string Digest(std::string_view data) { return Sha256Hex(data); }

// ---- manifest and package records --------------------------------------------------

Result<Manifest> ReadManifest(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kMaxManifestBytes)) {
    return Fail(NewError("manifest too large"));
  }
  auto text = ReadRegularFile(path, kMaxManifestBytes);
  if (!text) return Fail(text.error());
  auto json = ParseJSON(*text);
  if (!json) return Fail(json.error());
  Manifest m;
  if (Error err = FromJSON(*json, m)) return Fail(err);
  return m;
}

Error FromJSON(const Json& j, Package& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal package: not an object");
  if (const Json* m = FindKey(j, "manifest"); m && !m->is_null()) {
    if (Error err = FromJSON(*m, out.Manifest)) return err;
  }
  return ReadField(j, "files", out.Files);
}

OrderedJson ToJSON(const Package& p) { return OrderedJson{{"manifest", ToJSON(p.Manifest)}, {"files", p.Files}}; }

// ---- expansion -------------------------------------------------------------------

Result<std::vector<std::string>> Extract(const std::string& packagePath, const std::string& destDir,
                                         const Context& ctx) {
  if (!LibArchive()) return Fail(LibArchive().error());
  auto src = OpenRegularFile(packagePath);
  if (!src) return Fail(src.error());
  FdCloser in{*src};
  int root = ::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return Fail(PathErr("open", destDir, errno));
  FdCloser rootFd{root};

  using ArchivePtr = std::unique_ptr<struct archive, decltype(&::archive_read_free)>;
  ArchivePtr a(A().archive_read_new(), A().archive_read_free);
  if (!a) return Fail(NewError("archive: out of memory"));
  A().archive_read_support_filter_gzip(a.get());
  A().archive_read_support_format_tar(a.get());
  if (A().archive_read_open_fd(a.get(), in.fd, 64 * 1024) != ARCHIVE_OK) return Fail(LibArchiveError(a.get()));

  std::vector<std::string> files;
  std::set<std::string> seen;
  // Every path the expansion creates, the directories that entries only imply
  // included: the entry limit bounds what lands on disk, not only the headers.
  std::set<std::string> created;
  std::int64_t total = 0;
  while (true) {
    if (ctx.Done()) return Fail(Wrap(ctx.Err(), "expand package"));
    struct archive_entry* entry = nullptr;
    int rc = A().archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(LibArchiveError(a.get()));
    const char* raw = A().archive_entry_pathname(entry);
    std::string stored = raw ? raw : "";
    std::string name = stored;
    if (HasSuffix(name, "/")) name.pop_back();
    if (name.size() > 1 && HasPrefix(name, "./")) name.erase(0, 2);
    if (Error err = checkPathBounds(name, "archive path")) return Fail(err);
    if (!SafePath(name) || seen.count(name)) return Fail(Errorf("unsafe or duplicate archive path {}", Quote(stored)));
    seen.insert(name);
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      created.insert(name.substr(0, slash));
    }
    created.insert(name);
    std::int64_t size = A().archive_entry_size(entry);
    if (static_cast<std::int64_t>(created.size()) > kMaxArchiveEntries || size < 0 ||
        size > kMaxArchiveTotalBytes - total) {
      return Fail(NewError("archive expansion limit exceeded"));
    }
    std::string shown = JoinPath(destDir, name);
    auto type = A().archive_entry_filetype(entry);
    bool link = A().archive_entry_hardlink(entry) != nullptr;
    if (type == AE_IFREG && !link) {
      if (Error err = writeEntry(a.get(), root, name, shown, A().archive_entry_perm(entry), size)) return Fail(err);
      files.push_back(name);
    } else if (type == AE_IFDIR && !link) {
      auto dir = openDirs(root, Split(name, "/"), Split(name, "/").size(), shown);
      if (!dir) return Fail(dir.error());
      ::close(*dir);
    } else {
      return Fail(Errorf("links and special files are not allowed: {}", name));
    }
    total += size;
  }
  return files;
}

Result<Package> Inspect(const std::string& packagePath, const Context& ctx) {
  std::string pattern = JoinPath(tempDir(), "tavix-plugin-inspect-XXXXXX");
  if (!::mkdtemp(pattern.data())) return Fail(PathErr("mkdir", pattern, errno));
  ScopeExit cleanup([dir = pattern] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  auto files = Extract(packagePath, pattern, ctx);
  if (!files) return Fail(files.error());
  auto manifest = ReadManifest(JoinPath(pattern, "provider.json"));
  if (!manifest) return Fail(manifest.error());
  if (Error err = manifest->Validate(true)) return Fail(err);
  std::string adapter = manifest->Command.substr(2);
  if (std::find(files->begin(), files->end(), adapter) == files->end()) {
    return Fail(NewError("adapter entry is missing"));
  }
  if (TrimSpace(manifest->Distribution->Readme).empty()) {
    auto readme = ReadRegularFile(JoinPath(pattern, "README.md"), kMaxReadmeBytes);
    if (!readme) return Fail(NewError("README.md or distribution.readme is required"));
    manifest->Distribution->Readme = *readme;
  }
  return Package{std::move(*manifest), std::move(*files)};
}

// ---- packing ---------------------------------------------------------------------

namespace {

// The output filter of packing: at most kMaxPackageBytes reach the destination.
struct archiveWriter {
  const ByteSink* out;
  std::int64_t remaining = kMaxPackageBytes;
  Error err;
};

la_ssize_t writeCallback(struct archive*, void* data, const void* buf, size_t n) {
  auto* w = static_cast<archiveWriter*>(data);
  if (w->err) return -1;
  if (static_cast<std::int64_t>(n) > w->remaining) {
    w->err = NewError("package exceeds compressed size limit");
    return -1;
  }
  if (Error err = (*w->out)(std::string_view(static_cast<const char*>(buf), n))) {
    w->err = err;
    return -1;
  }
  w->remaining -= static_cast<std::int64_t>(n);
  return static_cast<la_ssize_t>(n);
}

struct Walk {
  struct archive* a;
  archiveWriter* writer;
  std::string root;
  std::int64_t entries = 0;
  std::int64_t total = 0;

  Error writeError() { return writer->err ? writer->err : LibArchiveError(a); }

  Error entry(const std::string& rel, const struct stat& st) {
    std::string base = PathBase(rel);
    if (base == ".env" || HasPrefix(base, ".env.")) return Errorf("refusing to package environment file {}", rel);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Errorf("only regular files and directories can be packed: {}", rel);
    }
    ++entries;
    total += st.st_size;
    if (entries > kMaxArchiveEntries || total > kMaxArchiveTotalBytes) {
      return NewError("package expansion limit exceeded");
    }
    if (Error err = checkPathBounds(rel, "package path")) return err;
    std::unique_ptr<struct archive_entry, decltype(&::archive_entry_free)> e(A().archive_entry_new(),
                                                                             A().archive_entry_free);
    A().archive_entry_copy_stat(e.get(), &st);
    A().archive_entry_set_pathname(e.get(), rel.c_str());
    time_t secs = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
    A().archive_entry_set_mtime(e.get(), secs, 0);
    if (S_ISDIR(st.st_mode)) A().archive_entry_set_size(e.get(), 0);
    if (const struct passwd* pw = ::getpwuid(st.st_uid)) A().archive_entry_set_uname(e.get(), pw->pw_name);
    if (const struct group* gr = ::getgrgid(st.st_gid)) A().archive_entry_set_gname(e.get(), gr->gr_name);
    std::string full = JoinPath(root, rel);
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
      fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return PathErr("open", full, errno);
    }
    FdCloser file{fd};
    if (A().archive_write_header(a, e.get()) != ARCHIVE_OK) return writeError();
    if (fd < 0) return {};
    char buf[64 * 1024];
    std::int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathErr("read", full, errno);
      if (n == 0) return Errorf("{}: file shrank while packing", full);
      if (A().archive_write_data(a, buf, static_cast<std::size_t>(n)) < 0) return writeError();
      left -= n;
    }
    return {};
  }

  Error dir(const std::string& rel) {
    std::string full = rel.empty() ? root : JoinPath(root, rel);
    DIR* d = ::opendir(full.c_str());
    if (!d) return PathErr("open", full, errno);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return PathErr("readdirent", full, e);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string childRel = rel.empty() ? n : rel + "/" + n;
      std::string childFull = JoinPath(root, childRel);
      struct stat st {};
      if (::lstat(childFull.c_str(), &st) != 0) return PathErr("lstat", childFull, errno);
      if (S_ISDIR(st.st_mode) && (n == ".git" || n == "__pycache__")) continue;
      if (Error err = entry(childRel, st)) return err;
      if (S_ISDIR(st.st_mode)) {
        if (Error err = dir(childRel)) return err;
      }
    }
    return {};
  }
};

}  // namespace

Error Pack(const std::string& dir, const ByteSink& out) {
  auto manifest = ReadManifest(JoinPath(dir, "provider.json"));
  if (!manifest) return manifest.error();
  if (Error err = manifest->Validate(true)) return err;
  if (!LibArchive()) return LibArchive().error();
  using ArchivePtr = std::unique_ptr<struct archive, decltype(&::archive_write_free)>;
  ArchivePtr a(A().archive_write_new(), A().archive_write_free);
  if (!a) return NewError("archive: out of memory");
  archiveWriter writer{&out, kMaxPackageBytes, {}};
  A().archive_write_add_filter_gzip(a.get());
  A().archive_write_set_format_pax_restricted(a.get());
  A().archive_write_set_bytes_in_last_block(a.get(), 1);
  if (A().archive_write_open(a.get(), &writer, nullptr, writeCallback, nullptr) != ARCHIVE_OK) {
    return writer.err ? writer.err : LibArchiveError(a.get());
  }
  Walk walk{a.get(), &writer, dir, 0, 0};
  Error walkErr = walk.dir("");
  bool closed = A().archive_write_close(a.get()) == ARCHIVE_OK;
  if (walkErr) return walkErr;
  if (!closed) return writer.err ? writer.err : LibArchiveError(a.get());
  return {};
}

}  // namespace tavix::plugins
