// The ACP backends that run on the shared ACP run with a bounded shutdown: their
// whole shutdown fits one short deadline and the notification gate closes behind it,
// so an agent whose descendants keep its output open never holds a task up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/acp/acp.h"

namespace tavix::agent {

class qoderBackend final : public Backend {
 public:
  explicit qoderBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};

class traecliBackend final : public Backend {
 public:
  explicit traecliBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};

// The variant each of them runs (also for tests that want to look at it).
acpVariant qoderVariant();
acpVariant traecliVariant();

}  // namespace tavix::agent

namespace tavix::agent {

// Grok: the gated run with an authentication step, a "status" message once the
// session is known, a quiet period after the reply, and its display events.
class grokBackend final : public Backend {
 public:
  explicit grokBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  tavix::Result<std::shared_ptr<Session>> executeACP(const Context& ctx, const std::string& prompt, ExecOptions opts);
  tavix::Result<std::shared_ptr<Session>> executeStreamingJSON(const Context& ctx, const std::string& prompt,
                                                               ExecOptions opts);
  const Config& config() const { return cfg; }
  Config cfg;
};

// The method to authenticate Grok with among those it offers (ids trimmed, blanks
// dropped): the API key when it is offered and present, else the token of an earlier
// login. An offer of nothing usable is an error that names the offered ids, sorted,
// as `listIDs` writes them (by default each quoted, in brackets: ["a" "b"]).
using grokAuthIDList = std::function<std::string(const std::vector<std::string>& sortedIDs)>;
tavix::Result<std::string> selectGrokAuthMethod(const std::vector<std::string>& offered, bool apiKeyPresent,
                                                const grokAuthIDList& listIDs = nullptr);
// Whether the last entry "NAME=..." of an environment list holds a non-blank value.
bool envHasNonEmpty(const std::vector<std::string>& env, std::string_view name);

// The print-mode transport: its command line, and the usage of one "end" event.
std::vector<std::string> buildGrokArgs(const std::string& prompt, const ExecOptions& opts, const tavix::Logger& log);
std::map<std::string, TokenUsage> grokResultUsage(const Json& end, const std::string& fallbackModel);

}  // namespace tavix::agent
