/*
 * Checks the release flags, turns them into JSON and posts them to the plan or execute endpoint; a
 * third verb reads an execution's status. Both posting verbs build the same intent through
 * releaseIntent, and execute adds the reason, the Jenkins parameters and a retry key to it. Each
 * run function first asks requirePAMAgentContext whether a task is active, so outside a task no
 * flag is checked and no input read. The command builders bind flags to a shared options object
 * that the run callback keeps alive.
 */
#include "cmd/release/release.h"

#include <cctype>
#include <istream>
#include <vector>

#include "base/strings.h"
#include "base/uuid.h"
#include "cli/exact_json.h"
#include "cmd/help.h"
#include "cmd/logs/shared.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kReleaseContext = "release commands require an active Tavix Agent task";
constexpr const char* kReleaseBase = "/api/capabilities/pam-ops/agent/release";
// Bounds what is read from standard input; a --parameters-json value is not measured against it.
constexpr std::size_t kMaxParametersBytes = 65536;

// Trims and checks the flags that plan and execute share, stopping at the first fault. The
// environment is also lowercased, so " Prod " goes out as "prod", while repository and branch keep
// their case.
Result<OrderedJson> releaseIntent(const ReleaseIntentOptions& o) {
  std::string repository = TrimSpace(o.Repository);
  if (repository.empty()) return Fail(NewError("--repository is required"));
  std::string environment = ToLower(TrimSpace(o.Environment));
  // The length 3 is needed because the set starts with a NUL: built from the bare literal, the
  // string would be empty and the search would match nothing. The limit of 100 counts bytes, after
  // trimming.
  if (environment.empty() || environment.size() > 100 ||
      environment.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    return Fail(NewError("--environment is required and must be a single label"));
  }
  std::string branch = TrimSpace(o.Branch), commit = TrimSpace(o.Commit);
  if (branch.empty() || commit.empty()) return Fail(NewError("--branch and --commit are required"));
  if (!validReleaseCommitSHA(commit)) return Fail(NewError("--commit must be a full 40- or 64-character Git SHA"));
  std::string jenkins = TrimSpace(o.JenkinsResourceID), varnock = TrimSpace(o.VarnockProjectID);
  // True when exactly one of the two is given. Past this check, testing jenkins alone is enough to
  // know that both are present.
  if (jenkins.empty() != varnock.empty()) {
    return Fail(NewError("--jenkins-resource-id and --varnock-project-id must be provided together"));
  }
  if (!jenkins.empty() && !ParseUUID(jenkins)) return Fail(NewError("--jenkins-resource-id must be a UUID"));
  if (!varnock.empty() && !ParseUUID(varnock)) return Fail(NewError("--varnock-project-id must be a UUID"));
  std::string route = TrimSpace(o.RouteID);
  if (!route.empty() && !ParseUUID(route)) return Fail(NewError("--route-id must be a UUID"));
  // delivery_unit is sent even when empty, whereas the selected_ keys below appear only when their
  // flags were given.
  OrderedJson intent = {{"repository_key", repository}, {"environment", environment},
                        {"branch", branch},             {"commit_sha", commit},
                        {"delivery_unit", TrimSpace(o.DeliveryUnit)}};
  if (!jenkins.empty()) {
    intent["selected_resource_id"] = jenkins;
    intent["selected_varnock_project_id"] = varnock;
  }
  if (!route.empty()) intent["selected_route_id"] = route;
  return intent;
}

