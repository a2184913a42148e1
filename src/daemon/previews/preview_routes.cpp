/*
 * Answers the preview requests by passing each to PreviewManager and turning its result into JSON,
 * or its error into a status code and a text. mountPreviewRoutes makes one shared handler object
 * and binds each path to one of its methods. Each of these methods runs gate first, then reads its
 * query or body, then calls the manager. The stream differs: it returns a callback that lists the
 * previews again and again and writes an event when the filtered list has changed.
 */
#include "daemon/previews/preview_routes.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

constexpr std::int64_t kTailLineBytes = 512;
// 200 lines of 512 bytes. The largest tail, 2,000 lines, comes to 1,024,000 bytes and so stays
// just below the manager's own limit of 1,048,576.
constexpr std::int64_t kDefaultRouteTail = 102400;
// A tail of more lines than this is read as this many.
constexpr std::int64_t kMaxTailLines = 2000;
// parsePreviewStreamInterval compares against 500 and 10000 as plain numbers, so a change to
// either bound must be made there too.
constexpr Duration kMinStreamInterval = std::chrono::milliseconds(500);
constexpr Duration kMaxStreamInterval = std::chrono::seconds(10);

// Callers pass whether the list was empty before filtering: with no previews at all the answer is
// null, while a filter that matches none of the existing ones gives [].
OrderedJson listJSON(const std::vector<Preview>& list, bool nullWhenEmpty) {
  OrderedJson v = OrderedJson::object();
  if (nullWhenEmpty && list.empty()) {
    v["previews"] = nullptr;
    return v;
  }
  v["previews"] = OrderedJson::array();
  for (const Preview& p : list) v["previews"].push_back(previewAnswerJSON(p));
  return v;
}

// The whole text must be a number: "12x", a leading blank or plus sign, and a value beyond 64 bits
// all give nullopt. A minus sign is accepted, so callers must handle negative values.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  std::int64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

Result<Json> decodeBody(const std::string& body) {
  auto v = DecodeFirstJSON(body);
  if (!v) return Fail(NewError("invalid request body: " + v.error().Message()));
  return v;
}

// Parameters are cut off and case is ignored, so "Application/JSON; charset=utf-8" passes. A
// missing header gives an empty type, which does not.
bool isJSONContentType(std::string_view header) {
  std::string media = TrimSpace(header.substr(0, header.find(';')));
  return EqualFold(media, "application/json");
}

// The manager may be null, so a handler must return gate's answer before it touches manager_. The
// methods are const and write no member, since requests on several threads share one object.
class Routes {
 public:
  Routes(ControlServer& server, PreviewRoutesDeps deps)
      : server_(server), manager_(std::move(deps.manager)), clock_(deps.clock ? deps.clock : SystemClock()) {}

  // The common steps: OPTIONS, the method, the manager. Empty when the route goes on.
  std::optional<net::ServerResponse> gate(const net::ServerRequest& req, std::string_view method) const {
    if (req.method == "OPTIONS") {
      net::ServerResponse r;
      r.status = 204;
      return r;
    }
    // OPTIONS has been answered by now, so a preflight succeeds even without a manager. The method
    // comes next: a wrong one gets 405 whether or not there is a manager.
    if (req.method != method) return ControlTextError(405, "method not allowed");
    if (!manager_) return ControlTextError(503, "preview manager not initialized");
    return std::nullopt;
  }

  // The origin and the content type are checked before the body is decoded, so a refused request
  // never reaches the manager. A request without an Origin header, as command-line clients send
  // it, passes the origin check.
  net::ServerResponse start(const net::ServerRequest& req) const {
    if (auto r = gate(req, "POST")) return *r;
    // A page of a foreign site must never get a command run, even one whose request
    // the browser sends without asking first.
    if (std::string origin = TrimSpace(req.headers.Get("Origin")); !origin.empty() && !server_.OriginAllowed(origin)) {
      return ControlTextError(403, "origin not allowed");
    }
    // Browsers send this type to another origin only after a preflight, whereas form and
    // plain-text posts go out without one; those are refused here.
    if (!isJSONContentType(req.headers.Get("Content-Type"))) {
      return ControlTextError(415, "Content-Type must be application/json");
    }
    auto body = decodeBody(req.body);
    if (!body) return ControlTextError(400, body.error().Message());
    auto start = previewStartRequestFromJSON(*body);
    if (!start) return ControlTextError(400, "invalid request body: " + start.error().Message());
    auto answer = manager_->Start(req.ctx, std::move(*start));
    if (!answer) return ControlTextError(400, answer.error().Message());
    return ControlJSONReply(previewStartResponseJSON(*answer));
  }

