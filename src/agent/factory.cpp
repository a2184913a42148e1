/*
 * Builds the list of offered agent kinds from the kind table and makes the backend for a kind by
 * looking up its row there. New completes the configuration before handing it over, so each
 * backend gets these defaults.
 */
#include <string_view>

#include "agent/agent.h"
#include "agent/backends.h"
#include "agent/kinds.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

const std::vector<std::string> SupportedTypes = [] {
  std::vector<std::string> kinds;
  for (const agentKind& row : agentKinds()) {
    if (row.offered) kinds.emplace_back(row.name);
  }
  return kinds;
}();

bool IsSupportedType(std::string_view kind) {
  for (const std::string& k : SupportedTypes) {
    if (k == kind) return true;
  }
  return false;
}

tavix::Result<std::unique_ptr<Backend>> New(const std::string& kind, Config cfg) {
  const agentKind* row = findAgentKind(kind);
  if (!row) {
    return Fail(Errorf("unknown agent type: {} (supported: {})", Quote(kind), JoinStrings(SupportedTypes, ", ")));
  }
  if (!cfg.Logger) cfg.Logger = DefaultLogger();
  // A path set by the caller wins over the row's default.
  if (row->newFillsExecutable && cfg.ExecutablePath.empty()) cfg.ExecutablePath = row->executable;
  if (row->make) return row->make(*row, std::move(cfg));
  // A row without a maker still yields a backend, so the failure shows at Execute and not here.
  return std::unique_ptr<Backend>(std::make_unique<unavailableBackend>(*row, std::move(cfg)));
}

tavix::Result<std::shared_ptr<Session>> unavailableBackend::Execute(const Context&, const std::string&, ExecOptions) {
  return Fail(Errorf("{} backend is not available in this build", row_.name));
}

}  // namespace tavix::agent
