// The connector setup jobs: one slot per connector, the job's state as each runtime is
// shown it, the worker with its watchdog, and the DingTalk steps with the device
// login whose verification address reaches the server through the job's state.
#include <re2/re2.h>

#include <condition_variable>
#include <thread>

#include "base/strings.h"
#include "daemon/connectors/setup_job.h"
#include "net/url.h"
#include "platform/sysinfo.h"
#include "protocol/url_checks.h"

namespace tavix::daemon::connectors {

namespace {

// Matches the ESC [ ... letter sequences used for colours and simple cursor moves. Like the other
// patterns here it is compiled once, on first use.
const RE2& dwsANSI() {
  static const RE2 re("\\x1b\\[[0-9;]*[A-Za-z]");
  return re;
}
const RE2& dwsURL() {
  // The match also ends at the box-drawing bar, so an address printed inside a frame doesn't pick
  // up the border.
  static const RE2 re("(https://[^\\s│<>\"']+)");
  return re;
}
const RE2& dwsUserCode() {
  // Accepts the ASCII and the full-width colon and ignores case. The code itself must be 4 to 32
  // letters, digits or hyphens.
  static const RE2 re("(?i)(?:授权码|user code|authorization code)\\s*[:：]\\s*([A-Z0-9-]{4,32})");
  return re;
}
const RE2& dwsExpiry() {
  // At most four digits are captured, so the later std::stoll sees no more than 9999 and can't
  // overflow.
  static const RE2 re("(?:授权码将在\\s*|expires in\\s*)([0-9]{1,4})");
  return re;
}

// In seconds; serves both as the assumed lifetime before the output names one and as the cap on
// what it names.
constexpr std::int64_t kMaxCodeLifetime = 600;

bool hasQuery(const std::string& url) {
  auto u = net::ParseURL(url);
  return u && !u->RawQuery.empty();
}

}  // namespace

// Has to run before the patterns are applied: a colour sequence between a label and its code would
// keep them from matching.
std::string stripTerminalColours(std::string_view line) {
  std::string s(line);
  RE2::GlobalReplace(&s, dwsANSI(), "");
  return s;
}

// FindAndConsume moves input past each match, so several addresses on one line come back in
// printed order. They are merely candidates; the caller checks them.
std::vector<std::string> verificationURLCandidates(std::string_view line) {
  std::vector<std::string> out;
  re2::StringPiece input(line.data(), line.size());
  std::string url;
  while (RE2::FindAndConsume(&input, dwsURL(), &url)) out.push_back(url);
  return out;
}

// Updates just the fields this line mentions and leaves the rest, so code, expiry and address may
// arrive on different lines and in any order.
void parseDwsAuthorizationLine(std::string_view raw, dwsLoginState& state, SysTime now) {
  const std::string line = stripTerminalColours(raw);
  std::string code;
  if (RE2::PartialMatch(line, dwsUserCode(), &code)) state.userCode = code;
  std::string seconds;
  if (RE2::PartialMatch(line, dwsExpiry(), &seconds)) {
    const std::int64_t n = std::stoll(seconds);
    // Zero is ignored and keeps the earlier expiry. A stated 900 is cut to 600 seconds from now.
    if (n > 0) state.expiresAt = FormatRFC3339(now + std::chrono::seconds(std::min(n, kMaxCodeLifetime)));
  }
  for (const std::string& candidate : verificationURLCandidates(line)) {
    if (!protocol::ValidDingtalkVerificationURL(candidate)) continue;
    // The first valid address is taken, and after that only one with a query replaces it, so an
    // address that carries parameters isn't lost to a plain one printed later.
    if (state.verificationURL.empty() || hasQuery(candidate)) state.verificationURL = candidate;
  }
}

// Lines may span several calls; the unfinished part waits in pending_. Each complete line is
// handed to onLine_ on the calling thread, without its newline.
Error lineSplitter::Write(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      std::string line = std::move(pending_);
      pending_.clear();
      if (dropCR_ && !line.empty() && line.back() == '\r') line.pop_back();
      onLine_(std::move(line));
      continue;
    }
    // With a limit of 65535, that many bytes followed by a newline still pass; one more byte
    // before the newline is an error, which bounds the memory used by endless output.
    if (pending_.size() >= maxLine_) return NewError("authorization output line too long");
    pending_.push_back(c);
  }
  return {};
}

