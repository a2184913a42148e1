/*
 * Runs the four verbs of the `integration` group against the workspace's webhook-configs API and
 * builds their commands. Flags are parsed straight into a shared IntegrationOptions, which the
 * command's run hands to a runIntegration function. Verbs that take a repository parse it first,
 * so bad input fails before openSession settles the workspace and the one RequestScope their
 * requests share. The test and replay requests need a configuration id, so those verbs first list
 * the configurations to find it. Replay also obtains a Gitee token, sends it as a header and
 * strips it from a failed request's error.
 */
#include "cmd/integration/integration.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <re2/re2.h>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/json_fields.h"
#include "cli/output.h"
#include "cli/path_segment.h"
#include "cli/request_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// The workspace (asked for before the client, as every workspace command does) and
// a session whose requests share one API deadline.
struct integrationSession {
  std::string workspace;
  RequestScope scope;
  // The workspace goes through pathSegment because it becomes one segment of the URL path; test
  // and replay append the configuration id and their own name to this result.
  std::string base() const { return "/api/workspaces/" + pathSegment(workspace) + "/gitee/webhook-configs"; }
};

// The workspace can come from two places: the requireWorkspaceID hook when it is set, tried before
// any client exists, or RequireWorkspaceID with the opened client. The second runs only while the
// workspace is still empty. A hook that fails ends the call before a scope is opened.
Result<integrationSession> openSession(const CommandEnv& env) {
  std::string workspace;
  if (env.requireWorkspaceID) {
    auto ws = env.requireWorkspaceID();
    if (!ws) return Fail(ws.error());
    workspace = *ws;
  }
  auto scope = RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  if (workspace.empty()) {
    auto ws = env.RequireWorkspaceID(scope->client());
    if (!ws) return Fail(ws.error());
    workspace = *ws;
  }
  return integrationSession{std::move(workspace), std::move(*scope)};
}

// Copies a fixed set of fields, so anything else in the reply is dropped. list and create print
// this same record, so their JSON shares names and key order.
OrderedJson configRecord(const Json& c) {
  return {{"id", stringField(c, "id")},
          {"workspace_id", stringField(c, "workspace_id")},
          {"repo_owner", stringField(c, "repo_owner")},
          {"repo_name", stringField(c, "repo_name")},
          {"secret", stringField(c, "secret")},
          {"webhook_url", stringField(c, "webhook_url")},
          {"created_at", stringField(c, "created_at")}};
}

// Gives a null pointer alike for a reply that is no object, a missing key and a value that is no
// array, so callers test only the pointer. The result points into `reply` and is valid only as
// long as that lives.
const Json* configListField(const Json& reply, const char* key) {
  const Json* list = reply.is_object() ? FindKey(reply, key) : nullptr;
  return list && list->is_array() ? list : nullptr;
}

Result<Json> listConfigs(const integrationSession& s) {
  Json reply;
  if (Error err = s.scope.client().GetJSON(s.scope.ctx(), s.base(), &reply)) return Fail(err);
  return reply;
}

// The first configuration of the repository, compared exactly.
Result<std::string> findConfigIDByRepo(const integrationSession& s, const ownerRepo& repo) {
  auto reply = listConfigs(s);
  if (!reply) return Fail(Wrap(reply.error(), "list configs"));
  // An absent array skips the loop and ends in the same not-found error as an array without a
  // match. `Acme/app` does not match `acme/app`.
  if (const Json* list = configListField(*reply, "configs")) {
    for (const Json& c : *list) {
      if (stringField(c, "repo_owner") == repo.Owner && stringField(c, "repo_name") == repo.Name) return stringField(c, "id");
    }
  }
  return Fail(Errorf("no webhook config found for {}/{} in this workspace (non-admin callers only see configs "
                     "they created)",
                     repo.Owner, repo.Name));
}

