/*
 * Turns a background start that failed into one error the user can act on. Both logs are read from
 * a byte offset on, so records of earlier runs stay out as long as the offsets are file sizes
 * taken before the child was started. The lines found are searched for known causes first, and end
 * up as an excerpt in the message when none matches. Nothing is kept between calls.
 */
#include "daemon/state/daemon_state_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

// Drops from the front: with 7 lines and n = 5 the first 2 go. An n of 0 gives an empty list.
std::vector<std::string> lastN(std::vector<std::string> lines, std::size_t n) {
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (Contains(text, n)) return true;
  }
  return false;
}

// A full device cannot hold the daemon's own word for its end: whether a small write
// beside the logs fails for want of space. A write that fails otherwise (or succeeds)
// says nothing.
bool outOfSpaceAt(const std::string& dir) {
  return IsOutOfSpace(ProbeWrite(dir, 16 * 4096, false));
}

}  // namespace

// Every stat failure gives 0, which readLogTailSince takes as the start of the file.
std::int64_t fileSizeOrZero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::vector<std::string> readLogTailSince(const std::string& path, std::int64_t offset, std::size_t maxLines) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0) {
    // Skips ahead when more than the window is new: size 100000 and offset 1000 leave 99000 bytes,
    // so reading starts at 100000 - 65536 = 34464. That may be the middle of a line, whose rest
    // then counts as the first line.
    if (st.st_size - offset > kLogTailWindow) offset = st.st_size - kLogTailWindow;
    // Seeking past the end succeeds for a regular file, and the first read then returns 0, so a
    // log that has shrunk below the offset gives no lines.
    if (offset >= 0 && ::lseek(fd, offset, SEEK_SET) == offset) {
      data.resize(static_cast<std::size_t>(kLogTailWindow));
      std::size_t got = 0;
      // A read may return less than asked, hence the loop. The fixed buffer caps the result even
      // if the daemon is still writing; an error other than EINTR keeps what was read so far.
      while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      data.resize(got);
    }
  }
  ::close(fd);
  std::vector<std::string> lines;
  for (std::string& l : Split(trimTrailingNewlines(data), "\n")) {
    if (!TrimSpace(l).empty()) lines.push_back(std::move(l));
  }
  return lastN(std::move(lines), maxLines);
}

std::vector<std::string> filterDaemonLogNoise(const std::vector<std::string>& lines, std::size_t max) {
  std::vector<std::string> kept;
  for (const std::string& l : lines) {
    if (!Contains(l, " DBG ") && !Contains(l, " INF ")) kept.push_back(l);
  }
  return lastN(std::move(kept), max);
}

Result<std::string> tailLogForUser(const std::string& path, std::size_t n) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // Without this the final line feed would count as a line: "a\nb\n" with n = 1 would give "" and
  // not "b". Blank lines inside the text still count.
  std::string_view text = trimTrailingNewlines(*data);
  if (text.empty()) return std::string();
  return JoinStrings(lastN(Split(text, "\n"), n), "\n");
}

std::string loginHint(std::string_view profile) {
  std::string hint = "tavix login";
  if (!profile.empty()) hint += " --profile " + std::string(profile);
  return hint;
}

Error daemonStartupFailureError(const std::string& logPath, std::int64_t logOffset, const std::string& errLogPath,
                                std::int64_t errLogOffset, const ChildExit& exit, std::string_view profile,
                                std::string_view serverURL) {
  std::vector<std::string> logLines = readLogTailSince(logPath, logOffset, 40);
  std::vector<std::string> errLines = readLogTailSince(errLogPath, errLogOffset, 40);
  std::vector<std::string> all = logLines;
  all.insert(all.end(), errLines.begin(), errLines.end());
  // The causes are searched in the unfiltered lines, so a debug or info record can reveal one too.
  const std::string text = JoinStrings(all, "\n");

  // Tested before the network causes: when the logs hold both "returned 401" and "i/o timeout",
  // the user is told to sign in.
  if (containsAny(text, {"auth token rejected", "returned 401", "not authenticated"})) {
    return Errorf(
        "daemon failed to start: the server rejected your login token (it may have expired or been "
        "revoked).\nRun '{}' to sign in again, then rerun 'tavix daemon start'.\nFull log: {}",
        loginHint(profile), logPath);
  }
  if (containsAny(text, {"connection refused", "no such host", "i/o timeout", "network is unreachable"})) {
    std::string target = "the Tavix server";
    if (!serverURL.empty()) target += " at " + std::string(serverURL);
    return Errorf(
        "daemon failed to start: cannot reach {}.\nMake sure the server is running and reachable, then "
        "rerun 'tavix daemon start'.\nFull log: {}",
        target, logPath);
  }
  std::string msg = "daemon exited during startup";
  // A child that ended with success, or whose status is unknown, adds no parenthesis.
  if (exit.status && !exit.status->Success()) msg += " (" + exit.status->String() + ")";
  // Empty logs on a full device: the daemon could write nothing, its reason included.
  if (logLines.empty() && errLines.empty() && outOfSpaceAt(PathDir(logPath))) {
    return Errorf("{}: no space left on device in {}.\nFree some space there, then rerun 'tavix daemon start'.",
                  msg, PathDir(logPath));
  }
  msg += ".";
  // At most ten lines in all: five of the log after filtering, then five of the crash output,
  // which is not filtered.
  std::vector<std::string> excerpt = filterDaemonLogNoise(logLines, 5);
  for (std::string& l : lastN(errLines, 5)) excerpt.push_back(std::move(l));
  if (!excerpt.empty()) {
    msg += "\nLog output:";
    for (const std::string& l : excerpt) msg += "\n  " + l;
  }
  msg += "\nFull log: " + logPath;
  if (!errLines.empty()) msg += "\nCrash output: " + errLogPath;
  return NewError(msg);
}

}  // namespace tavix::daemon
