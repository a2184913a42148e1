// The task trace routes: GET /traces/tasks/<task id> reads a run's lines once, and
// GET /traces/tasks/<task id>/stream follows them as server-sent events.
#include <charconv>
#include <climits>

#include "agent/capability.h"
#include "base/strings.h"
#include "daemon/control/control_routes.h"

namespace tavix::daemon {
namespace {

// The handler cuts this many characters off the path, and what follows is the task id with an
// optional "/stream".
constexpr std::string_view kTracePrefix = "/traces/tasks/";
// Pause between two polls of the store by an open stream, so a new line reaches the page about
// half a second late at worst, plus the time of the reads.
constexpr Duration kTraceStreamInterval = std::chrono::milliseconds(500);
// Applies to the stream only; the plain read has no default and asks for the run from sequence 0.
constexpr int kDefaultStreamTail = 300;

// An empty list gives [] and not null, because the value starts out as an array.
OrderedJson linesJSON(const std::vector<trace::TraceLine>& lines) {
  OrderedJson out = OrderedJson::array();
  for (const auto& l : lines) out.push_back(l);
  return out;
}

OrderedJson traceResponse(const std::string& taskID, const std::string& runID,
                          const std::vector<std::string>& runs, const std::vector<trace::TraceLine>& lines) {
  OrderedJson v = OrderedJson::object();
  v["task_id"] = taskID;
  v["run_id"] = runID;
  // The key is left out when the task has no runs, so a client must not count on it.
  if (!runs.empty()) v["runs"] = runs;
  v["lines"] = linesJSON(lines);
  return v;
}

// The query values of both routes; `error` is the 400 answer when one is unusable.
struct traceQuery {
  std::string runID;
  // Zero stands both for "not given" and for an explicit 0; the two lead to the same read.
  std::int64_t afterSeq = 0;
  std::optional<int> tail;  // nullopt: not given
  std::string error;
  // Tells this error from the numeric ones, because traceHandler refuses a bad run id before it
  // asks the store and a bad number only afterwards.
  bool badRunID = false;
};

// A decimal count (optionally with "+") too large for 64 bits.
bool beyondInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::int64_t n = 0;
  return std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc::result_out_of_range;
}

// Stops at the first unusable value, so the fields after it keep their defaults; a caller has to
// look at `error` before it uses them.
traceQuery readTraceQuery(const net::ServerRequest& req) {
  traceQuery q;
  q.runID = TrimSpace(req.Query("run_id"));
  if (!q.runID.empty() && !safePathSegment(q.runID)) {
    q.error = "invalid run_id";
    q.badRunID = true;
    return q;
  }
  if (std::string after = req.Query("after_seq"); !after.empty()) {
    auto n = parseNonNegativeInt(after);
    if (!n) {
      q.error = "invalid after_seq";
      return q;
    }
    q.afterSeq = *n;
  }
  if (std::string tail = req.Query("tail"); !tail.empty()) {
    auto n = parseNonNegativeInt(tail);
    if (!n && !beyondInt64(tail)) {
      q.error = "invalid tail";
      return q;
    }
    // A count beyond the lines of any run, even beyond any number, means all of them.
    q.tail = n ? static_cast<int>(std::min<std::int64_t>(*n, INT_MAX)) : INT_MAX;
  }
  return q;
}

}  // namespace

// Accepts an id only if it stays a single path segment: no separator of either kind, no "." or
// "..", no control byte. Bytes are read as unsigned, so those from 0x80 up (UTF-8 text) pass; as
// signed chars they would count as below 0x20.
bool safePathSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// from_chars takes no "+", so one is removed first, and a "-" after it is refused ("+-5" gives
// nullopt). The whole text must be consumed: "12x" stops at the x and fails.
std::optional<std::int64_t> parseNonNegativeInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-') return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool LocalRoutes::traceOriginAllowed(std::string_view origin) const {
  // Only the three settings that TraceAllowedOrigins reads are filled in; if it comes to read
  // another one, it must be copied here too.
  ControlServerOptions opts;
  opts.env = env_;
  opts.profile = profile_;
  opts.configPath = configPath_;
  return IsAllowedTraceOrigin(opts, origin);
}