// `err` without the Gitee token, should the server have quoted the header back; the
// kind of the failure (and so the exit code) stays.
Error withoutSecret(Error err, const std::string& secret) {
  // An empty secret has to leave here: find("") matches every text, and there would be nothing to
  // redact.
  if (!err || secret.empty() || err.Message().find(secret) == std::string::npos) return err;
  // The typed errors are rebuilt with their own fields, since only the text may change: a 403
  // stays a 403, with the token in its body replaced. An error of neither type ends as a plain one
  // with the redacted message.
  if (const auto* h = As<HTTPError>(err)) {
    return MakeError<HTTPError>(h->Method, h->Path, h->StatusCode, ReplaceAll(h->Body, secret, "[redacted]"));
  }
  if (const auto* n = As<NetworkError>(err)) {
    return MakeError<NetworkError>(n->Kind, n->Op, NewError(ReplaceAll(n->Err.Message(), secret, "[redacted]")),
                                   n->Server);
  }
  return NewError(ReplaceAll(err.Message(), secret, "[redacted]"));
}

// The token line of a TOML file, verbatim.
Result<std::string> readTokenFromTOML(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // (?m) lets ^ match at each line start, so the first line such as `token = "abc"` yields abc.
  // `oauth_token = "abc"` and `# token = "abc"` do not match, as only white space may precede the
  // key, and `token = ""` does not because the value needs at least one character. The TOML table
  // a line stands in is not considered.
  static const re2::RE2 tokenLineRe("(?m)^\\s*token\\s*=\\s*\"([^\"]+)\"");
  std::string token;
  if (!re2::RE2::PartialMatch(*data, tokenLineRe, &token)) return Fail(Errorf("no token field in {}", path));
  return token;
}

// The configuration file the `gitee` program names, or empty. The program gets a
// few seconds within the command's deadline and is killed when they run out.
std::string giteeCLIConfigPath(const Context& ctx, const CommandEnv& env) {
  // Each failure in this function gives an empty path rather than an error, so a missing or
  // failing program only sends readGiteeCLIToken on to its fallback file.
  auto program = LookPathIn("gitee", env.env.Get("PATH"));
  if (!program) return "";
  auto [runCtx, cancel] = WithTimeout(ctx, kGiteeProgramBudget);
  ProcessSpec spec;
  spec.program = *program;
  spec.args = {"auth", "status", "--json"};
  spec.env = env.env.List();
  spec.dir = env.workDir;
  spec.killGrace = std::chrono::milliseconds(500);
  spec.outputLimit = 1 << 20;
  auto result = RunProcess(runCtx, spec);
  cancel();
  if (!result || !result->Success()) return "";
  auto status = ParseJSON(result->out);
  if (!status || !status->is_object()) return "";
  return stringField(*status, "config_path");
}

}  // namespace

Result<ownerRepo> parseOwnerRepo(std::string_view value) {
  std::string v = TrimSpace(value);
  if (v.empty()) return Fail(Errorf("--repo is required (owner/repo or a {} URL)", kGiteeDomain));
  for (std::string prefix : {std::string("https://"), std::string("http://"), std::string("www."),
                             std::string(kGiteeDomain) + "/"}) {
    v = TrimPrefix(v, prefix);
  }
  // The slash goes first, else `.git` would not be at the end: `acme/app.git/` becomes
  // `acme/app.git`, then `acme/app`.
  v = TrimSuffix(TrimSuffix(v, "/"), ".git");
  static const re2::RE2 ownerRepoRe("^[a-zA-Z0-9._-]+/[a-zA-Z0-9._-]+$");
  // Neither character class holds a slash, so a match has exactly one and both halves are
  // non-empty; `acme/app/pulls` and `acme` are refused. The split below relies on this and does
  // not test what find returns.
  if (!re2::RE2::FullMatch(v, ownerRepoRe)) {
    return Fail(Errorf("invalid repo {}: expected owner/repo URL segments (e.g. tavix-agent/tavix), not the org "
                       "display name",
                       Quote(value)));
  }
  auto slash = v.find('/');
  return ownerRepo{v.substr(0, slash), v.substr(slash + 1)};
}

