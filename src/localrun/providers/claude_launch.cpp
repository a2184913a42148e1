/*
 * Runs Claude Code in a pseudo-terminal and records its conversation while it runs. Run checks the
 * user's arguments, starts the transcript tracker, starts the hook receiver that feeds it, writes
 * a settings file for the receiver's port, and launches the child with that file and a system
 * prompt about the bound issue. The receiver's callback uses the tracker and the settings need the
 * port, so those three are made in that order and torn down in reverse. When there is a discussion
 * controller, the child defaults to plan mode and a handler passes its plans to the controller.
 */
#include "localrun/providers/claude_launch.h"

#include <atomic>

#include "base/env.h"
#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "localrun/discussion.h"
#include "localrun/pty_runner.h"
#include "localrun/providers/claude_hooks.h"
#include "localrun/providers/claude_transcript.h"
#include "redact/redact.h"
#include "selfexec/selfexec.h"

namespace tavix::localrun {

Error validateClaudeLocalRunArgs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // Covers both spellings, "--settings f" as two arguments and "--settings=f" as one. A longer
    // option that merely starts with the same letters passes, because the prefix test includes the
    // equals sign.
    if (a == "--settings" || HasPrefix(a, "--settings=")) {
      return Errorf("tavix manages Claude --settings automatically; remove {} from the command", a);
    }
  }
  return {};
}

// Appends to the user's arguments and keeps their order. With {"claude", "-c"}, a blank prompt and
// discussion set, the result is claude -c --settings <path> --permission-mode plan.
std::vector<std::string> claudeLocalRunChildArgs(const std::vector<std::string>& args, const std::string& settingsPath,
                                                 const std::string& systemPrompt, bool discussion) {
  std::vector<std::string> out = args;
  out.push_back("--settings");
  out.push_back(settingsPath);
  if (!TrimSpace(systemPrompt).empty()) {
    out.push_back("--append-system-prompt");
    out.push_back(systemPrompt);
  }
  if (discussion) {
    bool userMode = false;
    // Starts at 1 because args[0] is the command itself. A permission mode chosen by the user, in
    // either spelling, wins over the plan default.
    for (std::size_t i = 1; i < args.size(); ++i) {
      userMode = userMode || args[i] == "--permission-mode" || HasPrefix(args[i], "--permission-mode=");
    }
    if (!userMode) {
      out.push_back("--permission-mode");
      out.push_back("plan");
    }
  }
  return out;
}

std::string claudeLocalRunSystemPrompt(const std::string& issueID) { return localRunIssueContextPrompt(issueID, ""); }

std::string localRunIssueContextPrompt(const std::string& issueIDRaw, std::string_view withoutIssue) {
  // An ID of only whitespace becomes empty here and takes the branch for no bound issue, so no
  // command with a blank ID is ever printed.
  std::string id = TrimSpace(issueIDRaw);
  std::string p = "Tavix local run context:\n";
  p += "You can read the Tavix issue bound to this local run when the user explicitly asks about it. This is context "
       "access, not a startup task.\n\n";
  if (!id.empty()) {
    p += "Bound Tavix issue ID: " + id + "\n\n";
    p += "Read-only commands for this bound issue:\n";
    p += "- Get issue details: tavix issue get " + id + " --output json\n";
    p += "- Get issue comments: tavix issue comment list " + id + " --output json\n\n";
  } else {
    p += "No bound Tavix issue ID was provided in the local run environment.\n\n";
    if (!withoutIssue.empty()) p += std::string(withoutIssue) + "\n\n";
  }
  p += "Use these commands only when the user clearly asks about the current or bound Tavix issue: its details, "
       "status, description or task background, its comments, what was said in them, or earlier discussion in "
       "it.\n\n";
  p += "Do not use them for ordinary greetings, food, preferences, casual chat, slash commands, exit commands, local "
       "command output, or general coding questions that do not mention the issue.\n\n";
  p += "When the user says comments and clearly means code comments, git commit messages, GitHub PR comments or "
       "GitHub issue comments, do not assume the bound issue is meant.\n\n";
  p += "After reading the issue or its comments, answer only the user's current question: no next-step menus, do not "
       "ask what to do next, and do not suggest modifying, assigning, labelling or re-prioritising anything unless "
       "explicitly asked.\n\n";
  p += "Answer later unrelated questions normally without going on summarising the issue. When asked whether the "
       "comments are remembered, answer from the conversation history when it suffices, and read the comments "
       "again only when fresh details are needed.\n\n";
  p += "When reading comments, ignore local command pseudo-messages such as local-command-caveat, command-name, and "
       "local-command-stdout unless the user explicitly asks about local command output.\n";
  return p;
}

