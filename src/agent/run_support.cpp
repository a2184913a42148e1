#include "agent/run_support.h"

#include <algorithm>

#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

tavix::Result<std::string> resolveAgentExecutable(std::string_view label, const std::string& configured,
                                                  const char* defaultName) {
  const std::string exe = configured.empty() ? defaultName : configured;
  auto resolved = LookPath(exe);
  if (!resolved) return Fail(Wrapf(resolved.error(), "{} executable not found at {}", label, Quote(exe)));
  return *resolved;
}

std::string formatAgentArgs(const std::vector<std::string>& args) { return "[" + JoinStrings(args, " ") + "]"; }

std::string readAllOutput(PipeEnd& pipe, const Context& ctx, std::size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = pipe.Read(ctx, buf, sizeof buf);
    if (!n || *n == 0) break;
    if (out.size() < max) out.append(buf, std::min(*n, max - out.size()));
  }
  return out;
}

}  // namespace tavix::agent