Result<std::string> readGiteeCLIToken(const Context& ctx, const CommandEnv& env) {
  // A GITEE_TOKEN of only white space counts as unset.
  if (std::string t = TrimSpace(env.env.Get("GITEE_TOKEN")); !t.empty()) return t;
  if (std::string path = giteeCLIConfigPath(ctx, env); !path.empty()) {
    // A named file that cannot be read, or has no token line, is passed over without an error, and
    // the fixed path is tried next.
    if (auto t = readTokenFromTOML(path); t && !t->empty()) return *t;
  }
  std::string home = env.HomeDir();
  // Without a home directory the path is taken under the command's working directory.
  std::string fallback = home.empty() ? JoinPath(env.workDir, ".config/gitee/config.toml")
                                      : JoinPath(home, ".config/gitee/config.toml");
  if (auto t = readTokenFromTOML(fallback); t && !t->empty()) return *t;
  return Fail(NewError("no gitee token found in GITEE_TOKEN env or gitee CLI config"));
}

Error runIntegrationList(const CommandEnv& env, const IntegrationOptions& o) {
  auto s = openSession(env);
  if (!s) return s.error();
  auto reply = listConfigs(*s);
  if (!reply) return reply.error();
  // Kept as a pointer for both output forms: in JSON a missing array prints null and an empty one
  // [], while the table form treats the two alike.
  const Json* list = configListField(*reply, "configs");
  if (o.Output == "json") {
    OrderedJson out = list ? OrderedJson::array() : OrderedJson();
    if (list) {
      for (const Json& c : *list) out.push_back(configRecord(c));
    }
    return PrintJSON(env.Out(), out);
  }
  if (!list || list->empty()) {
    // The note goes to Err, so a script reading the output gets nothing rather than a sentence,
    // and the command still succeeds.
    env.Err() << "No Gitee webhook configs found.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& c : *list) {
    rows.push_back({stringField(c, "repo_owner") + "/" + stringField(c, "repo_name"), stringField(c, "webhook_url"),
                    stringField(c, "created_at")});
  }
  PrintTable(env.Out(), {"REPO", "WEBHOOK URL", "CREATED AT"}, rows);
  return {};
}

Error runIntegrationCreate(const CommandEnv& env, const IntegrationOptions& o) {
  auto repo = parseOwnerRepo(o.Repo);
  if (!repo) return repo.error();
  auto s = openSession(env);
  if (!s) return s.error();
  Json reply;
  OrderedJson body = {{"repo_owner", repo->Owner}, {"repo_name", repo->Name}};
  if (Error err = s->scope.client().PostJSON(s->scope.ctx(), s->base(), body, &reply)) return err;
  // The one place the secret is ever shown: it goes to the user's output, never to a
  // log or a file.
  if (o.Output == "json") return PrintJSON(env.Out(), configRecord(reply));
  env.Out() << "Created webhook config for " << TerminalSafe(stringField(reply, "repo_owner")) << "/" << TerminalSafe(stringField(reply, "repo_name"))
            << "\n"
            << "Webhook URL: " << stringField(reply, "webhook_url") << "\n"
            << "Secret (shown once): " << stringField(reply, "secret") << "\n";
  return {};
}

