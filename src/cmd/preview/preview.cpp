/*
 * Builds the preview subcommands and carries out each one as a single HTTP request to the daemon
 * on the loopback address. A command's flags are bound to an options object shared with its run
 * closure, which passes the options on with a PreviewDaemon holding the secret and a callable that
 * finds the port. The run functions send their request through previewDaemonJSON, which turns
 * transport failures, non-2xx statuses and unreadable answers into errors. What comes back is
 * printed as a table or as JSON, and the JSON for preview records is rebuilt field by field in a
 * fixed order.
 */
#include "cmd/preview/preview.h"

#include <charconv>
#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cmd/daemon/shared.h"
#include "cmd/help.h"
#include "cmd/verb_env.h"
#include "daemon/daemon.h"
#include "daemon/state/daemon_state.h"
#include "net/http_client.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Applies to the preview request itself; the health probe that may come before it has its own
// shorter deadline.
constexpr Duration kPreviewRequestTimeout = std::chrono::seconds(10);
// Stands in for a missing or empty timestamp in previewRecordJSON, so those keys hold a string
// even when nothing was reported.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// A missing key and a value that is not a string both give the empty string, so callers cannot
// tell them apart from an empty value.
std::string text(const Json& v, std::string_view key) {
  const Json* f = FindKey(v, key);
  return f && f->is_string() ? f->get<std::string>() : std::string();
}

// Gives 0 for a missing or non-numeric value. The record leaves a zero port out but prints a zero
// pid.
std::int64_t number(const Json& v, std::string_view key) {
  const Json* f = FindKey(v, key);
  return f && f->is_number() ? f->get<std::int64_t>() : 0;
}

std::string orDash(std::string s) { return s.empty() ? "-" : s; }
// Shortens ids for tables only; JSON output keeps them whole. An id under 12 characters comes back
// unchanged, since substr clamps the length.
std::string shortID(const std::string& id) { return id.substr(0, 12); }

void printPreviewTable(std::ostream& out, const Json& previews) {
  // Null, a non-array and an empty array share one notice. runPreviewList relies on this when it
  // passes a null for an answer without previews.
  if (!previews.is_array() || previews.empty()) {
    out << "(no previews)\n";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& p : previews) {
    // The cells must stay in the order of the headers passed to PrintTable below.
    rows.push_back({shortID(text(p, "id")), text(p, "status"), orDash(text(p, "url")), std::to_string(number(p, "pid")),
                    text(p, "visibility"), orDash(text(p, "issue_id")), orDash(text(p, "log_path"))});
  }
  PrintTable(out, {"ID", "STATUS", "URL", "PID", "VISIBILITY", "ISSUE", "LOG"}, rows);
}

// Prints the one-row form for start and restart. RESULT is the status of the request as a whole,
// while STATUS belongs to the nested preview.
void printPreviewStart(std::ostream& out, const Json& answer) {
  // The contains check has to come first: operator[] on a const object cannot add a missing key.
  // Without a preview the row is still printed, with a dash for the URL and 0 for the pid.
  const Json preview = answer.is_object() && answer.contains("preview") ? answer["preview"] : Json::object();
  PrintTable(out, {"RESULT", "ID", "STATUS", "URL", "PID", "VISIBILITY"},
             {{text(answer, "status"), shortID(text(preview, "id")), text(preview, "status"),
               orDash(text(preview, "url")), std::to_string(number(preview, "pid")), text(preview, "visibility")}});
}

// Keeps only the status and the preview; other keys in the daemon's answer are dropped.
OrderedJson startAnswerJSON(const Json& answer) {
  OrderedJson v = OrderedJson::object();
  v["status"] = text(answer, "status");
  v["preview"] = previewRecordJSON(answer.is_object() && answer.contains("preview") ? answer["preview"] : Json());
  return v;
}

// The id as a query value.
std::string idQuery(const std::string& id) { return net::QueryEscape(id); }

}  // namespace

