/*
 * Asks the daemon on this machine for a worktree and prints where it was put. The task's identity
 * is gathered from environment variables first, then from marker files in the working directory
 * for what is still empty. Everything goes out in one POST to a loopback address, and the reply
 * gives the path and branch. Port, working directory and task ID are checked before any request is
 * sent.
 */
#include "cmd/repo/checkout.h"

#include <ostream>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cmd/help.h"
#include "cmd/verb_env.h"
#include "daemon/daemon.h"
#include "daemon/execenv/markers.h"
#include "net/http_client.h"
#include "protocol/channel_context_marker.h"

namespace tavix::cmd {

// The task comes from the variables the daemon gave the agent, or from the markers the
// daemon and the channel context command left in this directory.
namespace {

// Bounds the wait for the daemon's reply to five minutes.
constexpr Duration kCheckoutTimeout = std::chrono::seconds(300);

// The port names the daemon's address on this machine; anything but a port number
// could send the request, and the control secret with it, elsewhere.
bool validPort(std::string_view port) {
  // Five characters at most keeps the value at 99999 or less, so the stoi below cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::stoi(std::string(port));
  // Refuses "0" and "65536". Leading zeros pass within the five characters, so "00080" is
  // accepted.
  return n > 0 && n <= 65535;
}

}  // namespace

// Returns an error at the first step that fails, and prints only after the daemon's reply has been
// read in full.
Error runRepoCheckout(const cli::CommandEnv& env, const RepoCheckoutOptions& opts) {
  const std::string port = env.env.Get("TAVIX_DAEMON_PORT");
  if (port.empty()) {
    return NewError("TAVIX_DAEMON_PORT not set (this command is intended to be run by an agent inside a daemon task)");
  }
  if (!validPort(port)) return Errorf("invalid TAVIX_DAEMON_PORT {}: not a port number", Quote(port));
  std::string workspaceID = env.env.Get("TAVIX_WORKSPACE_ID");
  const std::string agentName = env.env.Get("TAVIX_AGENT_NAME");
  std::string taskID = env.env.Get("TAVIX_TASK_ID");
  std::string channelID = TrimSpace(env.env.Get("TAVIX_CHANNEL_ID"));
  std::string messageID = TrimSpace(env.env.Get("TAVIX_CHANNEL_MESSAGE_ID"));
  std::string threadRootID = TrimSpace(env.env.Get("TAVIX_CHANNEL_THREAD_ROOT_ID"));
  const std::string decisionToken = TrimSpace(env.env.Get("TAVIX_CHANNEL_REPO_DECISION_TOKEN"));
  const std::string& workDir = env.workDir;
  if (workDir.empty()) return NewError("get working directory: unknown");

  // Each field is filled on its own and the environment wins: with TAVIX_TASK_ID set and
  // TAVIX_WORKSPACE_ID blank, only the workspace comes from the marker.
  if (auto [marker, ok] = execenv::ReadAgentTaskMarker(workDir); ok) {
    if (TrimSpace(workspaceID).empty()) workspaceID = marker.WorkspaceID;
    if (TrimSpace(taskID).empty()) taskID = marker.TaskID;
  }
  if (auto [marker, ok] = protocol::ReadChannelContextReadMarker(workDir); ok) {
    if (channelID.empty()) channelID = marker.ChannelID;
    if (messageID.empty()) messageID = marker.TriggerMessageID;
    if (threadRootID.empty()) threadRootID = marker.ThreadRootMessageID;
  }
  // Must come after the marker has been read, since that may have supplied the ID. The channel
  // fields have no such check and may go out empty.
  if (TrimSpace(taskID).empty()) {
    return NewError(
        "TAVIX_TASK_ID not set and no daemon task marker was found (repo checkout must run inside a daemon task "
        "workdir)");
  }

  // A Json object: its keys go out in alphabetical order.
  Json body = {{"url", opts.URL},
               {"workspace_id", workspaceID},
               {"workdir", workDir},
               {"ref", opts.Ref},
               {"agent_name", agentName},
               {"task_id", taskID},
               {"channel_id", channelID},
               {"channel_message_id", messageID},
               {"channel_thread_root_id", threadRootID}};
  // Unlike the channel IDs, the token is left out when empty, and no marker supplies it.
  if (!decisionToken.empty()) body["decision_token"] = decisionToken;

  net::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + port + "/repo/checkout";
  req.headers.Set("Content-Type", "application/json");
  // Without a secret the request goes out with no Authorization header at all.
  if (std::string secret = TrimSpace(env.env.Get(daemon::kDaemonControlSecretEnv)); !secret.empty()) {
    req.headers.Set("Authorization", "Bearer " + secret);
  }
  req.body = MarshalGo(body);
  auto resp = net::HttpClient(kCheckoutTimeout).Do(env.ctx, req);
  if (!resp) return Wrap(resp.error(), "connect to daemon");
  // Only 200 counts as success; the body of another reply is shown to the user as the reason.
  if (resp->status != 200) return Errorf("checkout failed: {}", resp->body);

  auto answer = DecodeFirstJSON(resp->body);
  if (!answer) return Wrap(answer.error(), "parse response");
  if (!answer->is_object()) return NewError("parse response: json: cannot unmarshal a non-object into the checkout reply");
  std::string path, branch;
  if (Error err = ReadField(*answer, "path", path)) return Wrap(err, "parse response");
  if (Error err = ReadField(*answer, "branch_name", branch)) return Wrap(err, "parse response");
  // Standard output carries the path alone, so a caller can capture it; the sentence for people
  // goes to standard error.
  env.Out() << path << "\n";
  env.Err() << "Checked out " << opts.URL << " → " << path << " (branch: " << branch << ")\n";
  return {};
}

std::unique_ptr<cmdkit::Command> newRepoCheckoutCmd(cmdkit::RunFunc<RepoCheckoutOptions> runF) {
  auto o = std::make_shared<RepoCheckoutOptions>();
  auto c = std::make_unique<cmdkit::Command>("checkout <url>", "Check out a repository into the working directory");
  c->longDesc =
      "Creates a git worktree from the daemon's bare clone cache. Used by agents to check out repos on demand.";
  c->args = exactArgs(1);
  c->run = [o, runF](cmdkit::Command& c, const std::vector<std::string>& args) {
    // Set before the choice below, so that a test's runF sees the same options as the real run.
    o->URL = args[0];
    return runF ? runF(*o) : runRepoCheckout(commandEnv(c), *o);
  };
  c->Flags().String(&o->Ref, "ref", "", "branch, tag, or commit to check out instead of the remote default branch");
  return c;
}

}  // namespace tavix::cmd
