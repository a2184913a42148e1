// What every adapter that follows an agent program's JSON Lines transcript shares: the
// incremental line reader, the count of a transcript's lines for the history
// baseline, the escaped project directory name, the polling thread, and the rule by
// which a captured item becomes a posted message.
//
// The reader goes on where the previous pass stopped: the offset after the last whole
// line is remembered, an unfinished last line is offered now and read again next
// time, and the file is read from the start again when it was replaced or truncated.
// A line longer than the limit is skipped up to its line break, and the lines after it
// are still read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "localrun/questions.h"
#include "localrun/reporter.h"

namespace tavix::localrun {

// The longest transcript line that is decoded unless an adapter says otherwise.
inline constexpr std::size_t kTranscriptMaxLine = std::size_t{4} << 20;

// Where the next read of one file goes on.
struct transcriptReadState {
  std::int64_t offset = 0;      // after the last whole line, or into an over-long line being skipped
  std::int64_t lineNumber = 0;  // whole lines (blank ones too) before offset
  bool skippingLongLine = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace transcript_detail {

// Reads `fd` from st.offset and hands every whole line (without its line break) with
// its 1-based number to `line`; over-long lines are skipped. Returns the unfinished
// last line (empty while an over-long one is being skipped).
template <class F>
std::string scanLines(int fd, transcriptReadState& st, std::size_t maxLine, F&& line) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string cur;
  std::string buf(kChunk, '\0');
  std::int64_t pos = st.offset;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    pos += n;
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!st.skippingLongLine) {
        if (cur.size() + part.size() > maxLine) {
          st.skippingLongLine = true;
          cur.clear();
        } else {
          cur.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      ++st.lineNumber;
      if (!st.skippingLongLine) line(std::string_view(cur), st.lineNumber);
      st.skippingLongLine = false;
      cur.clear();
      st.offset = pos - static_cast<std::int64_t>(chunk.size());
    }
    if (st.skippingLongLine) st.offset = pos;  // nothing of an over-long line is kept
  }
  return st.skippingLongLine ? std::string() : cur;
}

}  // namespace transcript_detail

// Reads what was appended to the open file `fd` since `st`: every whole line, then the
// unfinished last line when there is one (numbered as the next line; it is offered
// again on the next read, so the caller's seen set keeps it from being handled twice).
// A different file (device and inode) or a shorter one is read from its start.
template <class F>
void readAppendedLines(int fd, transcriptReadState& st, std::size_t maxLine, F&& line) {
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) return;
  if (fst.st_dev != st.dev || fst.st_ino != st.ino || fst.st_size < st.offset) {
    st = transcriptReadState{};
    st.dev = fst.st_dev;
    st.ino = fst.st_ino;
  }
  std::string tail = transcript_detail::scanLines(fd, st, maxLine, line);
  if (!tail.empty()) line(std::string_view(tail), st.lineNumber + 1);
}

// Opens a transcript for reading without waiting (a FIFO with no writer does not block
// the open) and only when it is a regular file, so a FIFO or a device at the path can
// neither hang nor flood the reader; -1 otherwise. With `followLink` false a final
// symbolic link is refused too. The caller closes the descriptor.
int openTranscriptFile(const std::string& path, bool followLink = true);

// The non-blank lines of a transcript as a reader with the same limit numbers them (a
// skipped over-long line counts as one); 0 when the file cannot be opened.
std::int64_t countJSONLLines(const std::string& path, std::size_t maxLine = kTranscriptMaxLine);

// The working directory as a directory name: its absolute form (cleaned) with every
// character other than an ASCII letter, digit or "-" replaced by "-"; "/Users/me/my_app"
// gives "-Users-me-my-app".
std::string escapedProjectDirName(const std::string& cwd);

// The text between the first "<tag>" and the first "</tag>" after it (across line
// breaks); none when there is no such pair.
std::optional<std::string> firstTaggedSpan(std::string_view text, std::string_view tag);

// The object elements of a message's `content` list, in order; none when it is no list.
std::vector<const Json*> transcriptContentBlocks(const Json* content);

// One answer to a structured question, as a transcript's tool result carries it.
struct structuredAnswer {
  std::string text;   // trimmed, never blank
  std::string token;  // the question's token, for the source key
  Json input;         // the answer message's input
};
// Takes the questions recorded for tool-use `id` out of `questionsByToolID` and returns
// the non-blank answers that the tool result (`block` of `line`) gives them, in
// question order; none when no questions were recorded.
std::vector<structuredAnswer> takeStructuredAnswers(
    std::map<std::string, std::vector<localRunStructuredUserInputQuestion>>& questionsByToolID, const std::string& id,
    const Json& line, const Json& block);

// Hands the reporter a message built from a captured item: dropped when both the
// trimmed content and output are empty unless it is a tool call or result; content
// and output trimmed and redacted, the input redacted throughout.
void postTranscriptMessage(const localRunReporter& reporter, localCLIMessage m);

// One thread that runs a pass every interval until Stop.
class transcriptPoller {
 public:
  transcriptPoller() = default;
  ~transcriptPoller() { Stop(false); }
  transcriptPoller(const transcriptPoller&) = delete;
  transcriptPoller& operator=(const transcriptPoller&) = delete;

  // Starts the thread on the first call only.
  void Start(std::chrono::milliseconds interval, std::function<void()> pass);
  // Ends the thread; with `lastPass` it runs one more pass before it ends. Returns
  // whether a thread was running (false: the caller makes its own last pass).
  bool Stop(bool lastPass);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool lastPass_ = false;
  std::once_flag startOnce_;
  std::jthread thread_;
};

}  // namespace tavix::localrun