// To be called once input has ended: a last line without a newline is either delivered or dropped,
// and the buffer is empty afterwards.
void lineSplitter::Finish(bool deliver) {
  if (deliver && !pending_.empty()) {
    std::string line = std::move(pending_);
    if (dropCR_ && !line.empty() && line.back() == '\r') line.pop_back();
    onLine_(std::move(line));
  }
  pending_.clear();
}

// Runs a child and feeds one of its output streams to the splitter from a separate thread, so the
// splitter's callback runs there and not on the caller's thread. By the time this returns that
// thread has been joined, and the caller may use the splitter and its captured state freely.
streamedRun runStreamedChild(const Context& runCtx, SubprocessSpec spec, bool readStderr, lineSplitter& splitter,
                             Duration afterExit) {
  streamedRun r;
  spec.stdinMode = Stdio::Null();
  // The stream that isn't read goes to the null device; an unread pipe could fill up and block the
  // child.
  spec.stdoutMode = readStderr ? Stdio::Null() : Stdio::Pipe();
  spec.stderrMode = readStderr ? Stdio::Pipe() : Stdio::Null();
  Result<Subprocess> child = Subprocess::Start(spec);
  if (!child) {
    r.startErr = child.error();
    return r;
  }
  // Two contexts, so that reading can be stopped without killing the child, and the child killed
  // without cutting off output already written. Both end with runCtx.
  auto [readCtx, stopReading] = WithCancel(runCtx);
  auto [killCtx, kill] = WithCancel(runCtx);
  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;
  std::thread reader([&, readCtx = readCtx, kill = kill] {
    char buf[8192];
    while (true) {
      Result<size_t> n = readStderr ? child->ReadStderr(readCtx, buf, sizeof buf)
                                    : child->ReadStdout(readCtx, buf, sizeof buf);
      if (!n || *n == 0) break;
      if (Error err = splitter.Write(std::string_view(buf, *n))) {
        r.splitErr = err;
        // Nobody drains the pipe after a splitter error, so the child is ended rather than left to
        // block on it.
        kill();
        break;
      }
    }
    std::lock_guard lk(mu);
    readerDone = true;
    cv.notify_all();
  });
  (void)child->WaitExit(killCtx);
  {
    std::unique_lock lk(mu);
    // After the child's exit the reader gets a limited time to drain the rest. A descendant that
    // inherited the pipe could keep it open, and waiting for end of file would then have no bound.
    cv.wait_for(lk, afterExit, [&] { return readerDone; });
  }
  stopReading();
  // The thread refers to r, child and the locals above, so it must be joined before any of them is
  // read or destroyed.
  reader.join();
  r.status = child->Wait(killCtx);
  kill();
  return r;
}

// When services are given, the locator's background lookups run as their tasks; otherwise it gets
// an empty starter.
DocumentConnectors::DocumentConnectors(DocumentConnectorsDeps deps)
    : deps_(std::move(deps)),
      logger_(deps_.logger),
      locator_(deps_.env, deps_.shellLookup, {}, programLocator::kDefaultTTL,
               deps_.services ? programLocator::Starter([services = deps_.services](std::function<void()> look) {
                 services->goAsync("program lookup", std::move(look));
               })
                             : programLocator::Starter()),
      dingtalk_(std::make_unique<setupSlot>()),
      feishu_(std::make_unique<setupSlot>()) {}

DocumentConnectors::~DocumentConnectors() = default;

DocumentConnectors::setupSlot& DocumentConnectors::slotOf(const vendorSpec& v) {
  return v.vendor == Vendor::DingTalk ? *dingtalk_ : *feishu_;
}

