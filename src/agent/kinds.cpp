/*
 * Holds the fixed table of agent kinds and the two ways to read it: the whole list in order, or
 * one row by name. Each row pairs plain data with a pointer to a maker function. A caller finds a
 * row, then calls its make with that same row and a Config to get the backend as an owned Backend
 * pointer. Most rows share one template maker that ignores the row; the OpenClaw family shares a
 * second one that reads the provider name from it. The table is constexpr, so it needs no set-up
 * order and never changes.
 */
#include "agent/kinds.h"

#include "agent/acp/acp.h"
#include "agent/acp/copilot.h"
#include "agent/acp/gated.h"
#include "agent/claude/claude.h"
#include "agent/codex/codex.h"
#include "agent/deepseek/deepseek.h"
#include "agent/mmx/mmx.h"
#include "agent/oneshot/oneshot.h"
#include "agent/openclaw/openclaw.h"
#include "agent/opencode/opencode.h"
#include "agent/stream/stream.h"

namespace tavix::agent {

// The helpers have a room of their own: unity builds put other files' anonymous
// namespaces beside this one.
namespace kindRows {
namespace {

// One instance per backend class, so a plain function pointer in the table is enough to pick the
// class. The row parameter is unnamed because these backends take nothing from it; it stays in the
// signature so that the function matches backendMaker. B must derive from Backend and be
// constructible from a Config alone.
template <class B>
std::unique_ptr<Backend> make(const agentKind&, Config cfg) {
  // cfg arrived by value, so it is this call's own object and can be moved on without touching
  // what the caller holds. The unique_ptr to B converts to one to Backend on return, so the object
  // is later deleted through the base pointer.
  return std::make_unique<B>(std::move(cfg));
}

// For the kinds that share openclawBackend and differ by their row. It has to be called with the
// row it was taken from: passing another kind's row would build the backend with that other
// provider name.
std::unique_ptr<Backend> makeOpenclaw(const agentKind& row, Config cfg) {
  // The backend gets a std::string made from the view. The openclaw and vazazodiv rows set no
  // providerName and so pass an empty string here, while the ziverer row passes "ziverer".
  return std::make_unique<openclawBackend>(std::move(cfg), std::string(row.providerName));
}

using D = agentDialect;
using M = userMcpStore;

// Resumes sessions and answers in a structured result: what most kinds can do.
constexpr Capability kResumeStructured{.ResumeSession = true, .StructuredOutput = true};
// Used as it stands by the claude and codex rows. Despite its name it leaves
// ExternalAgentDiscovery unset, because that ability is read from the row's own
// externalAgentDiscovery field. Kinds that lack one of these six flags spell out their own set
// instead.
constexpr Capability kEverything{.StreamDisplay = true, .ToolCallStream = true, .Approval = true,
                                 .ResumeSession = true, .PlanMode = true, .StructuredOutput = true};

// Fields must be named in the order agentKind declares them, and one left out keeps its default
// there: copilot names no dialect, so it is agentClientProtocol, and a kind is offered unless its
// row says otherwise. The size must grow with a new row: too small does not compile, but too large
// adds a trailing row with an empty name and a null make. A row with offered = false belongs at
// the end, after the offered ones. The opencode row fills all three homeSkills places, so a reader
// must stop at the array's size as well as at an empty entry.
constexpr std::array<agentKind, 22> kKinds{{
    {.name = "claude", .make = &make<claudeBackend>, .executable = "claude", .pathVar = "TAVIX_CLAUDE_PATH",
     .modelVar = "TAVIX_CLAUDE_MODEL", .minVersion = "2.0.0", .capability = kEverything, .dialect = D::claudeStream,
     .claudePermissionFlags = true, .claudePermissionModes = true, .sdkBridge = true,
     .sharedBilling = sharedBillingGateway::claude, .instructionFile = "CLAUDE.md",
     .taskSkillsBase = ".claude", .discoversSkills = true, .homeSkills = {{{".claude/skills"}}},
     .claudeCommandsAndPlugins = true, .mcp = M::claudeJSON},
    {.name = "codebuddy", .make = &make<codebuddyBackend>, .executable = "codebuddy", .alternateExecutable = "cbc",
     .pathVar = "TAVIX_CODEBUDDY_PATH", .modelVar = "TAVIX_CODEBUDDY_MODEL", .minVersion = "2.98.0",
     .capability = {.Approval = true, .ResumeSession = true, .PlanMode = true, .StructuredOutput = true},
     .dialect = D::claudeStream, .claudePermissionFlags = true, .claudePermissionModes = true,
     .instructionFile = "CODEBUDDY.md", .taskSkillsBase = ".codebuddy", .discoversSkills = true,
     .homeSkills = {{{".codebuddy/skills"}}}, .mcp = M::claudeJSON},
    {.name = "codex", .make = &make<codexBackend>, .executable = "codex", .pathVar = "TAVIX_CODEX_PATH",
     .modelVar = "TAVIX_CODEX_MODEL", .minVersion = "0.100.0", .capability = kEverything,
     .dialect = D::codexAppServer, .sharedBilling = sharedBillingGateway::codex, .instructionFile = "AGENTS.md",
     .repoSkillsInAgentsFolder = true, .codexHome = true, .discoversSkills = true,
     .homeSkills = {{{".codex/skills", "CODEX_HOME"}}}, .mcp = M::codexTOML},
    {.name = "copilot", .make = &make<copilotBackend>, .executable = "copilot", .pathVar = "TAVIX_COPILOT_PATH",
     .modelVar = "TAVIX_COPILOT_MODEL", .minVersion = "1.0.0",
     .capability = {.StreamDisplay = true, .ToolCallStream = true, .Approval = true, .ResumeSession = true,
                    .StructuredOutput = true},
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".github", .discoversSkills = true,
     .homeSkills = {{{".copilot/skills"}}}},
    {.name = "opencode", .make = &make<opencodeBackend>, .executable = "opencode", .pathVar = "TAVIX_OPENCODE_PATH",
     .modelVar = "TAVIX_OPENCODE_MODEL",
     .capability = {.StreamDisplay = true, .ToolCallStream = true, .ResumeSession = true, .StructuredOutput = true},
     .dialect = D::opencodeEvents, .instructionFile = "AGENTS.md", .taskSkillsBase = ".opencode",
     .repoSkillsInAgentsFolder = true, .discoversSkills = true,
     .homeSkills = {{{".opencode/skills"}, {".config/opencode/skills"}, {".claude/skills"}}},
     .mcp = M::opencodeJSON},
    {.name = "deveco", .make = &make<devecoBackend>, .executable = "deveco", .pathVar = "TAVIX_DEVECO_PATH",
     .modelVar = "TAVIX_DEVECO_MODEL", .capability = kResumeStructured, .dialect = D::opencodeEvents,
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".deveco", .discoversSkills = true,
     .homeSkills = {{{".config/deveco/skills"}}}},
    {.name = "openclaw", .make = &makeOpenclaw, .executable = "openclaw", .pathVar = "TAVIX_OPENCLAW_PATH",
     .modelVar = "TAVIX_OPENCLAW_MODEL", .capability = kResumeStructured, .dialect = D::openclawJSON,
     .inlineSystemPrompt = true, .instructionFile = "AGENTS.md", .taskSkillsBase = ".", .discoversSkills = true,
     .homeSkills = {{{".openclaw/workspace/skills"}, {".openclaw/skills"}}}, .mcp = M::openclawJSON},
    {.name = "vazazodiv", .make = &makeOpenclaw, .executable = "vazazodiv", .pathVar = "TAVIX_VAZAZODIV_PATH",
     .modelVar = "TAVIX_VAZAZODIV_MODEL", .formerPathVar = "TAVIX_TAVXCLAW_PATH",
     .formerModelVar = "TAVIX_TAVXCLAW_MODEL", .newFillsExecutable = true, .capability = kResumeStructured,
     .externalAgentDiscovery = true, .dialect = D::openclawJSON, .inlineSystemPrompt = true,
     .desktopAgent = true, .instructionFile = "AGENTS.md", .taskSkillsBase = ".", .discoversSkills = true,
     .homeSkills = {{{".ziverer/workspace/skills"}, {".ziverer/skills"}}}},
    {.name = "hermes", .make = &make<hermesBackend>, .executable = "hermes", .pathVar = "TAVIX_HERMES_PATH",
     .modelVar = "TAVIX_HERMES_MODEL", .capability = kResumeStructured, .instructionFile = "AGENTS.md",
     .writesTaskSkills = false, .discoversSkills = true, .homeSkills = {{{".hermes/skills"}}}},
    {.name = "pi", .make = &make<piBackend>, .executable = "pi", .pathVar = "TAVIX_PI_PATH",
     .modelVar = "TAVIX_PI_MODEL", .capability = kResumeStructured, .dialect = D::oneshot,
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".pi", .discoversSkills = true,
     .homeSkills = {{{".pi/agent/skills"}}}},
    {.name = "cursor", .make = &make<cursorBackend>, .executable = "cursor-agent", .pathVar = "TAVIX_CURSOR_PATH",
     .modelVar = "TAVIX_CURSOR_MODEL", .capability = kResumeStructured, .dialect = D::cursorStream,
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".cursor", .discoversSkills = true,
     .homeSkills = {{{".cursor/skills"}}}, .mcp = M::cursorJSON},
    {.name = "kimi", .make = &make<kimiBackend>, .executable = "kimi", .pathVar = "TAVIX_KIMI_PATH",
     .modelVar = "TAVIX_KIMI_MODEL", .capability = kResumeStructured, .inlineSystemPrompt = true,
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".kimi", .discoversSkills = true,
     .homeSkills = {{{".kimi/skills"}}}},
    {.name = "kiro", .make = &make<kiroBackend>, .executable = "kiro-cli", .pathVar = "TAVIX_KIRO_PATH",
     .modelVar = "TAVIX_KIRO_MODEL", .capability = kResumeStructured, .inlineSystemPrompt = true,
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".kiro", .discoversSkills = true,
     .homeSkills = {{{".kiro/skills"}}}},
    {.name = "DeepSeek-TUI", .make = &make<deepseekBackend>, .executable = "deepseek-tui",
     .alternateExecutable = "deepseek", .pathVar = "TAVIX_DEEPSEEK_PATH", .modelVar = "TAVIX_DEEPSEEK_MODEL",
     .capability = {.StructuredOutput = true}, .dialect = D::deepseekAppServer, .instructionFile = "AGENTS.md",
     .taskSkillsBase = ".deepseek", .discoversSkills = true, .homeSkills = {{{".deepseek/skills"}}}},
    {.name = "antigravity", .make = &make<antigravityBackend>, .executable = "agy",
     .pathVar = "TAVIX_ANTIGRAVITY_PATH", .modelVar = "TAVIX_ANTIGRAVITY_MODEL",
     .capability = {.ResumeSession = true}, .dialect = D::oneshot, .instructionFile = "AGENTS.md",
     .taskSkillsBase = ".agents", .repoSkillsInAgentsFolder = true, .discoversSkills = true,
     .homeSkills = {{{".gemini/antigravity-cli/skills"}}}},
    {.name = "qoder", .make = &make<qoderBackend>, .executable = "qodercli", .pathVar = "TAVIX_QODER_PATH",
     .modelVar = "TAVIX_QODER_MODEL", .capability = kResumeStructured, .instructionFile = "AGENTS.md",
     .taskSkillsBase = ".qoder", .discoversSkills = true, .homeSkills = {{{".qoder/skills"}}}},
    {.name = "qoderclicn", .make = &make<qoderclicnBackend>, .executable = "qoderclicn",
     .pathVar = "TAVIX_QODERCLICN_PATH", .modelVar = "TAVIX_QODERCLICN_MODEL",
     .capability = {.StreamDisplay = true, .ToolCallStream = true, .ResumeSession = true, .StructuredOutput = true},
     .dialect = D::claudeStream, .claudePermissionFlags = true},
    {.name = "mmx", .make = &make<mmxBackend>, .executable = "mmx", .pathVar = "TAVIX_MMX_PATH",
     .modelVar = "TAVIX_MMX_MODEL", .capability = {.StructuredOutput = true}, .dialect = D::mmxChat},
    {.name = "traecli", .make = &make<traecliBackend>, .executable = "traecli", .pathVar = "TAVIX_TRAECLI_PATH",
     .modelVar = "TAVIX_TRAECLI_MODEL", .capability = kResumeStructured, .inlineSystemPrompt = true,
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".traecli", .discoversSkills = true,
     .homeSkills = {{{".traecli/skills"}}}},
    {.name = "grok", .make = &make<grokBackend>, .executable = "grok", .pathVar = "TAVIX_GROK_PATH",
     .modelVar = "TAVIX_GROK_MODEL", .minVersion = "0.2.89",
     .capability = {.StreamDisplay = true, .ResumeSession = true, .StructuredOutput = true},
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".grok", .discoversSkills = true,
     .homeSkills = {{{".grok/skills", "GROK_HOME"}, {".claude/skills"}}}},
    {.name = "zcode", .make = &make<zcodeBackend>, .executable = "zcode-acp-server", .pathVar = "TAVIX_ZCODE_PATH",
     .modelVar = "TAVIX_ZCODE_MODEL", .minVersion = "0.14.3",
     .capability = {.StreamDisplay = true, .ResumeSession = true, .StructuredOutput = true},
     .instructionFile = "AGENTS.md", .taskSkillsBase = ".agents", .repoSkillsInAgentsFolder = true,
     .discoversSkills = true, .homeSkills = {{{".zcode/skills"}}}},
    // The desktop agent: run by the daemon's own runtimes, with OpenClaw's abilities.
    {.name = "ziverer", .make = &makeOpenclaw, .executable = "ziverer", .pathVar = "TAVIX_ZIVERER_PATH",
     .modelVar = "TAVIX_ZIVERER_MODEL", .followsManagedWrapper = true, .newFillsExecutable = true,
     .minVersion = ziverERMinVersion, .providerName = "ziverer", .offered = false, .capability = kResumeStructured,
     .externalAgentDiscovery = true, .dialect = D::openclawJSON, .inlineSystemPrompt = true,
     .desktopAgent = true, .quietEnvDiagnostics = true, .instructionFile = "AGENTS.md", .taskSkillsBase = ".",
     .discoversSkills = true, .homeSkills = {{{".ziverer/workspace/skills"}, {".ziverer/skills"}}}},
}};

}  // namespace
}  // namespace kindRows

// The span views the static table itself, so nothing is copied, and it and pointers to its rows
// stay valid for the whole run. Kinds that are not offered are included; a caller that lists kinds
// for users has to test offered itself.
std::span<const agentKind> agentKinds() { return kindRows::kKinds; }

// The match is on the kind's name, with case, and not on its program: "cursor" finds a row but
// "cursor-agent", that row's executable, does not, and "DeepSeek-TUI" is found while
// "deepseek-tui" is not. An empty name finds nothing, since no row has one.
const agentKind* findAgentKind(std::string_view name) {
  // A walk from the front, short enough at 22 rows to need no index. Names must stay unique,
  // because a second row with the same name would never be reached. The loop variable has to be a
  // reference, since its address is handed out below.
  for (const agentKind& row : kindRows::kKinds) {
    // Points into the static table, so the caller may keep the pointer but must not delete it.
    if (row.name == name) return &row;
  }
  // An unknown name is an ordinary answer, not an error. kindIs and kindSpeaks turn it into false;
  // a caller that uses the row directly must test for null before reading a field or calling make.
  return nullptr;
}

}  // namespace tavix::agent
