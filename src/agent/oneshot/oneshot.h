// Backends that run their agent program once per prompt and read its answer from that
// one run: agy (plain text on standard output, details in a log file of our choosing,
// the answer recoverable from its transcript) and pi (JSON events, its conversation
// kept in a session file we name, its text cleaned of leaked tool-call markup).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/duration.h"
#include "base/log.h"

namespace tavix::agent {

class antigravityBackend final : public Backend {
 public:
  explicit antigravityBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

class piBackend final : public Backend {
 public:
  explicit piBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

// Between SIGTERM and SIGKILL of a stopped program of these backends. Tests shorten
// it; set it before any run starts.
extern Duration oneshotKillGrace;

// agy's own limit for one print-mode answer: the run's timeout, else 24 hours.
Duration antigravityPrintTimeout(Duration timeout);
// Hours, minutes and seconds with unit letters (24h0m0s, 30m0s); under a second is 1s.
std::string antigravityFormatTimeout(Duration d);
std::vector<std::string> buildAntigravityArgs(const std::string& prompt, const std::string& logFile,
                                              Duration timeout, const tavix::Logger& logger,
                                              const ExecOptions& opts);
// No error when the model is blank, nothing is listed, or it is listed exactly.
tavix::Error antigravityModelError(const std::string& model, const std::vector<std::string>& available);
// The distinct non-blank lines of "agy models" (at most 10 s, kept for a minute per
// executable); empty when the program cannot tell.
std::vector<std::string> listAntigravityModels(const Context& ctx, const std::string& executable,
                                               const std::vector<std::string>& env);

// What agy's log file says; empty or false for a missing or unreadable file.
std::string readAntigravityConversationID(const std::string& logFile);
bool antigravityPrintTimedOut(const std::string& logFile);
std::string antigravityProviderError(const std::string& logFile);
std::string readAntigravityAppDataDir(const std::string& logFile);
// The model's finished responses to the last user input of the conversation's
// transcript, separated by an empty line; empty when there is none.
std::string readAntigravityTranscriptOutput(const std::string& logFile, const std::string& conversationID);

// --- pi ------------------------------------------------------------------------------

// (provider, model) of "provider/model"; a model without "/" has no provider.
std::pair<std::string, std::string> splitPiModel(std::string_view model);
std::vector<std::string> buildPiArgs(const std::string& prompt, const std::string& sessionPath,
                                     const tavix::Logger& logger, const ExecOptions& opts);
// The home directory the sessions directory is found in ($HOME). Tests point it at a
// temporary home; set it before any run starts.
extern std::function<std::string()> piHomeDir;
// ~/.tavix/pi-sessions; an error only when the home directory is unknown.
tavix::Result<std::string> piSessionDir();
// A new file name in it after the current UTC time: 20250314T093015.123456789.jsonl.
tavix::Result<std::string> newPiSessionPath();
// The session file a resume may use: a generated file name (taken inside the sessions
// directory) or a clean path directly inside that directory that is a regular file
// (or not there yet), never a link; nullopt for anything else.
std::optional<std::string> confinedPiSessionPath(const std::string& resumeID, const std::string& sessionDir);
tavix::Error ensurePiSessionFile(const std::string& path);

// The sanitiser of pi's answer text: tool-call markup ("call:" or "response:", a tool
// name and a braced body) is withheld and dropped, control tokens such as <|channel>
// removed; a tail that may begin either is held back until more text decides.
std::string drainPiTextBuffer(std::string& buffer, std::string_view delta);
std::string flushPiTextBuffer(std::string& buffer);
std::pair<std::string, std::string> drainPiSanitizedText(std::string_view text);
std::size_t safePiTextEmitLen(std::string_view text);
bool looksLikePiControlTokenPrefix(std::string_view part);

}  // namespace tavix::agent