// Reads the job without locking, so the caller must hold the slot's lock, as startSetup and
// reportActiveSetup do.
OrderedJson DocumentConnectors::setupEnvironment(const vendorSpec& v, const setupJob& job,
                                                 const std::string& runtimeID) const {
  protocol::ConnectorSetupState shown = job.state;
  // Another runtime learns that the connector is busy. The state is replaced as a whole, so the
  // owner's sign-in address and code don't reach it.
  if (runtimeID != job.runtimeID) shown = protocol::ConnectorSetupState{"busy", "busy", "", "", "", ""};
  OrderedJson env = OrderedJson::object();
  env["installed"] = job.installed;
  env["authenticated"] = job.authenticated;
  env["version"] = job.version;
  env["platform"] = platform::OSName();
  env["setup_supported"] = true;
  if (v.vendor == Vendor::Feishu) {
    env["skills_installed"] = job.skillsInstalled;
    env["configured"] = job.configured;
  }
  env["setup"] = OrderedJson(shown);
  return env;
}

// Keeps at most one unfinished job per connector. A request during a running job, or one repeating
// the ID of the slot's job, is answered with that job's state; a finished job with a different ID
// is replaced.
void DocumentConnectors::startSetup(const Context& ctx, const vendorSpec& v, const DaemonHeartbeatPendingDocs& req,
                                    const Runtime& rt) {
  setupSlot& slot = slotOf(v);
  std::unique_lock lk(slot.mu);
  if (slot.job && (!slot.job->done || slot.job->state.ID == req.ID)) {
    OrderedJson env = setupEnvironment(v, *slot.job, rt.ID);
    // The snapshot is taken under the lock and sent after its release, so a slow report doesn't
    // hold up the worker's updates.
    lk.unlock();
    reportEnvironment(ctx, v, rt, req.ID, std::move(env));
    return;
  }
  // Bound to the daemon, not to the heartbeat that brought the request: the job
  // outlives its request and ends with the daemon (or its own limits).
  const Context base = deps_.services ? deps_.services->rootContext() : ctx;
  auto [jobCtx, cancel] = WithCancel(base);
  auto job = std::make_shared<setupJob>();
  job->runtimeID = rt.ID;
  job->runtime = rt;
  job->cancel = cancel;
  job->createdAt = deps_.clock->Now();
  job->lastSeen = job->createdAt;
  job->state.ID = req.ID;
  job->state.Stage = "preparing";
  // Must be stored before the worker starts, because updateSetup refuses changes from a job that
  // isn't the one in the slot.
  slot.job = job;
  OrderedJson env = setupEnvironment(v, *job, rt.ID);
  lk.unlock();
  // v is captured by reference, so the spec passed in must outlive the job.
  deps_.services->goAsync(std::string(v.label) + " setup " + req.ID,
                [this, &v, job, jobCtx = jobCtx] { runSetup(jobCtx, v, job); });
  reportEnvironment(ctx, v, rt, req.ID, std::move(env));
}

// Returns false when there is nothing to show and the caller should handle the request another
// way: no job, one that ended "ready", or a finished one of another runtime. A failed or cancelled
// job stays visible to its own runtime.
bool DocumentConnectors::reportActiveSetup(const Context& ctx, const vendorSpec& v,
                                           const DaemonHeartbeatPendingDocs& req, const Runtime& rt) {
  setupSlot& slot = slotOf(v);
  std::unique_lock lk(slot.mu);
  const std::shared_ptr<setupJob>& job = slot.job;
  if (!job || (job->done && job->state.Stage == "ready") || (job->done && job->runtimeID != rt.ID)) return false;
  // A check from the owner is the sign of life watchSetup waits for; checks from other runtimes
  // don't extend the job.
  if (job->runtimeID == rt.ID) job->lastSeen = deps_.clock->Now();
  OrderedJson env = setupEnvironment(v, *job, rt.ID);
  lk.unlock();
  reportEnvironment(ctx, v, rt, req.ID, std::move(env));
  return true;
}

