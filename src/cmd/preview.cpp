// `tavix preview`: the daemon's previews from the command line. Agents inside a daemon
// task reach their daemon through TAVIX_DAEMON_PORT (and its control secret through
// the variable the daemon gave them); anyone else reaches the instance's own daemon
// on its health port, with the secret from the instance's state directory.
#include "cmd/preview.h"

#include <charconv>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/preview_commands.h"
#include "cmd/command_env.h"
#include "cmd/daemon_internal.h"
#include "cmd/help.h"
#include "daemon/daemon.h"
#include "daemon/state/daemon_state.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kPreviewOutputHelp = "Output format: table or json";
// Bounds only the health probe of the instance's own port. A port taken from TAVIX_DAEMON_PORT is
// returned with no probe.
constexpr Duration kPreviewHealthDeadline = std::chrono::seconds(2);

// A non-blank TAVIX_DAEMON_PORT settles the matter: it is checked for form alone, and a bad value
// is an error, with no fall back to instancePort. Only when it is blank is instancePort used, and
// then only if the health answer says "running".
Result<std::int64_t> resolveDaemonPortForPreview(const Env& env, std::int64_t instancePort, const Context& ctx) {
  if (std::string raw = TrimSpace(env.Get("TAVIX_DAEMON_PORT")); !raw.empty()) {
    std::int64_t port = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), port);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // trailing text: "8080x" parses as 8080 but stops at the x and fails. "70000" parses whole and
    // fails the range check.
    if (ec != std::errc() || end != raw.data() + raw.size() || port <= 0 || port > 65535) {
      return Fail(Errorf("invalid TAVIX_DAEMON_PORT {}", Quote(raw)));
    }
    return port;
  }
  auto [probe, cancel] = WithTimeout(ctx, kPreviewHealthDeadline);
  Json health = daemon::checkDaemonHealthOnPort(probe, instancePort);
  cancel();
  const Json* status = health.is_object() ? FindKey(health, "status") : nullptr;
  // The type is checked before the value is read, so an answer without a string status counts as a
  // daemon that is not running.
  if (!status || !status->is_string() || status->get<std::string>() != "running") {
    return Fail(Errorf("daemon is not running on 127.0.0.1:{}; run 'tavix daemon start' first", instancePort));
  }
  return instancePort;
}

// Reads the secret at once but leaves the port as a callable, so the health probe runs only when a
// request asks for the port.
cli::PreviewDaemon previewDaemon(Command& cmd) {
  DaemonInstance inst = daemonInstance(cmd);
  cli::PreviewDaemon d;
  std::string secret = TrimSpace(inst.env.Get(daemon::kDaemonControlSecretEnv));
  // A secret variable holding only spaces is trimmed to nothing and so counts as unset, which
  // leaves the choice to the instance's secret.
  d.secret = secret.empty() ? inst.Secret() : secret;
  // The environment and port are copied because inst is gone by the time this is called. The
  // command is held by reference, so the returned value must not outlive it; its context is read
  // at call time.
  d.port = [&cmd, env = inst.env, port = inst.port] { return resolveDaemonPortForPreview(env, port, cmd.Inv().ctx); };
  return d;
}

std::unique_ptr<Command> newPreviewStartCmd() {
  auto c = std::make_unique<Command>("start --cwd <dir> -- <command> [args...]",
                                     "Start or reuse a daemon-hosted local preview");
  c->args = cmdkit::ArbitraryArgs();
  // The parameter c is the command being run and hides the unique_ptr of the same name, which is
  // not captured.
  c->run = [](Command& c, const Args& args) {
    cli::PreviewStartOptions o;
    o.Scope = c.GetString("scope");
    o.IssueID = c.GetString("issue");
    o.CWD = c.GetString("cwd");
    o.Port = c.GetInt("port");
    o.URL = c.GetString("url");
    o.HealthURL = c.GetString("health-url");
    o.Restart = c.GetBool("restart");
    o.Command = args;
    o.Output = c.GetString("output");
    return cli::runPreviewStart(commandEnv(c), previewDaemon(c), o);
  };
  // The run above looks these flags up by name, so a name changed here must be changed there too.
  auto& f = c->Flags();
  f.String("scope", "issue", "Preview scope");
  f.String("issue", "", "Issue ID associated with this preview");
  f.String("cwd", "", "Working directory for the preview command");
  f.Int("port", 0, "Local preview port");
  f.String("url", "", "Local preview URL");
  f.String("health-url", "", "URL used for health checks");
  f.Bool("restart", false, "Restart an existing matching preview instead of reusing it");
  f.String("output", "json", kPreviewOutputHelp);
  return c;
}

std::unique_ptr<Command> newPreviewListCmd() {
  auto c = std::make_unique<Command>("list", "List local previews managed by the daemon");
  c->args = cmdkit::ArbitraryArgs();
  c->run = [](Command& c, const Args&) {
    return cli::runPreviewList(commandEnv(c), previewDaemon(c), c.GetString("output"));
  };
  c->Flags().String("output", "table", kPreviewOutputHelp);
  return c;
}

using IDRun = Error (*)(const cli::CommandEnv&, const cli::PreviewDaemon&, const cli::PreviewIDOptions&);

// Builds status, stop and restart, which differ only in their texts and in the function passed as
// run. The exact count of one argument is what lets the run read args[0] unchecked.
std::unique_ptr<Command> newPreviewIDCmd(const char* use, const char* summary, IDRun run) {
  auto c = std::make_unique<Command>(use, summary);
  c->args = exactArgs(1);
  c->run = [run](Command& c, const Args& args) {
    // The braces fill the options by position: the id first, then the output form.
    return run(commandEnv(c), previewDaemon(c), {args[0], c.GetString("output")});
  };
  c->Flags().String("output", "json", kPreviewOutputHelp);
  return c;
}

// Kept apart from newPreviewIDCmd because it takes a line count in place of an output form.
std::unique_ptr<Command> newPreviewLogsCmd() {
  auto c = std::make_unique<Command>("logs <preview-id>", "Show local preview logs");
  c->args = exactArgs(1);
  c->run = [](Command& c, const Args& args) {
    return cli::runPreviewLogs(commandEnv(c), previewDaemon(c), {args[0], c.GetInt("lines")});
  };
  c->Flags().Int("lines", 200, "Approximate number of log lines to show", "n");
  return c;
}

std::unique_ptr<Command> newPreviewGCCmd() {
  auto c = std::make_unique<Command>("gc", "Garbage collect stale local previews");
  c->args = cmdkit::ArbitraryArgs();
  c->run = [](Command& c, const Args&) {
    return cli::runPreviewGC(commandEnv(c), previewDaemon(c), c.GetString("output"));
  };
  // The default here is json, as for start and the id commands; list alone defaults to table.
  c->Flags().String("output", "json", kPreviewOutputHelp);
  return c;
}

}  // namespace

void addPreviewCommands(Command& preview) {
  preview.AddCommand(newPreviewStartCmd());
  preview.AddCommand(newPreviewListCmd());
  preview.AddCommand(newPreviewIDCmd("status <preview-id>", "Show local preview status", cli::runPreviewStatus));
  preview.AddCommand(newPreviewLogsCmd());
  preview.AddCommand(newPreviewIDCmd("stop <preview-id>", "Stop a local preview", cli::runPreviewStop));
  preview.AddCommand(newPreviewIDCmd("restart <preview-id>", "Restart a local preview", cli::runPreviewRestart));
  preview.AddCommand(newPreviewGCCmd());
}

}  // namespace tavix::cmd
