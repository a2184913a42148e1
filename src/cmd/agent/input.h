// The JSON inputs of the agent commands: the extra command-line arguments, and the
// two inputs that carry secrets (the custom environment and the MCP server
// configuration), which come from exactly one of an inline flag, standard input or a
// file so that real secrets can stay out of shell history. No message repeats a value
// of the secret inputs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_env.h"

namespace tavix::cmd {

// The three ways of giving one secret input: --<name>, --<name>-stdin, --<name>-file.
struct SecretInput {
  std::optional<std::string> inlineText;  // --<name> was given (even empty)
  bool fromStdin = false;                 // --<name>-stdin is on
  std::optional<std::string> file;        // --<name>-file was given (even empty)
};

using CustomEnv = std::map<std::string, std::string>;

// A JSON array of strings; null gives no list (nullopt).
Result<std::optional<std::vector<std::string>>> parseCustomArgs(std::string_view text);
// A JSON object of string values; null gives an empty map.
Result<CustomEnv> parseCustomEnv(std::string_view text);
// nullopt when no source was used.
Result<std::optional<CustomEnv>> resolveCustomEnv(const cli::CommandEnv& env, const SecretInput& in);
// "null", or the trimmed text of a JSON object, kept verbatim.
Result<std::string> parseMcpConfig(std::string_view text);
Result<std::optional<std::string>> resolveMcpConfig(const cli::CommandEnv& env, const SecretInput& in);

// What a request that carries these inputs must keep out of error texts.
std::vector<std::string> customEnvSecrets(const CustomEnv& envMap);
std::vector<std::string> mcpConfigSecrets(std::string_view rawConfig);

}  // namespace tavix::cmd
