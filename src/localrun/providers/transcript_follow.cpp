/*
 * Turns a growing JSON Lines transcript into posted messages in small steps that an adapter
 * combines: the poller wakes it, it opens the file here, reads new lines with the header's
 * templates, picks out blocks and answers, and posts them. The functions keep no state between
 * calls; the poller alone has some, guarded by its mutex. Stop must come before anything the pass
 * uses is destroyed.
 */
#include "localrun/providers/transcript_follow.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "redact/redact.h"

namespace tavix::localrun {

int openTranscriptFile(const std::string& path, bool followLink) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!followLink) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st {};
  // The check is on the open descriptor, so the file tested is the one later read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::int64_t countJSONLLines(const std::string& path, std::size_t maxLine) {
  int fd = openTranscriptFile(path);
  if (fd < 0) return 0;
  transcriptReadState st;
  std::int64_t whole = 0, nonBlank = 0;
  std::string tail = transcript_detail::scanLines(fd, st, maxLine, [&](std::string_view l, std::int64_t) {
    ++whole;
    if (!TrimSpace(l).empty()) ++nonBlank;
  });
  // A skipped over-long line is a line of the file all the same, numbered by the reader.
  std::int64_t count = nonBlank + (st.lineNumber - whole);
  // For "a", a blank line, an over-long line and an unfinished "b", lineNumber is 3, whole 2 and
  // nonBlank 1: 1 + (3 - 2) = 2, and the tail makes it 3.
  if (st.skippingLongLine || !TrimSpace(tail).empty()) ++count;
  ::close(fd);
  return count;
}

std::string escapedProjectDirName(const std::string& cwd) {
  std::string abs;
  if (HasPrefix(cwd, "/")) {
    abs = CleanPath(cwd);
  } else {
    std::error_code ec;
    auto p = std::filesystem::absolute(cwd, ec);
    abs = ec ? CleanPath(cwd) : CleanPath(p.string());
  }
  // RE2 matches whole UTF-8 characters, so "/a/é_b" becomes "-a---b", with one dash for "é".
  static const RE2 kProjectPathRe("[^a-zA-Z0-9-]");
  RE2::GlobalReplace(&abs, kProjectPathRe, "-");
  return abs;
}

std::optional<std::string> firstTaggedSpan(std::string_view text, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(a, b - a));
}

// The pointers lead into `content` and hold only while it lives unchanged.
std::vector<const Json*> transcriptContentBlocks(const Json* content) {
  std::vector<const Json*> out;
  if (!content || !content->is_array()) return out;
  for (const Json& b : *content) {
    if (b.is_object()) out.push_back(&b);
  }
  return out;
}

std::vector<structuredAnswer> takeStructuredAnswers(
    std::map<std::string, std::vector<localRunStructuredUserInputQuestion>>& questionsByToolID, const std::string& id,
    const Json& line, const Json& block) {
  std::vector<structuredAnswer> out;
  auto it = questionsByToolID.find(id);
  if (it == questionsByToolID.end()) return out;
  auto questions = std::move(it->second);
  // Once erased, a repeated result for the same id yields nothing.
  questionsByToolID.erase(it);
  auto answers = localRunStructuredUserInputAnswers(localRunStructuredUserInputAnswerSet(line, block), questions);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    std::string answer = TrimSpace(answers[i]);
    if (answer.empty()) continue;
    // The index is the question's own, so a blank second answer leaves the third at 2.
    out.push_back({std::move(answer), localRunStructuredUserInputQuestionToken(questions[i], i),
                   localRunStructuredUserInputAnswerInput(questions[i], i)});
  }
  return out;
}

void postTranscriptMessage(const localRunReporter& reporter, localCLIMessage m) {
  m.Content = TrimSpace(m.Content);
  m.Output = TrimSpace(m.Output);
  if (m.Content.empty() && m.Output.empty() && m.Type != "tool_use" && m.Type != "tool_result") return;
  if (!reporter) return;
  m.Content = redact::Text(m.Content);
  m.Output = redact::Text(m.Output);
  m.Input = redactInputMap(m.Input);
  reporter.Post(std::move(m));
}

void transcriptPoller::Start(std::chrono::milliseconds interval, std::function<void()> pass) {
  std::call_once(startOnce_, [&] {
    thread_ = std::jthread([this, interval, pass = std::move(pass)] {
      SetThreadName("transcript");
      for (;;) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, interval, [&] { return done_; })) break;
        // Unlocked during the pass, so Stop can set its flags without waiting for the lock.
        lock.unlock();
        pass();
      }
      bool last;
      {
        std::lock_guard lock(mu_);
        last = lastPass_;
      }
      if (last) pass();
    });
  });
}

bool transcriptPoller::Stop(bool lastPass) {
  {
    std::lock_guard lock(mu_);
    if (done_) return thread_.joinable();
    done_ = true;
    lastPass_ = lastPass;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return false;
  // Waits for a running pass, so the caller must hold no lock the pass needs, and the pass itself
  // must not call Stop.
  thread_.join();
  return true;
}

}  // namespace tavix::localrun
