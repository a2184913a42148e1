// The Codex app-server mapper of a local run: any sequence of text messages in either
// direction (a line each; one starting "<" goes from the server to the terminal
// program, any other from the program to the server) is followed without fault, and
// the client's messages are forwarded byte for byte unless they are thread requests,
// which keep every member but their parameters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "localrun/providers/codex_mapper.h"
#include "localrun_sinks.h"

using namespace tavix;
using namespace tavix::localrun;

namespace {

void checkRewrite(std::string_view payload, const std::string& out) {
  if (out == payload) return;
  // Numbers the parse cannot hold (1e999, say) pass through as the client wrote them;
  // only a request the parse takes is compared.
  Result<Json> before = ParseJSON(payload);
  if (!before || !before->is_object()) return;
  Result<Json> after = ParseJSON(out);
  FUZZ_CHECK(after.has_value() && after->is_object(), "a rewritten request is no JSON object: " + out);
  auto it = before->find("method");
  const Json* method = it == before->end() ? nullptr : &*it;
  FUZZ_CHECK(method != nullptr && method->is_string(), "a message without a method was rewritten");
  std::string m = method->get<std::string>();
  FUZZ_CHECK(m == "thread/start" || m == "thread/resume" || m == "thread/fork",
             "a message other than a thread request was rewritten: " + m);
  Json a = *before, b = *after;
  a.erase("params");
  b.erase("params");
  FUZZ_CHECK(a == b, "the rewrite changed more than the parameters: " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tavix::fuzz::LocalRunSinks sinks;
  static const Json managed = Json::parse(
      R"({"shell_environment_policy":{"inherit":"all","include_only":["HOME","PATH"]},"features":{"shell_snapshot":false}})");
  codexAppServerMapper mapper(sinks.reporter, sinks.usage, "Local run context.", managed, nullptr);

  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line[0] == '<') {
      mapper.Observe(codexAppServerDirection::serverToClient, line.substr(1));
    } else {
      std::string out = mapper.rewriteClientMessage(line);
      checkRewrite(line, out);
      mapper.Observe(codexAppServerDirection::clientToServer, out);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