// Rebuilds the record so that its keys come out in the order written here, whatever order the
// daemon used. issue_id, port, url and health_url are left out when empty or zero; the other keys
// are present in every record.
OrderedJson previewRecordJSON(const Json& p) {
  OrderedJson v = OrderedJson::object();
  v["id"] = text(p, "id");
  v["workspace_id"] = text(p, "workspace_id");
  if (!text(p, "issue_id").empty()) v["issue_id"] = text(p, "issue_id");
  v["visibility"] = text(p, "visibility");
  v["cwd"] = text(p, "cwd");
  v["command"] = OrderedJson::array();
  // An array stays an array even when empty, and elements that are not strings are skipped:
  // ["npm", 3, "dev"] becomes ["npm", "dev"]. Anything else becomes null.
  if (const Json* c = FindKey(p, "command"); c && c->is_array()) {
    for (const Json& a : *c) {
      if (a.is_string()) v["command"].push_back(a.get<std::string>());
    }
  } else {
    v["command"] = nullptr;
  }
  v["pid"] = number(p, "pid");
  if (number(p, "port") != 0) v["port"] = number(p, "port");
  if (!text(p, "url").empty()) v["url"] = text(p, "url");
  if (!text(p, "health_url").empty()) v["health_url"] = text(p, "health_url");
  v["log_path"] = text(p, "log_path");
  v["status"] = text(p, "status");
  for (const char* key : {"started_at", "last_health_at", "last_accessed_at"}) {
    std::string t = text(p, key);
    v[key] = t.empty() ? kZeroTime : t;
  }
  return v;
}

// A null body means a request without content. The path must already carry its query, escaped by
// the caller.
Result<Json> previewDaemonJSON(const CommandEnv& env, const PreviewDaemon& daemon, const std::string& method,
                               const std::string& path, const Json* body) {
  // Finding the port comes first, as it may probe the daemon; if that fails, its error is returned
  // and no request is made.
  auto port = daemon.port();
  if (!port) return Fail(port.error());
  net::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(*port) + path;
  if (body) {
    // Encoding may throw, while callers expect failures in the Result, so the exception is turned
    // into an error here.
    try {
      req.body = MarshalGo(*body);
    } catch (const std::exception& e) {
      return Fail(Wrap(NewError(e.what()), "encode request"));
    }
    req.headers.Set("Content-Type", "application/json");
  }
  // With no secret the header is left out altogether, not sent as a bare "Bearer ".
  if (!daemon.secret.empty()) req.headers.Set("Authorization", "Bearer " + daemon.secret);
  // Redirects are not followed, so a 302 falls to the status check below as a failure, and the
  // secret is not sent on to another address.
  auto resp = net::HttpClient(kPreviewRequestTimeout).WithoutRedirects().Do(env.ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "connect to daemon"));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("preview daemon request failed: {}", TrimSpace(resp->body)));
  }
  auto v = DecodeFirstJSON(resp->body);
  if (!v) return Fail(Wrap(v.error(), "parse daemon response"));
  return v;
}

