/*
 * Cuts server-sent events out of chunks that may break anywhere: bytes gather in a buffer, each
 * blank line ends a frame, and the parsed events go into a list that another thread can wait on or
 * copy, all under one mutex.
 */
#include "support/sse_events.h"

#include <chrono>

namespace tavix::testsupport {

Error SSEEvents::Feed(std::string_view chunk) {
  std::lock_guard lk(mu_);
  buffer_ += chunk;
  // An unfinished frame stays in the buffer for the next call, and one chunk may complete several.
  for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
    std::string frame = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    const std::size_t nl = frame.find('\n');
    // "event: " is 7 characters, and so is "\ndata: " counted from the newline. For "event:
    // a\ndata: {}" nl is 8: the name has length 1, the JSON starts at 15.
    events_.push_back({frame.substr(7, nl - 7), Json::parse(frame.substr(nl + 7))});
  }
  cv_.notify_all();
  return {};
}

bool SSEEvents::WaitFor(std::size_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return events_.size() >= n; });
}

std::vector<std::pair<std::string, Json>> SSEEvents::Events() {
  std::lock_guard lk(mu_);
  return events_;
}

std::string ChatCompletionStream(const std::string& text) {
  const Json chunks[] = {
      {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m1"},
       {"choices", Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}},
                                 {"finish_reason", nullptr}}})}},
      {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m1"},
       {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})},
       {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}, {"total_tokens", 16}}}},
  };
  std::string out;
  for (const Json& c : chunks) out += "data: " + c.dump() + "\n\n";
  return out + "data: [DONE]\n\n";
}

}  // namespace tavix::testsupport
