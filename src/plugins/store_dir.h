// The directories of the plugin store held by descriptor. Every step below the store
// root is opened relative to its parent without following a symbolic link, so a link
// a user put in place of a store folder (to move it to another disk, say) is never
// descended into and nothing behind it is listed, read or removed: the store works on
// what it created and refuses the rest.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavix::plugins {

// The message of a store folder that is a link or no directory.
inline constexpr std::string_view kNotOwnedMessage = "plugin storage root is not an owned directory";

// An open directory of the store and the path it is shown by in messages. Move-only;
// closes its descriptor.
class StoreDir {
 public:
  StoreDir() = default;
  StoreDir(StoreDir&& other) noexcept;
  StoreDir& operator=(StoreDir&& other) noexcept;
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  ~StoreDir();

  // Opens the directory at `path` itself without following a link there (its parents
  // are the user's and may be links). A missing directory is an error for which
  // Is(err, ErrNotExist) holds; a link or a non-directory is refused with
  // "plugin storage root is not an owned directory: <path> is a symbolic link" (or
  // "... is not a directory").
  static Result<StoreDir> Open(const std::string& path);
  // The same for the child `name` of this directory; with `create`, a missing child
  // is made first (mode 0700).
  Result<StoreDir> Child(const std::string& name, bool create = false) const;

  // The names in the directory ("." and ".." left out), sorted; empty when it cannot
  // be read.
  std::vector<std::string> List() const;
  // Whether the child `name` is a real directory (not a link to one).
  bool HasDirectory(const std::string& name) const;
  // Removes the child `name` and, when it is a directory, everything below it: a
  // link is removed itself, never followed. A missing child is success.
  Error Remove(const std::string& name) const;
  // Removes the child `name` when it is an empty directory; anything else stays.
  void RemoveIfEmpty(const std::string& name) const;

  // Reads the regular file `name` of this directory as ReadRegularFile does (a link,
  // a FIFO, a device are refused without blocking), at most `maxBytes`.
  Result<std::string> ReadFile(const std::string& name, std::size_t maxBytes) const;

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  StoreDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace tavix::plugins
