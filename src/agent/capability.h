// What each agent kind can do, which program arguments a user may not pass to it, and
// the fixed label tables and settings that the backends share. Everything here is
// built before main() and only read afterwards, so it is safe from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"

namespace tavix::agent {

struct Capability {
  bool StreamDisplay = false;
  bool ToolCallStream = false;
  bool Approval = false;
  bool ResumeSession = false;
  bool PlanMode = false;
  bool StructuredOutput = false;
  bool ExternalAgentDiscovery = false;

  friend bool operator==(const Capability&, const Capability&) = default;
};

// The capabilities of the offered kinds, out of their rows in the kinds table (kinds.h).
extern const std::map<std::string, Capability, std::less<>> capabilityRegistry;

// The kind's row and true; all flags false and false for a kind without a row.
// `ziverer` has OpenClaw's abilities; it and `vazazodiv` get ExternalAgentDiscovery.
std::pair<Capability, bool> CapabilityFor(std::string_view kind);
Capability CapabilityOrDefault(std::string_view kind);

// How a blocked flag is dropped from a user's arguments.
enum blockedArgMode : int {
  blockedArgTakesValue = 0,     // "--flag=v", or "--flag v" (the value goes too)
  blockedArgBare = 1,           // the flag or word alone
  blockedArgOptionalValue = 2,  // the next argument goes too unless it starts with "-"
  blockedArgVariadic = 3,       // every following argument goes too, up to one that starts with "-"
};

using blockedArgTable = std::map<std::string, blockedArgMode, std::less<>>;

// Each table is made the first time it is asked for, not at every start of the program.
const blockedArgTable& claudeBlockedArgs();
const blockedArgTable& codebuddyBlockedArgs();
const blockedArgTable& codexBlockedArgs();
const blockedArgTable& copilotBlockedArgs();
const blockedArgTable& cursorBlockedArgs();
const blockedArgTable& deepseekBlockedArgs();
const blockedArgTable& devecoBlockedArgs();
const blockedArgTable& opencodeBlockedArgs();
const blockedArgTable& antigravityBlockedArgs();
const blockedArgTable& grokBlockedArgs();
const blockedArgTable& grokStreamingBlockedArgs();
const blockedArgTable& hermesBlockedArgs();
const blockedArgTable& kimiBlockedArgs();
const blockedArgTable& kiroBlockedArgs();
const blockedArgTable& qoderBlockedArgs();
const blockedArgTable& traecliBlockedArgs();
const blockedArgTable& zcodeBlockedArgs();
const blockedArgTable& qoderclicnBlockedArgs();
const blockedArgTable& mmxBlockedArgs();
const blockedArgTable& piBlockedArgs();
const blockedArgTable& openclawBlockedArgs();
const blockedArgTable& ziverERBlockedArgs();
const blockedArgTable& agentBlockedArgs();

// A kind's table with the permission-bypass flags added when an approval callback is
// set: a user's custom arguments must not switch off the approver they are run under.
// Under an approval policy other than "auto" (an empty policy reads as "auto") the
// flags that pre-approve tools, widen the directories the agent may touch, change its
// sandbox or bypass approvals go as well. Applies to claude and its stream-JSON
// siblings (codebuddy, qoderclicn) and to codex; other kinds get their table unchanged.
blockedArgTable blockedArgsWithApprover(std::string_view kind, const blockedArgTable& table, bool approverSet,
                                        std::string_view approvalPolicy);

// Whether the policy asks for approvals to be enforced: anything but "auto" or empty.
bool approvalPolicyEnforced(std::string_view approvalPolicy);

// Flags of the Hermes argument scanner.
extern const std::set<std::string, std::less<>> hermesValueFlags;
extern const std::set<std::string, std::less<>> hermesOptionalValueFlags;

extern const std::map<std::string, std::string, std::less<>> codexEffortLabel;
extern const std::map<std::string, std::string, std::less<>> opencodeVariantLabel;
extern const std::map<std::string, int, std::less<>> opencodeVariantOrder;

inline constexpr Duration grokReaderDrainGrace = std::chrono::seconds(2);
inline constexpr Duration grokNotificationQuietTime = std::chrono::milliseconds(250);
inline constexpr Duration qoderReaderDrainGrace = std::chrono::seconds(2);
inline constexpr Duration traecliReaderDrainGrace = std::chrono::seconds(2);

}  // namespace tavix::agent
