#include "daemon/state/agent_groups.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/fs_sync.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/thread_name.h"

namespace tavix::daemon {
namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself hold
// spaces and parentheses: the state is the first of them.
// A zombie counts as gone unless `zombieToo`.
std::optional<std::vector<std::string>> statFields(pid_t pid, bool zombieToo = false) {
  Result<std::string> text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = Fields(text->substr(close + 1));
  if (fields.size() < 20 || fields[0] == "X" || (fields[0] == "Z" && !zombieToo)) return std::nullopt;
  return fields;
}

std::optional<std::uint64_t> parseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

// Whether some live process is a member of the group.
bool groupHasMembers(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    const std::optional<std::uint64_t> pid = parseNumber(e->d_name);
    if (!pid) continue;
    if (processGroupOf(static_cast<pid_t>(*pid)) == pgid) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::optional<std::uint64_t> processStartTicks(pid_t pid) {
  std::optional<std::vector<std::string>> f = statFields(pid);
  if (!f) return std::nullopt;
  return parseNumber((*f)[19]);  // starttime, the 22nd field of the line
}

std::optional<pid_t> processGroupOf(pid_t pid) {
  std::optional<std::vector<std::string>> f = statFields(pid);
  if (!f) return std::nullopt;
  std::optional<std::uint64_t> g = parseNumber((*f)[2]);  // pgrp, the 5th field
  if (!g) return std::nullopt;
  return static_cast<pid_t>(*g);
}

std::string currentBootID() {
  Result<std::string> id = ReadFile("/proc/sys/kernel/random/boot_id");
  return id ? TrimSpace(*id) : std::string();
}

AgentGroupRecord::AgentGroupRecord(std::string path, Logger logger, std::string bootID, Duration retryGap)
    : path_(std::move(path)),
      logger_(std::move(logger)),
      bootID_(bootID.empty() ? currentBootID() : bootID),
      retryGap_(retryGap) {}

AgentGroupRecord::~AgentGroupRecord() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  retryCv_.notify_all();
  if (retry_.joinable()) retry_.join();
}

void AgentGroupRecord::started(pid_t pgid) {
  // The leader is the caller's child, not reaped yet: one that has already exited
  // (leaving, say, a background job in its group) still holds its pid and group, and
  // its stat still gives the start time, so the group is recorded all the same.
  std::optional<std::vector<std::string>> f = statFields(pgid, /*zombieToo=*/true);
  std::optional<std::uint64_t> ticks = f ? parseNumber((*f)[19]) : std::nullopt;
  if (!ticks) return;  // reaped already: nothing to end later
  std::unique_lock lk(mu_);
  groups_[pgid] = *ticks;
  dirty_ = true;
  save(lk);
}

void AgentGroupRecord::ended(pid_t pgid) {
  std::unique_lock lk(mu_);
  if (groups_.erase(pgid) == 0) return;
  dirty_ = true;
  save(lk);
}

void AgentGroupRecord::save(std::unique_lock<std::mutex>& lk) {
  if (writing_) return;
  writing_ = true;
  while (dirty_) {
    dirty_ = false;
    const std::map<pid_t, std::uint64_t> groups = groups_;
    const bool wasUnsaved = unsaved_;
    lk.unlock();
    // One warning per spell of failures, not one per retry.
    const bool ok = write(groups, !wasUnsaved);
    if (ok && wasUnsaved) logger_.Info("agent process groups recorded again", {{"path", path_}});
    lk.lock();
    unsaved_ = !ok;
  }
  writing_ = false;
  if (unsaved_ && !stop_ && !retry_.joinable()) retry_ = std::thread([this] {
      SetThreadName("agent groups");
      retryUnsaved();
    });
}

void AgentGroupRecord::retryUnsaved() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    retryCv_.wait_for(lk, retryGap_, [this] { return stop_; });
    if (stop_) break;
    // A writer at work takes the latest groups itself.
    if (unsaved_ && !writing_) {
      dirty_ = true;
      save(lk);
    }
  }
}

bool AgentGroupRecord::write(const std::map<pid_t, std::uint64_t>& recorded, bool warn) {
  Json groups = Json::array();
  for (const auto& [pgid, ticks] : recorded) groups.push_back(Json{{"pgid", pgid}, {"start_ticks", ticks}});
  const Json record = {{"boot_id", bootID_}, {"groups", groups}};
  // Not synced: the record speaks only of this boot, so what a crash of the machine
  // takes from it was void anyway, and the agent's start does not wait for a disk.
  if (Error err = WriteFileAtomic(path_, record.dump(), 0600, "", WriteSync::kUnsynced)) {
    if (warn) logger_.Warn("agent process groups not recorded", {{"path", path_}, {"error", err}});
    return false;
  }
  return true;
}

int AgentGroupRecord::endLeftovers() {
  int ended = 0;
  Result<std::string> text = ReadFile(path_);
  Result<Json> record = text ? ParseJSON(*text) : Result<Json>(Fail(text.error()));
  const Json* groups = record && record->is_object() ? FindKey(*record, "groups") : nullptr;
  std::string bootID;
  if (record && record->is_object()) (void)ReadField(*record, "boot_id", bootID);
  // After a reboot every recorded number may belong to anything.
  if (groups != nullptr && groups->is_array() && !bootID.empty() && bootID == bootID_) {
    for (const Json& g : *groups) {
      if (!g.is_object() || !g.contains("pgid") || !g.contains("start_ticks")) continue;
      if (!g["pgid"].is_number_integer() || !g["start_ticks"].is_number_unsigned()) continue;
      const pid_t pgid = g["pgid"].get<pid_t>();
      const std::uint64_t ticks = g["start_ticks"].get<std::uint64_t>();
      if (pgid <= 1) continue;
      const std::optional<std::uint64_t> leader = processStartTicks(pgid);
      const bool ours = leader ? *leader == ticks : groupHasMembers(pgid);
      if (!ours) continue;
      if (::kill(-pgid, SIGKILL) == 0) {
        ++ended;
        logger_.Warn("ended an agent process group left by an earlier daemon", {{"pgid", pgid}});
      } else if (errno != ESRCH) {
        logger_.Warn("could not end an agent process group left by an earlier daemon",
                     {{"pgid", pgid}, {"error", std::string(std::strerror(errno))}});
      }
    }
  }
  std::unique_lock lk(mu_);
  groups_.clear();
  dirty_ = true;
  save(lk);
  return ended;
}

}  // namespace tavix::daemon
