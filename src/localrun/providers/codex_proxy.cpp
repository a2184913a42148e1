/*
 * Runs a loopback WebSocket server that relays each accepted connection to an upstream Codex
 * app-server dialed with its own token. Each pair has two relay loops, one per direction; text
 * messages are shown to the shared mapper on the way, while binary ones bypass it. Client text is
 * first checked for a native plan handoff, then thread requests are rewritten on a JSON tree that
 * keeps untouched values as received text. Pairs register under mu_ before relaying and leave
 * after both loops end, which lets Close find the open sockets and wait for the count to reach
 * zero.
 */
#include "localrun/providers/codex_proxy.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>
#include <vector>

#include "agent/patterns.h"
#include "base/quote.h"
#include "base/secret.h"
#include "base/strings.h"
#include "localrun/discussion.h"
#include "localrun/listener_limits.h"
#include "net/http_server.h"
#include "net/url.h"
#include "net/websocket.h"
#include "redact/redact.h"

namespace tavix::localrun {

namespace {

using namespace std::chrono_literals;

// A relayed message that cannot be written within this long ends its pair.
constexpr Duration kRelayWriteTimeout = std::chrono::minutes(2);

// A config key may be written bare or in either kind of quotes, so features, "features" and
// 'features' all match. The name is pasted in as a literal, hence a macro rather than a function.
#define CODEX_KEY(name) "(?:" name "|\"" name "\"|'" name "')"
// Matches the path up to and including the dot after the profile name, as in profiles.work. or
// profiles."my work". so that a key pattern can follow directly.
#define CODEX_PROFILE R"(profiles\s*\.\s*(?:[A-Za-z0-9_-]+|"[^"]+"|'[^']+')\s*\.\s*)"

// Matches the features table as a whole, at the root or in a profile. Being anchored at the end,
// it takes features and profiles.work.features but not features.web. The local static is compiled
// once, on first use, even when several threads get here together.
const re2::RE2& managedFeaturesTableKeyRe() {
  static const re2::RE2 re(
      "^\\s*(?:" CODEX_KEY("features") "|" CODEX_PROFILE CODEX_KEY("features") ")\\s*$");
  return re;
}
const re2::RE2& rootFeaturesTableKeyRe() {
  static const re2::RE2 re("^\\s*" CODEX_KEY("features") "\\s*$");
  return re;
}
// The closing dot-or-end test takes features.shell_snapshot and anything below it, yet leaves a
// longer name such as features.shell_snapshot_v2 alone.
const re2::RE2& managedShellSnapshotKeyRe() {
  static const re2::RE2 re("^\\s*(?:" CODEX_KEY("features") "|" CODEX_PROFILE CODEX_KEY(
      "features") ")\\s*\\.\\s*" CODEX_KEY("shell_snapshot") "\\s*(?:\\.|$)");
  return re;
}
// The same field as seen from inside a features table, where the key no longer has the features
// prefix.
const re2::RE2& shellSnapshotFieldRe() {
  static const re2::RE2 re("^\\s*" CODEX_KEY("shell_snapshot") "\\s*(?:\\.|$)");
  return re;
}
const re2::RE2& rpcProfileKeyRe() {
  static const re2::RE2 re(
      "^\\s*(?:" CODEX_KEY("profile") "|" CODEX_KEY("profiles") ")\\s*(?:\\.|$)");
  return re;
}

#undef CODEX_KEY
#undef CODEX_PROFILE

// The daemon's shell-policy key pattern; on a key alone (no "=") it is the local
// run's as well.
bool managedShellPolicyKey(std::string_view key) {
  // The view is passed with its length because it need not end in a NUL. PartialMatch does not
  // anchor, so any anchoring has to come from the pattern itself.
  return re2::RE2::PartialMatch(re2::StringPiece(key.data(), key.size()),
                                agent::codexManagedShellEnvConfigKeyRe());
}
bool matches(std::string_view key, const re2::RE2& re) {
  return re2::RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), re);
}

