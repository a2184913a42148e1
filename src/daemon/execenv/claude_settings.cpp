/*
 * Turns the two gateway pins among a task's overrides into a settings file for Claude Code, and
 * its path into the signal that one exists. An empty path is a normal result, so callers must tell
 * it from an error.
 */
#include "daemon/execenv/claude_settings.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::execenv {

std::string ClaudeManagedSettingsPath(const std::string& root) {
  if (root.empty()) return {};
  return JoinPath(root, "claude-settings.json");
}

Result<std::string> WriteClaudeManagedSettings(const std::string& root,
                                               const std::map<std::string, std::string>* overrides) {
  if (!overrides) return std::string();
  // A missing name and a blank value both come out empty, so a pin of spaces counts as unset.
  auto pin = [&](const char* name) {
    auto it = overrides->find(name);
    return it == overrides->end() ? std::string() : TrimSpace(it->second);
  };
  std::string baseURL = pin(kClaudeGatewayBaseURLEnv), key = pin(kClaudeGatewayKeyEnv);
  if (baseURL.empty() || key.empty()) return std::string();
  // Checked after the pins: an empty root is an error only when there is something to write.
  std::string path = ClaudeManagedSettingsPath(root);
  if (path.empty()) return Fail(NewError("claude managed settings: env root is required"));

  Json env = Json::object();
  env["ANTHROPIC_BASE_URL"] = baseURL;
  env["ANTHROPIC_AUTH_TOKEN"] = key;
  // Written as empty strings, since a name left out would override nothing.
  for (const char* neutral : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                              "CLAUDE_CODE_USE_VERTEX"}) {
    env[neutral] = "";
  }
  if (std::string headers = pin("ANTHROPIC_CUSTOM_HEADERS"); !headers.empty()) env["ANTHROPIC_CUSTOM_HEADERS"] = headers;
  std::string data = MarshalGo(Json{{"env", env}}, MarshalOptions{"  ", true}) + "\n";
  if (Error err = WriteFileAtomic(path, data, 0600)) {
    return Fail(Wrapf(err, "claude managed settings: write {}", path));
  }
  return path;
}

}  // namespace tavix::execenv
