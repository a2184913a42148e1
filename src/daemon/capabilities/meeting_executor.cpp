// The meeting-minutes capability run and its exchange with the run's routes.
#include "daemon/capabilities/meeting_executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "base/fs_write.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "net/transport_error.h"

namespace tavix::daemon {
namespace {

namespace mp = meetingprocessing;

// When a renewal fails during transcription, errRunInactive and errGatewayUnavailable reach the
// engine, which matches their exact words to end the run. errTransport is not among those words
// and costs only the chunk.
const Error errRunInactive = NewError("meeting_run_inactive");
const Error errTransport = NewError("meeting_transport_failed");
const Error errGatewayUnavailable = NewError("meeting_gateway_unavailable");

// Gives the same URL whether or not the server base ends in a slash; the result ends in one, so
// callers append just the route name.
std::string routeBase(const std::string& serverBaseURL, const std::string& runID) {
  return TrimRight(serverBaseURL, "/") + "/api/capability-execution/meeting-minutes/" + runID + "/";
}

// One request on a run route: a 2xx answer, "meeting_transport_failed" or
// "meeting_run_inactive".
tavix::Result<net::HttpResponse> routeRequest(const Context& ctx, const net::HttpClient& http, net::HttpRequest req,
                                              const std::string& grant) {
  req.headers.Set("Authorization", "Bearer " + grant);
  if (req.method == "POST") req.headers.Set("Content-Type", "application/json");
  tavix::Result<net::HttpResponse> resp = http.Do(ctx, req);
  if (!resp) {
    // A cancel also surfaces as a failed request, so the context's own error takes precedence over
    // a transport failure.
    if (Error err = ctx.Err()) return Fail(err);
    if (As<net::TransportError>(resp.error()) != nullptr) return Fail(errTransport);
    return Fail(resp.error());
  }
  // Since http_ follows no redirects, a 3xx answer ends up here as well.
  if (resp->status < 200 || resp->status > 299) return Fail(errRunInactive);
  return resp;
}

}  // namespace

// Returns an empty context instead of an error when the JSON or its capability object is unusable;
// validateMeetingTask then refuses it for its missing contract.
meetingTaskContext decodeMeetingTaskContext(const Task& task) {
  meetingTaskContext c;
  Result<Json> ctx = ParseJSON(task.Context);
  if (!ctx || !ctx->is_object()) return c;
  const Json* cap = FindKey(*ctx, "capability");
  if (cap == nullptr || !cap->is_object()) return c;
  (void)ReadField(*cap, "key", c.Key);
  (void)ReadField(*cap, "run_id", c.RunID);
  (void)ReadField(*cap, "phase", c.Phase);
  (void)ReadField(*cap, "output_contract", c.Contract);
  (void)ReadField(*cap, "grant", c.Grant);
  if (const Json* in = FindKey(*cap, "input"); in != nullptr && in->is_object()) (void)mp::FromJSON(*in, c.Input);
  if (const Json* resume = FindKey(*cap, "resume"); resume != nullptr && resume->is_array()) {
    for (const Json& s : *resume) {
      mp::Segment seg;
      // An entry that doesn't decode is dropped, which only means that its chunk is transcribed
      // again.
      if (!mp::FromJSON(s, seg)) c.Resume.push_back(std::move(seg));
    }
  }
  return c;
}

Error validateMeetingTask(const Task& task) {
  const meetingTaskContext c = decodeMeetingTaskContext(task);
  // The run id appears both in the capability and in its input; the two must agree, because the
  // first builds the route URLs and the second goes to the engine with the input.
  if (c.Contract != mp::kContract || c.Phase != "processing" || c.RunID.empty() || c.RunID != c.Input.RunID ||
      c.Input.MediaID.empty() || c.Input.MeetingID.empty() || c.Grant.size() != 64) {
    return NewError("invalid_capability_context");
  }
  if (!task.Agent || (task.Agent->BillingAccount != "personal" && task.Agent->BillingAccount != "enterprise")) {
    return errGatewayUnavailable;
  }
  return {};
}

tavix::Result<std::string> renewingMeetingModel::Complete(const Context& ctx, const std::string& prompt,
                                                          const std::string& audio) {
  // Renewal happens on the way into a call, not on a timer: at exactly 480 seconds the old gateway
  // is still used. If renewal fails, gateway_ and renewed_ stay as they were and the next call
  // tries again. Nothing here is locked; the engine makes one model call at a time.
  if (clock_->Steady() - renewed_ > kMeetingGatewayRenewal) {
    tavix::Result<mp::Gateway> fresh = renew_(ctx);
    if (!fresh) return Fail(fresh.error());
    // The renewed gateway is built from a plain map of settings, so the clock has to be carried
    // over.
    fresh->clock = gateway_.clock;
    gateway_ = std::move(*fresh);
    renewed_ = clock_->Steady();
  }
  return gateway_.Complete(ctx, prompt, audio);
}

// Redirects are off for every route, which keeps the bearer grant on the URLs built from
// serverBaseURL.
MeetingExecutor::MeetingExecutor(MeetingExecutorDeps deps)
    : deps_(std::move(deps)), http_(net::HttpClient(kMeetingRouteTimeout).WithoutRedirects()) {
  if (!deps_.clock) deps_.clock = SystemClock();
}

tavix::Result<TaskResult> MeetingExecutor::executeMeeting(const Context& ctx, const Task& task,
                                                          const std::string& provider, int slot) const {
  // Process checks this too, but here a host without the tools fails before startTask is called
  // and before anything is downloaded.
  if (Error err = mp::Preflight()) return Fail(err);
  const meetingTaskContext c = decodeMeetingTaskContext(task);
  const std::map<std::string, std::string> env =
      deps_.agentEnv ? deps_.agentEnv(task, provider, slot) : std::map<std::string, std::string>{};
  tavix::Result<mp::Gateway> gateway = mp::GatewayFromEnv(env);
  if (!gateway) return Fail(gateway.error());
  gateway->clock = deps_.clock;
  if (deps_.startTask) {
    if (Error err = deps_.startTask(ctx, task.ID)) return Fail(err);
  }

  std::string base = deps_.tempBase;
  if (base.empty()) base = LookupEnv("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  // mkdtemp fills in the XXXXXX in place, so the path must be a mutable string.
  std::string scratch = JoinPath(base, "tavix-meeting-XXXXXX");
  if (::mkdtemp(scratch.data()) == nullptr) return Fail(NewError("meeting_scratch_unavailable"));
  // Removes the recording, chunks and playback on every return from here on, so the preview has to
  // be uploaded before this method ends.
  ScopeExit guard([dir = scratch] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  const std::string routes = routeBase(deps_.serverBaseURL, c.RunID);

  // The recording, written as it arrives and cut off past the limit.
  const std::string original = JoinPath(scratch, "original");
  const int fd = ::open(original.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(NewError("meeting_scratch_unavailable"));
  std::size_t written = 0;
  bool tooLarge = false;
  Error writeErr;
  net::HttpRequest media;
  media.method = "GET";
  media.url = routes + "media";
  media.body_sink = [&](std::string_view chunk) -> Error {
    // Tested before writing, so the file never grows past the limit: a recording of exactly
    // mediaLimit bytes passes, and the chunk holding the next byte is refused whole.
    if (written + chunk.size() > deps_.mediaLimit) {
      tooLarge = true;
      return NewError("meeting_download_failed");
    }
    written += chunk.size();
    if (Error err = WriteAll(fd, chunk)) {
      writeErr = err;
      return err;
    }
    return {};
  };
  tavix::Result<net::HttpResponse> got = routeRequest(ctx, http_, media, c.Grant);
  // Closed before the answer is looked at, so that no return path leaks the descriptor; the
  // outcome counts because close can report a late write error.
  const bool closed = ::close(fd) == 0;
  if (!got) {
    // The flags, not the returned error, tell that the sink stopped the transfer, whatever form
    // the client gives that error.
    if (tooLarge || writeErr) return Fail(NewError("meeting_download_failed"));
    return Fail(got.error());
  }
  if (!closed || written == 0) return Fail(NewError("meeting_download_failed"));

  // Copies the routes and the grant, as the model keeps this function for its whole life; it also
  // holds this, which outlives the engine local to this call.
  auto renew = [this, routes, grant = c.Grant](const Context& rctx) -> tavix::Result<mp::Gateway> {
    net::HttpRequest req;
    req.method = "GET";
    req.url = routes + "credentials";
    req.body_limit = 65536;
    tavix::Result<net::HttpResponse> resp = routeRequest(rctx, http_, req, grant);
    if (!resp) return Fail(resp.error());
    Result<Json> j = DecodeFirstJSON(resp->body);
    if (!j || !j->is_object()) return Fail(errGatewayUnavailable);
    std::map<std::string, std::string> fresh;
    for (const auto& [k, v] : j->items()) {
      // A single value that isn't a string refuses the whole answer, so a gateway is never built
      // from part of the credentials.
      if (!v.is_string()) return Fail(errGatewayUnavailable);
      fresh[k] = v.get<std::string>();
    }
    return mp::GatewayFromEnv(fresh);
  };
  mp::Engine engine;
  engine.Model = std::make_shared<renewingMeetingModel>(*gateway, deps_.clock->Steady(), deps_.clock, renew);
  engine.mediaTimeout = deps_.mediaTimeout;
  auto checkpoint = [this, &routes, &c](const Context& cctx, const mp::Progress& p) -> Error {
    net::HttpRequest req;
    req.method = "POST";
    req.url = routes + "checkpoint";
    req.body = mp::Marshal(p);
    tavix::Result<net::HttpResponse> resp = routeRequest(cctx, http_, req, c.Grant);
    // An error returned here ends the run, since Process stops on a failed checkpoint.
    return resp ? Error{} : resp.error();
  };
  mp::processOutcome out = engine.Process(ctx, c.Input, original, scratch, c.Resume, checkpoint);
  // After a failed final validation the outcome still holds a result, but it is dropped here and
  // neither preview nor result is sent.
  if (out.err) return Fail(out.err);

  struct stat st {};
  if (::stat(out.playback.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(NewError("meeting_preview_unavailable"));
  }
  net::HttpRequest preview;
  preview.method = "PUT";
  preview.url = routes + "preview";
  preview.body_file = out.playback;
  if (tavix::Result<net::HttpResponse> resp = routeRequest(ctx, http_, preview, c.Grant); !resp) {
    return Fail(resp.error());
  }
  // Posted last, so a result reaches the server only after its preview was accepted.
  net::HttpRequest result;
  result.method = "POST";
  result.url = routes + "result";
  result.body = mp::Marshal(out.result);
  if (tavix::Result<net::HttpResponse> resp = routeRequest(ctx, http_, result, c.Grant); !resp) {
    return Fail(resp.error());
  }
  TaskResult r;
  r.Status = "completed";
  // The task's own result names just the run; the minutes have already gone through the result
  // route.
  r.Comment = MarshalGo(OrderedJson{{"run_id", c.RunID}});
  return r;
}

}  // namespace tavix::daemon