// The command and directory are checked before the workspace is resolved or the daemon contacted,
// so a plain usage mistake costs no request.
Error runPreviewStart(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewStartOptions& o) {
  if (o.Command.empty()) return NewError("preview command is required after --");
  if (TrimSpace(o.CWD).empty()) return NewError("--cwd is required");
  // The workspace as every workspace-scoped command resolves it; the server is not
  // asked for anything.
  Result<std::string> workspaceID = Fail(NewError("no workspace"));
  // A resolver supplied by the environment is used without building a client. Both branches either
  // replace the placeholder error above or return.
  if (env.requireWorkspaceID) {
    workspaceID = env.requireWorkspaceID();
  } else {
    auto client = env.Client();
    if (!client) return client.error();
    workspaceID = env.RequireWorkspaceID(**client);
  }
  if (!workspaceID) return workspaceID.error();
  Json body = Json::object();
  // Empty strings, a zero port and a false restart are left out of the body, so the daemon sees
  // only what was set. workspace_id, cwd and command are sent every time.
  if (!o.Scope.empty()) body["scope"] = o.Scope;
  body["workspace_id"] = *workspaceID;
  if (!o.IssueID.empty()) body["issue_id"] = o.IssueID;
  // The owner's user and agent ids have no flags; they come from the environment and are sent only
  // when set.
  if (std::string owner = env.env.Get("TAVIX_RUNTIME_OWNER_USER_ID"); !owner.empty()) {
    body["runtime_owner_user_id"] = owner;
  }
  if (std::string agent = env.env.Get("TAVIX_AGENT_ID"); !agent.empty()) body["owner_agent_id"] = agent;
  body["cwd"] = o.CWD;
  body["command"] = o.Command;
  if (o.Port != 0) body["port"] = o.Port;
  if (!o.URL.empty()) body["url"] = o.URL;
  if (!o.HealthURL.empty()) body["health_url"] = o.HealthURL;
  if (o.Restart) body["restart"] = true;
  auto answer = previewDaemonJSON(env, daemon, "POST", "/preview/start", &body);
  if (!answer) return answer.error();
  // Only the exact word "table" selects the table here; any other value prints JSON.
  if (o.Output == "table") {
    printPreviewStart(env.Out(), *answer);
    return {};
  }
  return PrintJSON(env.Out(), startAnswerJSON(*answer));
}

Error runPreviewList(const CommandEnv& env, const PreviewDaemon& daemon, const std::string& output) {
  auto answer = previewDaemonJSON(env, daemon, "GET", "/preview/list", nullptr);
  if (!answer) return answer.error();
  const Json* previews = FindKey(*answer, "previews");
  // The test runs the other way from the other commands: only "json" selects JSON, and any other
  // value gives the table.
  if (output != "json") {
    printPreviewTable(env.Out(), previews ? *previews : Json());
    return {};
  }
  OrderedJson v = OrderedJson::object();
  // Stays null when the answer holds no previews array, while an empty array prints as []. The
  // table shows the same notice for both.
  v["previews"] = nullptr;
  if (previews && previews->is_array()) {
    v["previews"] = OrderedJson::array();
    for (const Json& p : *previews) v["previews"].push_back(previewRecordJSON(p));
  }
  return PrintJSON(env.Out(), v);
}

Error runPreviewStatus(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& o) {
  // The id is part of the URL, so it is escaped; a raw & in it would begin another parameter.
  auto answer = previewDaemonJSON(env, daemon, "GET", "/preview/status?id=" + idQuery(o.ID), nullptr);
  if (!answer) return answer.error();
  if (o.Output == "table") {
    // The answer is itself the preview record, so it is wrapped in a one-element array to fit the
    // table printer.
    printPreviewTable(env.Out(), Json::array({*answer}));
    return {};
  }
  return PrintJSON(env.Out(), previewRecordJSON(*answer));
}

Error runPreviewLogs(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewLogsOptions& o) {
  auto answer = previewDaemonJSON(
      env, daemon, "GET", "/preview/logs?id=" + idQuery(o.ID) + "&tail=" + std::to_string(o.Lines), nullptr);
  if (!answer) return answer.error();
  // The preview's own output: its lines stay, escape sequences in them do not reach
  // the terminal.
  const std::string logs = TerminalSafe(text(*answer, "logs"), true);
  // Returning early on empty logs also protects the back() call below, which is undefined on an
  // empty string. The added newline keeps whatever follows off the last log line.
  if (logs.empty()) return {};
  env.Out() << logs;
  if (logs.back() != '\n') env.Out() << "\n";
  return {};
}

Error runPreviewStop(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& o) {
  // A single pair that begins with a string makes an object, {"id": ...}, not an array. In the
  // body the id needs no query escaping.
  const Json body = {{"id", o.ID}};
  auto answer = previewDaemonJSON(env, daemon, "POST", "/preview/stop", &body);
  if (!answer) return answer.error();
  if (o.Output == "table") {
    printPreviewTable(env.Out(), Json::array({*answer}));
    return {};
  }
  return PrintJSON(env.Out(), previewRecordJSON(*answer));
}

