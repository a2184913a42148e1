/*
 * Turns the JSON inputs of the agent commands into checked values. For the two secret inputs, a
 * resolve function has readSecretSource pick and read the one source used and then gives the text
 * to the matching parser; when no source was used, nullopt comes back, which stays distinct from
 * an input that clears. Custom arguments skip the source step and are parsed directly. The last
 * two functions gather the strings that error texts must not show.
 */
#include "cmd/agent/input.h"

#include <istream>
#include <iterator>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/command_env.h"
#include "cli/exact_json.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// The words of one input's messages: its flag name and what clears it.
struct SecretFlag {
  std::string name;   // "custom-env"
  // Goes into messages as it stands, so it brings its own quotes.
  std::string clear;  // "'{}'"
};

// The text of the single source used, nullopt when none was.
Result<std::optional<std::string>> readSecretSource(const CommandEnv& env, const SecretInput& in,
                                                    const SecretFlag& flag) {
  // Counts what was given and not what it holds: an empty --custom-env is one source, and its
  // parser then refuses the empty text.
  int used = (in.inlineText ? 1 : 0) + (in.fromStdin ? 1 : 0) + (in.file ? 1 : 0);
  const std::string& n = flag.name;
  if (used == 0) return std::optional<std::string>();
  if (used > 1) {
    return Fail(Errorf("--{}, --{}-stdin, and --{}-file are mutually exclusive; pick one", n, n, n));
  }
  if (in.inlineText) return in.inlineText;
  if (in.fromStdin) {
    std::istream& is = env.In();
    std::string text((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    if (is.bad()) return Fail(Errorf("read --{}-stdin: read error", n));
    // Blank input, as from a pipe that delivered nothing, is an error and not a request to clear;
    // clearing takes the explicit text in flag.clear.
    if (TrimSpace(text).empty()) {
      return Fail(Errorf("--{}-stdin: empty input; pass {} to clear", n, flag.clear));
    }
    return std::optional<std::string>(std::move(text));
  }
  if (in.file->empty()) return Fail(Errorf("--{}-file: path must not be empty", n));
  auto data = readLocalFile(env, *in.file);
  if (!data) return Fail(Wrapf(data.error(), "read --{}-file", n));
  if (TrimSpace(*data).empty()) {
    return Fail(Errorf("--{}-file {}: empty contents; pass {} to clear", n, Quote(*in.file),
                       flag.clear));
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

Result<std::optional<std::vector<std::string>>> parseCustomArgs(std::string_view text) {
  auto bad = [] { return Fail(NewError("--custom-args must be a valid JSON array of strings")); };
  auto parsed = ParseJSON(text);
  if (!parsed) return bad();
  // An empty array, by contrast, goes on to give a list without entries, so the two results stay
  // distinct.
  if (parsed->is_null()) return std::optional<std::vector<std::string>>();
  if (!parsed->is_array()) return bad();
  std::vector<std::string> out;
  for (const Json& item : *parsed) {
    // One wrong item, as in ["a", 1], refuses the whole list; no partial result is returned.
    if (!item.is_string()) return bad();
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<CustomEnv> parseCustomEnv(std::string_view text) {
  // Matters for inline text, since readSecretSource has already refused blank stdin and blank
  // files.
  if (TrimSpace(text).empty()) {
    return Fail(NewError("--custom-env: empty input; pass '{}' to clear"));
  }
  // The decoder's own message could quote part of the text, so it is not passed on.
  auto bad = [] {
    return Fail(
        NewError("--custom-env must be a valid JSON object of string keys and string values"));
  };
  auto parsed = ParseJSON(text);
  if (!parsed) return bad();
  CustomEnv out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return bad();
  for (const auto& [k, v] : parsed->items()) {
    if (!v.is_string()) return bad();
    out[k] = v.get<std::string>();
  }
  return out;
}

Result<std::optional<CustomEnv>> resolveCustomEnv(const CommandEnv& env, const SecretInput& in) {
  auto text = readSecretSource(env, in, {"custom-env", "'{}'"});
  if (!text) return Fail(text.error());
  // The test above was for an error; this one looks at the optional inside the result, which is
  // empty when no source was used.
  if (!*text) return std::optional<CustomEnv>();
  auto parsed = parseCustomEnv(**text);
  if (!parsed) return Fail(parsed.error());
  return std::optional<CustomEnv>(std::move(*parsed));
}

Result<std::string> parseMcpConfig(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) {
    return Fail(NewError("--mcp-config: empty input; pass 'null' to clear or a JSON object to set"));
  }
  auto parsed = ParseJSON(trimmed);
  if (!parsed) return Fail(NewError("--mcp-config must be a valid JSON object, or 'null' to clear"));
  if (parsed->is_null()) return std::string("null");
  if (!parsed->is_object()) {
    return Fail(NewError("--mcp-config must be a JSON object, or 'null' to clear"));
  }
  // Embedded as typed: its members keep their order and its numbers their form.
  return trimmed;
}

Result<std::optional<std::string>> resolveMcpConfig(const CommandEnv& env, const SecretInput& in) {
  auto text = readSecretSource(env, in, {"mcp-config", "'null'"});
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<std::string>();
  auto parsed = parseMcpConfig(**text);
  if (!parsed) return Fail(parsed.error());
  return std::optional<std::string>(std::move(*parsed));
}

// Takes the values and leaves out the variable names.
std::vector<std::string> customEnvSecrets(const CustomEnv& envMap) {
  std::vector<std::string> out;
  for (const auto& [k, v] : envMap) out.push_back(v);
  return out;
}

std::vector<std::string> mcpConfigSecrets(std::string_view rawConfig) {
  // Text that does not parse gives an empty list and no error; text returned by parseMcpConfig has
  // already parsed once.
  auto parsed = ParseJSON(rawConfig);
  return parsed ? jsonStrings(*parsed) : std::vector<std::string>{};
}

}  // namespace tavix::cmd