Error runIntegrationTest(const CommandEnv& env, const IntegrationOptions& o) {
  auto repo = parseOwnerRepo(o.Repo);
  if (!repo) return repo.error();
  auto s = openSession(env);
  if (!s) return s.error();
  auto id = findConfigIDByRepo(*s, *repo);
  if (!id) return id.error();
  Json reply;
  if (Error err = s->scope.client().PostJSON(s->scope.ctx(), s->base() + "/" + pathSegment(*id) + "/test",
                                             nullptr, &reply)) {
    return err;
  }
  // The outcome of the probe is printed, not returned: with `ok` false the first line ends in FAIL
  // and the function still returns no error, so a script has to read `ok`.
  auto passFail = [](bool b) { return b ? "pass" : "FAIL"; };
  const Json* checks = configListField(reply, "checks");
  if (o.Output == "json") {
    OrderedJson list = checks ? OrderedJson::array() : OrderedJson();
    if (checks) {
      for (const Json& c : *checks) {
        list.push_back({{"name", stringField(c, "name")}, {"pass", boolField(c, "pass")}, {"note", stringField(c, "note")}});
      }
    }
    return PrintJSON(env.Out(), OrderedJson{{"ok", boolField(reply, "ok")}, {"checks", list}});
  }
  env.Out() << "Webhook self-test for " << repo->Owner << "/" << repo->Name << ": " << passFail(boolField(reply, "ok"))
            << "\n";
  if (checks) {
    for (const Json& c : *checks) env.Out() << "  " << TerminalSafe(stringField(c, "name")) << ": " << passFail(boolField(c, "pass")) << "\n";
  }
  return {};
}

Error runIntegrationReplay(const CommandEnv& env, const IntegrationOptions& o) {
  auto repo = parseOwnerRepo(o.Repo);
  if (!repo) return repo.error();
  // 0 is the record's default, so this also catches a --pr that was never given.
  if (o.PR <= 0) return NewError("--pr is required and must be a positive pull request number");
  auto s = openSession(env);
  if (!s) return s.error();
  // The token is read before the lookup, so a user without one gets the login hint without a
  // listing request. Running the `gitee` program uses up time of the scope's deadline, since its
  // context is passed on.
  auto token = readGiteeCLIToken(s->scope.ctx(), env);
  if (!token) {
    return Errorf("read gitee token: {} (run `gitee auth login` first)", token.error().Message());
  }
  auto id = findConfigIDByRepo(*s, *repo);
  if (!id) return id.error();
  Json reply;
  std::string path = s->base() + "/" + pathSegment(*id) + "/replay?pr=" + std::to_string(o.PR);
  if (Error err = s->scope.client().PostJSONWithHeaders(s->scope.ctx(), path, nullptr, &reply,
                                                        {{"X-Gitee-Token", *token}})) {
    return withoutSecret(err, *token);
  }
  std::int64_t pr = 0;
  if (reply.is_object()) ReadField(reply, "pr_number", pr);
  if (o.Output == "json") {
    // `linked` decides only between null and an array; the ids themselves are read into the
    // vector.
    const Json* linked = configListField(reply, "linked_issue_ids");
    std::vector<std::string> ids;
    if (reply.is_object()) ReadField(reply, "linked_issue_ids", ids);
    return PrintJSON(env.Out(), OrderedJson{{"ok", boolField(reply, "ok")},
                                            {"pr_number", pr},
                                            {"state", stringField(reply, "state")},
                                            {"linked_issue_ids", linked ? OrderedJson(ids) : OrderedJson()},
                                            {"repo", stringField(reply, "repo")}});
  }
  env.Out() << "Replayed PR #" << pr << " (" << stringField(reply, "repo") << "): state=" << stringField(reply, "state") << "\n";
  return {};
}

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

using IntegrationRun = Error (*)(const CommandEnv&, const IntegrationOptions&);

