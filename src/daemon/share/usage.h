// Token usage of an upstream's answer, counted the way every side of sharing counts it:
// a plain JSON answer by its `usage` member; a stream of server-sent events by the
// largest value each counter reaches in the stream. Streamed answers report running
// values (a message's start carries its input, its later deltas the output so far), so
// a counter's maximum is the answer's count and adding the events would count twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/token_usage.h"

namespace tavix::shareendpoint {

// An answer's counts (base/token_usage.h); an upstream's answer reports no cache
// writes, so that count stays 0.
using Usage = TokenUsage;

// The `usage` member of a JSON answer; zero when the answer is no JSON object or has
// none. The cache-read count is `cache_read_input_tokens`, or the `cached_tokens` of
// `input_tokens_details` when that is larger; absent counts are 0.
Usage ParseUsageJSON(std::string_view body);

// The usage of a whole event stream (UsageMeter over all of it, the last line
// included even without its end).
Usage ParseUsageSSE(std::string_view events);

// Counts an event stream while it passes through, piece by piece, pieces cut
// anywhere. Lines end at "\n", "\r\n" or "\r", so events separated by "\n\n",
// "\r\n\r\n" or "\r\r" all count. Of each line that begins with "data:", the rest is
// read as one JSON event: a `message_start` counts the usage of its `message`, a
// `message_delta` its own `usage`, a "response.completed" the usage of its
// `response`; every other line counts nothing. A line longer than 2 MiB is skipped
// (the memory held stays bounded). Not thread-safe: one meter per stream.
class UsageMeter {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{2} << 20;

  void Write(std::string_view bytes);
  // Counts the last line, which has no end yet; call once the stream is over, however
  // it ended (a stream cut short counts what it carried).
  void Finish();
  Usage Counted() const { return counted_; }
  // Whether any event carried usage.
  bool Seen() const { return seen_; }

 private:
  void endLine();
  void countLine(std::string_view line);

  std::string line_;
  bool afterCR_ = false;   // the last byte was "\r": a "\n" next belongs to it
  bool overlong_ = false;  // the current line passed kMaxLine and is skipped
  bool seen_ = false;
  Usage counted_;
};

}  // namespace tavix::shareendpoint
