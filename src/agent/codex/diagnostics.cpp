/*
 * Turns what a run knows about itself into text: timeout errors, activity descriptions, log lines
 * and the prompts sent to the app-server. A message becomes a short description such as
 * "status:running", and the predicates and the activity naming below work by matching such
 * strings, so a change of spelling on one side must be made on the other. A timeout error is built
 * from a diagnostic record plus the child's stderr tail. Apart from the version probe, which runs
 * a child process and blocks, the functions only compute or log, and they share no changing state.
 */
#include "agent/codex/codex.h"
#include "agent/diagnostics.h"
#include "agent/version.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

Duration codexVersionProbeTimeout = std::chrono::seconds(2);

namespace {

std::string nonEmptyValue(const std::string& v) { return TrimSpace(v).empty() ? "unknown" : v; }
// Differs from nonEmptyValue so that the error tells a run that named no model from an id or
// version that is not known.
std::string modelValue(const std::string& v) { return TrimSpace(v).empty() ? "default(empty)" : v; }

// Searched for as one literal piece of the stderr text; if the wording differs, only the extra
// diagnosis is lost.
constexpr std::string_view kModelRefreshStall =
    "failed to refresh available models: timeout waiting for child process to exit";

}  // namespace

std::string formatCodexDiagnosticFields(const codexTimeoutDiagnostic& d) {
  return "codex_version=" + Quote(nonEmptyValue(d.CodexVersion)) + " thread_id=" + Quote(nonEmptyValue(d.ThreadID)) +
         " turn_id=" + Quote(nonEmptyValue(d.TurnID)) + " model=" + Quote(modelValue(d.Model));
}

// The stderr tail is sanitized first, and that one result serves both the search for the known
// stall and the attachment at the end.
std::string buildCodexTimeoutDiagnosticError(const codexTimeoutDiagnostic& d, const std::string& tail) {
  std::string clean = sanitizeAgentDiagnostic(tail);
  std::string msg;
  if (d.Kind == 1) {
    msg = "codex semantic inactivity timeout after " + FormatDuration(d.Timeout) +
          " without agent progress (last activity: " + nonEmptyValue(d.LastActivity) + "; " +
          formatCodexDiagnosticFields(d) + ")";
  } else if (d.Kind == 2) {
    msg = "codex app-server no progress timeout after " + FormatDuration(d.Timeout) +
          ": received turn start but no item, message, tool, turn/completed, or error event (" +
          formatCodexDiagnosticFields(d) + ")";
  } else {
    // Any other Kind, including the default 0, gets no duration and no identifying fields.
    msg = "codex timed out";
  }
  if (Contains(clean, kModelRefreshStall)) {
    msg +=
        "; diagnosis: Codex stderr shows the model catalog refresh timed out. Try setting an explicit model, "
        "switching Codex CLI versions, or using another runtime while Codex app-server recovers";
  }
  return withAgentStderr(msg, "codex", clean);
}

// Each failure ends as "unknown" instead of an error, so a failed probe does not replace the
// timeout being reported.
std::string detectCodexVersionForDiagnostics(const std::string& exe, const std::vector<std::string>& env,
                                             const tavix::Logger* log) {
  ProcessSpec spec;
  spec.program = exe;
  spec.args = {"--version"};
  spec.env = env;
  spec.timeout = codexVersionProbeTimeout;
  spec.killGrace = Duration{0};
  spec.outputLimit = 64 << 10;
  // A background context keeps the probe independent of the run's own context, which leaves
  // spec.timeout as its time limit.
  auto r = RunProcess(Context::Background(), spec);
  if (!r || r->exitCode != 0) {
    if (log) log->Debug("codex version diagnostic failed", {{"error", r ? NewError("exit " + std::to_string(r->exitCode)) : r.error()}});
    return "unknown";
  }
  std::string v = TrimSpace(extractVersionLine(r->out));
  return v.empty() ? "unknown" : v;
}

