// The events of a server-sent-events stream as a test's client receives them: fed
// chunk by chunk from the client's body sink (on its thread), read by the test.
// Each event is "event: <name>\ndata: <one line of JSON>\n\n".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::testsupport {

class SSEEvents {
 public:
  // A body sink: takes the next chunk, records every event it completes.
  Error Feed(std::string_view chunk);
  // Waits (real time, bounded) for `n` events in all.
  bool WaitFor(std::size_t n);
  std::vector<std::pair<std::string, Json>> Events();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The streamed answer of an OpenAI-compatible chat completion, as a loopback stand-in
// of a model API gives it: one text delta, then the end with 11 prompt and 5
// completion tokens, then "[DONE]".
std::string ChatCompletionStream(const std::string& text);

}  // namespace tavix::testsupport