// The answer has the shape that start gets, a status beside a nested preview, so it goes to the
// start printers. The stop answer is the bare record.
Error runPreviewRestart(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& o) {
  const Json body = {{"id", o.ID}};
  auto answer = previewDaemonJSON(env, daemon, "POST", "/preview/restart", &body);
  if (!answer) return answer.error();
  if (o.Output == "table") {
    printPreviewStart(env.Out(), *answer);
    return {};
  }
  return PrintJSON(env.Out(), startAnswerJSON(*answer));
}

Error runPreviewGC(const CommandEnv& env, const PreviewDaemon& daemon, const std::string& output) {
  // An empty object, not a null pointer, so the request still carries a JSON body and its
  // Content-Type.
  const Json body = Json::object();
  auto answer = previewDaemonJSON(env, daemon, "POST", "/preview/gc", &body);
  if (!answer) return answer.error();
  if (output == "table") {
    env.Out() << "Preview GC completed.\n";
    return {};
  }
  // The daemon's answer is printed as it came, without the rebuilding done for preview records.
  return PrintJSON(env.Out(), *answer);
}

namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kPreviewOutputHelp = "Output format: table or json";
constexpr Duration kPreviewHealthDeadline = std::chrono::seconds(2);

// The environment's port is trusted to be live and only its form is checked; the instance's port
// must first answer as "running".
Result<std::int64_t> resolveDaemonPortForPreview(const Env& env, std::int64_t instancePort, const Context& ctx) {
  if (std::string raw = TrimSpace(env.Get("TAVIX_DAEMON_PORT")); !raw.empty()) {
    std::int64_t port = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), port);
    // All the text must be consumed and the number must lie in 1 to 65535, so "0", "80a" and
    // "65536" are all refused.
    if (ec != std::errc() || end != raw.data() + raw.size() || port <= 0 || port > 65535) {
      return Fail(Errorf("invalid TAVIX_DAEMON_PORT {}", Quote(raw)));
    }
    return port;
  }
  auto [probe, cancel] = WithTimeout(ctx, kPreviewHealthDeadline);
  Json health = daemon::checkDaemonHealthOnPort(probe, instancePort);
  // Cancelled before the answer is examined, so both returns below leave no pending deadline.
  cancel();
  const Json* status = health.is_object() ? FindKey(health, "status") : nullptr;
  if (!status || !status->is_string() || status->get<std::string>() != "running") {
    return Fail(Errorf("daemon is not running on 127.0.0.1:{}; run 'tavix daemon start' first", instancePort));
  }
  return instancePort;
}

PreviewDaemon previewDaemon(Command& cmd) {
  DaemonInstance inst = daemonInstance(cmd);
  PreviewDaemon d;
  std::string secret = TrimSpace(inst.env.Get(daemon::kDaemonControlSecretEnv));
  d.secret = secret.empty() ? inst.Secret() : secret;
  // Runs later, inside previewDaemonJSON, so it owns copies of the environment and port. The
  // command is only referenced and must still exist then.
  d.port = [&cmd, env = inst.env, port = inst.port] { return resolveDaemonPortForPreview(env, port, cmd.Inv().ctx); };
  return d;
}

using PreviewOutputRun = Error (*)(const cli::CommandEnv&, const PreviewDaemon&, const std::string&);

// A verb whose one flag is --output, bound into the string its run takes.
std::unique_ptr<Command> newPreviewOutputCmd(const char* use, const char* summary, const char* defaultOutput,
                                             PreviewOutputRun run) {
  // The flag is given the bare address of this string, while the run closure shares ownership of
  // it and keeps it alive after this function returns.
  auto output = std::make_shared<std::string>();
  auto c = std::make_unique<Command>(use, summary);
  c->args = cmdkit::ArbitraryArgs();
  c->run = [output, run](Command& c, const Args&) { return run(commandEnv(c), previewDaemon(c), *output); };
  c->Flags().OutputForm(output.get(), defaultOutput, kPreviewOutputHelp);
  return c;
}