net::ServerResponse LocalRoutes::traceHandler(const net::ServerRequest& req) {
  if (req.method == "OPTIONS") {
    const std::string origin = TrimSpace(req.headers.Get("Origin"));
    // A preflight without an Origin still gets the 204. No CORS header is set here; that is the
    // work of ApplyCORS.
    if (!origin.empty() && !traceOriginAllowed(origin)) return ControlTextError(403, "origin not allowed");
    net::ServerResponse r;
    r.status = 204;
    return r;
  }
  if (req.method != "GET") return ControlTextError(405, "method not allowed");
  if (!traceStore_) return ControlTextError(503, "trace store not initialized");

  // The min keeps substr from throwing when the path is shorter than the prefix; the rest is then
  // empty and ends in the 400 below.
  std::string rest = req.path.substr(std::min(req.path.size(), kTracePrefix.size()));
  bool stream = false;
  if (HasSuffix(rest, "/stream")) {
    rest.resize(rest.size() - std::string_view("/stream").size());
    stream = true;
  }
  // Slashes at the ends are dropped, while one inside the id is caught by the next check:
  // "/traces/tasks/a/b" gives "a/b" and a 400.
  const std::string taskID = Trim(rest, "/");
  if (!safePathSegment(taskID)) return ControlTextError(400, "task id is required");
  if (stream) return streamTrace(req, taskID);

  traceQuery q = readTraceQuery(req);
  // An unusable run id never reaches the store; the numbers matter only once there is
  // a run to read.
  if (q.badRunID) return ControlTextError(400, q.error);
  auto runs = traceStore_->ListRuns(req.ctx, taskID);
  if (!runs) return ControlTextError(500, runs.error().Message());
  std::string runID = q.runID;
  if (runID.empty()) {
    // A task without runs is no error: it gets 200 with an empty run_id and no lines, even if
    // after_seq or tail was unusable.
    if (runs->empty()) return ControlJSONReply(traceResponse(taskID, "", {}, {}));
    runID = runs->front();
  }
  if (!q.error.empty()) return ControlTextError(400, q.error);
  Result<std::vector<trace::TraceLine>> lines =
      q.afterSeq > 0 ? traceStore_->ListSince(req.ctx, taskID, runID, q.afterSeq)
      : q.tail       ? traceStore_->Tail(req.ctx, taskID, runID, *q.tail)
                     : traceStore_->ListSince(req.ctx, taskID, runID, 0);
  if (!lines) return ControlTextError(500, lines.error().Message());
  return ControlJSONReply(traceResponse(taskID, runID, *runs, *lines));
}

net::ServerResponse LocalRoutes::streamTrace(const net::ServerRequest& req, const std::string& taskID) {
  traceQuery q = readTraceQuery(req);
  if (!q.error.empty()) return ControlTextError(400, q.error);
  // The slot moves into the stream function below and is held as long as that function exists, not
  // just until this method returns.
  std::shared_ptr<void> slot = streamSlots_->Take(req.peer_class);
  if (!slot) return ControlTextError(429, "too many trace streams; close one and try again");
  net::ServerResponse resp;
  resp.headers.Set("Content-Type", "text/event-stream");
  resp.headers.Set("Cache-Control", "no-cache");
  resp.headers.Set("Connection", "keep-alive");
  resp.headers.Set("X-Accel-Buffering", "no");

  std::optional<bool> streamDisplay;
  if (auto provider = taskProviders_.Load(taskID)) streamDisplay = agent::CapabilityFor(*provider).first.StreamDisplay;

  // The function runs after this method has returned, so it takes copies and shared pointers and
  // keeps no reference to `req`.
  resp.stream = [store = traceStore_, clock = clock_, ctx = req.ctx, taskID, q, streamDisplay,
                 slot = std::move(slot)](net::ResponseStream& out) {
    // The time is tested only between polls, so a stream can run past it by one round of reading,
    // writing and sleeping.
    const SteadyTime until = clock->Steady() + kTraceStreamLifetime;
    auto send = [&out](std::string_view event, const OrderedJson& payload) {
      // The blank line at the end closes the event, as server-sent events require.
      std::string frame = "event: " + std::string(event) + "\ndata: " + MarshalGo(payload) + "\n\n";
      return out.Write(frame) && out.Flush();
    };
    auto sendError = [&send](const Error& err) { send("error", OrderedJson{{"error", err.Message()}}); };
    std::string runID = q.runID;
    std::int64_t position = q.afterSeq;
    const int tail = q.tail.value_or(kDefaultStreamTail);
    bool first = true;
    // A stream ends at its lifetime; the page reconnects from the last line it got.
    while (!ctx.Done() && clock->Steady() < until) {
      auto runs = store->ListRuns(ctx, taskID);
      // The answer has already begun, so a store failure is reported as an "error" event, and the
      // stream then ends.
      if (!runs) return sendError(runs.error());
      // The run chosen first is kept, also when a newer one starts later.
      if (runID.empty() && !runs->empty()) runID = runs->front();
      // Sent once, ahead of any line, also when the task has no run yet; run_id is then empty, and
      // the loop goes on until a run appears.
      if (first) {
        first = false;
        OrderedJson ready = traceResponse(taskID, runID, *runs, {});
        if (streamDisplay) ready["stream_display"] = *streamDisplay;
        if (!send("ready", ready)) return;
      }
      if (!runID.empty()) {
        // The first read takes the last `tail` lines; once a line has moved `position`, later
        // reads ask only for what follows. With the default, 300 lines ending at Seq 812 make the
        // next poll ListSince(812). With a tail of 0, Tail would be asked for nothing on each
        // poll, so ListSince is used from the start.
        auto lines = position != 0 || tail == 0 ? store->ListSince(ctx, taskID, runID, position)
                                                : store->Tail(ctx, taskID, runID, tail);
        if (!lines) return sendError(lines.error());
        for (const trace::TraceLine& line : *lines) {
          if (!send("trace", OrderedJson(line))) return;
          // Moves only after the line was written, and the max keeps it from going back if lines
          // come out of order.
          position = std::max(position, line.Seq);
        }
      }
      if (clock->Sleep(ctx, kTraceStreamInterval)) return;
    }
  };
  return resp;
}

}  // namespace tavix::daemon
