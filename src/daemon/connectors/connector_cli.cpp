/*
 * Runs one logical vendor command by trying alternative spellings until one gives a final outcome,
 * and finds the executable to run. A failed child is classified by its exit code and by phrases in
 * its stderr, and only a rejected spelling leads on to the next plan. Lookups are split in two:
 * resolve searches without touching shared state, while cached, prime and forget share one slot
 * per vendor and a generation counter under mu_. The generation noted when a search begins decides
 * whether its answer is kept.
 */
#include "daemon/connectors/connector_cli.h"

#include <sys/stat.h>

#include "base/duration.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/state/agent_discovery.h"
#include "daemon/state/login_shell.h"

namespace tavix::daemon::connectors {

namespace {

constexpr std::size_t kErrorTextBytes = 600;

// Only the text is lower-cased, so each phrase must be written in lower case or it can never
// match.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  const std::string lower = ToLower(text);
  for (std::string_view p : phrases) {
    if (Contains(lower, p)) return true;
  }
  return false;
}

std::optional<std::string> loginShellLookup(const Env& env, const std::string& name) {
  ShellResolved found = resolveAgentsViaLoginShell(env, {name});
  auto it = found.find(name);
  if (it == found.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The function-local static is built once, and its address stays valid for background looks that
// hold the spec by reference.
const vendorSpec& dwsSpec() {
  static const vendorSpec spec{Vendor::DingTalk,
                               "dws",
                               "dingtalk",
                               "dws_not_installed",
                               "the dws CLI was not found on this machine",
                               {".local/bin/dws", ".dws/bin/dws"},
                               "dws is not signed in to DingTalk on this machine"};
  return spec;
}

const vendorSpec& larkSpec() {
  static const vendorSpec spec{Vendor::Feishu,
                               "lark-cli",
                               "feishu",
                               "lark_cli_not_installed",
                               "the lark-cli binary was not found on this machine",
                               {".local/bin/lark-cli", ".npm-global/bin/lark-cli"},
                               "lark-cli is not signed in to Feishu on this machine"};
  return spec;
}

// The branch here must match the one in findVendorFailure, which searches the chain by concrete
// type.
Error vendorFailure(const vendorSpec& v, std::string reason, std::string message) {
  if (v.vendor == Vendor::DingTalk) return MakeError<dwsFailure>(std::move(reason), std::move(message));
  return MakeError<larkFailure>(std::move(reason), std::move(message));
}

const connectorFailure* findVendorFailure(const vendorSpec& v, const Error& err) {
  if (v.vendor == Vendor::DingTalk) return As<dwsFailure>(err);
  return As<larkFailure>(err);
}

std::string clipErrorText(std::string_view text) {
  if (text.size() <= kErrorTextBytes) return std::string(text);
  return std::string(text.substr(0, kErrorTextBytes)) + "\u2026";
}

bool isDwsUnknownCommand(std::string_view s) {
  return containsAny(s, {"unknown command", "unknown flag", "unknown shorthand flag", "unknown_command",
                         "unknown_flag", "is not a dws command"});
}

bool isLarkUnknownCommand(std::string_view s) {
  return containsAny(s, {"unknown command", "unknown flag", "unknown shorthand flag", "unknown_command",
                         "unknown_flag", "is not a lark-cli command"});
}

bool isLarkAuthFailure(std::string_view s) {
  return containsAny(s, {"\"type\": \"auth\"", "\"type\":\"auth\"", "not signed in", "not authenticated",
                         "unauthenticated", "please login", "please log in", "auth login", "token does not exist"});
}

bool isLarkNotConfigured(std::string_view s) {
  return containsAny(s, {"config init", "not configured", "no app", "missing app", "appid is empty", "app id is empty"});
}

// Parsing is told not to throw, so text that is not one whole JSON value ends at the is_object
// test. The message is trimmed before the cut at the newline: "\n denied\nhint" gives "denied",
// not an empty first line.
std::string extractDwsErrorMessage(std::string_view stderrText) {
  Json j = Json::parse(TrimSpace(stderrText), nullptr, false);
  if (!j.is_object()) return "";
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return "";
  auto m = e->find("message");
  if (m == e->end() || !m->is_string()) return "";
  std::string msg = TrimSpace(m->get<std::string>());
  if (msg.empty()) return "";
  return TrimSpace(msg.substr(0, msg.find('\n')));
}

// Falls back from the envelope's message to the clipped stderr, and to the run error only when the
// program printed nothing there.
std::string summarizeDwsError(std::string_view stderrText, const Error& runErr) {
  if (std::string msg = extractDwsErrorMessage(stderrText); !msg.empty()) return msg;
  if (stderrText.empty()) return runErr.Message();
  return clipErrorText(stderrText);
}

std::vector<std::string> withDwsGlobalFlags(std::vector<std::string> args) {
  args.insert(args.end(), {"--format", "json"});
  return args;
}
std::vector<std::string> withLarkUserFlags(std::vector<std::string> args) {
  args.insert(args.end(), {"--as", "user"});
  return args;
}
std::vector<std::string> withLarkJSONFlags(std::vector<std::string> args) {
  args.insert(args.end(), {"--format", "json"});
  return args;
}

std::vector<std::string> vendorChildEnv(const vendorSpec& v, const Env& env) {
  std::vector<std::string> out = probeChildEnv(env);
  if (v.vendor == Vendor::Feishu) {
    out.insert(out.end(), {"LARKSUITE_CLI_NO_UPDATE_NOTIFIER=1", "LARKSUITE_CLI_NO_SKILLS_NOTIFIER=1"});
  }
  return out;
}

// Each plan gets its own time limit, so three plans at the default 45 seconds may take up to 135
// seconds together, unless the caller's context ends first.
commandRun runVendorCommand(const Context& ctx, const vendorSpec& v, const Env& env, const std::string& path,
                            const std::vector<commandPlan>& plans, const Logger& logger, const runLimits& limits) {
  const std::string program(v.program);
  const bool dws = v.vendor == Vendor::DingTalk;
  commandRun rejected;
  bool anyRejected = false;
  for (const commandPlan& plan : plans) {
    auto [planCtx, cancel] = WithTimeout(ctx, limits.timeout);
    ProcessSpec spec;
    spec.program = path;
    spec.args = plan.args;
    spec.env = vendorChildEnv(v, env);
    spec.outputLimit = limits.maxOutput;
    spec.killGrace = std::chrono::seconds(2);
    // A program that answered and exited may leave a child (an update check, say)
    // holding its output: what it printed is the answer.
    spec.outputGrace = kVendorOutputGrace;
    Result<ProcessResult> ran = RunProcess(planCtx, spec);
    // Must be read before cancel(), after which the context would report the cancellation made
    // here instead of a deadline.
    const Error planErr = planCtx.Err();
    cancel();
    // Success is tested before the deadline, so a complete answer counts even if the time ran out
    // just as the program exited.
    if (ran && ran->Success()) {
      logger.Debug(program + " invocation succeeded",
                   {{"family", plan.family}, {"bytes", static_cast<std::int64_t>(ran->out.size())}});
      return {std::move(ran->out), plan.family, {}};
    }
    if (Is(planErr, ErrDeadlineExceeded)) {
      return {"", plan.family,
              vendorFailure(v, "command_failed",
                            program + " timed out after " + FormatDuration(limits.timeout))};
    }
    // The caller's cancellation is no vendor failure, so it is returned before the output of a
    // stopped child can be taken for a diagnosis.
    if (Error parent = ctx.Err()) return {"", plan.family, parent};
    // When the run itself gave an error there is no stderr; the empty text matches no phrase, and
    // the summary falls back to that error.
    const std::string stderrText = ran ? TrimSpace(ran->err) : std::string();
    const Error runErr = ran ? NewError(ExitStatus{ran->exitCode, ran->termSignal, false}.String()) : ran.error();
    if (dws && ran && ran->exitCode == dwsExitAuth) {
      return {"", plan.family, vendorFailure(v, "not_authenticated", std::string(v.notAuthenticatedMessage))};
    }
    const bool unknown = dws ? isDwsUnknownCommand(stderrText) : isLarkUnknownCommand(stderrText);
    if (!dws && isLarkNotConfigured(stderrText)) {
      return {"", plan.family,
              vendorFailure(v, "not_configured", "lark-cli has no Feishu app configured on this machine")};
    }
    // A rejected spelling takes precedence over the sign-in phrases: stderr such as unknown
    // command "auth login" matches both lists, and must lead to the next plan, not to a sign-in
    // failure.
    if (!dws && !unknown && isLarkAuthFailure(stderrText)) {
      return {"", plan.family, vendorFailure(v, "not_authenticated", std::string(v.notAuthenticatedMessage))};
    }
    if (unknown) {
      logger.Debug(program + " rejected invocation spelling, trying next plan",
                   {{"family", plan.family}, {"stderr", clipErrorText(stderrText)}});
      // Overwritten by each rejection, so the last one is reported if no plan is accepted.
      rejected = {"", "", vendorFailure(v, "command_failed", summarizeDwsError(stderrText, runErr))};
      anyRejected = true;
      continue;
    }
    return {"", plan.family, vendorFailure(v, "command_failed", summarizeDwsError(stderrText, runErr))};
  }
  if (anyRejected) return rejected;
  // Reached only with an empty plan list, since every pass through the loop either returns or
  // records a rejection.
  return {"", "", vendorFailure(v, "command_failed", program + " produced no usable invocation")};
}

// An empty lookup or clock gets a default, but an empty starter stays empty: cached and prime test
// it to learn whether background looks are possible.
programLocator::programLocator(Env env, ShellLookup shellLookup, Clock now, std::chrono::steady_clock::duration ttl,
                               Starter start)
    : env_(std::move(env)),
      shellLookup_(shellLookup ? std::move(shellLookup) : ShellLookup(loginShellLookup)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      ttl_(ttl),
      start_(std::move(start)) {}

Result<std::string> programLocator::resolve(const vendorSpec& v) const {
  const std::string name(v.program);
  if (auto onPath = LookPathIn(name, env_.Get("PATH"))) return *onPath;
  if (auto viaShell = shellLookup_(env_, name); viaShell && !viaShell->empty()) return *viaShell;
  // Without HOME the fallbacks are skipped, as they are only meaningful below it.
  if (const std::string home = env_.Get("HOME"); !home.empty()) {
    for (std::string_view rel : v.homeFallbacks) {
      const std::string candidate = JoinPath(home, rel);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
    }
  }
  return Fail(vendorFailure(v, std::string(v.notInstalledReason), std::string(v.notInstalledMessage)));
}

// Clears the flag and wakes waiters even when the answer is dropped, or they would wait forever. A
// look begun at generation 3 that ends after forget() made it 4 stores nothing. An empty path is
// stored too, so a missing program is also remembered for the ttl.
void programLocator::keepLocked(slot& s, std::uint64_t generation, std::string path) {
  s.looking = false;
  if (generation == generation_) s.answer = entry{std::move(path), now_()};
  looked_.notify_all();
}

// `v` is one of the two specs, which live as long as the program; the locator outlives
// the look, as its owner joins the threads it starts.
void programLocator::startLookLocked(const vendorSpec& v, slot& s) {
  s.looking = true;
  // The starter is called with mu_ held and the look locks mu_ itself, so the starter must hand it
  // to another thread and not run it inline. The generation is copied here, still under the lock.
  start_([this, &v, &s, generation = generation_] {
    Result<std::string> found = resolve(v);
    std::lock_guard lk(mu_);
    keepLocked(s, generation, found ? *found : std::string());
  });
}

// With a ttl of 60 seconds, an answer aged 59 is returned at once. At 60 it is stale: with a
// starter it is still returned while one look runs behind it, without one the caller searches
// again. An empty result means the program was not found.
std::string programLocator::cached(const vendorSpec& v) {
  std::unique_lock lk(mu_);
  slot& s = slotOf(v);
  for (;;) {
    if (freshLocked(s)) return s.answer->path;
    if (s.answer && start_) {
      if (!s.looking) startLookLocked(v, s);
      return s.answer->path;
    }
    // Another thread is already searching, so this one waits instead of starting a second login
    // shell. The loop then tests everything again, since forget() may have discarded that answer.
    if (s.looking) {
      looked_.wait(lk);
      continue;
    }
    s.looking = true;
    const std::uint64_t generation = generation_;
    // The search may run a login shell, so the lock is released; the looking flag keeps other
    // callers from searching meanwhile.
    lk.unlock();
    Result<std::string> found = resolve(v);
    lk.lock();
    std::string path = found ? *found : std::string();
    const bool kept = generation == generation_;
    keepLocked(s, generation, path);
    // Returning the path directly ends the call even if the ttl has already passed. If forget()
    // ran during the search, the result may predate an install, so the loop searches again.
    if (kept) return path;
  }
}

// Without a starter this does nothing, and the first cached() call makes the look itself.
void programLocator::prime(const vendorSpec& v) {
  if (!start_) return;
  std::lock_guard lk(mu_);
  slot& s = slotOf(v);
  if (!s.looking && !freshLocked(s)) startLookLocked(v, s);
}

// The looking flags are left alone: a search under way still has to clear its own flag, and the
// raised generation makes it drop its result.
void programLocator::forget() {
  std::lock_guard lk(mu_);
  ++generation_;
  dws_.answer.reset();
  lark_.answer.reset();
}

}  // namespace tavix::daemon::connectors
