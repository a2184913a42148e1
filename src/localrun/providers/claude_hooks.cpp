/*
 * Connects Claude Code's command hooks to this process. writeClaudeHookSettings installs commands
 * that run runClaudeHookForwarder, which posts the hook input to the loopback receiver made by
 * startClaudeSessionHookServer; the receiver parses it and calls the session or plan handler. The
 * settings need the receiver's port and the receiver needs their secret, so the order is: start
 * the receiver, write the settings, then pass the secret to SetSecret. A plan reply travels back
 * through the forwarder to its output, while a session reply is dropped there.
 */
#include "localrun/providers/claude_hooks.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <istream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <tuple>

#include "base/fs.h"
#include "base/fs_write.h"
#include "base/quote.h"
#include "base/secret.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "localrun/leftovers.h"
#include "localrun/listener_limits.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "redact/redact.h"

namespace tavix::localrun {
namespace {

constexpr const char* kSessionRoute = "/hook/session-start";
constexpr const char* kPlanRoute = "/hook/plan-handoff";

std::string statusLine(int status) {
  static const std::pair<int, const char*> kTexts[] = {
      {400, "Bad Request"},           {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},             {405, "Method Not Allowed"}, {413, "Request Entity Too Large"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},        {503, "Service Unavailable"},
  };
  for (auto [code, text] : kTexts) {
    if (code == status) return std::to_string(status) + " " + text;
  }
  return std::to_string(status);
}

net::ServerResponse plainError(int status, const std::string& text) {
  return net::ServerResponse::Text(status, text + "\n");
}

net::ServerResponse jsonReply(std::string body) {
  net::ServerResponse r;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// A JSON null counts as an empty object, so a hook without data still parses. Arrays, strings and
// numbers are errors, which the routes answer with 400.
Result<Json> decodeHookObject(std::string_view body) {
  auto v = DecodeFirstJSON(body);
  if (!v) return Fail(v.error());
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return Fail(NewError("hook payload is not a JSON object"));
  return *v;
}

// Both spellings of a field are accepted, and fields found in neither are not an error here. Raw
// keeps the whole object for readers that need more.
claudeSessionHookPayload sessionFrom(const Json& obj) {
  claudeSessionHookPayload p;
  p.SessionID = firstString(obj, {"session_id", "sessionId"});
  p.TranscriptPath = firstString(obj, {"transcript_path", "transcriptPath"});
  p.Cwd = firstString(obj, {"cwd", "CWD"});
  p.Raw = obj;
  return p;
}

}  // namespace

void claudeHookSettings::Remove() const {
  // A value that was never filled in has an empty dir and must not reach remove_all. The error
  // code overload keeps a failed removal from throwing; the failure is ignored.
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The result is a shell command line, so both paths are quoted: a space in either would otherwise
// split it into two words.
std::string claudeHookCommandPrefix(const std::string& exe, int port, const std::string& secretPath) {
  return ShellQuote(exe) + " __claude-session-hook --port " + std::to_string(port) + " --secret-file " +
         ShellQuote(secretPath);
}

Result<claudeHookSettings> writeClaudeHookSettings(int port, bool nativePlanHandoff, const std::string& exe,
                                                   const std::string& tmpDir) {
  // A relative path would depend on the directory the hook command happens to run in.
  if (exe.empty() || !HasPrefix(exe, "/")) return Fail(NewError("cannot find executable path"));
  std::string pattern = JoinPath(tmpDir.empty() ? std::string("/tmp") : tmpDir,
                                 std::string(kClaudeHooksDirPrefix) + "XXXXXX");
  // mkdtemp replaces the six X's in place, so pattern must be a writable string that ends in them.
  // Afterwards it holds the real path, and the directory has mode 0700.
  if (!::mkdtemp(pattern.data())) return Fail(Errorf("create Claude hook directory: {}", std::strerror(errno)));
  claudeHookSettings out;
  out.dir = pattern;
  // Should this run be killed, the next one removes the folder and its secret.
  (void)markRunFolderOwner(out.dir);
  // Every failure from here on goes through this, so that no half-filled directory is left behind.
  auto fail = [&](Error err) -> Result<claudeHookSettings> {
    out.Remove();
    return Fail(std::move(err));
  };
  auto secret = RandomHex(32);
  if (!secret) return fail(secret.error());
  out.secret = *secret;
  out.secretPath = JoinPath(out.dir, "hook-secret");
  out.settingsPath = JoinPath(out.dir, "settings.json");
  // The secret file is written before the settings that name it, so settings that exist never
  // point to a missing file.
  if (Error err = WriteFileAtomic(out.secretPath, out.secret, 0600)) return fail(err);

  std::string c = claudeHookCommandPrefix(exe, port, out.secretPath);
  Json hooks = Json::object();
  hooks["SessionStart"] = Json::array(
      {Json{{"hooks", Json::array({Json{{"command", c + " --event session-start"}, {"type", "command"}}})},
            {"matcher", "*"}}});
  // The plan hook is tied to the ExitPlanMode tool and sets its own timeout, because its reply
  // waits for the user's decision.
  if (nativePlanHandoff) {
    hooks["PostToolUse"] = Json::array(
        {Json{{"hooks", Json::array({Json{{"command", c + " --event plan-handoff"}, {"timeout", 3600}, {"type", "command"}}})},
              {"matcher", "ExitPlanMode"}}});
  }
  MarshalOptions opts;
  opts.indent = "  ";
  if (Error err = WriteFileAtomic(out.settingsPath, MarshalGo(Json{{"hooks", hooks}}, opts), 0600)) return fail(err);
  return out;
}

Result<claudeSessionHookPayload> parseClaudeSessionHookPayload(std::string_view body) {
  auto obj = decodeHookObject(body);
  if (!obj) return Fail(obj.error());
  return sessionFrom(*obj);
}

// Looks in the tool's response first, then its input, then the object itself. A blank plan does
// not end the search: a response plan of "  " and an input plan of "A" give "A". An empty result
// means that no plan was found.
std::string claudePlanFromHook(const Json& object) {
  std::vector<const Json*> candidates;
  for (const char* k : {"tool_response", "toolResponse", "tool_input", "toolInput"}) {
    if (const Json* c = objectMember(object, k)) candidates.push_back(c);
  }
  candidates.push_back(&object);
  for (const Json* c : candidates) {
    std::string plan = TrimSpace(firstString(*c, {"plan", "proposed_plan", "proposedPlan"}));
    if (!plan.empty()) return plan;
  }
  return {};
}

// Unlike claudePlanFromHook, the order does not matter here: one hint in any candidate is enough
// for "native_clear", and "current_context" is the answer only when none has one.
std::string claudePlanModeFromHook(const Json& object) {
  std::vector<const Json*> candidates{&object};
  for (const char* k : {"tool_response", "toolResponse", "tool_input", "toolInput"}) {
    if (const Json* c = objectMember(object, k)) candidates.push_back(c);
  }
  for (const Json* c : candidates) {
    for (const char* k : {"clear_context", "clearContext", "fresh_context", "freshContext"}) {
      const Json* v = member(*c, k);
      // Only a boolean true decides. A false does not settle the mode, so the search goes on to
      // the text fields.
      if (v && v->is_boolean() && v->get<bool>()) return "native_clear";
    }
    std::string mode = ToLower(TrimSpace(firstString(*c, {"mode", "context_mode", "contextMode", "action", "selection"})));
    // The hints match as parts of the lowercased text, so an action of "Start Fresh" gives
    // "native_clear".
    for (const char* hint : {"clear", "fresh", "new_context", "new context"}) {
      if (Contains(mode, hint)) return "native_clear";
    }
  }
  return "current_context";
}

// A missing plan or tool id leaves the field empty and is no error; only a body that is not an
// object fails.
Result<claudePlanHandoffHookPayload> parseClaudePlanHandoffHookPayload(std::string_view body) {
  auto obj = decodeHookObject(body);
  if (!obj) return Fail(obj.error());
  claudePlanHandoffHookPayload p;
  p.Session = sessionFrom(*obj);
  p.Plan = claudePlanFromHook(*obj);
  p.Mode = claudePlanModeFromHook(*obj);
  p.ToolUseID = firstString(*obj, {"tool_use_id", "toolUseId"});
  p.Raw = *obj;
  return p;
}

// The key is the same whenever the same plan event is reported again. With a tool id, session "s1"
// and tool "t9" give "claude-hook:s1:plan:t9". Without one the trimmed plan text decides, so equal
// plans in one session share a key.
std::string claudePlanHookSourceKey(const claudePlanHandoffHookPayload& payload) {
  std::string session = TrimSpace(payload.Session.SessionID);
  if (session.empty()) session = "session";
  std::string tool = TrimSpace(payload.ToolUseID);
  if (!tool.empty()) return "claude-hook:" + session + ":plan:" + tool;
  std::string plan = TrimSpace(payload.Plan);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plan.data()), plan.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Eight digest bytes become 16 hex digits, the high half of each byte first: 0x3f adds "3", then
  // "f".
  for (int i = 0; i < 8; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return "claude-hook:" + session + ":plan:" + hex;
}

// mu guards secret; the handlers read it on the server's connection threads.
struct claudeSessionHookServer::State {
  std::mutex mu;
  std::string secret;
  // An empty secret refuses everyone. Without that test, a request without the header could match
  // the secret that is not set yet. The comparison takes constant time, so its duration does not
  // show how much of a guess was right.
  bool authorized(const net::ServerRequest& req) {
    std::lock_guard lock(mu);
    return !secret.empty() && ConstantTimeEqual(req.headers.Get(kClaudeHookSecretHeader), secret);
  }
};

claudeSessionHookServer::~claudeSessionHookServer() { Close(); }

int claudeSessionHookServer::Port() const { return server_ ? server_->Port() : 0; }

// server_ stays set, so the destructor calls Stop again after an explicit Close, and also when
// Start failed. Stop has to tolerate both.
void claudeSessionHookServer::Close() {
  if (server_) server_->Stop();
}

void claudeSessionHookServer::SetSecret(std::string secret) {
  std::lock_guard lock(state_->mu);
  state_->secret = std::move(secret);
}

Result<std::unique_ptr<claudeSessionHookServer>> startClaudeSessionHookServer(
    std::function<void(const claudeSessionHookPayload&)> onSession, std::vector<claudePlanHandoffHandler> planHandlers) {
  std::unique_ptr<claudeSessionHookServer> s(new claudeSessionHookServer());
  s->state_ = std::make_shared<claudeSessionHookServer::State>();
  net::HttpServerOptions opts;
  opts.address = "127.0.0.1";
  // 8 << 20 is 8388608 bytes, or 8 MiB, the largest body a hook may send.
  opts.max_body_bytes = std::size_t{8} << 20;
  // The plan hook's answer waits as long as the user takes; that is a request being
  // handled, not an idle connection.
  applyLocalRunListenerLimits(opts);
  // The handlers hold the state by shared pointer rather than through the server object, so it
  // lives as long as any of them.
  auto state = s->state_;
  s->server_ = std::make_unique<net::HttpServer>(opts);
  // Both routes check the secret on the head, so that whoever lacks it never makes the
  // receiver read a body.
  net::RouteOptions secretFirst;
  secretFirst.check_head = [state](net::ServerRequest& head) -> std::optional<net::ServerResponse> {
    if (!state->authorized(head)) return localRunAuthRefusal(401, "unauthorized");
    return std::nullopt;
  };
  s->server_->Handle("", kSessionRoute, [state, onSession](const net::ServerRequest& req) {
    // Checked again after the body was read, so a secret changed in the meantime already counts.
    if (!state->authorized(req)) return localRunAuthRefusal(401, "unauthorized");
    if (req.method != "POST") return plainError(405, "method not allowed");
    auto payload = parseClaudeSessionHookPayload(req.body);
    if (!payload) return plainError(400, "invalid hook payload");
    // The reply is sent only after onSession returns, and the forwarder waits no more than 5 s for
    // it, so the callback should be quick.
    if (onSession) onSession(*payload);
    return jsonReply(R"({"ok":true})");
  }, secretFirst);
  // Only the first handler is used; further ones in the vector are ignored.
  claudePlanHandoffHandler plan = planHandlers.empty() ? nullptr : planHandlers.front();
  s->server_->Handle("", kPlanRoute, [state, plan](const net::ServerRequest& req) {
    if (!state->authorized(req)) return localRunAuthRefusal(401, "unauthorized");
    if (req.method != "POST") return plainError(405, "method not allowed");
    auto payload = parseClaudePlanHandoffHookPayload(req.body);
    if (!payload) return plainError(400, "invalid hook payload");
    // Without a handler the empty object is the reply, which carries no decision.
    if (!plan) return jsonReply("{}");
    auto [after, err] = plan(*payload);
    if (err) {
      // The block goes out with a success status: the forwarder turns other statuses into an error
      // and would not pass the reason on. The message is redacted first because it leaves this
      // process.
      OrderedJson block{{"decision", "block"}, {"reason", redact::Text(err.Message())}};
      return jsonReply(MarshalGo(block));
    }
    net::ServerResponse r;
    r.headers.Set("Content-Type", "application/json");
    // Streaming gives a point after the reply was written and flushed at which the action can run.
    // Run inside the handler, it would come before Claude Code has its answer.
    r.stream = [after = std::move(after)](net::ResponseStream& out) {
      out.Write("{}");
      out.Flush();
      if (after) after();
    };
    return r;
  }, secretFirst);
  // The routes are in place before the port opens, so no early request finds them missing. On
  // failure s is destroyed with the server in it.
  auto port = s->server_->Start();
  if (!port) return Fail(port.error());
  return s;
}

Error runClaudeHookForwarder(const Context& ctx, int port, const std::string& event, const std::string& secretFile,
                             std::istream& in, std::ostream& out) {
  if (port <= 0) return NewError("missing Claude hook receiver port");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return NewError("read Claude hook input");
  // Blank input is sent as an empty object, since the receiver would refuse a body that is not
  // JSON.
  if (TrimSpace(body).empty()) body = "{}";
  std::string ev = TrimSpace(event);
  bool plan = false;
  if (ev.empty() || ev == "session-start") {
    plan = false;
  } else if (ev == "plan-handoff") {
    plan = true;
  } else {
    return Errorf("unsupported Claude hook event {}", Quote(ev));
  }
  std::string secret;
  if (!secretFile.empty()) {
    auto s = ReadFile(secretFile);
    if (!s) {
      if (!plan) return {};  // the run is over and its directory gone: nothing to tell
      return s.error();
    }
    // Trimmed because a line end in the file would not match the receiver's secret and does not
    // belong in a header.
    secret = TrimSpace(*s);
  }
  net::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + (plan ? kPlanRoute : kSessionRoute);
  req.headers.Set("Content-Type", "application/json");
  if (!secret.empty()) req.headers.Set(kClaudeHookSecretHeader, secret);
  req.body = body;
  Context reqCtx = ctx;
  // Does nothing by default, so that the call after the request is valid for both events.
  CancelFunc cancel = [] {};
  // A session start must not hold up Claude Code, so it gets 5 s. The plan hook waits for the user
  // and ends only with ctx or the hook's own timeout.
  if (!plan) std::tie(reqCtx, cancel) = WithTimeout(ctx, std::chrono::seconds(5));
  net::HttpClient client;
  auto resp = client.Do(reqCtx, req);
  cancel();
  // No answer at all is ignored for a session start, because the run may be over. For a plan it is
  // an error, since a decision was expected.
  if (!resp) return plan ? resp.error() : Error();
  // A refusal is reported for both events, in contrast to a receiver that cannot be reached.
  if (resp->status < 200 || resp->status > 299) {
    return Errorf("Claude hook receiver returned {}: {}", statusLine(resp->status), TrimSpace(resp->body));
  }
  // Only the plan reply is meant for Claude Code. The flush comes before the check so that a
  // failed write is noticed here.
  if (plan && !resp->body.empty()) {
    out << resp->body;
    out.flush();
    if (!out) return NewError("write Claude hook reply");
  }
  return {};
}

}  // namespace tavix::localrun