// Here req.NodeID names the setup to cancel, while req.ID identifies the cancel request itself.
// Other runtimes, wrong IDs and finished jobs leave the job untouched, and the current state is
// reported in any case.
void DocumentConnectors::cancelSetup(const Context& ctx, const vendorSpec& v, const DaemonHeartbeatPendingDocs& req,
                                     const Runtime& rt) {
  {
    setupSlot& slot = slotOf(v);
    std::lock_guard lk(slot.mu);
    const std::shared_ptr<setupJob>& job = slot.job;
    if (job && job->runtimeID == rt.ID && job->state.ID == req.NodeID && !job->done) {
      // This is an interim stage: the worker notices the cancelled context and writes the final
      // one in runSetup.
      job->state.Stage = "cancelling";
      job->state.VerificationURL.clear();
      job->state.UserCode.clear();
      job->state.ExpiresAt.clear();
      job->cancel();
    }
  }
  if (reportActiveSetup(ctx, v, req, rt)) return;
  // With no job left to report, the request is answered as an ordinary check.
  DaemonHeartbeatPendingDocs check = req;
  check.Kind = "check";
  handleDocs(ctx, v, check, rt);
}

// The one path for the worker's changes to the shared state. It returns false once the job has
// been replaced or is done. fn runs under the slot's lock and must not take it again.
bool DocumentConnectors::updateSetup(const vendorSpec& v, const std::shared_ptr<setupJob>& job,
                                     const std::function<void(setupJob&)>& fn) {
  setupSlot& slot = slotOf(v);
  std::lock_guard lk(slot.mu);
  if (slot.job != job || job->done) return false;
  fn(*job);
  return true;
}

// Starts the watchdog, runs the vendor's steps and writes the final state in one update, so no
// reader sees a finished job that still has a sign-in address.
void DocumentConnectors::runSetup(const Context& jobCtx, const vendorSpec& v, const std::shared_ptr<setupJob>& job) {
  deps_.services->goAsync(std::string(v.label) + " setup watchdog " + job->state.ID,
                [this, &v, job, jobCtx] { watchSetup(jobCtx, v, job); });
  const bool feishu = v.vendor == Vendor::Feishu;
  stageSetter setStage = [this, &v, job, jobCtx, feishu](const std::string& stage) {
    // Feishu keeps "cancelling" until the end; DingTalk moves on until it notices.
    if (feishu && jobCtx.Err()) return;
    updateSetup(v, job, [&](setupJob& j) { j.state.Stage = stage; });
  };
  const Error err = feishu ? prepareAndAuthorizeFeishu(jobCtx, job, setStage)
                           : prepareAndAuthorizeDingtalk(jobCtx, job, setStage);
  if (err) {
    logger_.Warn(std::string(v.label) + " setup failed", {{"setup_id", job->state.ID}, {"error", err}});
  }
  updateSetup(v, job, [&](setupJob& j) {
    j.state.VerificationURL.clear();
    j.state.UserCode.clear();
    j.state.ExpiresAt.clear();
    if (!err) {
      j.state.Stage = "ready";
    } else {
      const connectorFailure* f = findVendorFailure(v, err);
      // Reasons in rising order of precedence: "setup_failed", the connector failure's own reason,
      // "cancelled", "authorization_expired". They apply to errors alone; steps that succeed end
      // in "ready" even if a cancel arrives late.
      j.state.Reason = f ? f->Reason : "setup_failed";
      j.state.Stage = "failed";
      // Tested before the context, because the deadline cancels it too and would otherwise be
      // shown as an ordinary cancellation.
      if (j.expired) {
        j.state.Reason = "authorization_expired";
      } else if (jobCtx.Err()) {
        j.state.Stage = "cancelled";
        j.state.Reason = "cancelled";
      }
    }
    // From here on updateSetup rejects changes to this job, and startSetup may replace it.
    j.done = true;
  });
  // Wakes the watchdog from its sleep so that it ends with the job.
  job->cancel();
}