// --- a JSON tree that keeps the bytes of what it does not change ------------------------
//
// Objects are opened into their members; every other value (numbers, strings, lists)
// stays the exact text it was received as, so a rewritten message keeps the bytes of
// every value it does not touch, numbers included.
struct rawMember;
// Either an object, with members in use and raw ignored, or any other value, with only raw in use.
// Lists count as raw text, so objects inside them are never opened or edited.
struct rawJSON {
  std::string raw;  // the value's text when it is not an object
  bool isObject = false;
  std::vector<rawMember> members;

  // The pointer goes into the members vector, so a later set or erase on the same object can leave
  // it dangling.
  rawJSON* find(std::string_view key);
  const rawJSON* find(std::string_view key) const;
  void set(const std::string& key, rawJSON value);
  void erase(std::string_view key);
  std::optional<std::string> stringValue() const;
  std::string encode() const;
  static rawJSON object();
  static rawJSON from(const Json& j);
};
struct rawMember {
  std::string key;     // decoded
  std::string rawKey;  // as received (quotes included)
  rawJSON value;
};

rawJSON rawJSON::object() {
  rawJSON v;
  v.isObject = true;
  return v;
}
rawJSON* rawJSON::find(std::string_view key) {
  for (auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
const rawJSON* rawJSON::find(std::string_view key) const {
  return const_cast<rawJSON*>(this)->find(key);
}
// An existing member keeps its position and key spelling and only its value changes; a new one
// goes to the end. Invalid UTF-8 in a new key is replaced, since dump would otherwise throw.
void rawJSON::set(const std::string& key, rawJSON value) {
  if (rawJSON* v = find(key)) {
    *v = std::move(value);
    return;
  }
  members.push_back(rawMember{key, Json(key).dump(-1, ' ', false, Json::error_handler_t::replace),
                              std::move(value)});
}
void rawJSON::erase(std::string_view key) {
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const rawMember& m) { return m.key == key; }),
                members.end());
}
// Tests the first byte before parsing, which works because the parser stores raw without leading
// whitespace. Numbers, null, lists and undecodable strings give nullopt, whereas "" gives a
// present but empty string.
std::optional<std::string> rawJSON::stringValue() const {
  if (isObject || raw.empty() || raw[0] != '"') return std::nullopt;
  Json j = Json::parse(raw, nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}
// Whitespace between the members of opened objects is lost, but raw values are copied verbatim: {
// "a" : 1.0, "b" : [1, 2] } becomes {"a":1.0,"b":[1, 2]}.
std::string rawJSON::encode() const {
  if (!isObject) return raw;
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += members[i].rawKey;
    out += ':';
    out += members[i].value.encode();
  }
  out += '}';
  return out;
}

// A recursive descent parser with a single forward cursor. It keeps only a view of the input,
// which must outlive the parser; the tree it returns owns its text. After any false result the
// cursor and the partly filled output are of no further use.
class rawParser {
 public:
  explicit rawParser(std::string_view s) : s_(s) {}

