// File helpers for the environment tests: writing fixture files and taking a
// byte-for-byte picture of a directory tree to compare before and after.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/fs.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv::testing {

// A skill as the server hands it over.
inline SkillContextForEnv Skill(std::string name, std::string content, std::string description = "",
                                std::vector<SkillFileContextForEnv> files = {}, std::string id = "",
                                std::string source = "") {
  SkillContextForEnv s;
  s.ID = std::move(id);
  s.Source = std::move(source);
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Content = std::move(content);
  s.Files = std::move(files);
  return s;
}

inline void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ASSERT_FALSE(MkdirAll(PathDir(path), 0755)) << path;
  ASSERT_FALSE(WriteFileAtomic(path, content, mode)) << path;
}

inline std::string Text(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<unreadable: " + r.error().Message() + ">";
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry below `root` by relative path: "d 755" for a directory, "l -> target" for
// a link, "f 644 <content>" for a file.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("d ") + mode;
    } else {
      out[rel] = std::string("f ") + mode + " " + Text(it->path());
    }
  }
  return out;
}

}  // namespace tavix::execenv::testing
