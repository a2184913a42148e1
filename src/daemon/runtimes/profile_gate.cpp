/*
 * Tells whether a workspace's set of runtime profiles changed, through a hash over their fields,
 * and which program a profile may start on this machine. The program is sought in a fixed order:
 * the user's pin, then the check of the profile's command name, then the PATH lookup. A pin that
 * cannot run does not end the search; its reason is carried on and put before the later one if
 * that search fails too. Nothing here keeps state between calls.
 */
#include "daemon/runtimes/profile_gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "daemon/state/daemon_defaults.h"

namespace tavix::daemon {

namespace {

// The separators put the edges of fields and profiles into the hash: without them the arguments
// "ab", "c" and "a", "bc" would feed the same bytes and give the same signature.
constexpr char kUnitSeparator = '\x1f';
constexpr char kRecordSeparator = '\x1e';

class FNV1a64 {
 public:
  void Add(std::string_view s) {
    // Read as unsigned, a byte of 0x80 or more touches only the low eight bits of the hash; a
    // signed one would spread its sign over the upper bits. The multiplication wraps modulo 2^64.
    for (unsigned char c : s) {
      h_ ^= c;
      h_ *= 1099511628211ULL;
    }
  }
  void Add(char c) { Add(std::string_view(&c, 1)); }
  std::uint64_t Sum() const { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ULL;
};

bool bareNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '+';
}

std::string joinReasons(const std::string& first, const std::string& second) {
  return first.empty() ? second : first + "; " + second;
}

}  // namespace

std::string profileSetSignature(const std::vector<RuntimeProfile>& profiles) {
  if (profiles.empty()) return "0";
  std::vector<const RuntimeProfile*> sorted;
  for (const RuntimeProfile& p : profiles) sorted.push_back(&p);
  // Sorting pointers leaves the caller's list alone and makes the order of distinct ids
  // irrelevant. Fixed arguments are hashed in their own order, so swapping two different ones
  // changes the signature.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RuntimeProfile* a, const RuntimeProfile* b) { return a->ID < b->ID; });
  FNV1a64 h;
  for (const RuntimeProfile* p : sorted) {
    for (std::string_view field : {std::string_view(p->ID), std::string_view(p->Enabled ? "true" : "false"),
                                   std::string_view(p->ProtocolFamily), std::string_view(p->CommandName),
                                   std::string_view(p->Visibility)}) {
      h.Add(field);
      h.Add(kUnitSeparator);
    }
    for (const std::string& arg : p->FixedArgs) {
      h.Add(arg);
      h.Add(kUnitSeparator);
    }
    h.Add(kRecordSeparator);
  }
  return fmt::format("{:x}", h.Sum());
}

bool isBareProgramName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), bareNameChar);
}

ProfileCommand resolveProfileCommand(const Env& env, std::string_view workspaceID, const RuntimeProfile& profile,
                                     const std::map<std::string, std::string>& overrides, const Logger& logger) {
  std::string overrideReason;
  if (auto it = overrides.find(profile.ID); it != overrides.end()) {
    const std::string pinned = TrimSpace(it->second);
    if (!pinned.empty()) {
      if (ProfilePathExecutable(pinned)) {
        logger.Info("custom runtime profile: using per-machine command path override",
                    {{"workspace_id", workspaceID}, {"profile_id", profile.ID}, {"command_path", pinned}});
        return {pinned, true, {}};
      }
      logger.Warn("custom runtime profile: command path override not executable; falling back to PATH",
                  {{"workspace_id", workspaceID},
                   {"profile_id", profile.ID},
                   {"override_path", pinned},
                   {"command_name", profile.CommandName}});
      overrideReason = "Configured path override is not executable: " + pinned;
    }
  }

  // Reached only without a usable pin, so a pinned profile may carry any command name. "../run"
  // stops here at its leading dot, "sh -c" at the blank.
  if (!isBareProgramName(profile.CommandName)) {
    logger.Warn("skip custom runtime profile: command_name is not a bare program name; pin it in "
                "profile_command_overrides to run it",
                {{"workspace_id", workspaceID},
                 {"profile_id", profile.ID},
                 {"display_name", profile.DisplayName},
                 {"command_name", profile.CommandName}});
    return {{}, false,
            joinReasons(overrideReason, "command_name is not a bare program name: " + Quote(profile.CommandName))};
  }

  auto found = LookPathIn(profile.CommandName, env.Get("PATH"));
  if (!found) {
    logger.Info("skip custom runtime profile: command not found on PATH",
                {{"workspace_id", workspaceID},
                 {"profile_id", profile.ID},
                 {"command_name", profile.CommandName},
                 {"error", found.error()}});
    return {{}, false, joinReasons(overrideReason, "command not found on PATH: " + profile.CommandName)};
  }
  return {*found, false, {}};
}

}  // namespace tavix::daemon
