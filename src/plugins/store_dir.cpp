/*
 * Opens, lists, reads and deletes store directories through held descriptors, resolving each name
 * against a parent that is already open. Open turns a path into the first descriptor, and Child
 * derives the next one from it. Listing and recursive removal share one helper that reads a
 * directory from its descriptor, so renaming a parent meanwhile does not redirect them. The path
 * kept beside a descriptor supplies the text for errors.
 */
#include "plugins/store_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/fs_read.h"

namespace tavix::plugins {
namespace {

// O_NOFOLLOW covers only the last component, so a child name must be a single one: for "a/b", a
// link at a would still be followed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` below `dirFd` could not be opened as a directory without following a
// link: ELOOP is a link; ENOTDIR is a link on some systems and a file on all.
Error notOpened(int dirFd, const std::string& name, const std::string& shown, int err) {
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    // This second look only picks the wording; if it fails, the message says "not a directory".
    bool link = err == ELOOP || (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
    return Errorf("{}: {} is {}", kNotOwnedMessage, shown, link ? "a symbolic link" : "not a directory");
  }
  return PathErr("open", shown, err);
}

std::vector<std::string> listFd(int fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open. Both share one read position, hence the rewind: without it a second listing would start
  // at the end and come back empty.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` below `dirFd` and, for a directory, its contents first, each opened
// without following a link; the first failure ends it.
Error removeAt(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : PathErr("lstat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return PathErr("remove", shown, errno);
    return {};
  }
  int fd = ::openat(dirFd, name.c_str(), kDirFlags);
  if (fd < 0) {
    // Replaced by something else since the look: that is removed itself.
    if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
    return errno == ENOENT ? Error() : PathErr("open", shown, errno);
  }
  Error err;
  // The names are gathered before the first deletion, so removal does not disturb a running
  // readdir. An unreadable directory lists as empty; if it has contents, the final unlinkat fails
  // and reports it.
  for (const std::string& child : listFd(fd)) {
    if ((err = removeAt(fd, child, shown + "/" + child))) break;
  }
  ::close(fd);
  if (err) return err;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return PathErr("remove", shown, errno);
  return {};
}

}  // namespace

StoreDir::StoreDir(StoreDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StoreDir& StoreDir::operator=(StoreDir&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

StoreDir::~StoreDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StoreDir> StoreDir::Open(const std::string& path) {
  int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) return Fail(notOpened(AT_FDCWD, path, path, errno));
  return StoreDir(fd, path);
}

Result<StoreDir> StoreDir::Child(const std::string& name, bool create) const {
  std::string shown = JoinPath(path_, name);
  // EEXIST is accepted whatever holds the name; the openat below then refuses a link or a file.
  if (create && ::mkdirat(fd_, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathErr("mkdir", shown, errno));
  }
  int fd = ::openat(fd_, name.c_str(), kDirFlags);
  if (fd < 0) return Fail(notOpened(fd_, name, shown, errno));
  return StoreDir(fd, std::move(shown));
}

std::vector<std::string> StoreDir::List() const { return listFd(fd_); }

bool StoreDir::HasDirectory(const std::string& name) const {
  struct stat st {};
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Error StoreDir::Remove(const std::string& name) const { return removeAt(fd_, name, JoinPath(path_, name)); }

void StoreDir::RemoveIfEmpty(const std::string& name) const { (void)::unlinkat(fd_, name.c_str(), AT_REMOVEDIR); }

Result<std::string> StoreDir::ReadFile(const std::string& name, std::size_t maxBytes) const {
  return ReadRegularFileAt(fd_, name, JoinPath(path_, name), maxBytes);
}

}  // namespace tavix::plugins