// Sleep returns an error once the job's context is cancelled, which ends the loop. Otherwise each
// tick checks the total age first and the owner's silence second.
void DocumentConnectors::watchSetup(const Context& jobCtx, const vendorSpec& v, const std::shared_ptr<setupJob>& job) {
  while (!deps_.clock->Sleep(jobCtx, deps_.setup.watchdogTick)) {
    std::lock_guard lk(slotOf(v).mu);
    const SysTime now = deps_.clock->Now();
    if (now - job->createdAt >= deps_.setup.jobDeadline) {
      // Set under the lock and before the cancel, so the worker's final update is sure to find it.
      job->expired = true;
      job->cancel();
      return;
    }
    if (now - job->lastSeen > deps_.setup.ownerSilence) {
      logger_.Warn(std::string(v.label) + " setup abandoned: no check from its runtime",
                   {{"setup_id", job->state.ID}, {"runtime_id", job->runtimeID}});
      // expired stays false here, so an abandoned job ends as "cancelled".
      job->cancel();
      return;
    }
  }
}

// A program already present skips the "downloading" stage. Installation details go to the log,
// while the caller gets an "install_failed" failure with the given general text.
Result<std::string> DocumentConnectors::locateOrInstall(const Context& ctx, const vendorSpec& v,
                                                        const stageSetter& setStage, std::string_view installFailure) {
  if (Result<std::string> found = locator_.resolve(v)) return found;
  setStage("downloading");
  Result<std::string> installed =
      installConnectorBinary(ctx, v, deps_.releases.of(v), deps_.env.Get("HOME"), deps_.platform);
  if (!installed) {
    logger_.Warn(std::string(v.program) + " installation failed", {{"error", installed.error()}});
    return Fail(vendorFailure(v, "install_failed", std::string(installFailure)));
  }
  logger_.Info(std::string(v.program) + " installed", {{"path", *installed}});
  locator_.forget();
  return installed;
}

// The steps build on each other: a program that answers with a version, its skills, then a
// confirmed sign-in. The first error ends the sequence and runSetup turns it into the final state.
Error DocumentConnectors::prepareAndAuthorizeDingtalk(const Context& ctx, const std::shared_ptr<setupJob>& job,
                                                      const stageSetter& setStage) {
  const vendorSpec& v = dwsSpec();
  Result<std::string> path = locateOrInstall(ctx, v, setStage, "DWS installation failed");
  if (!path) return path.error();
  commandRun ver = run(ctx, v, *path, dwsVersionPlans());
  if (ver.err) return ver.err;
  Result<std::string> version = parseDwsVersion(ver.output);
  if (!version) return version.error();
  // installed is set after the program has run and named its version, not as soon as a file is
  // found.
  updateSetup(v, job, [&](setupJob& j) {
    j.installed = true;
    j.version = *version;
  });

  setStage("installing_skills");
  {
    // This step has its own time limit below the job's, and cancelling the job ends it too.
    auto [skillCtx, cancel] = WithTimeout(ctx, deps_.setup.skillSetup);
    ProcessSpec spec;
    spec.program = *path;
    spec.args = {"skill", "setup", "--mode", "multi", "--yes", "--format", "json"};
    spec.env = vendorChildEnv(v, deps_.env);
    spec.outputLimit = 1;  // discarded
    Result<ProcessResult> ran = RunProcess(skillCtx, spec);
    cancel();
    if (!ran || !ran->Success()) return vendorFailure(v, "skills_failed", "DWS skills installation failed");
  }

  setStage("authorizing");
  Result<bool> signedIn = readDwsAuthentication(ctx, *path);
  if (!signedIn) return signedIn.error();
  if (!*signedIn) {
    if (Error err = loginDingtalkDevice(ctx, job, *path)) return err;
    // The status is read again because a clean exit of the login alone isn't taken as proof of a
    // usable account.
    signedIn = readDwsAuthentication(ctx, *path);
    if (!signedIn) return signedIn.error();
    if (!*signedIn) return vendorFailure(v, "authorization_failed", "DWS login did not produce a usable account");
  }
  updateSetup(v, job, [](setupJob& j) { j.authenticated = true; });
  return {};
}