  net::ServerResponse list(const net::ServerRequest& req) const {
    if (auto r = gate(req, "GET")) return *r;
    auto all = manager_->List(req.ctx);
    if (!all) return ControlTextError(500, all.error().Message());
    return ControlJSONReply(listJSON(
        filterPreviews(*all, TrimSpace(req.Query("workspace_id")), TrimSpace(req.Query("issue_id"))), all->empty()));
  }

  // The interval is parsed before the stream is set up, so a bad one still gets an ordinary 400.
  // Once the callback runs, a failure can only be told as an "error" event.
  net::ServerResponse stream(const net::ServerRequest& req) const {
    if (auto r = gate(req, "GET")) return *r;
    auto interval = parsePreviewStreamInterval(TrimSpace(req.Query("interval_ms")));
    if (!interval) return ControlTextError(400, interval.error().Message());
    net::ServerResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.headers.Set("Cache-Control", "no-cache");
    r.headers.Set("Connection", "keep-alive");
    // Tells an nginx proxy in front not to buffer the answer; otherwise events could be held back.
    r.headers.Set("X-Accel-Buffering", "no");
    // The callback runs after this handler has returned, so it owns copies of all it needs and
    // captures neither req nor this.
    r.stream = [manager = manager_, clock = clock_, ctx = req.ctx, every = *interval,
                workspaceID = TrimSpace(req.Query("workspace_id")),
                issueID = TrimSpace(req.Query("issue_id"))](net::ResponseStream& out) {
      // False means that the client can no longer be written to, which ends the stream. The blank
      // line closes the event; JSON escapes line breaks inside strings, so one data line is
      // enough.
      const auto send = [&out](std::string_view event, const OrderedJson& payload) {
        std::string data;
        try {
          data = MarshalGo(payload);
        } catch (const std::exception&) {
          return true;  // nothing to send; the stream goes on
        }
        return out.Write("event: " + std::string(event) + "\ndata: " + data + "\n\n") && out.Flush();
      };
      std::string last;
      // The first round sends "ready" even for an empty list. With fingerprints A, A, B the client
      // gets "ready", nothing, then "snapshot".
      for (bool first = true; !ctx.Done(); first = false) {
        auto all = manager->List(ctx);
        if (!all) {
          OrderedJson e = OrderedJson::object();
          e["error"] = all.error().Message();
          send("error", e);
          return;
        }
        std::vector<Preview> shown = filterPreviews(*all, workspaceID, issueID);
        std::string fingerprint = previewSnapshotFingerprint(shown);
        if (first || fingerprint != last) {
          if (!send(first ? "ready" : "snapshot", listJSON(shown, all->empty()))) return;
          last = std::move(fingerprint);
        }
        if (clock->Sleep(ctx, every)) return;
      }
    };
    return r;
  }

  net::ServerResponse status(const net::ServerRequest& req) const {
    if (auto r = gate(req, "GET")) return *r;
    auto p = manager_->Status(req.ctx, TrimSpace(req.Query("id")));
    if (!p) return ControlTextError(404, p.error().Message());
    return ControlJSONReply(previewAnswerJSON(*p));
  }

  // The id of a stop or restart body, as it came (the manager trims it).
  static Result<std::string> actionID(const net::ServerRequest& req) {
    auto body = decodeBody(req.body);
    if (!body) return Fail(body.error());
    if (!body->is_object()) return Fail(NewError("invalid request body: json: cannot unmarshal a non-object into the request"));
    std::string id;
    if (Error err = ReadField(*body, "id", id)) return Fail(NewError("invalid request body: " + err.Message()));
    return id;
  }

  // Stop takes no request context, so a client that hangs up does not cancel a stop under way. A
  // bad body answers 400, an error of the manager 404.
  net::ServerResponse stop(const net::ServerRequest& req) const {
    if (auto r = gate(req, "POST")) return *r;
    auto id = actionID(req);
    if (!id) return ControlTextError(400, id.error().Message());
    auto p = manager_->Stop(*id);
    if (!p) return ControlTextError(404, p.error().Message());
    return ControlJSONReply(previewAnswerJSON(*p));
  }

  net::ServerResponse restart(const net::ServerRequest& req) const {
    if (auto r = gate(req, "POST")) return *r;
    auto id = actionID(req);
    if (!id) return ControlTextError(400, id.error().Message());
    auto answer = manager_->Restart(req.ctx, *id);
    if (!answer) return ControlTextError(404, answer.error().Message());
    return ControlJSONReply(previewStartResponseJSON(*answer));
  }

