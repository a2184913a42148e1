/*
 * Answers questions about processes by reading /proc, so it also works for processes that are not
 * children of the test and cannot be waited for. The group checks build on one another:
 * GroupMemberStates scans all of /proc, LiveGroupMembers drops the zombies, and GroupEnded polls
 * that until nothing is left. Each scan is a snapshot, and processes may come and go while it
 * runs.
 */
#include "support/processes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavix::testsupport {

bool ProcessEnded(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string stat = buf.str();
    // The state follows the command name, which is in parentheses and may hold blanks.
    std::size_t close = stat.rfind(')');
    // The last parenthesis is the one that counts, as the name may hold some too: in "12 (a) b) Z
    // 1" the state is two characters after the final one.
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    ::usleep(10'000);
  }
  return false;
}

std::vector<std::pair<pid_t, char>> GroupMemberStates(pid_t pgid) {
  std::vector<std::pair<pid_t, char>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string stat = buf.str();
    std::size_t close = stat.rfind(')');
    // A process that ended since the directory was listed gives an empty text and is skipped here.
    if (close == std::string::npos) continue;
    // After the name: state, parent pid, process group.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, group = 0;
    // From " S 1 40 ..." this reads state S, parent 1 and group 40; the blanks are skipped by the
    // extraction.
    if (!(fields >> state >> ppid >> group)) continue;
    if (group == pgid) out.emplace_back(static_cast<pid_t>(std::stol(name)), state);
  }
  return out;
}

std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& [pid, state] : GroupMemberStates(pgid)) {
    if (state != 'Z') out.push_back(pid);
  }
  return out;
}

bool GroupEnded(pid_t pgid) {
  for (int i = 0; i < 1000; ++i) {
    if (LiveGroupMembers(pgid).empty()) return true;
    ::usleep(10'000);
  }
  // One more look, for a member that ended during the last sleep.
  return LiveGroupMembers(pgid).empty();
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (long c = 0; in >> c;) out.push_back(static_cast<pid_t>(c));
  }
  return out;
}

long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the key directly, so a key that is only the start of a longer name
    // does not match. For "VmRSS:   1234 kB", stol skips the blanks and stops at the unit, giving
    // 1234.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

long long SchedSliceNs(const std::string& schedFile) {
  std::ifstream in(schedFile);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("se.slice", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    return colon == std::string::npos ? -1 : std::stoll(line.substr(colon + 1));
  }
  return -1;
}

}  // namespace tavix::testsupport
