// The client's core: construction, headers, the request helpers, the claims and the
// cached workspace listing.
#include "daemon/serverlink/client.h"

#include <fmt/format.h>

#include "base/json_raw.h"
#include "base/strings.h"
#include "daemon/serverlink/api_path.h"
#include "daemon/serverlink/client_internal.h"
#include "daemon/serverlink/request_error.h"
#include "daemon/serverlink/ws_rpc.h"
#include "net/transport_error.h"
#include "net/url.h"

namespace tavix::daemon {

namespace client_detail {

// Sent where a request has no fields to pass, so that its body is "{}" and not empty.
const OrderedJson& emptyBody() {
  static const OrderedJson body = OrderedJson::object();
  return body;
}

Error expectType(const Json& j, Json::value_t type, std::string_view what) {
  if (j.type() == type) return {};
  return Errorf("json: cannot unmarshal {} into {}", j.type_name(), what);
}

}  // namespace client_detail

namespace {

const std::string kWorkspacesPath = "/api/daemon/workspaces";

}  // namespace

// Tells whether a failed claim may still have handed out tasks whose answer did not arrive. It is
// false when the caller's context has ended or the server answered with an error status. The
// parent must be the context given to the claim: ClaimTasks runs under a child with its own
// timeout, and that timeout alone leaves the parent open.
bool ClaimAnswerLost(const Context& parent, const Error& err) {
  if (!err || parent.Done() || As<requestError>(err) != nullptr) return false;
  if (Is(err, errWSRPCUncertain)) return true;
  // A failed lookup, a refused connection or a failed TLS handshake means that the claim was not
  // delivered. Categories not listed count as lost, the cautious reading.
  switch (net::TransportCategoryOf(err)) {
    case net::TransportCategory::kDNS:
    case net::TransportCategory::kRefused:
    case net::TransportCategory::kTLS:
    case net::TransportCategory::kCanceled:
      return false;
    default:
      return true;
  }
}

// Announced to the server, joined with commas, on each request that newRequest builds; an entry
// added or removed here changes that header.
const std::vector<std::string>& daemonCapabilityList() {
  static const std::vector<std::string> list = {
      "meeting-processing-v1",
      "code-atlas-v1",
      "code-atlas-v2",
      "code-atlas-device-git-v1",
      "code-atlas-source-verification-v1",
      "code-atlas-local-source-verification-v1",
      "code-atlas-refinement-v1",
      "code-question-v1",
      "skill-bundles-v1",
      "local-preview-skill-v1",
      "coalesced-comments-v1",
      "rpc-v1",
      "codex-gateway-provider-v1",
      "share_router_v1",
      "share_endpoint_v1",
      "codex-goal-v2",
  };
  return list;
}

std::string daemonClientCapabilities() {
  static const std::string joined = JoinStrings(daemonCapabilityList(), ",");
  return joined;
}

Client::Client(std::string baseURL)
    : baseURL_(std::move(baseURL)),
      client_(kClientRequestTimeout),
      bundleClient_(Duration::zero()),
      clock_(SystemClock()) {}

std::shared_ptr<Client> NewClient(std::string baseURL) { return std::make_shared<Client>(std::move(baseURL)); }

void Client::CloseIdleConnections() {
  // A fresh pool: the old one, and its idle connections, go once the requests still
  // running on it are done.
  std::lock_guard lock(clientMu_);
  client_ = net::HttpClient(kClientRequestTimeout);
}

// Returns a copy taken under the lock, so a request keeps its pool while CloseIdleConnections
// swaps the member, and the lock is not held during the request.
net::HttpClient Client::mainClient() const {
  std::lock_guard lock(clientMu_);
  return client_;
}

// Empty values are left out instead of being sent as blank headers; the capabilities are always
// set.
void Client::setIdentityHeaders(net::HttpHeaders& headers) const {
  if (!platform_.empty()) headers.Set("X-Client-Platform", platform_);
  if (!version_.empty()) headers.Set("X-Client-Version", version_);
  if (!os_.empty()) headers.Set("X-Client-OS", os_);
  headers.Set("X-Client-Capabilities", daemonClientCapabilities());
}

net::HttpRequest Client::newRequest(std::string method, std::string_view path) const {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = net::JoinURLPath(baseURL_, path);
  if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
  setIdentityHeaders(req.headers);
  return req;
}

Error Client::finishRaw(std::string_view method, std::string_view path, const net::HttpResponse& resp,
                        const RawAnswerDecoder& out) const {
  // Comes before the status check, so a cut-off answer is reported as such even with an error
  // status, and partial JSON does not reach the decoder.
  if (resp.body_truncated) {
    return Errorf("{} {}: answer longer than {} bytes (status {})", method, path, resp.body.size(), resp.status);
  }
  if (resp.status >= 400) return newRequestError(std::string(method), std::string(path), resp.status, resp.body);
  // Marked before decoding: a body that fails to decode still counts as an answer, while a status
  // of 400 or more does not. The retry helper is given the same object.
  answers_->answered();
  // Without a decoder the body is ignored and need not be JSON.
  if (!out) return {};
  Result<Json> j = DecodeFirstJSON(resp.body);
  Error err = j ? out(*j, resp.body) : j.error();
  // Success takes this line too, so Wrapf has to hand an empty error back as empty.
  return Wrapf(err, "{} {}: decode answer", method, path);
}

Error Client::finish(std::string_view method, std::string_view path, const net::HttpResponse& resp,
                     const AnswerDecoder& out) const {
  // An empty decoder must be passed on as empty: wrapped in the lambda below it would look set,
  // and calling it would throw.
  if (!out) return finishRaw(method, path, resp, {});
  return finishRaw(method, path, resp, [&out](const Json& j, std::string_view) { return out(j); });
}

Error Client::postJSONVia(const Context& ctx, const net::HttpClient& http, std::string_view path,
                          const OrderedJson* body, const AnswerDecoder& out, std::size_t bodyLimit) const {
  if (!out) return postJSONRawVia(ctx, http, path, body, {}, bodyLimit);
  return postJSONRawVia(
      ctx, http, path, body, [&out](const Json& j, std::string_view) { return out(j); }, bodyLimit);
}

Error Client::postJSONRawVia(const Context& ctx, const net::HttpClient& http, std::string_view path,
                             const OrderedJson* body, const RawAnswerDecoder& out, std::size_t bodyLimit) const {
  net::HttpRequest req = newRequest("POST", path);
  req.body_limit = bodyLimit;
  // A null body sends no content at all, though the content type is still set.
  if (body != nullptr) req.body = MarshalGo(*body);
  req.headers.Set("Content-Type", "application/json");
  Result<net::HttpResponse> resp = http.Do(ctx, req);
  // Returned without added text or wrapping, so ClaimAnswerLost can sort it by transport category.
  if (!resp) return resp.error();
  return finishRaw("POST", path, *resp, out);
}

Error Client::postJSON(const Context& ctx, std::string_view path, const OrderedJson* body,
                       const AnswerDecoder& out, std::size_t bodyLimit) const {
  return postJSONVia(ctx, mainClient(), path, body, out, bodyLimit);
}

Error Client::getJSON(const Context& ctx, std::string_view path, const AnswerDecoder& out) const {
  Result<net::HttpResponse> resp = mainClient().Do(ctx, newRequest("GET", path));
  if (!resp) return resp.error();
  return finish("GET", path, *resp, out);
}

Error Client::postJSONViaWithRetry(const Context& ctx, const net::HttpClient& http, std::string_view path,
                                   const OrderedJson* body, const AnswerDecoder& out,
                                   const RetrySchedule& schedule) const {
  // Each attempt goes through postJSONVia and so builds a fresh request, but all of them use the
  // one HTTP client passed in, even if the main client is replaced meanwhile.
  return retryTransient(
      ctx, *clock_, schedule, [&] { return postJSONVia(ctx, http, path, body, out); }, answers_.get());
}

Error Client::postJSONWithRetry(const Context& ctx, std::string_view path, const OrderedJson* body,
                                const AnswerDecoder& out, const RetrySchedule& schedule) const {
  return postJSONViaWithRetry(ctx, mainClient(), path, body, out, schedule);
}

Result<std::vector<TaskPtr>> Client::ClaimTasks(const Context& ctx, std::string_view daemonID,
                                                const std::vector<std::string>& runtimeIDs, int maxTasks) const {
  auto [claimCtx, cancel] = WithTimeout(ctx, kBatchClaimTimeout);
  const OrderedJson body = {{"daemon_id", daemonID}, {"runtime_ids", runtimeIDs}, {"max_tasks", maxTasks}};
  std::vector<TaskPtr> tasks;
  Error err = postJSONRawVia(
      claimCtx, mainClient(), "/api/daemon/tasks/claim", &body,
      [&tasks](const Json& j, std::string_view text) { return DecodeTaskList(j, text, tasks); }, kClaimAnswerLimit);
  // Called before the error check, so the timeout's context is released on both paths.
  cancel();
  if (err) return Fail(err);
  return tasks;
}

Result<TaskPtr> Client::ClaimTask(const Context& ctx, std::string_view runtimeID) const {
  // An id that cannot be a path segment fails here, before any request is sent.
  Result<std::string> path = APIPath("/api/daemon/runtimes/").ID(runtimeID).Lit("/tasks/claim").Build();
  if (!path) return Fail(path.error());
  std::optional<Task> task;
  Error err = postJSONRawVia(
      ctx, mainClient(), *path, &client_detail::emptyBody(),
      [&task](const Json& j, std::string_view text) {
        Error err = client_detail::decodeClaimed(j, task);
        if (!err && task) {
          // The decoder gets the parsed answer and its text; the text of the "task" member alone
          // goes with the task.
          if (std::optional<std::string_view> taskText = JSONMemberText(text, "task")) KeepServerBytes(*taskText, *task);
        }
        return err;
      },
      kClaimAnswerLimit);
  if (err) return Fail(err);
  // A null pointer without an error means that the server had no task for this runtime.
  if (!task) return TaskPtr();
  return std::make_shared<Task>(std::move(*task));
}

// Claims one task per runtime, in list order, until maxTasks are held; a limit of zero or less
// sends nothing.
Result<std::vector<TaskPtr>> Client::claimTasksLegacy(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                                      int maxTasks) const {
  std::vector<TaskPtr> tasks;
  if (maxTasks <= 0) return tasks;
  for (const std::string& runtimeID : runtimeIDs) {
    if (static_cast<int>(tasks.size()) >= maxTasks) break;
    Result<TaskPtr> task = ClaimTask(ctx, runtimeID);
    if (!task) {
      // An error counts only while nothing is claimed. If the first runtime gives a task and the
      // second fails, that one task is returned and the third runtime is not asked, since failing
      // would drop a task already claimed.
      if (tasks.empty()) return Fail(task.error());
      break;
    }
    if (*task) tasks.push_back(std::move(*task));
  }
  return tasks;
}

// Takes no lock and leaves the cache alone, because ListWorkspaces calls it while holding
// workspaceMu_.
Result<std::vector<WorkspaceInfo>> Client::listLegacyWorkspaces(const Context& ctx) const {
  std::vector<WorkspaceInfo> list;
  Error err = getJSON(ctx, "/api/workspaces", [&list](const Json& j) { return wire::ReadStrictList(j, "workspaces", list); });
  if (err) return Fail(err);
  return list;
}

bool Client::usesLegacyWorkspaceEndpoint() const {
  // ListWorkspaces holds this mutex during its request, so this call can wait for as long as that
  // takes.
  std::lock_guard lock(workspaceMu_);
  return legacyWorkspaceEndpointEnabled_;
}

Result<std::vector<WorkspaceInfo>> Client::ListWorkspaces(const Context& ctx) {
  // Held across the request, so listings run one at a time and the ETag always matches the cached
  // list.
  std::lock_guard lock(workspaceMu_);
  if (legacyWorkspaceEndpointEnabled_) return listLegacyWorkspaces(ctx);

  net::HttpRequest req = newRequest("GET", kWorkspacesPath);
  if (!workspaceETag_.empty()) req.headers.Set("If-None-Match", workspaceETag_);
  Result<net::HttpResponse> resp = mainClient().Do(ctx, req);
  if (!resp) return Fail(resp.error());

  // A 404 is taken to mean that the server lacks this route. Later calls go straight to the older
  // endpoint, so the ETag and the cache are dropped. This has to precede finish, which would make
  // the status an error.
  if (resp->status == 404) {
    legacyWorkspaceEndpointEnabled_ = true;
    workspaceETag_.clear();
    workspaceCache_.clear();
    workspaceCacheValid_ = false;
    return listLegacyWorkspaces(ctx);
  }
  // A 304 carries no body, so it must not reach the decoder; the cached list is the answer.
  if (resp->status == 304) {
    if (workspaceCacheValid_) return workspaceCache_;
    return Fail(Errorf("GET {} returned 304 without a cached workspace set", kWorkspacesPath));
  }
  // Decoded into a local list, so that a failure leaves the earlier ETag and cache in place as a
  // pair.
  std::vector<WorkspaceInfo> list;
  Error err = finish("GET", kWorkspacesPath, *resp,
                     [&list](const Json& j) { return wire::ReadStrictList(j, "workspaces", list); });
  if (err) return Fail(err);
  workspaceETag_ = resp->headers.Get("ETag");
  workspaceCache_ = list;
  workspaceCacheValid_ = true;
  return list;
}

}  // namespace tavix::daemon
