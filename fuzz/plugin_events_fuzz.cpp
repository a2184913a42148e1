// The events a provider plugin writes on its standard output: any byte stream splits
// into lines and decodes or stops with an error, and how the stream happens to be cut
// into reads changes nothing of what reaches the sinks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "plugins/run_protocol.h"

using namespace tavix;
using namespace tavix::plugins;

namespace {

std::string text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Everything the sinks were given, in order, and how the scan ended.
std::vector<std::string> scan(std::string_view input, std::size_t piece, bool allowHandoff) {
  std::vector<std::string> got;
  PluginEventSinks sinks;
  sinks.message = [&](localRunPluginMessage m) {
    got.push_back("message " + m.Type + "|" + m.Tool + "|" + m.Content + "|" + text(m.Input) + "|" + m.Output + "|" +
                  m.Source + "|" + m.SourceKey);
  };
  sinks.usage = [&](const localRunPluginUsage& u) {
    got.push_back("usage " + u.Provider + "|" + u.Model + "|" + std::to_string(u.Tokens.InputTokens) + "|" +
                  std::to_string(u.Tokens.OutputTokens) + "|" + std::to_string(u.Tokens.CacheReadTokens) + "|" +
                  std::to_string(u.Tokens.CacheWriteTokens));
  };
  sinks.session = [&](const std::string& id) { got.push_back("session " + id); };
  if (allowHandoff) {
    sinks.handoff = [&](const localRunPluginEvent& ev) -> Error {
      got.push_back("handoff " + ev.RequestID + "|" + ev.Mode);
      return {};
    };
  }
  std::size_t at = 0;
  Error err = scanLocalRunPluginEvents(
      [&](char* buf, std::size_t n) -> Result<std::size_t> {
        std::size_t k = std::min({n, piece, input.size() - at});
        std::copy_n(input.data() + at, k, buf);
        at += k;
        return k;
      },
      sinks);
  got.push_back(err ? "error " + err.Message() : "end");
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t piece = size == 0 ? 1 : 1 + data[0] % 13;
  for (bool handoff : {false, true}) {
    std::vector<std::string> whole = scan(input, input.size() + 1, handoff);
    FUZZ_CHECK(scan(input, piece, handoff) == whole, "the cut of the reads changed the events");
  }

  // Each line on its own, as the decoder sees it.
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (Result<localRunPluginEvent> ev = ParseLocalRunPluginEvent(line)) {
      if (auto m = ev->Message()) {
        FUZZ_CHECK(m->Input.is_null() || m->Input.is_object(), "a message input that is no object");
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
