// DevEco lists its models as free text, one "provider/model" word at the start of a
// line among headers and JSON fragments; only those words are taken.
#include <set>
#include <string>

#include "agent/opencode/opencode.h"
#include "base/process.h"
#include "base/strings.h"

namespace tavix::agent {

std::vector<devecoModel> parseDevecoModels(std::string_view text) {
  std::vector<devecoModel> out;
  std::set<std::string> seen;
  for (const std::string& raw : Split(text, "\n")) {
    std::vector<std::string> words = Fields(raw);
    if (words.empty()) continue;
    const std::string& word = words[0];
    if (HasPrefix(word, "{") || HasPrefix(word, "[") || HasPrefix(word, "\"")) continue;
    const std::size_t slash = word.find('/');
    if (slash == std::string::npos) continue;
    if (ToUpper(word) == word) continue;  // a header: no lower-case letter
    if (!seen.insert(word).second) continue;
    out.push_back({word, word, word.substr(0, slash)});
  }
  return out;
}

std::vector<devecoModel> discoverDevecoModels(const Context& ctx, const std::string& executable,
                                              const std::optional<std::vector<std::string>>& env) {
  auto resolved = LookPath(executable.empty() ? "deveco" : executable);
  if (!resolved) return {};
  ProcessSpec spec;
  spec.program = *resolved;
  spec.args = {"models"};
  spec.timeout = std::chrono::seconds(15);
  spec.env = env;
  // Only asked a question: a listing that hangs is killed at once, and a runaway one
  // cannot fill memory.
  spec.killGrace = Duration::zero();
  spec.outputLimit = 4u << 20;
  auto r = RunProcess(ctx, spec);
  // A failing or stopped listing still gives whatever it printed.
  std::string out;
  if (r) {
    out = r->out;
  } else if (const auto* pe = dynamic_cast<const ProcessError*>(r.error().get())) {
    out = pe->Partial().out;
  }
  return parseDevecoModels(out);
}

}  // namespace tavix::agent
