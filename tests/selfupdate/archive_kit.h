// Release archives made in the test: gzip-compressed tar files with the entries a case
// needs, hostile ones included.
#pragma once

#include <string>
#include <vector>

namespace tavix::selfupdate::testing {

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink };
  std::string path;
  std::string data;    // a file's bytes
  std::string target;  // a link's target
  Kind kind = Kind::File;
  int mode = 0755;

  static TarEntry File(std::string path, std::string data) { return {std::move(path), std::move(data), {}, Kind::File}; }
  static TarEntry Dir(std::string path) { return {std::move(path), {}, {}, Kind::Dir}; }
  static TarEntry Symlink(std::string path, std::string target) {
    return {std::move(path), {}, std::move(target), Kind::Symlink};
  }
  static TarEntry Hardlink(std::string path, std::string target) {
    return {std::move(path), {}, std::move(target), Kind::Hardlink};
  }
};

// The entries in order, as a .tar.gz in memory.
std::string MakeTarGz(const std::vector<TarEntry>& entries);

}  // namespace tavix::selfupdate::testing
