/*
 * Turns the rows of the agent kind table into capability lookups, and holds the blocked
 * command-line arguments of the agent programs. The capability side has a map of the offered
 * kinds, built once at startup, and a lookup that reads the rows themselves. On the blocking side,
 * small functions hand out shared constant tables that depend on no run. blockedArgsWithApprover
 * then copies the table its caller picked and widens it for one run's approver and approval
 * policy. The maps and sets at the end are plain constant data.
 */
#include "agent/capability.h"

#include "agent/kinds.h"

namespace tavix::agent {

namespace {

// Files a flag under the form it takes on the command line, since the same spelling differs
// between programs: "-p" is bare for claude but takes a value for copilot. An entry therefore
// can't be carried over to another table by its name alone.
blockedArgTable table(std::initializer_list<const char*> bare, std::initializer_list<const char*> withValue,
                      std::initializer_list<const char*> optionalValue = {}) {
  blockedArgTable t;
  for (const char* f : bare) t.emplace(f, blockedArgBare);
  for (const char* f : withValue) t.emplace(f, blockedArgTakesValue);
  for (const char* f : optionalValue) t.emplace(f, blockedArgOptionalValue);
  return t;
}

}  // namespace

// Filled during static initialisation, so agentKinds() must work that early, and initialisers in
// other source files must not count on this map being ready. std::less<> allows a lookup by
// string_view without building a string.
const std::map<std::string, Capability, std::less<>> capabilityRegistry = [] {
  std::map<std::string, Capability, std::less<>> offered;
  for (const agentKind& row : agentKinds()) {
    if (row.offered) offered.emplace(row.name, row.capability);
  }
  return offered;
}();

// Searches all rows, offered or not, so a kind absent from capabilityRegistry can still give true
// here. An unknown kind gives a default Capability and false.
std::pair<Capability, bool> CapabilityFor(std::string_view kind) {
  const agentKind* row = findAgentKind(kind);
  if (!row) return {Capability{}, false};
  Capability c = row->capability;
  // The row holds this value beside its capability, so it is set on the copy. Entries of
  // capabilityRegistry are copied without this step.
  c.ExternalAgentDiscovery = row->externalAgentDiscovery;
  return {c, true};
}

// Drops the found flag: an unknown kind looks the same as one whose capability is all defaults.
Capability CapabilityOrDefault(std::string_view kind) { return CapabilityFor(kind).first; }

// Like the tables below, built on the first call, which is thread-safe for a local static, and
// then shared by reference for the life of the process.
const blockedArgTable& claudeBlockedArgs() {
  static const blockedArgTable t =
      table({"-p"}, {"--output-format", "--input-format", "--permission-mode", "--mcp-config",
                     "--effort", "--settings", "--setting-sources"});
  return t;
}
// The claude table without "--settings" and "--setting-sources".
const blockedArgTable& codebuddyBlockedArgs() {
  static const blockedArgTable t = table({"-p"}, {"--output-format", "--input-format",
                                                  "--permission-mode", "--mcp-config", "--effort"});
  return t;
}
const blockedArgTable& codexBlockedArgs() {
  static const blockedArgTable t = table({}, {"--listen"});
  return t;
}
const blockedArgTable& copilotBlockedArgs() {
  static const blockedArgTable t = table({"--allow-all", "--allow-all-tools", "--allow-all-paths",
                                          "--allow-all-urls", "--yolo", "--no-ask-user", "--acp"},
                                         {"-p", "--output-format", "--resume"});
  return t;
}
const blockedArgTable& cursorBlockedArgs() {
  static const blockedArgTable t = table({"-p", "--yolo"}, {"--output-format"});
  return t;
}
// Blocked words need not start with a dash: subcommands such as "exec" are entries too.
const blockedArgTable& deepseekBlockedArgs() {
  static const blockedArgTable t = table({"app-server", "--stdio", "exec", "--json", "--auto"},
                                         {"--workspace", "--model", "-p", "--prompt"});
  return t;
}
const blockedArgTable& devecoBlockedArgs() {
  static const blockedArgTable t =
      table({"--dangerously-skip-permissions"}, {"--format", "--dir", "--variant"});
  return t;
}
// Same entries as devecoBlockedArgs but a separate table, so a change to one does not reach the
// other.
const blockedArgTable& opencodeBlockedArgs() {
  static const blockedArgTable t =
      table({"--dangerously-skip-permissions"}, {"--format", "--dir", "--variant"});
  return t;
}
const blockedArgTable& antigravityBlockedArgs() {
  static const blockedArgTable t =
      table({"-i", "--prompt-interactive", "-c", "--continue", "--dangerously-skip-permissions"},
            {"-p", "--print", "--prompt", "--conversation", "--model", "--print-timeout",
             "--log-file", "--settings"});
  return t;
}
// "-w" and "--worktree" go in the third list because their value may be left out.
const blockedArgTable& grokBlockedArgs() {
  static const blockedArgTable t =
      table({"agent", "stdio", "headless", "serve", "leader", "--always-approve", "--yolo",
             "--no-auto-update", "--no-alt-screen", "-p", "--print", "-c", "--continue",
             "--fork-session"},
            {"--single", "--output-format", "--permission-mode", "-m", "--model",
             "--reasoning-effort", "--effort", "-r", "--resume", "-s", "--session-id",
             "--system-prompt-override", "--cwd", "--ref"},
            {"-w", "--worktree"});
  return t;
}
// Not a subset of grokBlockedArgs: "-p" takes a value here and is bare there, so the two can't be
// merged.
const blockedArgTable& grokStreamingBlockedArgs() {
  static const blockedArgTable t = table(
      {"--always-approve"}, {"-p", "--single", "--output-format", "--permission-mode", "--cwd",
                             "-m", "--model", "-r", "--resume", "--max-turns", "--rules",
                             "--prompt-file", "--prompt-json", "--system-prompt-override"});
  return t;
}
const blockedArgTable& hermesBlockedArgs() {
  static const blockedArgTable t = table({"acp"}, {});
  return t;
}
const blockedArgTable& kimiBlockedArgs() {
  static const blockedArgTable t = table({"acp"}, {});
  return t;
}
const blockedArgTable& kiroBlockedArgs() {
  static const blockedArgTable t = table({"acp", "-a", "--trust-all-tools"}, {"--trust-tools"});
  return t;
}
const blockedArgTable& qoderBlockedArgs() {
  static const blockedArgTable t = table({"--acp", "acp", "--yolo"}, {});
  return t;
}
const blockedArgTable& traecliBlockedArgs() {
  static const blockedArgTable t = table({"acp", "serve", "-y", "--yolo", "-p", "--print"},
                                         {"--output-format", "--permission-mode"});
  return t;
}
const blockedArgTable& zcodeBlockedArgs() {
  static const blockedArgTable t =
      table({"repl", "tui", "quota", "hub", "server", "help", "-h", "--help", "--version"},
            {"--prompt", "-p"});
  return t;
}
const blockedArgTable& qoderclicnBlockedArgs() {
  static const blockedArgTable t =
      table({"-p", "--print", "--dangerously-skip-permissions", "-c", "--continue",
             "--strict-mcp-config"},
            {"--output-format", "-o", "--input-format", "--permission-mode", "-r", "--resume",
             "--session-id", "-w", "--cwd", "--mcp-config", "--"});
  return t;
}
const blockedArgTable& mmxBlockedArgs() {
  static const blockedArgTable t = table({}, {"--output", "--messages-file", "--system", "--model",
                                              "--api-key", "--region", "--base-url"});
  return t;
}
const blockedArgTable& piBlockedArgs() {
  static const blockedArgTable t = table({"-p", "--print"}, {"--mode", "--session"});
  return t;
}
const blockedArgTable& openclawBlockedArgs() {
  static const blockedArgTable t =
      table({"--local", "--json"}, {"--session-id", "--message", "--model", "--system-prompt"});
  return t;
}
const blockedArgTable& ziverERBlockedArgs() {
  static const blockedArgTable t =
      table({"--local", "--json"}, {"--session-id", "--message", "--model", "--system-prompt"});
  return t;
}
const blockedArgTable& agentBlockedArgs() {
  static const blockedArgTable t = table({}, {"--agent"});
  return t;
}

// The comparison is exact, so anything but "" and "auto", even "Auto", counts as enforced.
bool approvalPolicyEnforced(std::string_view approvalPolicy) {
  return !approvalPolicy.empty() && approvalPolicy != "auto";
}

// Nothing checks that `base` belongs to `kind`; the caller must pair them. For an unknown kind, or
// one of neither family below, the result equals `base`.
blockedArgTable blockedArgsWithApprover(std::string_view kind, const blockedArgTable& base, bool approverSet,
                                        std::string_view approvalPolicy) {
  // A copy, because `base` may be one of the shared static tables.
  blockedArgTable t = base;
  const bool enforced = approvalPolicyEnforced(approvalPolicy);
  const agentKind* row = findAgentKind(kind);
  const bool claudeFamily = row && row->claudePermissionFlags;
  // Either condition is enough here: with an approver and policy "auto", these two flags are added
  // and nothing more.
  if (claudeFamily && (approverSet || enforced)) {
    t.emplace("--dangerously-skip-permissions", blockedArgBare);
    t.emplace("--allow-dangerously-skip-permissions", blockedArgBare);
  }
  if (!enforced) return t;
  if (claudeFamily) {
    // Tool and directory lists take every word up to the next flag.
    for (const char* f : {"--allowedTools", "--allowed-tools", "--add-dir"}) t.emplace(f, blockedArgVariadic);
    // "--permission-mode" is already in the claude table in the same form; repeating it covers a
    // base that lacks it.
    for (const char* f : {"--permission-mode", "--permission-prompt-tool"}) t.emplace(f, blockedArgTakesValue);
  } else if (row && row->dialect == agentDialect::codexAppServer) {
    for (const char* f : {"--dangerously-bypass-approvals-and-sandbox", "--yolo", "--full-auto"}) {
      t.emplace(f, blockedArgBare);
    }
    // "--add-dir" takes one value here, while the claude branch files it as variadic.
    for (const char* f : {"-s", "--sandbox", "-a", "--ask-for-approval", "--add-dir"}) t.emplace(f, blockedArgTakesValue);
  }
  return t;
}

const std::set<std::string, std::less<>> hermesValueFlags = {
    "-z", "--oneshot", "-m", "--model", "--provider", "-t", "--toolsets", "-r", "--resume", "-s", "--skills",
    "--usage-file"};
// Shares no flag with hermesValueFlags, so a flag is found in at most one of the two sets.
const std::set<std::string, std::less<>> hermesOptionalValueFlags = {"-c", "--continue"};

// Spelled out because capitalising the key is not enough: "xhigh" reads "Extra high".
const std::map<std::string, std::string, std::less<>> codexEffortLabel = {
    {"none", "None"}, {"minimal", "Minimal"}, {"low", "Low"},   {"medium", "Medium"},
    {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"}, {"ultra", "Ultra"}};
const std::map<std::string, std::string, std::less<>> opencodeVariantLabel = {
    {"none", "None"}, {"minimal", "Minimal"}, {"low", "Low"}, {"medium", "Medium"},
    {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"}};
// Ranks are explicit because sorting by name would put "high" before "low". The keys match
// opencodeVariantLabel, so a new variant needs an entry in both.
const std::map<std::string, int, std::less<>> opencodeVariantOrder = {
    {"none", 0}, {"minimal", 1}, {"low", 2}, {"medium", 3}, {"high", 4}, {"xhigh", 5}, {"max", 6}};

}  // namespace tavix::agent