std::unique_ptr<Command> newPreviewListCmd() {
  // List defaults to a table, whereas gc below defaults to JSON.
  return newPreviewOutputCmd("list", "List local previews managed by the daemon", "table", runPreviewList);
}

std::unique_ptr<Command> newPreviewGCCmd() {
  return newPreviewOutputCmd("gc", "Garbage collect stale local previews", "json", runPreviewGC);
}

using IDRun = Error (*)(const CommandEnv&, const PreviewDaemon&, const PreviewIDOptions&);

// Shared by status, stop and restart, with the passed function as the only difference in
// behaviour. The options are shared with the closure for the sake of the bound --output flag.
std::unique_ptr<Command> newPreviewIDCmd(const char* use, const char* summary, IDRun run) {
  auto o = std::make_shared<PreviewIDOptions>();
  auto c = std::make_unique<Command>(use, summary);
  c->args = exactArgs(1);
  c->run = [o, run](Command& c, const Args& args) {
    // Safe to index because exactly one argument is required above.
    o->ID = args[0];
    return run(commandEnv(c), previewDaemon(c), *o);
  };
  c->Flags().OutputForm(&o->Output, "json", kPreviewOutputHelp);
  return c;
}

}  // namespace

std::unique_ptr<Command> newPreviewStartCmd(cmdkit::RunFunc<PreviewStartOptions> runF) {
  auto o = std::make_shared<PreviewStartOptions>();
  auto c = std::make_unique<Command>("start --cwd <dir> -- <command> [args...]",
                                     "Start or reuse a daemon-hosted local preview");
  c->args = cmdkit::ArbitraryArgs();
  c->run = [o, runF](Command& c, const Args& args) {
    o->Command = args;
    // A supplied runF gets the filled options in place of the real run, so neither the command
    // environment nor the daemon's secret and port are looked up.
    return runF ? runF(*o) : runPreviewStart(commandEnv(c), previewDaemon(c), *o);
  };
  auto& f = c->Flags();
  // These flags write straight into the options the closure holds, so by the time it runs only the
  // trailing command has to be added.
  f.String(&o->Scope, "scope", "issue", "Preview scope");
  f.String(&o->IssueID, "issue", "", "Issue ID associated with this preview");
  f.String(&o->CWD, "cwd", "", "Working directory for the preview command");
  f.Int(&o->Port, "port", 0, "Local preview port");
  f.String(&o->URL, "url", "", "Local preview URL");
  f.String(&o->HealthURL, "health-url", "", "URL used for health checks");
  f.Bool(&o->Restart, "restart", false, "Restart an existing matching preview instead of reusing it");
  f.OutputForm(&o->Output, "json", kPreviewOutputHelp);
  return c;
}

// Follows the same pattern as start: flags bound to shared options, the id copied in at run time,
// and runF, when given, replacing the request to the daemon.
std::unique_ptr<Command> newPreviewLogsCmd(cmdkit::RunFunc<PreviewLogsOptions> runF) {
  auto o = std::make_shared<PreviewLogsOptions>();
  auto c = std::make_unique<Command>("logs <preview-id>", "Show local preview logs");
  c->args = exactArgs(1);
  c->run = [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runPreviewLogs(commandEnv(c), previewDaemon(c), *o);
  };
  c->Flags().Int(&o->Lines, "lines", 200, "Approximate number of log lines to show", "n");
  return c;
}

// start and logs are built here without a runF, so they take the path to the daemon.
void addPreviewCommands(Command& preview) {
  preview.AddCommand(newPreviewStartCmd());
  preview.AddCommand(newPreviewListCmd());
  preview.AddCommand(newPreviewIDCmd("status <preview-id>", "Show local preview status", runPreviewStatus));
  preview.AddCommand(newPreviewLogsCmd());
  preview.AddCommand(newPreviewIDCmd("stop <preview-id>", "Stop a local preview", runPreviewStop));
  preview.AddCommand(newPreviewIDCmd("restart <preview-id>", "Restart a local preview", runPreviewRestart));
  preview.AddCommand(newPreviewGCCmd());
}

}  // namespace tavix::cmd