// At most `limit` bytes of the stream, never reading beyond them; a cut inside a
// UTF-8 sequence moves back to where that character began.
Result<std::string> readLimited(std::istream& in, std::size_t limit) {
  std::string data(limit, '\0');
  // A short input sets the stream's eof and fail bits, which is normal here, so only bad() counts
  // as an error and gcount() tells how much arrived.
  in.read(data.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return Fail(NewError("read error on standard input"));
  data.resize(static_cast<std::size_t>(in.gcount()));
  // Only a full buffer can have been cut; a shorter one is the whole input and stays as it is.
  if (data.size() == limit) {
    std::size_t start = data.size();
    // Steps back over continuation bytes (10xxxxxx), four at most, to reach the byte that should
    // start the last character.
    while (start > 0 && start > data.size() - 4 && (static_cast<unsigned char>(data[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start > 0) {
      auto lead = static_cast<unsigned char>(data[start - 1]);
      // The lead byte tells the length of its character. If 65536 bytes end in E2 82, start stops
      // at 65535, the lead E2 needs 3 bytes and only 2 are there, so the data shrinks to 65534.
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > data.size() - (start - 1)) data.resize(start - 1);
    }
  }
  return data;
}

// The Jenkins parameters as compact JSON text, their numbers as written.
Result<std::string> readReleaseParameters(const CommandEnv& env, const ReleaseExecuteOptions& o) {
  // A blank --parameters-json counts as not given, so it may stand beside --parameters-stdin. The
  // conflict is found before standard input is touched.
  std::string inlineJSON = TrimSpace(o.ParametersJSON);
  if (o.ParametersStdin && !inlineJSON.empty()) {
    return Fail(NewError("use only one of --parameters-json or --parameters-stdin"));
  }
  std::string input = inlineJSON;
  if (o.ParametersStdin) {
    auto data = readLimited(env.In(), kMaxParametersBytes);
    if (!data) return Fail(Wrap(data.error(), "read parameters"));
    input = TrimSpace(*data);
  }
  // No parameters, or blank input, becomes an empty object, so the body of execute has a
  // parameters object in every case.
  if (input.empty()) return std::string("{}");
  auto value = compactExactJSON(input, false);
  // Arrays, strings and numbers are refused as well as malformed text, because the caller splices
  // the result in as an object.
  if (!value || value->type != Json::value_t::object) {
    return Fail(NewError("Jenkins parameters must be a JSON object"));
  }
  return value->text;
}

// The flags write through the addresses of o's fields, so o must outlive the parsing of the
// command line. Both callers pass a part of an object held by a shared_ptr.
void addIntentFlags(cmdkit::FlagSet& f, ReleaseIntentOptions& o) {
  f.String(&o.Repository, "repository", "", kPAMRepositoryHelp);
  f.String(&o.Environment, "environment", "", "Target environment label (required)");
  f.String(&o.DeliveryUnit, "delivery-unit", "", "Optional project-defined delivery unit");
  f.String(&o.Branch, "branch", "", "Branch being released (required)");
  f.String(&o.Commit, "commit", "", "Git commit SHA being released (required)");
  f.String(&o.JenkinsResourceID, "jenkins-resource-id", "", "PAM Jenkins resource selected from plan candidates");
  f.String(&o.VarnockProjectID, "varnock-project-id", "", "Varnock project paired with the selected Jenkins candidate");
  f.String(&o.RouteID, "route-id", "", "Confirmed delivery route selected from ambiguous plan candidates");
  f.OutputForm("json", kPAMOutputHelp);
}

}  // namespace

std::unique_ptr<Command> newReleasePlanCmd(cmdkit::RunFunc<ReleaseIntentOptions> runF) {
  auto o = std::make_shared<ReleaseIntentOptions>();
  auto plan = std::make_unique<Command>("plan", "Resolve the current Issue repository to a confirmed Jenkins job");
  // The callback's copy of the shared_ptr keeps the options alive after this function returns. An
  // empty runF selects the real run.
  plan->run = [o, runF](Command& c, const Args&) { return runF ? runF(*o) : runReleasePlan(commandEnv(c), *o); };
  addIntentFlags(plan->Flags(), *o);
  return plan;
}

std::unique_ptr<Command> newReleaseExecuteCmd(cmdkit::RunFunc<ReleaseExecuteOptions> runF) {
  auto o = std::make_shared<ReleaseExecuteOptions>();
  auto execute = std::make_unique<Command>("execute", "Create a PAM release execution");
  execute->run = [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runReleaseExecute(commandEnv(c), *o);
  };
  auto& f = execute->Flags();
  // The shared flags fill the nested Intent, which runReleaseExecute later hands to releaseIntent
  // just as plan does with its own options.
  addIntentFlags(f, o->Intent);
  f.String(&o->PlanID, "plan-id", "", "Optional plan correlation ID returned by release plan");
  f.String(&o->Reason, "reason", "", "Reason shown in PAM audit history");
  f.String(&o->ParametersJSON, "parameters-json", "",
           "Jenkins parameters as a JSON object; prefer --parameters-stdin for sensitive values");
  f.Bool(&o->ParametersStdin, "parameters-stdin", false, "Read the Jenkins parameter JSON object from stdin");
  f.String(&o->IdempotencyKey, "idempotency-key", "", "Stable retry key; generated when omitted");
  return execute;
}

std::unique_ptr<Command> newReleaseCmd() {
  auto release = std::make_unique<Command>("release", "Plan and run an Issue-scoped PAM release");
  release->groupID = "core";
  // The verbs are added by a callback given to BuildLater, not here. Status has no builder of its
  // own: the shared pamStatusCmd gets its description and runReleaseStatus.
  release->BuildLater([](Command& release) {
    release.AddCommand(newReleasePlanCmd());
    release.AddCommand(newReleaseExecuteCmd());
    release.AddCommand(pamStatusCmd("Read a PAM execution started by the current Agent task", &runReleaseStatus));
  });
  return release;
}

// The two lengths are those of SHA-1 and SHA-256 object names in hex, so an abbreviated hash such
// as "a1b2c3d" fails. The cast matters because isxdigit is undefined for negative char values.
bool validReleaseCommitSHA(std::string_view commit) {
  if (commit.size() != 40 && commit.size() != 64) return false;
  for (char c : commit) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Error runReleasePlan(const CommandEnv& env, const ReleaseIntentOptions& o) {
  if (Error err = requirePAMAgentContext(env, kReleaseContext)) return err;
  auto intent = releaseIntent(o);
  if (!intent) return intent.error();
  return postPAM(env, std::string(kReleaseBase) + "/plan", MarshalGo(*intent), "plan release");
}

// Standard input is read only after the reason and the intent have passed, so a mistake in those
// flags is reported without consuming the input.
Error runReleaseExecute(const CommandEnv& env, const ReleaseExecuteOptions& o) {
  if (Error err = requirePAMAgentContext(env, kReleaseContext)) return err;
  std::string reason = TrimSpace(o.Reason);
  if (reason.empty()) return NewError("--reason is required");
  auto intent = releaseIntent(o.Intent);
  if (!intent) return intent.error();
  auto parameters = readReleaseParameters(env, o);
  if (!parameters) return parameters.error();
  if (std::string plan = TrimSpace(o.PlanID); !plan.empty()) (*intent)["plan_id"] = plan;
  // The parameters go in as the user wrote them, so they are spliced into the text.
  std::string body = MarshalGo(*intent);
  // Drops the closing brace so that more members can follow. The intent has at least five keys, so
  // the comma is valid: {"repository_key":"r",…} becomes
  // {"repository_key":"r",…,"parameters":{"N":1.0},"reason":"fix"}. The reason is marshalled as a
  // JSON string to get its quotes and escapes.
  body.pop_back();
  body += ",\"parameters\":" + *parameters + ",\"reason\":" + MarshalGo(OrderedJson(reason)) + "}";
  // The key travels as a header, not in the body. To repeat a request as the same release, the
  // caller must pass the same --idempotency-key again.
  auto key = pamRetryKey(o.IdempotencyKey);
  if (!key) return key.error();
  return postPAM(env, std::string(kReleaseBase) + "/execute", std::move(body), "execute release",
                 {{"Idempotency-Key", *key}});
}

Error runReleaseStatus(const CommandEnv& env, const std::string& executionID) {
  if (Error err = requirePAMAgentContext(env, kReleaseContext)) return err;
  return runPAMExecutionStatus(env, executionID, "get release status");
}

}  // namespace tavix::cmd
