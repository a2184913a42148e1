// The manifest and content hash of a skill bundle. The server states the hash of
// every skill it hands out and the daemon recomputes it over what it received or
// cached, so the construction here must match the server's byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::skillbundle {

// One companion file of a skill: a relative "/"-separated path and raw bytes.
struct File {
  std::string Path;
  std::string Content;
};

// The input of a manifest.
struct Skill {
  std::string ID;
  std::string Source;
  std::string Name;
  std::string Description;
  std::string Content;  // the skill document (SKILL.md)
  std::vector<File> Files;
};

struct FileRef {
  std::string Path;
  std::string SHA256;  // "sha256:" + 64 lower-case hex digits of the content
  std::int64_t SizeBytes = 0;

  friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct Manifest {
  std::string Hash;  // "sha256:" + 64 lower-case hex digits
  std::int64_t SizeBytes = 0;  // document plus all file contents
  int FileCount = 0;           // companion files, the document not counted
  std::vector<FileRef> Files;  // sorted by path

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest of `skill`. Never fails; the skill's file list is left as it is.
Manifest BuildManifest(const Skill& skill);

// The directory-safe short name of a skill: lower case, runs of anything but a-z and
// 0-9 turned into one "-", no "-" at the ends; "skill" when nothing is left.
std::string Slug(std::string_view name);

// Whether this is the built-in local-preview skill.
bool IsLocalPreviewBuiltin(std::string_view id, std::string_view source);

}  // namespace tavix::skillbundle