Result<bool> DocumentConnectors::readDwsAuthentication(const Context& ctx, const std::string& path) {
  const vendorSpec& v = dwsSpec();
  commandRun st = run(ctx, v, path, dwsAuthStatusPlans());
  if (st.err) {
    const connectorFailure* f = findVendorFailure(v, st.err);
    // Being signed out is an answer here, not an error; false leads the caller into the device
    // login.
    if (f && f->Reason == "not_authenticated") return false;
    return Fail(st.err);
  }
  return parseDwsAuthStatus(st.output);
}

// Runs the device login and publishes its address and code while the program is still waiting for
// the user. The callback changes working and code on the reader thread; this function touches them
// again after runStreamedChild has joined it.
Error DocumentConnectors::loginDingtalkDevice(const Context& ctx, const std::shared_ptr<setupJob>& job,
                                              const std::string& path) {
  const vendorSpec& v = dwsSpec();
  auto [loginCtx, cancel] = WithTimeout(ctx, deps_.setup.login);
  dwsLoginState working;
  // An assumed expiry, so that one can be shown even if the output never states it.
  working.expiresAt = FormatRFC3339(deps_.clock->Now() + std::chrono::seconds(kMaxCodeLifetime));
  std::string code = "authorization_failed";
  lineSplitter splitter(65535, true, [&](std::string line) {
    parseDwsAuthorizationLine(line, working, deps_.clock->Now());
    // These marks are independent and the last match wins, so a later line can refine the code. It
    // matters only if the run fails.
    if (Contains(line, "设备授权码已过期") || Contains(line, "expired_token")) code = "authorization_expired";
    if (Contains(line, "拒绝") || Contains(line, "access_denied")) code = "authorization_denied";
    if (Contains(line, "CLI 数据访问权限") || Contains(line, "CLI数据访问权限")) code = "organization_permission";
    // Nothing is published before a valid address is known; a user code printed earlier waits in
    // working and goes out together with it.
    if (working.verificationURL.empty()) return;
    updateSetup(v, job, [&](setupJob& j) {
      // Output arriving after a cancel must not put the address back or hide the "cancelling"
      // stage.
      if (j.state.Stage == "cancelling") return;
      j.state.Stage = "awaiting_authorization";
      j.state.VerificationURL = working.verificationURL;
      j.state.UserCode = working.userCode;
      j.state.ExpiresAt = working.expiresAt;
    });
  });
  SubprocessSpec spec;
  spec.program = path;
  spec.args = {"auth", "login", "--device", "--no-browser", "--recommend", "--format", "json"};
  spec.env = vendorChildEnv(v, deps_.env);
  spec.killGrace = std::chrono::seconds(2);
  streamedRun ran = runStreamedChild(loginCtx, spec, true, splitter, deps_.setup.streamsAfterExit);
  if (ran.startErr) {
    cancel();
    return vendorFailure(v, "authorization_failed", "Unable to start DWS login");
  }
  // The last line may lack its newline and still hold the mark that explains the failure, so it is
  // delivered before code is used.
  if (!ran.splitErr) splitter.Finish(true);
  // The time limit overrides whatever the output suggested, since the killed program's last lines
  // don't show why it ended.
  if (Is(loginCtx.Err(), ErrDeadlineExceeded)) code = "authorization_expired";
  cancel();
  if (ran.splitErr || !ran.status || !ran.status->Success()) {
    return vendorFailure(v, code, "DWS device authorization failed");
  }
  return {};
}

}  // namespace tavix::daemon::connectors