// A status or tool message without its detail falls back to the bare type, so no dangling colon
// appears.
std::string describeCodexSemanticActivity(const Message& m) {
  if (m.Type == MessageStatus && !m.Status.empty()) return "status:" + m.Status;
  if ((m.Type == MessageToolUse || m.Type == MessageToolResult) && !m.Tool.empty()) return m.Type + ":" + m.Tool;
  return m.Type;
}

// Content and output are logged by length only, which keeps their text out of the log. A tool
// result produces two lines.
void logCodexAgentMessage(const tavix::Logger* log, const Message& m) {
  if (!log || !log->Enabled(LogLevel::Info)) return;
  log->Info("codex agent message received", {{"type", m.Type},
                                             {"tool", m.Tool},
                                             {"call_id", m.CallID},
                                             {"status", m.Status},
                                             {"content_len", m.Content.size()},
                                             {"output_len", m.Output.size()}});
  if (m.Type == MessageToolResult) {
    log->Info("codex tool_result observed", {{"tool", m.Tool}, {"call_id", m.CallID}, {"output_len", m.Output.size()}});
  }
}

// The two error descriptions must match exactly and the message delta by prefix, while the rest
// may appear anywhere: "item/commandExecution/outputDelta" gives "tool_running".
std::string codexActivityName(std::string_view d) {
  if (d == "error:retry") return "reconnecting";
  if (d == "error:terminal") return "connection_failed";
  if (HasPrefix(d, "item/agentMessage/delta")) return "generating";
  if (Contains(d, "commandExecution/outputDelta") || Contains(d, "fileChange/outputDelta") ||
      Contains(d, "mcpToolCall/progress")) {
    return "tool_running";
  }
  if (Contains(d, "reasoning")) return "analyzing";
  return {};
}

// Four fifths of a semantic timeout up to 30 s, otherwise 30 s: 10 s gives 8 s, 30 s gives 24 s,
// and 45 s, zero or a negative value gives 30 s.
Duration codexFirstTurnNoProgressTimeout(Duration semantic) {
  constexpr Duration kDefault = std::chrono::seconds(30);
  if (semantic > Duration{0} && semantic <= kDefault) {
    Duration four = semantic * 4 / 5;
    // A single tick would round down to zero, so the semantic timeout itself is returned then.
    return four > Duration{0} ? four : semantic;
  }
  return kDefault;
}

bool isCodexSemanticProgressActivity(std::string_view d) { return !d.empty() && d != "error:retry"; }
// Stricter than the check above: "status:running" only says that the turn has begun, so it does
// not count as first progress. "error:terminal" counts in both.
bool isCodexFirstTurnProgressActivity(std::string_view d) {
  return !d.empty() && d != "status:running" && d != "error:retry";
}

std::string codexRevisePrompt(std::string_view feedback) {
  std::string f = TrimSpace(feedback);
  if (!f.empty()) {
    return "Please revise the plan based on this feedback, and do not execute anything yet — produce an updated plan "
           "for review:\n\n" +
           f;
  }
  return "Please revise the plan. Do not execute anything yet; produce an updated plan for review.";
}

std::string codexExecuteClearedContextPrompt(std::string_view plan) {
  std::string out =
      "Starting from a fresh context with no prior planning conversation. The following plan has already been "
      "approved — implement it now and do not re-plan or ask for re-approval.";
  std::string p = TrimSpace(plan);
  if (!p.empty()) out += "\n\nApproved plan:\n\n" + p;
  return out;
}

// The notice is prepended only when a resume was expected, did not happen and the notice is not
// suppressed; otherwise the prompt goes out unchanged.
std::string codexTurnInputText(const ExecOptions& opts, const std::string& prompt, bool resumed) {
  if (opts.ResumeExpected && !opts.SuppressResumeNotice && !resumed) {
    return "[System notice] You were expected to continue an earlier conversation, but restoring that session failed "
           "and this is a fresh thread with no memory of the previous turns. Rebuild context from the issue/thread, "
           "and when you reply, tell the user up front (one short sentence) that the previous conversation context "
           "could not be restored and this is a new session.\n\n" +
           prompt;
  }
  return prompt;
}

}  // namespace tavix::agent