  // Accepts exactly one value with optional whitespace around it; anything left over after the
  // value makes the whole parse fail.
  std::optional<rawJSON> document() {
    rawJSON v;
    if (!value(v, 0)) return std::nullopt;
    ws();
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Bounds the recursion, and with it the stack used by deeply nested input. The outermost value
  // has depth 0, so depth 256 is still accepted and 257 fails.
  static constexpr int kMaxDepth = 256;

  void ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool value(rawJSON& out, int depth) {
    ws();
    if (pos_ >= s_.size() || depth > kMaxDepth) return false;
    if (s_[pos_] == '{') return object(out, depth);
    // The start is taken after the whitespace, so raw begins with the value's own first character.
    std::size_t start = pos_;
    if (!skipValue(depth)) return false;
    out.raw = std::string(s_.substr(start, pos_ - start));
    return true;
  }
  bool object(rawJSON& out, int depth) {
    out.isObject = true;
    ++pos_;
    ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      ws();
      std::size_t start = pos_;
      // A quoted key is required on every round, so a trailing comma as in {"a":1,} fails here.
      if (!skipString()) return false;
      rawMember m;
      m.rawKey = std::string(s_.substr(start, pos_ - start));
      // skipString checks only the syntax; decoding can still fail, for instance on invalid UTF-8,
      // and then the whole document is refused.
      Json key = Json::parse(m.rawKey, nullptr, false);
      if (!key.is_string()) return false;
      m.key = key.get<std::string>();
      ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      if (!value(m.value, depth + 1)) return false;
      // A repeated key: the later value wins, as when decoding.
      out.erase(m.key);
      // The winning duplicate also takes the later position: {"a":1,"b":2,"a":3} is kept as b,
      // then a with 3.
      out.members.push_back(std::move(m));
      ws();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }
  bool skipValue(int depth) {
    ws();
    if (pos_ >= s_.size() || depth > kMaxDepth) return false;
    char c = s_[pos_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') return skipContainer(depth);
    if (c == '-' || (c >= '0' && c <= '9')) return skipNumber();
    // Only the literal itself is consumed. For truex the cursor stops at x, and the caller fails
    // because it expects a comma, a closing bracket or the end.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return true;
      }
    }
    return false;
  }
  // Finds the end of a list, or of an object nested in one, without building anything. Objects
  // outside lists go through object() instead, so duplicate keys are folded there but stay as they
  // are here.
  bool skipContainer(int depth) {
    const bool isObject = s_[pos_] == '{';
    const char close = isObject ? '}' : ']';
    ++pos_;
    ws();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (isObject) {
        ws();
        if (!skipString()) return false;
        ws();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
      }
      if (!skipValue(depth + 1)) return false;
      ws();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == close) {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }
  bool skipString() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON requires control characters inside strings to be escaped, so a raw line feed or tab
      // is an error.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        char e = s_[pos_];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (++pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_])))
              return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      // After an escape the cursor stands on its last character, so this one step serves both
      // cases, and an escaped quote is never taken for the end of the string.
      ++pos_;
    }
    return false;
  }
  bool digits() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool skipNumber() {
    if (s_[pos_] == '-') ++pos_;
    // A leading zero must stand alone: for 01 the scan stops after the 0, and the caller then
    // fails on the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

rawJSON rawJSON::from(const Json& j) {
  // The dumped string is a temporary that lives to the end of this statement, long enough for the
  // parser's view of it; the resulting tree holds copies.
  auto parsed = rawParser(j.dump(-1, ' ', false, Json::error_handler_t::replace)).document();
  return parsed ? std::move(*parsed) : rawJSON{};
}

// Returns copies of the keys, so callers can set and erase members while looping over them.
// Sorting makes the result independent of the order in which the client sent its members.
std::vector<std::string> sortedKeys(const rawJSON& obj) {
  std::vector<std::string> keys;
  for (const auto& m : obj.members) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The entries of a features table without its shell_snapshot; none for a non-table.
std::optional<rawJSON> codexSanitizedFeatureTable(const rawJSON& v) {
  if (!v.isObject) return std::nullopt;
  rawJSON out = rawJSON::object();
  for (const std::string& k : sortedKeys(v)) {
    if (!matches(k, shellSnapshotFieldRe())) out.set(k, *v.find(k));
  }
  return out;
}

// A shallow merge in which src wins: a nested table under the same key is replaced whole, not
// combined.
void mergeCodexConfigTable(rawJSON& dst, const rawJSON& src) {
  for (const std::string& k : sortedKeys(src)) dst.set(k, *src.find(k));
}

// Drops the client's profile tables and shell settings, then lays the managed entries over the
// rest. With client {"model":"m","profile":"work","features":{"a":true,"shell_snapshot":true}} and
// managed {"features":{"shell_snapshot":false}}, the result keeps model m and profile work, has
// features {"a":true,"shell_snapshot":false}, and repeats the managed table under the work
// profile's features key.
void applyCodexManagedThreadConfig(rawJSON& config, const rawJSON& managed) {
  std::optional<std::string> profile;
  // The name has to be read before the loop below, which erases profile along with every profiles
  // entry.
  if (const rawJSON* p = config.find("profile")) {
    if (auto s = p->stringValue()) profile = TrimSpace(*s);
  }
  rawJSON rootFeatures = rawJSON::object();
  for (const std::string& k : sortedKeys(config)) {
    if (matches(k, rpcProfileKeyRe()) || managedShellPolicyKey(k) ||
        matches(k, managedShellSnapshotKeyRe())) {
      config.erase(k);
    } else if (matches(k, rootFeaturesTableKeyRe())) {
      // Several spellings of the key can be present, and all are folded into one table. Quote
      // characters sort before letters, so an entry under the bare features key is merged last and
      // wins over a quoted spelling.
      if (auto clean = codexSanitizedFeatureTable(*config.find(k)))
        mergeCodexConfigTable(rootFeatures, *clean);
      config.erase(k);
    }
  }
  for (const std::string& k : sortedKeys(managed)) {
    const rawJSON& v = *managed.find(k);
    if (matches(k, rootFeaturesTableKeyRe())) {
      if (auto clean = codexSanitizedFeatureTable(v)) mergeCodexConfigTable(rootFeatures, *clean);
      // The sanitizer removes shell_snapshot from the managed table as well, so the managed value
      // is put back here, the only way that field gets into rootFeatures.
      if (const rawJSON* snapshot = v.isObject ? v.find("shell_snapshot") : nullptr) {
        rootFeatures.set("shell_snapshot", *snapshot);
      }
    } else {
      config.set(k, v);
    }
  }
  // Written after both loops, so client features stay unless a managed one has the same key. With
  // nothing collected, no empty table is added.
  if (!rootFeatures.members.empty()) config.set("features", rootFeatures);
  if (profile) {
    // Set after the managed entries, so the client's choice of profile stands. The name is quoted
    // in the dotted key below because it may contain dots or spaces.
    config.set("profile", rawJSON::from(Json(*profile)));
    if (const rawJSON* features = managed.find("features")) {
      config.set("profiles." + Quote(*profile) + ".features", *features);
    }
  }
}

}  // namespace

// Takes a key=value override and judges only the part before the first equals sign, or the whole
// text if there is none. For example, features.shell_snapshot=true is split to
// features.shell_snapshot, which matches.
bool codexConfigOverridesManagedLocalRunPolicy(std::string_view override) {
  std::string o = TrimSpace(override);
  std::string key = TrimSpace(std::string_view(o).substr(0, o.find('=')));
  return managedShellPolicyKey(key) || matches(key, managedFeaturesTableKeyRe()) ||
         matches(key, managedShellSnapshotKeyRe());
}

// Joins the two trimmed texts with a blank line, existing text first. If either is blank the other
// is returned alone, so no stray separator appears.
std::string appendCodexDeveloperInstructions(std::string_view existing, std::string_view addition) {
  std::string e = TrimSpace(existing), a = TrimSpace(addition);
  if (a.empty()) return e;
  if (e.empty()) return a;
  return e + "\n\n" + a;
}

// Collects text recursively from strings, lists and objects. In an object the first of text,
// content and prompt that is not blank wins; list parts are trimmed and blank ones dropped. So
// [{"text":" a "},{"content":[{"text":"b"}]}] gives a and b on two lines, and any other kind of
// value gives an empty string.
std::string codexTurnInputText(const Json& input) {
  if (input.is_string()) return input.get<std::string>();
  if (input.is_array()) {
    std::vector<std::string> parts;
    for (const Json& el : input) {
      std::string t = TrimSpace(codexTurnInputText(el));
      if (!t.empty()) parts.push_back(t);
    }
    return JoinStrings(parts, "\n");
  }
  if (input.is_object()) {
    for (const char* k : {"text", "content", "prompt"}) {
      auto it = input.find(k);
      if (it == input.end()) continue;
      std::string t = codexTurnInputText(*it);
      if (!TrimSpace(t).empty()) return t;
    }
  }
  return {};
}

// Recognizes a plan handoff by the wording of the turn's input and returns the handoff mode, or an
// empty string for an ordinary turn. The first sentence must be the entire trimmed text, while the
// second need only begin it, since the plan follows. Any change in these sentences stops the
// match.
std::string codexNativePlanHandoff(std::string_view payload) {
  Json msg = Json::parse(payload, nullptr, false);
  // The object test must come first, because value() throws on other types. The null default lets
  // a missing or non-string method simply compare unequal.
  if (!msg.is_object() || msg.value("method", Json()) != "turn/start") return {};
  Json input;
  if (auto p = msg.find("params"); p != msg.end() && p->is_object() && p->contains("input"))
    input = (*p)["input"];
  std::string text = TrimSpace(codexTurnInputText(input));
  if (text == "Implement the plan.") return "current_context";
  if (HasPrefix(text,
                "A previous agent produced the plan below to accomplish the user's task. Implement "
                "the plan in a "
                "fresh context.")) {
    return "native_clear";
  }
  return {};
}

// Reads only const members, so it needs no lock although several relay threads may call it.
std::string codexAppServerMapper::rewriteClientMessage(std::string_view payload) const {
  auto msg = rawParser(payload).document();
  if (!msg || !msg->isObject) return std::string(payload);
  const rawJSON* method = msg->find("method");
  std::optional<std::string> name = method ? method->stringValue() : std::nullopt;
  if (!name || (*name != "thread/start" && *name != "thread/resume" && *name != "thread/fork")) {
    return std::string(payload);
  }
  rawJSON params = rawJSON::object();
  // Works on a copy that is put back at the end; missing or non-object params start as an empty
  // object.
  if (const rawJSON* p = msg->find("params"); p && p->isObject) params = *p;
  if (!TrimSpace(developerInstructions_).empty()) {
    std::string existing;
    if (const rawJSON* d = params.find("developerInstructions"))
      existing = d->stringValue().value_or("");
    params.set(
        "developerInstructions",
        rawJSON::from(Json(appendCodexDeveloperInstructions(existing, developerInstructions_))));
  }
  // empty() holds for null as well as for an empty object, and in those cases the client's config
  // is left as it was.
  if (!managedConfig_.empty()) {
    rawJSON config = rawJSON::object();
    if (const rawJSON* c = params.find("config"); c && c->isObject) config = *c;
    applyCodexManagedThreadConfig(config, rawJSON::from(managedConfig_));
    params.set("config", std::move(config));
  }
  msg->set("params", std::move(params));
  return msg->encode();
}

// --- the proxy ------------------------------------------------------------------------

codexRemoteProxy::codexRemoteProxy(codexRemoteProxyOptions options)
    : options_(std::move(options)),
      mapper_(options_.reporter, options_.usageReporter, options_.developerInstructions,
              options_.managedConfig, options_.controller) {
  // Dials run under ctx_, so cancelling it in Close ends one still in progress. mapper_ is built
  // from options_, which therefore has to be declared before it in the class.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

codexRemoteProxy::~codexRemoteProxy() { Close(); }

// port_ is filled in only once the server has started, so the address is meaningful only after
// newCodexRemoteProxy has returned.
std::string codexRemoteProxy::URL() const { return "ws://127.0.0.1:" + std::to_string(port_.load()); }

Result<std::unique_ptr<codexRemoteProxy>> newCodexRemoteProxy(codexRemoteProxyOptions options) {
  std::unique_ptr<codexRemoteProxy> p(new codexRemoteProxy(std::move(options)));
  net::HttpServerOptions so;
  so.address = "127.0.0.1";
  // Port 0 lets the system choose a free port; Start returns the actual one.
  so.port = 0;
  applyLocalRunListenerLimits(so);
  // The upgrade carries no body: none is read, from a peer with the token or without.
  so.max_body_bytes = 0;
  localRunReporter reporter = p->options_.reporter;
  so.on_serve_error = [reporter](const Error& err) {
    localCLIMessage m;
    m.Type = "error";
    m.Content = redact::Text("Codex remote proxy stopped: " + err.Message());
    m.Source = "codex-app-server";
    reporter.Post(std::move(m));
  };
  p->server_ = std::make_unique<net::HttpServer>(std::move(so));
  // The handlers keep this plain pointer. It stays valid when the unique_ptr is moved, because the
  // proxy itself stays in place on the heap, and the proxy owns the server that calls them.
  codexRemoteProxy* self = p.get();
  net::WebSocketRouteOptions route;
  route.accept_offered_subprotocol = true;
  route.admit = [self](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
    if (auto why = self->refusal(req)) {
      // The status is derived from the start of the refusal text, so the wording in refusal() must
      // keep its unauthorized prefix to give 401.
      return net::ServerResponse::Text(why->rfind("unauthorized", 0) == 0 ? 401 : 403, *why + "\n");
    }
    return std::nullopt;
  };
  p->server_->HandleWebSocket(
      "/", [self](const net::ServerRequest& req, net::WebSocket& ws) { self->handle(req, ws); },
      std::move(route));
  auto port = p->server_->Start();
  if (!port) return Fail(port.error());
  p->port_ = *port;
  return p;
}

std::optional<std::string> codexRemoteProxy::refusal(const net::ServerRequest& req) const {
  const std::string port = std::to_string(port_.load());
  const std::string host = req.headers.Get("Host");
  if (host != "127.0.0.1:" + port && ToLower(host) != "localhost:" + port)
    return "forbidden: unexpected Host";
  const std::string origin = req.headers.Get("Origin");
  // A request without an Origin passes this step. One that has it must name the same host and port
  // as the Host header.
  if (!origin.empty()) {
    auto u = net::ParseURL(origin);
    if (!u || ToLower(u->Host) != ToLower(host)) return "forbidden: cross-origin request";
  }
  const std::string auth = req.headers.Get("Authorization");
  const std::string want = "Bearer " + options_.clientToken;
  // An empty configured token refuses everybody, instead of letting a bare Bearer prefix match.
  // The comparison takes constant time so that its duration does not tell how much of the token
  // was right.
  if (options_.clientToken.empty() || !ConstantTimeEqual(auth, want)) return "unauthorized";
  return std::nullopt;
}

// Testing closing_ and registering happen under one lock, so a pair is either in conns_ when Close
// walks it or is turned away here. After false, endConnection must not be called, since nothing
// was counted.
bool codexRemoteProxy::beginConnection(net::WebSocket& client, net::WebSocket& upstream) {
  std::lock_guard lk(mu_);
  if (closing_) {
    client.Close();
    upstream.Close();
    return false;
  }
  ++live_;
  conns_.insert(&client);
  conns_.insert(&upstream);
  return true;
}

// Must run while both sockets still exist, because Close uses the plain pointers in conns_ under
// the same lock.
void codexRemoteProxy::endConnection(net::WebSocket& client, net::WebSocket& upstream) {
  std::lock_guard lk(mu_);
  conns_.erase(&client);
  conns_.erase(&upstream);
  --live_;
  cv_.notify_all();
}

void codexRemoteProxy::handle(const net::ServerRequest& req, net::WebSocket& client) {
  net::WebSocketDialOptions dial;
  dial.headers.Set("Authorization", "Bearer " + options_.upstreamToken);
  if (std::string proto = req.headers.Get("Sec-WebSocket-Protocol"); !proto.empty()) {
    dial.headers.Set("Sec-WebSocket-Protocol", proto);
  }
  dial.env = Env();  // loopback: never through a proxy of the environment
  auto upstream = net::DialWebSocket(ctx_, options_.upstreamURL, dial);
  if (!upstream) {
    (void)client.CloseWithStatus(1013, upstream.error().Message(), 1s);
    return;
  }
  net::WebSocket& up = **upstream;
  if (!beginConnection(client, up)) return;
  // Either direction may end first. Closing both sockets ends the other loop's blocked read, and
  // the flag keeps the second caller from closing them again.
  std::once_flag closed;
  auto closeBoth = [&] {
    std::call_once(closed, [&] {
      client.Close();
      up.Close();
    });
  };
  {
    // The jthread joins at the end of this block, so both loops are finished before the pair is
    // unregistered and the upstream socket is destroyed.
    std::jthread back([&] {
      copyServerMessages(up, client);
      closeBoth();
    });
    copyClientMessages(client, up);
    closeBoth();
  }
  endConnection(client, up);
}

void codexRemoteProxy::copyClientMessages(net::WebSocket& client, net::WebSocket& upstream) {
  for (;;) {
    auto msg = client.ReadMessage();
    if (!msg) return;
    if (msg->binary) {
      if (upstream.WriteBinary(msg->data, kRelayWriteTimeout)) return;
      continue;
    }
    bool handedOff = false;
    std::uint64_t seq = 0;
    if (localDiscussionController* c = options_.controller) {
      std::string mode = codexNativePlanHandoff(msg->data);
      if (!mode.empty()) {
        // The output position is read before the handoff is requested, so the notice scheduled
        // below is measured from before anything the handoff brings about.
        seq = c->providerOutputSequence();
        if (c->requestNativeHandoffWithOptions(mode, true)) return;
        handedOff = true;
      }
    }
    std::string payload = mapper_.rewriteClientMessage(msg->data);
    // Observes the rewritten text, so the mapper sees what the app-server will receive, and does
    // so before the write, so a quick reply cannot be observed ahead of its request.
    mapper_.Observe(codexAppServerDirection::clientToServer, payload);
    if (upstream.WriteText(payload, kRelayWriteTimeout)) return;
    // handedOff is set only when a controller exists, so the pointer needs no second test. The
    // notice is scheduled only once the turn has been written upstream.
    if (handedOff) options_.controller->scheduleIssueCreatedNoticeAfterProviderOutput(seq);
  }
}

void codexRemoteProxy::copyServerMessages(net::WebSocket& upstream, net::WebSocket& client) {
  for (;;) {
    auto msg = upstream.ReadMessage();
    if (!msg) return;
    if (msg->binary) {
      if (client.WriteBinary(msg->data, kRelayWriteTimeout)) return;
      continue;
    }
    mapper_.Observe(codexAppServerDirection::serverToClient, msg->data);
    if (client.WriteText(msg->data, kRelayWriteTimeout)) return;
  }
}

// Runs once; a later call, such as the destructor's, does nothing more. New pairs are barred and
// open sockets closed first, then pending dials are cancelled and the server is told to stop.
void codexRemoteProxy::Close(Duration limit) {
  std::call_once(closeOnce_, [&] {
    {
      // Close only hands the shutdown to each connection's own thread; under mu_ no
      // pair can end and free its connections meanwhile.
      std::lock_guard lk(mu_);
      closing_ = true;
      for (net::WebSocket* ws : conns_) ws->Close();
    }
    if (cancel_) cancel_();
    if (server_) server_->RequestStop();
    {
      // Waiting releases mu_, which endConnection needs to lower live_. If the limit passes with
      // pairs still live, the shutdown goes on to Stop regardless.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, limit, [&] { return live_ == 0; });
    }
    if (server_) server_->Stop();
  });
}

}  // namespace tavix::localrun