  // Runs at once the same collection that RunGC repeats on its interval, so it also stops previews
  // idle beyond the limit. The request body is not read.
  net::ServerResponse gc(const net::ServerRequest& req) const {
    if (auto r = gate(req, "POST")) return *r;
    if (Error err = manager_->GC(req.ctx)) return ControlTextError(500, err.Message());
    OrderedJson v = OrderedJson::object();
    v["status"] = "ok";
    return ControlJSONReply(v);
  }

  // The query counts lines but the manager takes bytes: tail=100 asks for the last 51,200 bytes,
  // however many lines those hold.
  net::ServerResponse logs(const net::ServerRequest& req) const {
    if (auto r = gate(req, "GET")) return *r;
    auto answer = manager_->Logs(TrimSpace(req.Query("id")), parsePreviewTail(req.Query("tail")));
    if (!answer) return ControlTextError(404, answer.error().Message());
    return ControlJSONReply(previewLogsResponseJSON(*answer));
  }

 private:
  ControlServer& server_;
  const std::shared_ptr<PreviewManager> manager_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace

// When both filters are given a preview must match both. The comparison is exact, so callers trim
// the query values first.
std::vector<Preview> filterPreviews(const std::vector<Preview>& all, const std::string& workspaceID,
                                    const std::string& issueID) {
  if (workspaceID.empty() && issueID.empty()) return all;
  std::vector<Preview> out;
  for (const Preview& p : all) {
    if (!workspaceID.empty() && p.workspaceID != workspaceID) continue;
    if (!issueID.empty() && p.issueID != issueID) continue;
    out.push_back(p);
  }
  return out;
}

// "5000" is held to 2,000 lines and gives 1,024,000 bytes; "0", "-3" and "abc" give the default.
// Limiting the lines before multiplying keeps a huge number from overflowing.
std::int64_t parsePreviewTail(std::string_view raw) {
  auto n = parseDecimal(raw);
  if (!n || *n <= 0) return kDefaultRouteTail;
  return std::min(*n, kMaxTailLines) * kTailLineBytes;
}

// "200" and "-5" become 500 ms, "1500" stays, "60000" becomes 10 s and "1s" is an error. The
// bounds are applied to the plain count, so a huge one never reaches the Duration conversion.
Result<Duration> parsePreviewStreamInterval(std::string_view raw) {
  if (raw.empty()) return Duration(std::chrono::seconds(1));
  auto n = parseDecimal(raw);
  if (!n) return Fail(NewError("invalid interval_ms"));
  if (*n < 500) return kMinStreamInterval;
  if (*n > 10000) return kMaxStreamInterval;
  return Duration(std::chrono::milliseconds(*n));
}

// Each preview is copied so that the reset leaves the caller's list alone. last_accessed_at stays
// in, so an access does count as a change, as does a new order.
std::string previewSnapshotFingerprint(const std::vector<Preview>& list) {
  OrderedJson v = OrderedJson::array();
  for (Preview p : list) {
    p.lastHealthAt.reset();
    v.push_back(previewAnswerJSON(p));
  }
  try {
    return MarshalGo(v);
  } catch (const std::exception&) {
    return "";
  }
}

void mountPreviewRoutes(ControlServer& server, PreviewRoutesDeps deps) {
  // The mounted handlers share ownership of this object, which keeps it alive after this function
  // returns.
  auto routes = std::make_shared<const Routes>(server, std::move(deps));
  using Method = net::ServerResponse (Routes::*)(const net::ServerRequest&) const;
  const std::pair<const char*, Method> table[] = {
      {"/preview/start", &Routes::start},   {"/preview/list", &Routes::list},
      {"/preview/stream", &Routes::stream}, {"/preview/status", &Routes::status},
      {"/preview/stop", &Routes::stop},     {"/preview/restart", &Routes::restart},
      {"/preview/gc", &Routes::gc},         {"/preview/logs", &Routes::logs},
  };
  // The member pointer is copied into each handler because the table is gone once mounting ends;
  // it is captured with an initialiser since C++17 cannot capture a structured binding by name.
  for (const auto& [path, method] : table) {
    // Every preview route shows or touches the owner's commands, directories and logs.
    server.Mount(
        "", path, false, CorsTreatment::LocalDaemon, true,
        [routes, method = method](const net::ServerRequest& req) { return ((*routes).*method)(req); }, true);
  }
}

}  // namespace tavix::daemon
