/*
 * Holds the request side of the PAM verbs: the check for an agent task, the retry key, and the two
 * calls that send a request and print its reply. Both calls open a RequestScope, use its client
 * and context for a single request, and wrap a failure with the caller's phrase. The task check is
 * separate, so a run function has to call it before either of them.
 */
#include "cmd/logs/shared.h"

#include "base/secret.h"
#include "base/strings.h"
#include "cli/output.h"
#include "cli/path_segment.h"
#include "cli/request_scope.h"
#include "cmd/help.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

std::unique_ptr<cmdkit::Command> pamStatusCmd(const char* shortDesc,
                                              Error (*run)(const CommandEnv&, const std::string&)) {
  auto status = std::make_unique<cmdkit::Command>("status <execution-id>", shortDesc);
  status->args = exactArgs(1);
  // Reading a[0] relies on the exactArgs(1) check set above.
  status->run = [run](cmdkit::Command& c, const std::vector<std::string>& a) { return run(commandEnv(c), a[0]); };
  status->Flags().OutputForm("json", kPAMOutputHelp);
  return status;
}

Error requirePAMAgentContext(const CommandEnv& env, const char* message) {
  // Values are trimmed first, so a variable holding only spaces counts as missing.
  if (TrimSpace(env.env.Get("TAVIX_TASK_ID")).empty() || TrimSpace(env.env.Get("TAVIX_AGENT_ID")).empty()) {
    return NewError(message);
  }
  return {};
}

Result<std::string> pamRetryKey(std::string_view given) {
  std::string key = TrimSpace(given);
  if (!key.empty()) return key;
  // Sixteen random bytes give 32 hex digits, which the slices below cut into groups of 8, 4, 4, 4
  // and 12.
  auto hex = RandomHex(16);
  if (!hex) return Fail(hex.error());
  std::string h = *hex;
  h[12] = '4';                                                    // version 4
  // Keeps the low two bits of the digit and uses them to pick from 8, 9, a and b: 6 has low bits 2
  // and becomes a, f has low bits 3 and becomes b.
  h[16] = "89ab"[std::stoi(std::string(1, h[16]), nullptr, 16) & 3];  // RFC 4122 variant
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

Error postPAM(const CommandEnv& env, const std::string& route, std::string body, const char* phrase,
              const std::map<std::string, std::string>& headers) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json reply;
  if (Error err = scope->client().SendJSONText(scope->ctx(), "POST", route, std::move(body), &reply, headers)) {
    return Wrap(err, phrase);
  }
  return PrintJSON(env.Out(), reply);
}

Error runPAMExecutionStatus(const CommandEnv& env, const std::string& executionID, const char* phrase) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json reply;
  std::string path = std::string(kPAMBase) + "/executions/" + pathSegment(executionID);
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &reply)) return Wrap(err, phrase);
  return PrintJSON(env.Out(), reply);
}

}  // namespace tavix::cmd
