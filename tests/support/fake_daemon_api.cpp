/*
 * Plays the daemon's server for tests: one catch-all handler on FakeServer passes requests to
 * Serve, which finds the first pattern in kRoutes that fits, records the call, chooses a reply and
 * sends it through Answer. A scripted entry for the route wins; otherwise DefaultReply builds the
 * reply from the table or, for the claims, from the queued tasks. Tests fill the scripts and tasks
 * and read the calls while the server's threads use them, so mu_ guards all three. It is released
 * before a responder runs or a reply waits.
 */
#include "support/fake_daemon_api.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/url.h"

namespace tavix::testsupport {
namespace {

// A route and the body it answers with until a test scripts it. Records that name
// what they are about carry the request's id: `param` copied into `key` of the body.
// The claims and the heartbeat answer from the call itself (see DefaultReply).
struct RouteDefault {
  const char* pattern;
  const char* body;
  // Set together with `key` or not at all: DefaultReply tests only this one before it writes
  // answer[key]. The body must then be a JSON object, since a string key cannot be set on an array
  // such as "[]".
  const char* param = nullptr;
  const char* key = nullptr;
};

// Serve takes the first pattern from the top that fits, and KnownRoute accepts only these exact
// texts. The text is also the key of scripts_ and the value of DaemonCall::route, so changing a
// pattern changes what tests must pass to Script and Calls.
const RouteDefault kRoutes[] = {
    {"POST /api/daemon/tasks/claim", R"({"tasks":[]})"},
    {"POST /api/daemon/runtimes/{runtime}/tasks/claim", R"({"task":null})"},
    {"POST /api/daemon/runtimes/{runtime}/tasks/{task}/prepare-lease", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/tasks/{task}/skill-bundles/resolve", R"({"bundles":[]})"},
    {"POST /api/daemon/tasks/{task}/start", "{}"},
    {"POST /api/daemon/tasks/{task}/wait-local-directory", "{}"},
    {"POST /api/daemon/tasks/{task}/progress", "{}"},
    {"POST /api/daemon/tasks/{task}/messages", "{}"},
    {"POST /api/daemon/tasks/{task}/usage", "{}"},
    {"POST /api/daemon/tasks/{task}/session", "{}"},
    {"POST /api/daemon/tasks/{task}/complete", "{}"},
    {"POST /api/daemon/tasks/{task}/fail", "{}"},
    {"POST /api/daemon/tasks/{task}/cancel", "{}"},
    {"POST /api/daemon/tasks/{task}/cancel-ack", "{}"},
    {"GET /api/daemon/tasks/{task}/status", R"({"status":"running"})"},
    {"POST /api/daemon/tasks/{task}/interactions", R"({"id":"interaction-1"})"},
    {"GET /api/daemon/tasks/{task}/interactions/{interaction}", R"({"status":"pending"})", "interaction", "id"},
    {"POST /api/daemon/tasks/{task}/startup-observations", "{}"},
    {"POST /api/daemon/tasks/{task}/inputs/poll", R"({"input":null,"closed":true})"},
    {"POST /api/daemon/tasks/{task}/inputs/ack", "{}"},
    {"GET /api/daemon/tasks/{task}/goal", "{}"},
    {"POST /api/daemon/tasks/{task}/goal/checkpoint", "{}"},
    {"POST /api/daemon/tasks/{task}/goal/launch", "{}"},
    {"POST /api/daemon/tasks/{task}/goal/stopped", "{}"},
    {"POST /api/daemon/tasks/{task}/goal/fail", "{}"},
    {"POST /api/daemon/chats/{chat}/tasks/{task}/retry-progress", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/recover-orphans", "{}"},
    {"POST /api/daemon/register", R"({"runtimes":[],"repos":[],"repos_version":""})"},
    {"POST /api/daemon/deregister", "{}"},
    {"POST /api/daemon/heartbeat", R"({"status":"online"})"},
    {"GET /api/daemon/workspaces", "[]"},
    {"GET /api/workspaces", "[]"},
    {"GET /api/daemon/workspaces/{workspace}/repos", R"({"repos":[],"repos_version":""})", "workspace",
     "workspace_id"},
    {"GET /api/daemon/workspaces/{workspace}/runtime-profiles", R"({"runtime_profiles":[]})", "workspace",
     "workspace_id"},
    {"GET /api/issues/{issue}", "{}", "issue", "id"},
    {"POST /api/tokens/current/renew", R"({"expires_at":"","renewed":false})"},
    {"POST /api/daemon/runtimes/{runtime}/update/{request}/result", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/models/{request}/result", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/local-skills/{request}/result", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/local-skills/import/{request}/result", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/external-agents/discovery/{request}/result", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/dependencies/{request}/result", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/dingtalk-docs/{request}/result", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/feishu-docs/{request}/result", "{}"},
    {"GET /api/daemon/runtimes/{runtime}/connector-skills/feishu", "{}"},
    {"POST /api/daemon/workspaces/{workspace}/issues/gc-check", R"({"issues":[]})"},
    {"GET /api/daemon/issues/{issue}/gc-check", R"({"status":"in_progress"})"},
    {"GET /api/daemon/chat-sessions/{session}/gc-check", R"({"status":"active"})"},
    {"GET /api/daemon/autopilot-runs/{run}/gc-check", R"({"status":"running"})"},
    {"GET /api/daemon/tasks/{task}/gc-check", R"({"status":"running"})"},
    {"GET /api/daemon/channels/{channel}/gc-check", R"({"live":true})"},
    {"GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots", R"({"snapshots":[]})"},
    {"GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots/{wiki}", R"({"synced_at":"","pages":[]})"},
    {"POST /api/daemon/runtimes/{runtime}/curator-drafts/claim", R"({"task":null})"},
    {"POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/complete", "{}"},
    {"POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/fail", "{}"},
    {"PUT /api/capabilities/code-wiki/projects/{project}/wiki-snapshot", "{}"},
    {"POST /api/daemon/tasks/{task}/validate-output", R"({"valid":true})"},
    {"GET /api/capability-execution/meeting-minutes/{run}/media", ""},
    {"GET /api/capability-execution/meeting-minutes/{run}/credentials", "{}"},
    {"POST /api/capability-execution/meeting-minutes/{run}/checkpoint", "{}"},
    {"PUT /api/capability-execution/meeting-minutes/{run}/preview", "{}"},
    {"POST /api/capability-execution/meeting-minutes/{run}/result", "{}"},
    // Runtime sharing's control plane: a workspace where nobody shares anything.
    {"GET /api/daemon/share/config", R"({"config_version":0,"directory":[],"combos":[]})"},
    {"POST /api/daemon/share/tokens", R"({"token":"tvxshare-fake-token"})"},
    {"POST /api/daemon/share/tokens/introspect", R"({"active":false})"},
    {"POST /api/daemon/share/probe", "{}"},
    {"POST /api/daemon/share/usage", "{}"},
    {"POST /api/daemon/share/offering/sync", R"({"pending_share_config":false})"},
    {"POST /api/daemon/share/offering/secrets/pull", "{}"},
};

// Keeps empty segments: "/a/b" gives {"a", "b"}, while "/a/" gives {"a", ""} and so does not match
// a pattern "/a". The `<=` in the loop is what lets that last empty segment through.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // after the leading "/"
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether the request matches the pattern; fills the placeholders from the raw
// (still escaped) segments, so an escaped "/" inside an id stays inside it.
bool matchRoute(std::string_view pattern, const std::string& method, std::string_view rawPath,
                std::map<std::string, std::string>& params) {
  const std::size_t space = pattern.find(' ');
  if (pattern.substr(0, space) != method) return false;
  const std::vector<std::string> want = splitPath(pattern.substr(space + 1));
  const std::vector<std::string> got = splitPath(rawPath);
  // A placeholder stands for exactly one segment, so the counts must agree; this also keeps got[i]
  // in range below.
  if (want.size() != got.size()) return false;
  // Collected apart from `params`, so a pattern that fails halfway leaves the caller's map
  // untouched for the next one Serve tries.
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}') {
      // Unescaping comes after the split: in "/api/daemon/tasks/a%2Fb/start" the id stays one
      // segment and task becomes "a/b". A segment that fails to unescape, or an empty id, means no
      // match.
      Result<std::string> value = net::PathUnescape(got[i]);
      if (!value || value->empty()) return false;
      found[want[i].substr(1, want[i].size() - 2)] = *value;
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

Reply jsonReply(const Json& body) { return Reply::JSON(200, body); }

}  // namespace

// Gives an empty string when the route has no placeholder of that name. matchRoute turns down
// empty ids, so in a recorded call the two cases cannot be confused.
std::string DaemonCall::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

FakeDaemonAPI::FakeDaemonAPI() {
  server_.OnHandler("", "/*", [this](const net::ServerRequest& req) { return Serve(req); });
}

std::vector<std::string> FakeDaemonAPI::Routes() {
  std::vector<std::string> out;
  for (const RouteDefault& r : kRoutes) out.emplace_back(r.pattern);
  return out;
}

// Compares pattern text, so a concrete path such as "POST /api/daemon/tasks/t1/start" is refused.
// ADD_FAILURE marks the test as failed without stopping it, hence the result that lets callers
// return early.
bool FakeDaemonAPI::KnownRoute(std::string_view route) const {
  const bool known = std::any_of(std::begin(kRoutes), std::end(kRoutes),
                                 [&](const RouteDefault& r) { return route == r.pattern; });
  if (!known) ADD_FAILURE() << "fake daemon API: no route " << route;
  return known;
}

void FakeDaemonAPI::Script(std::string_view route, std::vector<Reply> replies) {
  if (!KnownRoute(route)) return;
  // Serve picks a reply by size() - 1, which would wrap around for an empty list.
  if (replies.empty()) {
    ADD_FAILURE() << "fake daemon API: no replies for " << route;
    return;
  }
  std::lock_guard lock(mu_);
  // Replaces the whole entry, so the counter starts again at 0 and an earlier responder no longer
  // applies.
  scripts_[std::string(route)] = Scripted{std::move(replies), 0, nullptr};
}

void FakeDaemonAPI::Script(std::string_view route, Reply reply) { Script(route, std::vector<Reply>{std::move(reply)}); }

void FakeDaemonAPI::Respond(std::string_view route, Responder responder) {
  if (!KnownRoute(route)) return;
  std::lock_guard lock(mu_);
  scripts_[std::string(route)] = Scripted{{}, 0, std::move(responder)};
}

void FakeDaemonAPI::QueueTasks(std::vector<Json> tasks) {
  std::lock_guard lock(mu_);
  for (Json& t : tasks) tasks_.push_back(std::move(t));
}

std::vector<DaemonCall> FakeDaemonAPI::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The route is compared as text and not checked against kRoutes: an unknown pattern gives an empty
// list, not a test failure.
std::vector<DaemonCall> FakeDaemonAPI::Calls(std::string_view route) const {
  std::lock_guard lock(mu_);
  std::vector<DaemonCall> out;
  for (const DaemonCall& c : calls_) {
    if (c.route == route) out.push_back(c);
  }
  return out;
}

// Counts the calls since the fake was built, not since this wait began, so it returns at once if
// enough are already there. To wait for one more, ask for the current count plus one. Serve
// records a call before answering it, so true does not mean the client has its reply.
bool FakeDaemonAPI::WaitForCalls(std::string_view route, std::size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](const DaemonCall& c) { return c.route == route; })) >= count;
  });
}