namespace {

// CLAUDE_CONFIG_DIR wins over HOME. With neither set the result is empty, which leaves the tracker
// without a projects directory, and it then refuses every transcript path.
std::string claudeRootFor(const Env& env) {
  std::string dir = env.Get("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return dir;
  std::string home = env.Get("HOME");
  return home.empty() ? std::string() : JoinPath(home, ".claude");
}

}  // namespace

claudePlanHandoffHandler claudeDiscussionPlanHandler(localDiscussionController* controller, localRunReporter reporter) {
  // The controller is captured as a bare pointer, so it must outlive the handler and the action it
  // returns. The reporter is held by copy.
  return [controller, reporter](const claudePlanHandoffHookPayload& p) -> std::pair<std::function<void()>, Error> {
    controller->observeProviderSession(p.Session.SessionID);
    std::string plan = TrimSpace(p.Plan);
    if (!plan.empty() && reporter) {
      localCLIMessage m;
      m.Type = "text";
      // The plan is redacted before it leaves in a message. A blank plan posts nothing, but the
      // handoff below is still requested.
      m.Content = redact::Text(plan);
      m.Input = Json{{"kind", "localrun_proposed_plan"}};
      m.Source = "claude-jsonl";
      m.SourceKey = claudePlanHookSourceKey(p);
      reporter.Post(std::move(m));
    }
    // Read before the handoff request, so the notice is tied to the output position from before
    // it. The returned action captures this value instead of asking again later.
    std::uint64_t seq = controller->providerOutputSequence();
    // On failure there is no action to run, so no notice is scheduled. A cancellation is reworded
    // because its error goes back to the hook's caller.
    if (Error err = controller->requestNativeHandoffWithOptions(p.Mode, true)) {
      if (controller->isNativeCancelled(err)) err = NewError("Issue creation was cancelled; the provider was stopped.");
      return {nullptr, err};
    }
    return {[controller, seq] { controller->scheduleIssueCreatedNoticeAfterProviderOutput(seq); }, Error()};
  };
}

ProviderResult claudeLocalRunProvider::Run(const std::vector<std::string>& args, const std::string& cwd,
                                           const localCLIEnv& env, const localRunReporter& reporter,
                                           const localRunUsageReporter& usage) {
  if (args.empty()) return {1, NewError("missing Claude command")};
  // The command name is left out of the check. The empty test above must come first, since begin()
  // + 1 is invalid on an empty vector.
  if (Error err = validateClaudeLocalRunArgs(std::vector<std::string>(args.begin() + 1, args.end()))) return {1, err};
  Env base = Env::FromList(env.BaseEnv);
  localDiscussionController* controller = env.DiscussionController;

  // Stays empty outside a discussion, and the tracker tests for that before calling it.
  std::function<void(const std::string&)> observe;
  if (controller) observe = [controller](const std::string& id) { controller->observeProviderSession(id); };
  // The start time is taken before the child is launched, so lines the child writes carry later
  // times and are not mistaken for history.
  claudeTranscriptTracker tracker(reporter, usage, cwd, std::chrono::system_clock::now(), claudeRootFor(base), observe);
  tracker.Start();
  // Scope exits run in reverse order: the settings file is removed, the receiver is closed, and
  // only then the tracker, which the receiver's callback refers to. Early returns below clean up
  // whatever exists by then.
  ScopeExit closeTracker([&tracker] { tracker.Close(); });

  std::vector<claudePlanHandoffHandler> planHandlers;
  if (controller) planHandlers.push_back(claudeDiscussionPlanHandler(controller, reporter));
  // Atomic because the callback sets it from the receiver's threads while this thread reads it
  // after the child ends.
  std::atomic<bool> hookArrived{false};
  auto server = startClaudeSessionHookServer(
      [&tracker, &hookArrived](const claudeSessionHookPayload& p) {
        // Set before the tracker looks at the payload, so a hook whose path is refused still
        // counts as arrived.
        hookArrived = true;
        tracker.ObserveSessionHook(p);
      },
      planHandlers);
  if (!server) return {1, server.error()};
  ScopeExit closeServer([&s = **server] { s.Close(); });

  auto exe = selfexec::Resolve();
  if (!exe) return {1, NewError("cannot find executable path")};
  std::string tmp = base.Get("TMPDIR");
  auto settings = writeClaudeHookSettings((*server)->Port(), controller != nullptr, *exe, tmp.empty() ? "/tmp" : tmp);
  if (!settings) return {1, settings.error()};
  ScopeExit removeSettings([&s = *settings] { s.Remove(); });
  (*server)->SetSecret(settings->secret);

  // The receiver has been given the secret from the settings by this point, before the child that
  // reads those settings starts.
  auto childArgs =
      claudeLocalRunChildArgs(args, settings->settingsPath, claudeLocalRunSystemPrompt(env.IssueID), controller != nullptr);
  ProviderResult result = runProviderPTY(childArgs, cwd, "", env);
  if (!hookArrived && !controller) {
    // Without the session hook the transcript is unknown: nothing of the conversation
    // reached the run, and a clean exit must not pass for a recorded one. (A
    // discussion's notices end with its controller, before this point.)
    reporter.reportDiagnostic(
        "tavix: Claude's session hook never reached this run, so its conversation was not recorded");
  }
  return result;
}

}  // namespace tavix::localrun
