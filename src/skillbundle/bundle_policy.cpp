/*
 * Decides by path text alone which files of a local skill are bundled; nothing here touches the
 * disk. Paths are first normalized to a relative, slash-separated form, then their directories,
 * file name and extension are checked against fixed lists. The file check builds on the path
 * check, which applies the directory check to each parent.
 */
#include "skillbundle/bundle_policy.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::skillbundle {

namespace {

// Entries in this list and the two below must be lower case, because names are lowered before an
// exact lookup.
constexpr std::array<std::string_view, 22> kSkippedDirs = {
    ".git",         ".hg",   ".svn",  "node_modules", "bower_components", ".venv",
    "venv",         ".env",  "env",   "__pycache__",  ".pytest_cache",    ".mypy_cache",
    ".ruff_cache",  ".cache", ".turbo", ".next",      ".nuxt",            "dist",
    "build",        "out",   "target", "coverage",
};

constexpr std::array<std::string_view, 5> kSkippedNames = {
    "skill.md", "license", "license.md", "license.txt", ".ds_store",
};

constexpr std::array<std::string_view, 46> kBinaryExtensions = {
    // images
    ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".webp", ".tiff", ".heic",
    // audio and video
    ".mp3", ".mp4", ".m4a", ".wav", ".flac", ".avi", ".mov", ".webm",
    // fonts
    ".ttf", ".otf", ".woff", ".woff2", ".eot",
    // archives
    ".zip", ".tar", ".gz", ".bz2", ".7z", ".rar", ".jar",
    // documents
    ".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx",
    // compiled code and libraries
    ".exe", ".dll", ".so", ".dylib", ".class", ".pyc", ".wasm",
    // databases
    ".db", ".sqlite", ".sqlite3",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string_view lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error TooManyFilesError() { return Errorf("local skill exceeds {} files", kMaxFiles); }

Error TotalSizeError() { return Errorf("local skill exceeds {} bytes in total", kMaxTotalBytes); }

Error SkillDocumentSizeError() { return Errorf("SKILL.md exceeds {} bytes", kMaxFileBytes); }

NormalizedPath NormalizePath(std::string_view path) {
  // Backslashes are replaced before cleaning so that ".." parts behind them are resolved:
  // "a\..\..\b" becomes "../b" and is refused.
  std::string cleaned = CleanPath(ReplaceAll(TrimSpace(path), "\\", "/"));
  // Tests for "../" and not just "..", so a file named "..notes" is still accepted.
  if (cleaned == "." || cleaned == ".." || HasPrefix(cleaned, "/") || HasPrefix(cleaned, "../")) {
    return {};
  }
  return {std::move(cleaned), true};
}

bool ShouldSkipDir(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  return n.empty() || HasPrefix(n, ".") || contains(kSkippedDirs, n);
}

bool ShouldSkipPath(std::string_view path) {
  NormalizedPath norm = NormalizePath(path);
  if (!norm.OK) return true;
  std::vector<std::string> parts = Split(norm.Path, "/");
  // Leaves out the last element, which is the file's own name: "build/a.txt" is skipped, a file
  // called "build" is not.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (ShouldSkipDir(parts[i])) return true;
  }
  return false;
}

bool ShouldSkipFile(std::string_view path) {
  if (ShouldSkipPath(path)) return true;
  // Cannot be refused here, since ShouldSkipPath has already returned true for such paths.
  NormalizedPath norm = NormalizePath(path);
  std::string name = ToLower(lastElement(norm.Path));
  if (name.empty() || HasPrefix(name, ".") || contains(kSkippedNames, name)) return true;
  return IsLikelyBinaryPath(norm.Path);
}

bool IsLikelyBinaryPath(std::string_view path) {
  std::string_view name = lastElement(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The last extension counts, dot included: "a.tar.GZ" is looked up as ".gz".
  return contains(kBinaryExtensions, ToLower(name.substr(dot)));
}

}  // namespace tavix::skillbundle
