#include "daemon/execenv/instruction_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_sync.h"
#include "daemon/execenv/brief.h"

namespace tavix::execenv {

namespace {

constexpr mode_t kNewFileMode = 0644;

std::string instructionFileName(std::string_view provider) {
  const agent::agentKind* row = agent::findAgentKind(provider);
  return row ? std::string(row->instructionFile) : std::string();
}

std::string managedBlock(std::string_view brief) {
  while (!brief.empty() && brief.back() == '\n') brief.remove_suffix(1);
  std::string out;
  out.reserve(kRuntimeBlockBegin.size() + brief.size() + kRuntimeBlockEnd.size() + 3);
  out.append(kRuntimeBlockBegin).append("\n").append(brief).append("\n").append(kRuntimeBlockEnd).append("\n");
  return out;
}

// The file that holds the bytes: a user's instruction file may be a link to a shared
// one, and the rewrite must replace the target, not the link.
std::string resolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Replaces the file through a temporary file in its directory, so a failure at any
// point leaves the old bytes in place, and keeps the permission bits it had.
Error rewrite(const std::string& target, std::string_view data) {
  mode_t mode = kNewFileMode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return WriteFileAtomic(target, data, mode);
}

}  // namespace

std::string runtimeConfigPath(const std::string& workDir, std::string_view provider) {
  std::string name = instructionFileName(provider);
  if (name.empty()) return "";
  return JoinPath(workDir, name);
}

std::optional<MarkerBlock> locateMarkerBlock(std::string_view text) {
  std::size_t begin = text.find(kRuntimeBlockBegin);
  while (begin != std::string_view::npos) {
    std::size_t afterBegin = begin + kRuntimeBlockBegin.size();
    std::size_t end = text.find(kRuntimeBlockEnd, afterBegin);
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t nextBegin = text.find(kRuntimeBlockBegin, afterBegin);
    if (nextBegin != std::string_view::npos && nextBegin < end) {
      begin = nextBegin;  // the earlier marker has no end of its own
      continue;
    }
    std::size_t stop = end + kRuntimeBlockEnd.size();
    if (stop < text.size() && text[stop] == '\n') ++stop;
    return MarkerBlock{begin, stop};
  }
  return std::nullopt;
}

Error writeRuntimeConfigFile(const std::string& path, std::string_view brief, WriteSync newFileSync) {
  const std::string block = managedBlock(brief);
  const std::string target = resolveTarget(path);
  Result<std::string> old = ReadRegularFile(target);
  if (!old) {
    if (Is(old.error(), ErrNotExist)) return WriteFileAtomic(target, block, kNewFileMode, "", newFileSync);
    return Wrapf(old.error(), "read existing runtime config {}", path);
  }
  const std::string& text = *old;
  std::string next;
  if (auto found = locateMarkerBlock(text)) {
    next.reserve(text.size() + block.size());
    next.append(text, 0, found->Start).append(block).append(text, found->End);
  } else {
    next.reserve(text.size() + 2 + block.size());
    next.append(text).append("\n\n").append(block);
  }
  return rewrite(target, next);
}

std::string BuildRuntimeBrief(std::string_view provider, const TaskContextForEnv& task) {
  return buildMetaSkillContent(provider, task);
}

Error WriteRuntimeConfig(const std::string& workDir, std::string_view provider, std::string_view brief,
                         WriteSync newFileSync) {
  std::string path = runtimeConfigPath(workDir, provider);
  if (path.empty()) return {};
  return writeRuntimeConfigFile(path, brief, newFileSync);
}

InjectResult InjectRuntimeConfig(const std::string& workDir, std::string_view provider,
                                 const TaskContextForEnv& task, WriteSync newFileSync) {
  InjectResult out;
  out.Brief = BuildRuntimeBrief(provider, task);
  out.Err = WriteRuntimeConfig(workDir, provider, out.Brief, newFileSync);
  return out;
}

Error CleanupRuntimeConfig(const std::string& workDir, std::string_view provider) {
  std::string path = runtimeConfigPath(workDir, provider);
  if (path.empty()) return {};
  const std::string target = resolveTarget(path);
  Result<std::string> old = ReadRegularFile(target);
  if (!old) {
    if (Is(old.error(), ErrNotExist)) return {};
    return Wrapf(old.error(), "read runtime config {}", path);
  }
  const std::string& text = *old;
  auto found = locateMarkerBlock(text);
  if (!found) return {};
  std::string_view before(text.data(), found->Start);
  bool separator = false;
  // The two line feeds in front of a block that ends the file are the ones an
  // injection put there. With user text after the block they are not dropped: that
  // would join the user's lines on either side.
  if (found->End == text.size() && before.size() >= 2 && before.ends_with("\n\n")) {
    before.remove_suffix(2);
    separator = true;
  }
  std::string remainder(before);
  remainder.append(text, found->End);
  if (separator || !remainder.empty()) return rewrite(target, remainder);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return Wrapf(PathErr("remove", target, errno), "remove runtime config {}", path);
  }
  return {};
}

}  // namespace tavix::execenv
