/*
 * Shows the stored CLI configuration and changes one key of it at a time. A set runs
 * applyConfigSet as the edit inside the configuration file's update, so checking and assigning
 * happen on the loaded struct and an error stops the save. Durations are stored as text, not as
 * parsed values, and are parsed here only to check or display them. A show loads the same
 * instance, chosen by profile and path, and prints a line for each key with "(not set)" for empty
 * values.
 */
#include "cmd/config/config.h"

#include <cstdint>
#include <ostream>

#include "base/duration.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/server_url_check.h"
#include "cmd/bootstrap.h"
#include "cmd/help.h"
#include "cmdkit/flags.h"
#include "net/url.h"

namespace tavix::cmd {

// Feeds the long help and the unknown-key error, in this order. applyConfigSet does not consult it
// to accept a key, so a new key needs a branch there as well as an entry here.
const std::vector<std::string>& configSetSupportedKeys() {
  static const std::vector<std::string> keys = {
      "server_url", "app_url", "workspace_id", "update_manifest_url", "device_name",
      "runtime_name", "max_concurrent_tasks", "poll_interval", "heartbeat_interval",
      "agent_timeout", "codex_semantic_inactivity_timeout", "codex_handshake_timeout",
      "disable_auto_update", "auto_update_check_interval"};
  return keys;
}

// Unset and empty both read "(not set)", "0s" reads "0s (disabled)" and "10m" stays "10m". Text
// that does not parse is shown as stored rather than hidden.
std::string agentTimeoutDisplay(const std::optional<std::string>& value) {
  if (!value || value->empty()) return "(not set)";
  auto d = ParseDuration(*value);
  if (d && d->count() == 0) return *value + " (disabled)";
  return *value;
}

namespace {

// "<key> must be a duration (<examples>): "<value>" is not a duration (...)", in the
// flag parser's words rather than the duration parser's own.
Error notADuration(const std::string& key, const char* examples, const std::string& value) {
  return Errorf("{} must be a duration ({}): {} is {}", key, examples, Quote(value), cmdkit::kNotADuration);
}

}  // namespace

// The rule of four duration keys: trimmed, positive, stored trimmed.
Error assignPositiveDuration(std::string& field, const std::string& key, const std::string& value) {
  // " 10s " is stored as "10s", and a value of blanks alone counts as empty and clears the field.
  std::string v = TrimSpace(value);
  if (v.empty()) {
    field.clear();
    return {};
  }
  auto d = ParseDuration(v);
  if (!d) return notADuration(key, "e.g. 10s, 500ms", v);
  // Zero is refused along with negative values, so clearing takes an empty string and not "0s".
  // The field is written only after this test, and a refused value leaves the old one in place.
  if (d->count() <= 0) {
    return Errorf("{} must be positive (got {}); use `config set {} \"\"` to clear it", key,
                  FormatDuration(*d), key);
  }
  field = v;
  return {};
}

// Finds the field for the key, checks the value by that key's rule and assigns it. Each branch
// returns by itself, and an error comes back before the field is touched, so the caller can drop
// the update without undoing anything.
Error applyConfigSet(cli::CLIConfig& cfg, const std::string& key, const std::string& value) {
  // Points at the field of a key stored as plain text; null means the key has a rule of its own
  // further down.
  std::string* text = key == "server_url"            ? &cfg.ServerURL
                      : key == "app_url"             ? &cfg.AppURL
                      : key == "workspace_id"        ? &cfg.WorkspaceID
                      : key == "update_manifest_url" ? &cfg.UpdateManifestURL
                      : key == "channel"             ? &cfg.Channel
                      : key == "device_name"         ? &cfg.DeviceName
                      : key == "runtime_name"        ? &cfg.RuntimeName
                                                     : nullptr;
  // Runs before the shared assignment below, so a refused address does not reach the field.
  if (key == "server_url" || key == "app_url") {
    if (Error err = cli::checkAddressURL(key == "app_url" ? cli::AddressKind::kApp : cli::AddressKind::kServer, key,
                                         value)) {
      return err;
    }
  }
  if (text) {
    *text = value;
    return {};
  }
  // Zero is the unset state: an empty value and "0" both store 0, which the listing shows as "(not
  // set)".
  if (key == "max_concurrent_tasks") {
    if (value.empty()) {
      cfg.MaxConcurrentTasks = 0;
      return {};
    }
    auto parsed = Atoi(value);
    if (!parsed) {
      // Only the ending of Atoi's message tells a number too large from text that is no number, so
      // this test depends on that wording.
      const bool range = parsed.error().Message().ends_with("out of range");
      return Errorf("max_concurrent_tasks must be an integer: {} is {}", Quote(value),
                    range ? cmdkit::kOutOfRange : cmdkit::kNotAWholeNumber);
    }
    std::int64_t n = *parsed;
    if (n < 0) return Errorf("max_concurrent_tasks must be >= 0 (got {})", n);
    cfg.MaxConcurrentTasks = n;
    return {};
  }
  if (key == "poll_interval") {
    if (value.empty()) {
      cfg.PollInterval.clear();
      return {};
    }
    auto d = ParseDuration(value);  // not trimmed, unlike the other duration keys
    if (!d) return notADuration(key, "e.g. 10s, 500ms", value);
    if (d->count() <= 0) {
      return Errorf("poll_interval must be positive (got {}); use `config set poll_interval \"\"` "
                    "to clear it",
                    FormatDuration(*d));
    }
    // Kept exactly as typed, since nothing was trimmed.
    cfg.PollInterval = value;
    return {};
  }
  // The four keys that share one rule differ only in the field they pass by reference.
  if (key == "heartbeat_interval") return assignPositiveDuration(cfg.HeartbeatInterval, key, value);
  if (key == "codex_semantic_inactivity_timeout") {
    return assignPositiveDuration(cfg.CodexSemanticInactivityTimeout, key, value);
  }
  if (key == "codex_handshake_timeout") {
    return assignPositiveDuration(cfg.CodexHandshakeTimeout, key, value);
  }
  if (key == "auto_update_check_interval") {
    return assignPositiveDuration(cfg.AutoUpdateCheckInterval, key, value);
  }
  // The field is optional because it has to tell two states apart: an empty value resets it, while
  // "0s" is stored and means the cap is off. Hence only negative durations are refused here.
  if (key == "agent_timeout") {
    if (value.empty()) {
      cfg.AgentTimeout.reset();
      return {};
    }
    auto d = ParseDuration(value);
    if (!d) return notADuration(key, "e.g. 10m, 0s to disable", value);
    if (d->count() < 0) {
      return Errorf("agent_timeout must be >= 0 (got {}); use 0s to disable the cap or \"\" to "
                    "clear the persisted value",
                    FormatDuration(*d));
    }
    cfg.AgentTimeout = value;
    return {};
  }
  // An empty value and false store the same thing, so the field cannot tell a cleared key from one
  // set to false.
  if (key == "disable_auto_update") {
    if (value.empty()) {
      cfg.DisableAutoUpdate = false;
      return {};
    }
    auto b = ParseBool(value);
    if (!b) return Errorf("disable_auto_update must be 'true' or 'false' (got {})", Quote(value));
    cfg.DisableAutoUpdate = *b;
    return {};
  }
  // Reached only by a key that matched none of the branches above.
  return Errorf("unknown config key {} (supported: {})", Quote(key),
                JoinStrings(configSetSupportedKeys(), ", "));
}

namespace {

// Pads the label to 34 characters, the length of "codex_semantic_inactivity_timeout:", and adds
// one space, so the values line up. "channel:" has 8 characters and gets 26 spaces of padding. The
// size test keeps the unsigned subtraction from wrapping for a longer label.
void line(std::ostream& out, const std::string& key, const std::string& value) {
  std::string label = key + ":";
  if (label.size() < 34) label.append(34 - label.size(), ' ');
  out << label << " " << value << "\n";
}

std::string orNotSet(const std::string& v) { return v.empty() ? "(not set)" : v; }

Error runConfigShow(cmdkit::Command& cmd, const std::vector<std::string>&) {
  const Env& env = cmd.Inv().env;
  std::string profile = resolveProfile(cmd), path = resolveConfigPath(cmd);
  auto cfg = cli::LoadCLIConfigForInstance(env, profile, path);
  if (!cfg) return cfg.error();
  // Both lookups come before the first write, so a failure prints no half listing.
  auto file = cli::CLIConfigPathForInstance(env, profile, path);
  if (!file) return file.error();
  std::ostream& out = cmd.Out();
  out << "Config file: " << *file << "\n";
  if (!profile.empty()) out << "Profile:      " << profile << "\n";
  // A password in a stored URL is never shown.
  line(out, "server_url", orNotSet(net::RedactURL(cfg->ServerURL)));
  line(out, "app_url", orNotSet(net::RedactURL(cfg->AppURL)));
  line(out, "workspace_id", orNotSet(cfg->WorkspaceID));
  line(out, "update_manifest_url", orNotSet(net::RedactURL(cfg->UpdateManifestURL)));
  line(out, "channel", orNotSet(cfg->Channel));
  line(out, "device_name", orNotSet(cfg->DeviceName));
  line(out, "runtime_name", orNotSet(cfg->RuntimeName));
  line(out, "max_concurrent_tasks", cfg->MaxConcurrentTasks == 0
                                        ? "(not set)"
                                        : std::to_string(cfg->MaxConcurrentTasks));
  line(out, "poll_interval", orNotSet(cfg->PollInterval));
  line(out, "heartbeat_interval", orNotSet(cfg->HeartbeatInterval));
  line(out, "agent_timeout", agentTimeoutDisplay(cfg->AgentTimeout));
  line(out, "codex_semantic_inactivity_timeout", orNotSet(cfg->CodexSemanticInactivityTimeout));
  line(out, "codex_handshake_timeout", orNotSet(cfg->CodexHandshakeTimeout));
  // A plain bool has no unset state, so this line reads true or false and not "(not set)".
  line(out, "disable_auto_update", cfg->DisableAutoUpdate ? "true" : "false");
  line(out, "auto_update_check_interval", orNotSet(cfg->AutoUpdateCheckInterval));
  return {};
}

Error runConfigSet(cmdkit::Command& cmd, const std::vector<std::string>& args) {
  // Both indexes rely on the exactArgs(2) rule set in newConfigCmd.
  const std::string& key = args[0];
  const std::string& value = args[1];
  // Applied in memory under the file's lock, then saved once: a rejected value
  // leaves the file as it was.
  auto saved = cli::UpdateCLIConfigForInstance(
      cmd.Inv().env, resolveProfile(cmd), resolveConfigPath(cmd),
      [&](cli::CLIConfig& cfg) { return applyConfigSet(cfg, key, value); }, cmd.Inv().ctx);
  if (!saved) return saved.error();
  // Goes to the error stream, which leaves standard output empty. The value passes through
  // RedactURL whatever the key, since a URL may carry a password.
  cmd.Err() << "Set " << key << " = " << net::RedactURL(value) << "\n";
  return {};
}

}  // namespace

std::unique_ptr<cmdkit::Command> newConfigCmd() {
  auto config = std::make_unique<cmdkit::Command>("config", "Manage configuration for tavix");
  config->groupID = "additional";
  // A bare `config` does the same as `config show`.
  config->run = runConfigShow;
  auto show = std::make_unique<cmdkit::Command>("show", "Show current CLI configuration");
  show->run = runConfigShow;
  auto set = std::make_unique<cmdkit::Command>("set <key> <value>", "Set a CLI configuration value");
  set->longDesc =
      "Set a CLI configuration value.\n\n"
      "Supported keys: " + JoinStrings(configSetSupportedKeys(), ", ") + ".\n\n"
      "The daemon keys (device_name, runtime_name, max_concurrent_tasks, poll_interval,\n"
      "heartbeat_interval, agent_timeout, codex_semantic_inactivity_timeout,\n"
      "codex_handshake_timeout, disable_auto_update, auto_update_check_interval) mirror the\n"
      "flags and environment variables of `daemon start`, which reads them when neither is\n"
      "set: flag, then environment variable, then this file, then the built-in default.\n\n"
      "Duration keys take a positive duration such as 10s, 500ms or 1m30s; \"0s\" and negative\n"
      "values are rejected, except for agent_timeout, where \"0s\" turns the wall-clock cap off.\n"
      "disable_auto_update takes true or false: true turns auto-update off, false removes the\n"
      "override so that the environment or the default decides. An empty string clears a\n"
      "stored value.";
  set->args = exactArgs(2);
  set->run = runConfigSet;
  // The subcommands are moved in last, since the local pointers are empty afterwards.
  config->AddCommand(std::move(show));
  config->AddCommand(std::move(set));
  return config;
}

}  // namespace tavix::cmd
