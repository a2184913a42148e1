// The catalogues that agent programs announce over their own protocols: the Agent
// Client Protocol programs (copilot, hermes, kimi, kiro, qoder, traecli, grok, zcode)
// list their models in the answer to "session/new", and Codex's app-server pages
// through "model/list". Each discovery is one short conversation with one child:
// started, asked, killed.
//
// Threads: none of their own. A conversation runs on the caller's thread, one request
// at a time (the child's process object has its own standard-error copier and
// watcher, joined before the call returns). Safe to call from several threads at
// once: nothing is shared between calls.
//
// Children: started without a shell in the environment the caller gives (the daemon's
// without its credentials), leading a process group of their own, under a time limit
// derived from the caller's context (15 s for the protocol agents, 5 s for Codex,
// shortened by `limitCap`); at the limit or on any way out the group is killed at
// once and reaped. Output lines are capped at 4 MiB, Codex's standard error is kept to
// its first 4096 bytes for the failure log, the protocol agents' is discarded.
//
// ModelCatalog (catalog.h) gets these through its deps and does the post-processing
// (fixed lists, vendor inference, Grok levels) and the caching.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "daemon/models/model.h"

namespace tavix::models {

struct ProtocolDiscoveryOptions {
  std::vector<std::string> childEnv;  // the environment of the child
  Logger logger;
  Duration limitCap{0};  // when positive, no conversation runs longer (tests)
};

// The models the program of `providerKey` announces when a session opens. Strict
// programs (grok, zcode) report a failure as "ACP model discovery <stage> failed:
// <cause>"; the others answer an empty list for any failure. An unknown key fails.
Result<ModelList> discoverACPModels(const Context& ctx, const std::string& providerKey,
                                    const std::string& executablePath, const ProtocolDiscoveryOptions& opts);

// The catalogue of Codex's app-server (`executablePath`, or "codex"); every failure is
// an error (and logged with the program's standard error).
Result<ModelList> discoverCodexModels(const Context& ctx, const std::string& executablePath,
                                      const ProtocolDiscoveryOptions& opts);

// The parsers of the announced lists; no list when the answer has another shape.
std::optional<ModelList> parseACPSessionNewModels(const Json& result);
std::optional<ModelList> parseZcodeConfigOptionModels(const Json& result);
std::string acpModelLabel(const std::string& name, const std::string& modelID);

// Grok's authentication choice among the offered method ids.
Result<std::string> selectGrokDiscoveryAuth(const std::vector<std::string>& offered, bool apiKeyPresent);
// Whether the last `name=` entry of `env` has a non-blank value.
bool envEntryNonBlank(const std::vector<std::string>& env, std::string_view name);

// Codex "model/list" entries (the `data` of each page) as models; fails when an entry
// does not decode.
Result<ModelList> codexModelListEntriesToModels(const Json& entries);

}  // namespace tavix::models
