#include <array>
#include <string_view>

#include "agent/acp/acp.h"
#include "agent/acp/copilot.h"
#include "agent/acp/gated.h"
#include "agent/agent.h"
#include "agent/backends.h"
#include "agent/claude/claude.h"
#include "agent/codex/codex.h"
#include "agent/oneshot/oneshot.h"
#include "agent/stream/stream.h"
#include "agent/deepseek/deepseek.h"
#include "agent/mmx/mmx.h"
#include "agent/opencode/opencode.h"
#include "agent/openclaw/openclaw.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

constexpr std::array<backendKind, 22> kBackendKinds{{
    {"claude", "claude", "", false},
    {"codebuddy", "codebuddy", "", false},
    {"codex", "codex", "", false},
    {"copilot", "copilot", "", false},
    {"opencode", "opencode", "", false},
    {"deveco", "deveco", "", false},
    {"openclaw", "openclaw", "", false},
    {"vazazodiv", "vazazodiv", "", true},
    {"hermes", "hermes", "", false},
    {"pi", "pi", "", false},
    {"cursor", "cursor-agent", "", false},
    {"kimi", "kimi", "", false},
    {"kiro", "kiro-cli", "", false},
    {"DeepSeek-TUI", "deepseek-tui", "", false},
    {"antigravity", "agy", "", false},
    {"qoder", "qodercli", "", false},
    {"qoderclicn", "qoderclicn", "", false},
    {"mmx", "mmx", "", false},
    {"traecli", "traecli", "", false},
    {"grok", "grok", "", false},
    {"zcode", "zcode-acp-server", "", false},
    {"ziverer", "ziverer", "ziverer", true},
}};

}  // namespace

const std::vector<std::string> SupportedTypes = [] {
  std::vector<std::string> kinds;
  for (const backendKind& row : kBackendKinds) {
    if (std::string_view(row.kind) != "ziverer") kinds.emplace_back(row.kind);
  }
  return kinds;
}();

const backendKind* findBackendKind(std::string_view kind) {
  for (const backendKind& row : kBackendKinds) {
    if (kind == row.kind) return &row;
  }
  return nullptr;
}

bool IsSupportedType(std::string_view kind) {
  for (const std::string& k : SupportedTypes) {
    if (k == kind) return true;
  }
  return false;
}

tavix::Result<std::unique_ptr<Backend>> New(const std::string& kind, Config cfg) {
  const backendKind* row = findBackendKind(kind);
  if (!row) {
    return Fail(Errorf("unknown agent type: {} (supported: {})", Quote(kind), JoinStrings(SupportedTypes, ", ")));
  }
  if (!cfg.Logger) cfg.Logger = DefaultLogger();
  if (row->newFillsExecutable && cfg.ExecutablePath.empty()) cfg.ExecutablePath = row->defaultExecutable;
  if (kind == "claude") return std::unique_ptr<Backend>(std::make_unique<claudeBackend>(std::move(cfg)));
  if (kind == "codex") return std::unique_ptr<Backend>(std::make_unique<codexBackend>(std::move(cfg)));
  if (kind == "codebuddy") return std::unique_ptr<Backend>(std::make_unique<codebuddyBackend>(std::move(cfg)));
  if (kind == "qoderclicn") return std::unique_ptr<Backend>(std::make_unique<qoderclicnBackend>(std::move(cfg)));
  if (kind == "cursor") return std::unique_ptr<Backend>(std::make_unique<cursorBackend>(std::move(cfg)));
  if (kind == "antigravity") return std::unique_ptr<Backend>(std::make_unique<antigravityBackend>(std::move(cfg)));
  if (kind == "pi") return std::unique_ptr<Backend>(std::make_unique<piBackend>(std::move(cfg)));
  if (kind == "opencode") return std::unique_ptr<Backend>(std::make_unique<opencodeBackend>(std::move(cfg)));
  if (kind == "DeepSeek-TUI") return std::unique_ptr<Backend>(std::make_unique<deepseekBackend>(std::move(cfg)));
  if (kind == "mmx") return std::unique_ptr<Backend>(std::make_unique<mmxBackend>(std::move(cfg)));
  if (kind == "deveco") return std::unique_ptr<Backend>(std::make_unique<devecoBackend>(std::move(cfg)));
  if (kind == "openclaw" || kind == "vazazodiv" || kind == "ziverer") return std::unique_ptr<Backend>(std::make_unique<openclawBackend>(std::move(cfg), row->providerName));
  if (kind == "hermes") return std::unique_ptr<Backend>(std::make_unique<hermesBackend>(std::move(cfg)));
  if (kind == "kimi") return std::unique_ptr<Backend>(std::make_unique<kimiBackend>(std::move(cfg)));
  if (kind == "zcode") return std::unique_ptr<Backend>(std::make_unique<zcodeBackend>(std::move(cfg)));
  if (kind == "kiro") return std::unique_ptr<Backend>(std::make_unique<kiroBackend>(std::move(cfg)));
  if (kind == "qoder") return std::unique_ptr<Backend>(std::make_unique<qoderBackend>(std::move(cfg)));
  if (kind == "grok") return std::unique_ptr<Backend>(std::make_unique<grokBackend>(std::move(cfg)));
  if (kind == "copilot") return std::unique_ptr<Backend>(std::make_unique<copilotBackend>(std::move(cfg)));
  if (kind == "traecli") return std::unique_ptr<Backend>(std::make_unique<traecliBackend>(std::move(cfg)));
  return std::unique_ptr<Backend>(std::make_unique<unavailableBackend>(*row, std::move(cfg)));
}

tavix::Result<std::shared_ptr<Session>> unavailableBackend::Execute(const Context&, const std::string&, ExecOptions) {
  return Fail(Errorf("{} backend is not available in this build", row_.kind));
}

}  // namespace tavix::agent
