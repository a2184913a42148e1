// The steps of the Feishu setup job: the program, its skills, an app configured for
// it and a verified user signed in by device code.
#include "base/strings.h"
#include "daemon/connectors/setup_job.h"
#include "protocol/url_checks.h"

namespace tavix::daemon::connectors {

namespace {

// Handed to the login command as one argument, with the scopes separated by spaces.
constexpr std::string_view kFeishuScope =
    "docx:document:readonly drive:drive.metadata:readonly wiki:space:retrieve wiki:node:retrieve";
// Seconds. It caps the lifetime the program states for a login and stands in for it during
// configuration, where the output is only searched for a link.
constexpr std::int64_t kMaxLifetime = 600;

}  // namespace

// Reads one line of output in either of two formats. Configuration prints text for a terminal, so
// colours are stripped and the first candidate that passes the URL check is taken. Login prints
// JSON. A result with an empty url means the line held no event, and the caller skips it.
feishuAuthorizationEvent parseFeishuAuthorizationEvent(std::string_view line, bool configuration) {
  if (configuration) {
    for (const std::string& candidate : verificationURLCandidates(stripTerminalColours(line))) {
      if (protocol::ValidFeishuVerificationURL(candidate)) return {candidate, "", kMaxLifetime};
    }
    return {};
  }
  // With exceptions turned off, text that is not JSON yields a discarded value, which fails the
  // object test like an array or a number would.
  Json j = Json::parse(TrimSpace(line), nullptr, false);
  if (!j.is_object()) return {};
  // An absent or null field reads as an empty string, but a field of another type gives nullopt
  // and makes the whole line invalid. An event without a user code is therefore accepted, while
  // one with a numeric code is not.
  auto text = [&j](std::string_view key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> event = text("event"), url = text("verification_uri_complete"), code = text("user_code");
  auto expires = j.find("expires_in");
  // The optionals are tested before they are dereferenced, so this order must stay. The lifetime
  // has to be a JSON integer: 300 is taken, 300.0 or "300" is not.
  if (!event || !url || !code || *event != "device_authorization" || !protocol::ValidFeishuVerificationURL(*url) ||
      code->size() > 32 || expires == j.end() || !expires->is_number_integer()) {
    return {};
  }
  const std::int64_t lifetime = expires->get<std::int64_t>();
  if (lifetime <= 0) return {};
  // A stated 300 stays 300, and 900 is cut to 600.
  return {*url, *code, std::min(lifetime, kMaxLifetime)};
}

// Runs the steps in order and returns at the first error. Each finished step is written to the job
// at once, so a setup that fails later still shows how far it came. Configuration and login are
// skipped when the status read from the program shows they are not needed.
Error DocumentConnectors::prepareAndAuthorizeFeishu(const Context& ctx, const std::shared_ptr<setupJob>& job,
                                                    const stageSetter& setStage) {
  const vendorSpec& v = larkSpec();
  Result<std::string> path = locateOrInstall(ctx, v, setStage, "CLI installation failed");
  if (!path) return path.error();
  commandRun ver = run(ctx, v, *path, {{"version", {"--version"}}});
  if (ver.err) return ver.err;
  Result<std::string> version = parseLarkVersion(ver.output);
  if (!version) return version.error();
  updateSetup(v, job, [&](setupJob& j) {
    j.installed = true;
    j.version = *version;
  });

  setStage("installing_skills");
  if (Error err = syncFeishuSkills(ctx, *version, job->runtime)) {
    // A vendor failure already has a reason and passes through unchanged. Other errors are logged
    // in full here, and the requester gets a general text with the reason "skills_failed".
    if (findVendorFailure(v, err)) return err;
    logger_.Warn("feishu skills installation failed", {{"error", err}});
    return vendorFailure(v, "skills_failed", "Skills installation failed");
  }

  Result<larkAuthState> first = readFeishuAuthentication(ctx, *path, false);
  // Set before the status result is looked at, because the skills are in place even when reading
  // the status failed.
  updateSetup(v, job, [](setupJob& j) { j.skillsInstalled = true; });
  if (!first) return first.error();
  updateSetup(v, job, [&](setupJob& j) { j.configured = first->configured; });
  if (!first->configured) {
    setStage("configuring");
    // The job's ID goes into the app name: ID 7 gives "tavix-7". The final true selects the
    // reading of terminal text for the link.
    if (Error err = runFeishuAuthorization(ctx, job, *path,
                                           {"config", "init", "--new", "--name", "tavix-" + job->state.ID, "--brand",
                                            "feishu", "--lang", "zh"},
                                           true)) {
      return err;
    }
    // A successful exit of the command is not taken as proof. The status is read again, and the
    // job is marked configured only if the program now says so.
    Result<larkAuthState> again = readFeishuAuthentication(ctx, *path, false);
    if (!again) return again.error();
    if (!again->configured) return vendorFailure(v, "configuration_failed", "App configuration incomplete");
    updateSetup(v, job, [](setupJob& j) { j.configured = true; });
  }
  bool signedIn = false;
  // The first read ran without "--verify", so its claim of a sign-in is tested before the login is
  // skipped. If the test says no, the user goes through the login as usual.
  if (first->signedIn) {
    Result<larkAuthState> verified = readFeishuAuthentication(ctx, *path, true);
    if (!verified) return verified.error();
    signedIn = verified->signedIn;
  }
  if (!signedIn) {
    setStage("authorizing");
    if (Error err = runFeishuAuthorization(ctx, job, *path, {"auth", "login", "--scope", std::string(kFeishuScope), "--json"},
                                           false)) {
      return err;
    }
  }
  // Read with verification on both routes, after a new login and after a skipped one. The job
  // becomes authenticated on this result alone.
  Result<larkAuthState> last = readFeishuAuthentication(ctx, *path, true);
  if (!last) return last.error();
  if (!last->signedIn) return vendorFailure(v, "authorization_failed", "User authorization not verified");
  updateSetup(v, job, [](setupJob& j) { j.authenticated = true; });
  return {};
}

// Returns whether an app is configured and whether a user is signed in. The two failures that
// describe such a state are turned into values; other failures stay errors. With verify set, the
// signed-in flag is replaced by a stricter one.
Result<larkAuthState> DocumentConnectors::readFeishuAuthentication(const Context& ctx, const std::string& path,
                                                                   bool verify) {
  const vendorSpec& v = larkSpec();
  std::vector<std::string> args = {"auth", "status", "--json"};
  if (verify) args.push_back("--verify");
  commandRun st = run(ctx, v, path, {{"auth-status", args}});
  if (st.err) {
    const connectorFailure* f = findVendorFailure(v, st.err);
    if (f && f->Reason == "not_configured") return larkAuthState{false, false};
    if (f && f->Reason == "not_authenticated") return larkAuthState{true, false};
    return Fail(st.err);
  }
  Result<larkAuthState> parsed = parseLarkAuthStatus(st.output);
  if (!parsed || !verify) return parsed;
  // The parsed state does not hold the identity and verified fields, so the same output is parsed
  // a second time for them.
  Json j = Json::parse(TrimSpace(st.output), nullptr, false);
  auto identity = j.is_object() ? j.find("identity") : j.end();
  auto verified = j.is_object() ? j.find("verified") : j.end();
  // The object test comes first, since the iterators mean nothing otherwise. An absent or null
  // field is allowed and leads to not signed in, while a field of the wrong type is an error.
  if (!j.is_object() || (identity != j.end() && !identity->is_string() && !identity->is_null()) ||
      (verified != j.end() && !verified->is_boolean() && !verified->is_null())) {
    return Fail(NewError("invalid verification"));
  }
  // Both conditions are needed: identity "user" with verified true counts as signed in, while any
  // other identity, or verified false, does not.
  parsed->signedIn = identity != j.end() && identity->is_string() && identity->get<std::string>() == "user" &&
                     verified != j.end() && verified->is_boolean() && verified->get<bool>();
  return parsed;
}

// Runs one interactive command under the login timeout. While it runs, its lines are fed to the
// parser and a link found there is published in the job for the user to open. The call returns
// when the run has ended, and the caller then confirms the outcome by reading the status.
Error DocumentConnectors::runFeishuAuthorization(const Context& ctx, const std::shared_ptr<setupJob>& job,
                                                 const std::string& path, std::vector<std::string> args,
                                                 bool configuration) {
  const vendorSpec& v = larkSpec();
  auto [runCtx, cancel] = WithTimeout(ctx, deps_.setup.login);
  lineSplitter splitter(65536, false, [&](std::string line) {
    feishuAuthorizationEvent ev = parseFeishuAuthorizationEvent(line, configuration);
    if (ev.url.empty()) return;
    // The deadline shown to the user counts from the moment the line is read, so a lifetime of 300
    // gives a time five minutes ahead.
    const std::string expires = FormatRFC3339(deps_.clock->Now() + std::chrono::seconds(ev.lifetime));
    updateSetup(v, job, [&](setupJob& j) {
      // A late line must not put a job that is being cancelled back into a waiting stage.
      if (j.state.Stage == "cancelling") return;
      j.state.Stage = configuration ? "awaiting_configuration" : "awaiting_authorization";
      j.state.VerificationURL = ev.url;
      j.state.UserCode = ev.userCode;
      j.state.ExpiresAt = expires;
    });
  });
  SubprocessSpec spec;
  spec.program = path;
  spec.args = std::move(args);
  spec.env = vendorChildEnv(v, deps_.env);
  spec.killGrace = std::chrono::seconds(2);
  streamedRun ran = runStreamedChild(runCtx, spec, configuration, splitter, deps_.setup.streamsAfterExit);
  // The link, code and expiry belong to the command that printed them, so they are cleared however
  // it ended. The stage is left for the caller to move on.
  updateSetup(v, job, [](setupJob& j) {
    j.state.VerificationURL.clear();
    j.state.UserCode.clear();
    j.state.ExpiresAt.clear();
  });
  // Read before cancel(), so that it tells of the deadline and not of the cancellation made here.
  const bool expired = Is(runCtx.Err(), ErrDeadlineExceeded);
  cancel();
  // Success needs a child that started, output that could be split into lines, and a successful
  // exit status. In other cases an elapsed deadline decides the reason first, and the kind of run
  // decides it otherwise.
  if (ran.startErr || ran.splitErr || !ran.status || !ran.status->Success()) {
    const std::string code = expired ? "authorization_expired" : configuration ? "configuration_failed" : "authorization_failed";
    return vendorFailure(v, code, "Feishu authorization did not complete");
  }
  return {};
}

}  // namespace tavix::daemon::connectors