// The caller must hold mu_, as Serve does; locking here again would deadlock. Tasks leave the
// queue in order and those that do not fit keep their place: with t1 for r1, t2 for r2 and t3
// without a runtime, a claim for {r2} with max 2 takes t2 and t3 and leaves t1. A max of 0 takes
// nothing.
Json FakeDaemonAPI::TakeTasks(const std::vector<std::string>& runtimeIDs, std::size_t max) {
  Json out = Json::array();
  for (auto it = tasks_.begin(); it != tasks_.end() && out.size() < max;) {
    const std::string runtime = it->value("runtime_id", std::string());
    if (runtime.empty() || std::find(runtimeIDs.begin(), runtimeIDs.end(), runtime) != runtimeIDs.end()) {
      out.push_back(std::move(*it));
      // Erasing from a deque invalidates iterators, so the walk goes on from the one erase
      // returns.
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Runs with mu_ held by Serve, because the claims change tasks_. The three routes handled first
// depend on the request's body or queue; the rest come from kRoutes.
Reply FakeDaemonAPI::DefaultReply(const DaemonCall& call) {
  const Json body = call.Body();
  if (call.route == "POST /api/daemon/tasks/claim") {
    std::vector<std::string> runtimes;
    std::size_t max = 0;
    // A body that is no JSON arrives as a discarded value and fails this test. The contains()
    // checks matter too, as operator[] on a const Json must not be given a missing key.
    if (body.is_object()) {
      if (body.contains("runtime_ids") && body["runtime_ids"].is_array()) {
        for (const Json& r : body["runtime_ids"]) {
          if (r.is_string()) runtimes.push_back(r.get<std::string>());
        }
      }
      // Without a non-negative integer here max stays 0, and the claim is answered with an empty
      // list while the queue stays as it was.
      if (body.contains("max_tasks") && body["max_tasks"].is_number_unsigned()) {
        max = body["max_tasks"].get<std::size_t>();
      }
    }
    return jsonReply({{"tasks", TakeTasks(runtimes, max)}});
  }
  if (call.route == "POST /api/daemon/runtimes/{runtime}/tasks/claim") {
    Json taken = TakeTasks({call.Param("runtime")}, 1);
    // An idle runtime gets an explicit null, the same shape as the table's default for this route.
    return jsonReply({{"task", taken.empty() ? Json(nullptr) : taken[0]}});
  }
  if (call.route == "POST /api/daemon/heartbeat") {
    const std::string runtime = body.is_object() ? body.value("runtime_id", std::string()) : std::string();
    return jsonReply({{"runtime_id", runtime}, {"status", "online"}});
  }
  for (const RouteDefault& r : kRoutes) {
    if (call.route != r.pattern) continue;
    // A table body that does not parse is answered as {}.
    Json answer = ParseJSON(r.body).value_or(Json::object());
    // For example, GET /api/issues/i7 matches with issue = "i7" and answers {"id":"i7"}.
    if (r.param != nullptr) answer[r.key] = call.Param(r.param);
    return jsonReply(answer);
  }
  return Reply::Text(404, "404 page not found\n");
}

net::ServerResponse FakeDaemonAPI::Serve(const net::ServerRequest& req) {
  // Uses the target as sent, not req.path, which is already decoded and would split an id
  // containing an escaped "/". Without a "?" find gives npos and substr keeps the whole target.
  const std::string rawPath = req.target.substr(0, req.target.find('?'));
  DaemonCall call;
  bool matched = false;
  for (const RouteDefault& r : kRoutes) {
    if (matchRoute(r.pattern, req.method, rawPath, call.params)) {
      call.route = r.pattern;
      matched = true;
      break;
    }
  }
  // Returns before recording: such a request is missing from Calls() but still shows up in
  // Server().Requests().
  if (!matched) return net::ServerResponse::Text(404, "404 page not found\n");
  call.request = RecordedRequest::Of(req);

  Reply reply;
  Responder responder;
  {
    // Recording the call and picking its reply under one lock keeps them in step when calls arrive
    // together: the order in calls_ is the order in which scripted replies are handed out.
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    auto it = scripts_.find(call.route);
    if (it != scripts_.end() && it->second.responder) {
      // Copied so that it can run after the lock is released, even if the test replaces the script
      // meanwhile.
      responder = it->second.responder;
    } else if (it != scripts_.end()) {
      Scripted& s = it->second;
      // With two replies, next = 0 and 1 pick the first and second; next = 2 gives min(2, 1) = 1,
      // so the second repeats.
      reply = s.replies[std::min(s.next, s.replies.size() - 1)];
      ++s.next;
    } else {
      reply = DefaultReply(call);
    }
  }
  arrived_.notify_all();
  // Runs without mu_, since a responder may call Calls(), which locks it. Answer below also stays
  // outside, or a held reply would block all other calls and the test's own queries.
  if (responder) reply = responder(call);
  return Answer(reply, req);
}

}  // namespace tavix::testsupport
