/*
 * Recovers the token usage of a run from the rollout files Codex keeps under its sessions folder.
 * scanCodexSessionUsage locates the folder, collects the rollouts of the thread, drops those last
 * written before the run began and parses the newest. The parser reads JSON lines, turns the
 * running totals into growth since the run's start and notes the model last named. Where nothing
 * usable is found, the result is no value instead of a zero usage.
 */
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/codex/codex.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/int_bounds.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace tavix::agent {

namespace {

using SysClock = std::chrono::system_clock;

// cacheRead matters just while reading: readRaw folds it into cached and clears it, so subtract
// and add can pass 0 for it.
struct rawUsage {
  std::int64_t input = 0, output = 0, cached = 0, cacheRead = 0, reasoning = 0;
};

rawUsage readRaw(const Json& j) {
  rawUsage u;
  if (!j.is_object()) return u;
  auto n = [&](const char* k) -> std::int64_t {
    auto it = j.find(k);
    return it != j.end() ? HeldInteger(*it).value_or(0) : 0;
  };
  u.input = n("input_tokens");
  u.output = n("output_tokens");
  u.cached = n("cached_input_tokens");
  u.cacheRead = n("cache_read_input_tokens");
  u.reasoning = n("reasoning_output_tokens");
  // The cached count may come under either name. A cached_input_tokens of 0 with a
  // cache_read_input_tokens of 40 gives 40; when both are set, the first wins and they are not
  // added together.
  if (u.cached == 0) u.cached = u.cacheRead;
  u.cacheRead = 0;
  return u;
}

// Works per field. A total below its base means the counter began again, so the total itself is
// the growth: 120 after 100 gives 20, but 30 after 100 gives 30.
rawUsage subtract(const rawUsage& total, const rawUsage& base) {
  auto d = [](std::int64_t t, std::int64_t b) { return t < b ? t : SubHeld(t, b); };
  return rawUsage{d(total.input, base.input), d(total.output, base.output), d(total.cached, base.cached), 0,
                  d(total.reasoning, base.reasoning)};
}

rawUsage add(const rawUsage& a, const rawUsage& b) {
  return rawUsage{AddHeld(a.input, b.input), AddHeld(a.output, b.output),
                  AddHeld(a.cached, b.cached), 0, AddHeld(a.reasoning, b.reasoning)};
}

// Lines of at most `max` bytes; false at the end, at a read error or at a longer line.
// The sessions folder is the user's: a FIFO or a device among the rollouts is not
// opened (OpenRegularFile), so the scan neither blocks nor reads for ever.
class boundedLines {
 public:
  boundedLines(const std::string& path, std::size_t max) : max_(max) {
    if (auto fd = OpenRegularFile(path)) fd_ = *fd;
  }
  ~boundedLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  boundedLines(const boundedLines&) = delete;
  boundedLines& operator=(const boundedLines&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Strips the newline and also returns a last line that has none: "a\n\nb" gives "a", an empty
  // line, "b", then false. A blank line is thus a success and does not end the loop.
  bool next(std::string& line) {
    line.clear();
    char c;
    while (get(c)) {
      if (c == '\n') return true;
      line.push_back(c);
      if (line.size() > max_) return false;
    }
    return !line.empty();
  }

 private:
  bool get(char& c) {
    // Equal positions mean the buffer is used up. Both start at 0, so the first call reads at
    // once; a signal interrupting the read is retried and not taken for the end.
    if (pos_ == len_) {
      if (fd_ < 0) return false;
      ssize_t n;
      do {
        n = ::read(fd_, buf_, sizeof buf_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    c = buf_[pos_++];
    return true;
  }

  int fd_ = -1;
  std::size_t max_;
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
};

constexpr std::size_t kMaxLine = 1 << 20;

std::vector<std::string> globAll(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The argument comes before CODEX_HOME. A home without a sessions folder is not final: the search
// goes on to .codex/sessions under HOME, and an empty string means none exists.
std::string codexSessionRoot(const std::string& codexHome) {
  std::string home = TrimSpace(codexHome);
  if (home.empty()) home = Getenv("CODEX_HOME");
  if (!home.empty() && isDir(JoinPath(home, "sessions"))) return JoinPath(home, "sessions");
  std::string user = Getenv("HOME");
  if (!user.empty() && isDir(JoinPath(user, ".codex", "sessions"))) return JoinPath(user, ".codex", "sessions");
  return {};
}

std::optional<std::string> readCodexRolloutThreadID(const std::string& path) {
  boundedLines lines(path, kMaxLine);
  if (!lines.ok()) return std::nullopt;
  std::string line;
  // Looks at no more than the first 64 lines, which bounds the cost when many files are probed.
  // The substring test spares parsing lines that cannot match.
  for (int i = 0; i < 64 && lines.next(line); ++i) {
    if (!Contains(line, "session_meta")) continue;
    auto j = ParseJSON(line);
    // Comparing the dumped JSON, quotes included, accepts just the string "session_meta" and needs
    // no type check for numbers or objects.
    if (!j || !j->is_object() || j->value("type", Json()).dump() != "\"session_meta\"") continue;
    auto p = j->find("payload");
    if (p == j->end() || !p->is_object()) continue;
    auto id = p->find("id");
    if (id != p->end() && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
  }
  return std::nullopt;
}

// Two passes. The first trusts the file name, unless the id recorded inside contradicts it; a file
// with no recorded id still passes. The second runs when the first found nothing and accepts a
// file solely on its recorded id, which means probing all the rollouts.
std::vector<std::string> findCodexSessionRollouts(const std::string& root, const std::string& threadID) {
  const std::string id = TrimSpace(threadID);
  if (root.empty() || id.empty()) return {};
  std::vector<std::string> all;
  // Rollouts lie directly in the root or three folders below it.
  for (const std::string& pattern : {JoinPath(root, "rollout-*.jsonl"), JoinPath(root, "*", "*", "*", "rollout-*.jsonl")}) {
    for (std::string& p : globAll(pattern)) {
      if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(std::move(p));
    }
  }
  std::vector<std::string> out;
  for (const std::string& p : all) {
    if (!HasSuffix(PathBase(p), "-" + id + ".jsonl")) continue;
    std::optional<std::string> rec = readCodexRolloutThreadID(p);
    if (!rec || *rec == id) out.push_back(p);
  }
  if (!out.empty()) return out;
  for (const std::string& p : all) {
    std::optional<std::string> rec = readCodexRolloutThreadID(p);
    if (rec && *rec == id) out.push_back(p);
  }
  return out;
}

// Without a start, all events count. With one, a dated event counts if it is strictly later than
// the start; `resumed` decides about undated ones.
std::optional<codexSessionUsage> parseCodexSessionFileSince(const std::string& path,
                                                            std::optional<SysClock::time_point> start, bool resumed) {
  boundedLines lines(path, kMaxLine);
  if (!lines.ok()) return std::nullopt;
  rawUsage prev, sum, final;
  bool havePrev = false, haveFinal = false, boundary = false;
  std::string model, line;
  while (lines.next(line)) {
    if (!Contains(line, "token_count") && !Contains(line, "turn_context")) continue;
    auto j = ParseJSON(line);
    if (!j || !j->is_object()) continue;
    std::optional<SysClock::time_point> ts;
    if (auto t = j->find("timestamp"); t != j->end()) {
      // A timestamp that is present but unreadable drops the line, whereas a missing one leaves
      // the event undated and is judged below.
      if (!t->is_string()) continue;
      auto parsed = ParseRFC3339(t->get<std::string>());
      if (!parsed) continue;
      ts = *parsed;
    }
    auto p = j->find("payload");
    if (p == j->end() || !p->is_object()) continue;
    const bool after = start && ts && *ts > *start;
    if (after) boundary = true;
    auto s = [](const Json& o, const char* k) {
      auto it = o.find(k);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (s(*j, "type") == "turn_context" && !s(*p, "model").empty()) {
      model = s(*p, "model");
      continue;
    }
    auto info = p->find("info");
    if (s(*p, "type") != "token_count" || info == p->end() || !info->is_object()) continue;
    bool counts;
    if (!start) {
      counts = true;
    } else if (ts) {
      counts = after;
    } else {
      // An undated event in a fresh session belongs to this run. In a resumed one it may be from
      // an earlier run, so it counts once a line dated after the start has been seen.
      counts = !resumed || boundary;
    }
    if (auto total = info->find("total_token_usage"); total != info->end() && total->is_object()) {
      rawUsage t = readRaw(*total);
      if (counts) {
        sum = add(sum, havePrev ? subtract(t, prev) : t);
        final = sum;
        haveFinal = true;
      }
      // The total is remembered even for events that do not count, so that the first counted one
      // is measured against the state before the run. Totals of 100 before the start and 150 and
      // 180 after it give 50 + 30 = 80.
      prev = t;
      havePrev = true;
    } else if (auto last = info->find("last_token_usage"); last != info->end() && last->is_object() && counts) {
      // Used when the event has no running total. It replaces the result and is not added to it,
      // so the last such event stands unless a counted total follows.
      final = readRaw(*last);
      haveFinal = true;
    }
    if (!s(*info, "model").empty()) model = s(*info, "model");
  }
  if (!haveFinal) return std::nullopt;
  codexSessionUsage u;
  // The input count includes the cached tokens, so they are taken out here and reported
  // separately: input 1000 with 800 cached becomes 200 input and 800 cache read. The floor of 0
  // covers a cached count above the input.
  u.usage.InputTokens = std::max<std::int64_t>(0, SubHeld(final.input, final.cached));
  u.usage.OutputTokens = AddHeld(final.output, final.reasoning);
  u.usage.CacheReadTokens = final.cached;
  u.model = model;
  return u;
}

std::optional<codexSessionUsage> scanCodexSessionUsage(SysClock::time_point start, const std::string& codexHome,
                                                       const std::string& threadID, bool resumed) {
  std::string root = codexSessionRoot(codexHome);
  if (root.empty() || TrimSpace(threadID).empty()) return std::nullopt;
  std::vector<std::pair<SysClock::time_point, std::string>> cands;
  for (const std::string& p : findCodexSessionRollouts(root, threadID)) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) continue;
    auto mtime = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Rewritten during the run, though its time may read a tick before the run's start.
    if (mtime < start - kFileClockSlack) continue;
    cands.emplace_back(mtime, p);
  }
  if (cands.empty()) return std::nullopt;
  // Orders by modification time and then by path, so the last entry is the newest and equal times
  // still give a stable choice.
  std::sort(cands.begin(), cands.end());
  auto u = parseCodexSessionFileSince(cands.back().second, start, resumed);
  if (!u) return std::nullopt;
  const TokenUsage& t = u->usage;
  // A usage of all zeros is reported as none, so the caller sees the same answer as for a file
  // without token events.
  if (t.InputTokens == 0 && t.OutputTokens == 0 && t.CacheReadTokens == 0 && t.CacheWriteTokens == 0) {
    return std::nullopt;
  }
  return u;
}

}  // namespace tavix::agent