// A verb with its flags bound into its record. replay's --pr is read as the parser's
// 64-bit number and then checked into the record's 32 bits.
std::unique_ptr<Command> integrationLeaf(const char* use, const char* shortDesc, const char* longDesc,
                                         const char* output, IntegrationRun run,
                                         cmdkit::RunFunc<IntegrationOptions> runF, bool withPR = false) {
  // The flags write through pointers into these two objects, and the run lambda shares their
  // ownership, so they live as long as the command's run does. A record captured by value would be
  // a copy taken before parsing and would keep the defaults.
  auto o = std::make_shared<IntegrationOptions>();
  auto pr = std::make_shared<std::int64_t>(0);
  auto c = std::make_unique<Command>(use, shortDesc);
  c->longDesc = longDesc;
  c->args = cmdkit::NoArgs();
  c->run = [o, pr, run, runF, withPR](Command& c, const Args&) -> Error {
    if (withPR) {
      // The flag is a 32-bit number: a larger one is refused as the parser refuses it.
      if (*pr > std::numeric_limits<std::int32_t>::max() || *pr < std::numeric_limits<std::int32_t>::min()) {
        return Errorf("invalid argument {} for \"--pr\" flag: out of range", Quote(std::to_string(*pr)));
      }
      o->PR = static_cast<std::int32_t>(*pr);
    }
    // With runF set, commandEnv is not called, so a test sees the parsed record without an
    // environment being made.
    return runF ? runF(*o) : run(commandEnv(c), *o);
  };
  c->Flags().OutputForm(&o->Output, output, kOutputHelp);
  if (std::string(use) != "list") {
    c->Flags().String(&o->Repo, "repo", "",
                      std::string("Gitee repository as owner/repo (or a full ") + kGiteeDomain + " URL)");
  }
  if (withPR) c->Flags().Int(pr.get(), "pr", 0, "Pull request number to replay");
  return c;
}

}  // namespace

std::unique_ptr<Command> newIntegrationListCmd(cmdkit::RunFunc<IntegrationOptions> runF) {
  return integrationLeaf("list", "List Gitee webhook configs", "", "table", &runIntegrationList, std::move(runF));
}

std::unique_ptr<Command> newIntegrationCreateCmd(cmdkit::RunFunc<IntegrationOptions> runF) {
  return integrationLeaf(
      "create --repo <owner/repo>", "Create a Gitee webhook config and print the one-time secret",
      "Creates a Gitee webhook integration config for the current workspace. The shared webhook secret is "
      "returned ONLY in this command's output - it is never shown again (list does not echo it). Use it when "
      "configuring the webhook on the Gitee side.",
      "json", &runIntegrationCreate, std::move(runF));
}

std::unique_ptr<Command> newIntegrationTestCmd(cmdkit::RunFunc<IntegrationOptions> runF) {
  return integrationLeaf(
      "test --repo <owner/repo>", "Self-test the Gitee webhook auth chain",
      "Runs a server-side probe of the webhook authentication chain for a config: correct secret + a non-MR "
      "event should return 200, a wrong token should be rejected with 401. Verifies the Tavix side is wired "
      "correctly; it does NOT verify the Gitee-side hook exists.",
      "json", &runIntegrationTest, std::move(runF));
}

std::unique_ptr<Command> newIntegrationReplayCmd(cmdkit::RunFunc<IntegrationOptions> runF) {
  // Only replay passes withPR, which both defines --pr and turns on its range check.
  return integrationLeaf(
      "replay --repo <owner/repo> --pr <number>", "Replay a lost Gitee Merge Request event",
      "Fetches the given pull request from Gitee (using the gitee CLI's local auth token) and re-runs the "
      "webhook ingestion pipeline so the PR is linked to its issues. Idempotent: replaying the same PR twice "
      "updates the same rows, never duplicates. Replaying a merged event does NOT auto-advance issues (matches "
      "the live Gitee webhook).",
      "json", &runIntegrationReplay, std::move(runF), /*withPR=*/true);
}

std::unique_ptr<Command> newIntegrationCmd() {
  auto group = std::make_unique<Command>("integration", "Manage Gitee PR webhook integration");
  group->groupID = "additional";
  group->longDesc =
      "Create and manage Gitee webhook integration configs for a workspace. Any workspace member can create a "
      "config and receive its secret once; delete/test/replay are gated to the config creator or a workspace "
      "admin.";
  // The callback captures nothing and adds the verbs to the group passed to it. Its parameter
  // hides the outer `group`, so it does not depend on that local pointer, which the return gives
  // up.
  group->BuildLater([](Command& group) {
    group.AddCommand(newIntegrationListCmd());
    group.AddCommand(newIntegrationCreateCmd());
    group.AddCommand(newIntegrationTestCmd());
    group.AddCommand(newIntegrationReplayCmd());
  });
  return group;
}

}  // namespace tavix::cmd
