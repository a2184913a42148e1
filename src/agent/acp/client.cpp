// The ACP client of one run: requests with their replies, the agent's own requests
// (permission requests are answered by the unattended grant policy, everything else
// is refused), and session updates turned into messages, prompt results and usage.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "agent/acp/acp.h"
#include "agent/json_fast.h"
#include "base/int_bounds.h"
#include "base/strings.h"

namespace tavix::agent {

std::string acpWireLine(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

bool acpReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool acpReadObject(const Json& obj, std::string_view key, Json& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = *v;
  return true;
}
bool acpReadList(const Json& obj, std::string_view key, Json& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out = *v;
  return true;
}

std::string acpRPCError::Message() const {
  if (Data.empty()) return fmt::format("{}: {} (code={})", Method, Msg, Code);
  return fmt::format("{}: {} (code={}, data={})", Method, Msg, Code, Data);
}

// --- the request table ---------------------------------------------------------------------

TokenUsage acpRPCClient::usage() const {
  std::lock_guard lk(usageMu_);
  return usage_;
}

void acpRPCClient::updateUsage(const std::function<void(TokenUsage&)>& change) {
  std::lock_guard lk(usageMu_);
  change(usage_);
}

void acpRPCClient::emit(Message&& m) {
  if (onMessage) onMessage(std::move(m));
}

tavix::Result<Json> acpRPCClient::request(const Context& ctx, const std::string& method, const Json& params) {
  auto opened = calls_.open(method);
  if (!opened) return Fail(opened.error());
  const jsonRPCCalls::call c = std::move(*opened);
  const Json msg = {{"jsonrpc", "2.0"}, {"id", c.id}, {"method", method}, {"params", params}};
  if (tavix::Error err = write_(acpWireLine(msg))) {
    calls_.forget(c.id);
    return Fail(Wrap(err, "write " + method));
  }
  auto got = c.box->Recv(ctx);
  if (!got) {
    calls_.forget(c.id);
    return Fail(ctx.Err() ? ctx.Err() : got.error());
  }
  return std::move(*got);
}

void acpRPCClient::closeAllPending(const tavix::Error& err) { (void)calls_.close(err); }

void acpRPCClient::handleLine(std::string_view line, bool padded) {
  if (!generalReadingOnly && handleLineFast(line, padded)) return;
  auto parsed = ParseJSON(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& msg = *parsed;
  const bool hasID = msg.contains("id");
  if (hasID && (msg.contains("result") || msg.contains("error"))) {
    handleResponse(msg);
  } else if (hasID && msg.contains("method")) {
    handleAgentRequest(msg);
  } else if (msg.contains("method")) {
    handleNotification(msg);
  }
}

void acpRPCClient::handleResponse(const Json& msg) {
  const Json& rawID = msg["id"];
  std::int64_t id = 0;
  if (rawID.is_number_integer() || rawID.is_number_unsigned()) {
    id = rawID.get<std::int64_t>();
  } else if (rawID.is_number_float()) {
    id = TruncToInt64(rawID.get<double>());
  } else {
    return;  // a string id never matches one of ours
  }
  std::optional<jsonRPCCalls::waiting> p = calls_.take(id);
  if (!p) return;
  if (tavix::Error err = replyError(p->method, msg)) {
    p->box->TrySend(Fail(err));
    return;
  }
  // A reply whose error is null may carry no result at all: that is a null result.
  const auto found = msg.find("result");
  const Json result = found != msg.end() ? *found : Json();
  if (p->method == "session/prompt") extractPromptResult(result);
  p->box->TrySend(result);
}

// --- the shared client ----------------------------------------------------------------------

struct acpFastReader {
  fastjson::lineParser parser;
  std::string scratch;  // the writing room of a tool input's text, kept from line to line
  std::string kind;     // the canonical form of an unusual kind name
};

hermesClient::hermesClient(tavix::Logger log, LineWriter write)
    : acpRPCClient(std::move(log), std::move(write)), fast_(std::make_shared<acpFastReader>()) {}
hermesClient::~hermesClient() = default;

void hermesClient::mergeUsage(const TokenUsage& u) {
  updateUsage([&](TokenUsage& into) { into = mergeTokenUsageMax(into, u); });
}

tavix::Error hermesClient::replyError(const std::string& method, const Json& msg) const {
  if (!msg.contains("error")) return {};
  const Json& e = msg["error"];
  std::int64_t code = 0;
  std::string message, data;
  if (e.is_object()) {
    if (const Json* c = FindKey(e, "code"); c && c->is_number()) {
      code = c->is_number_float() ? TruncToInt64(c->get<double>()) : *HeldInteger(*c);
    }
    if (const Json* m = FindKey(e, "message"); m && m->is_string()) message = m->get<std::string>();
    if (const Json* d = FindKey(e, "data"); d && !d->is_null()) {
      data = d->is_string() ? d->get<std::string>() : d->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return MakeError<acpRPCError>(method, code, message, data);
}

void hermesClient::writeReply(const std::string& method, Json reply) {
  std::string line;
  try {
    line = acpWireLine(reply);
  } catch (const std::exception& e) {
    log_.Warn("marshal agent-request response", {{"method", method}, {"error", std::string(e.what())}});
    return;
  }
  if (tavix::Error err = write_(line)) {
    log_.Warn("write agent-request response", {{"method", method}, {"error", err}});
  }
}

void hermesClient::handleAgentRequest(const Json& msg) {
  std::string method;
  if (const Json* m = FindKey(msg, "method"); m && m->is_string()) method = m->get<std::string>();
  Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  if (method == "session/request_permission") {
    acpPermissionChoice c = selectACPPermissionOption(FindKey(msg, "params"));
    if (c.found) {
      reply["result"] = {{"outcome", {{"outcome", "selected"}, {"optionId", c.optionID}}}};
      if (c.grant) {
        log_.Info("auto-approved agent permission request",
                  {{"method", method}, {"optionId", c.optionID}, {"policy", std::string(acpAutoGrantPolicy)}});
      } else {
        log_.Warn("no safe grant offered; selecting offered reject option",
                  {{"method", method}, {"optionId", c.optionID}});
      }
    } else {
      reply["error"] = {{"code", -32603}, {"message", "no auto-selectable permission option offered"}};
      log_.Warn("no safely selectable permission option offered; returning error", {{"method", method}});
    }
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
    log_.Debug("unhandled agent→client request", {{"method", method}});
  }
  writeReply(method, std::move(reply));
}

namespace {

bool isUpdateMethod(std::string_view m) {
  if (m == "session/update" || m == "session/notification") return true;
  // An agent vendor's extension prefix: "_<domain>/session/update" or
  // "_<domain>/session_notification".
  if (m.empty() || m[0] != '_') return false;
  for (std::string_view suffix : {std::string_view("/session/update"), std::string_view("/session_notification")}) {
    if (m.size() > suffix.size() + 1 && HasSuffix(m, suffix)) {
      std::string_view domain = m.substr(1, m.size() - suffix.size() - 1);
      if (domain.find('/') == std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

// A tool call's payload as either reading of the line gives it: the members every
// handler reads, and the texts only some need, made when asked for.
class acpToolPayload {
 public:
  // Views into the reading's document, which outlives the payload.
  std::string_view id, status, name, title, kind;
  ToolInput input;  // the first of "rawInput", "input", "parameters" present as an object; a handler may take it
  virtual ~acpToolPayload() = default;
  // acpRawText of the member ("rawOutput" or "output").
  virtual std::string rawText(std::string_view member) const = 0;
  // extractACPToolCallText of "content".
  virtual std::string contentText() const = 0;
};

namespace {

// acpReadString into a view of the document's string.
bool readStringView(const Json& obj, std::string_view key, std::string_view& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

// The general reading's payload.
class jsonToolPayload final : public acpToolPayload {
 public:
  explicit jsonToolPayload(const Json& p) : p_(p) {}
  // False when a member has another type than the one read.
  bool decode() {
    if (!p_.is_object()) return false;
    Json rawInput, in, parameters;
    if (!readStringView(p_, "toolCallId", id) || !readStringView(p_, "status", status) ||
        !readStringView(p_, "name", name) || !readStringView(p_, "title", title) ||
        !readStringView(p_, "kind", kind) ||
        !acpReadObject(p_, "rawInput", rawInput) || !acpReadObject(p_, "input", in) ||
        !acpReadObject(p_, "parameters", parameters) || !acpReadList(p_, "content", content_)) {
      return false;
    }
    if (!rawInput.is_null()) {
      input = std::move(rawInput);
    } else if (!in.is_null()) {
      input = std::move(in);
    } else if (!parameters.is_null()) {
      input = std::move(parameters);
    }
    return true;
  }
  std::string rawText(std::string_view member) const override { return acpRawText(FindKey(p_, member)); }
  std::string contentText() const override { return extractACPToolCallText(&content_); }

 private:
  const Json& p_;
  Json content_ = Json::array();
};

}  // namespace

void hermesClient::handleNotification(const Json& msg) {
  std::string method;
  if (const Json* m = FindKey(msg, "method"); m && m->is_string()) method = m->get<std::string>();
  if (!isUpdateMethod(method)) return;
  const Json* params = FindKey(msg, "params");
  if (!params || !params->is_object()) return;
  const Json* update = FindKey(*params, "update");
  if (!update || update->is_null()) return;
  auto [kind, payload] = normalizeACPUpdate(*update);
  if (acceptNotification && !acceptNotification(kind)) return;
  if (onActivity) onActivity();
  if (kind == "turn_end") {
    extractPromptResult(payload);
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    jsonToolPayload t(payload);
    if (!t.decode()) return;
    if (kind == "tool_call") {
      handleToolCallStart(t);
    } else {
      handleToolCallUpdate(t);
    }
  } else if (kind == "usage_update") {
    handleUsageUpdate(payload);
  } else if (kind == "agent_message_chunk") {
    handleText(payload, MessageText);
  } else if (kind == "agent_thought_chunk") {
    handleText(payload, MessageThinking);
  }
}

void hermesClient::extractPromptResult(const Json& raw) {
  if (!raw.is_object()) return;
  hermesPromptResult r;
  if (!acpReadString(raw, "stopReason", r.stopReason)) return;
  if (const Json* u = FindKey(raw, "usage"); u && !u->is_null()) r.usage = tokenUsageFromRawMessage(u->dump());
  if (onPromptDone) onPromptDone(std::move(r));
}

void hermesClient::handleText(const Json& payload, std::string_view type) {
  if (!payload.is_object()) return;
  Json content;
  if (!acpReadObject(payload, "content", content)) return;
  std::string text, ctype;
  if (content.is_object() && (!acpReadString(content, "text", text) || !acpReadString(content, "type", ctype))) return;
  emitText(type, std::move(text));
}

void hermesClient::emitText(std::string_view type, std::string text) {
  if (text.empty()) return;
  Message m;
  m.Type = std::string(type);
  m.Content = std::move(text);
  emit(std::move(m));
}

void hermesClient::handleToolCallStart(acpToolPayload& t) {
  std::string name = hermesToolNameFromTitle(t.title, t.kind);
  if (name.empty()) name = t.name;
  // A call that came with its input has its use sent now; its record only says so,
  // since the name and input kept in a record serve a use that is still to come.
  pendingToolCall rec;
  rec.emitted = !t.input.is_null();
  if (!rec.emitted) {
    rec.toolName = name;
    rec.argsText = t.contentText();
  }
  {
    std::lock_guard lk(toolMu_);
    pendingTools_.insert_or_assign(std::string(t.id), std::move(rec));
  }
  if (!t.input.is_null()) {
    Message m;
    m.Type = std::string(MessageToolUse);
    m.Tool = std::move(name);
    m.CallID = std::string(t.id);
    m.Input = std::move(t.input);
    emit(std::move(m));
  }
}

void hermesClient::handleToolCallUpdate(acpToolPayload& t) {
  const std::string_view title = t.title.empty() ? t.name : t.title;
  if (t.status == "completed" || t.status == "failed") {
    std::optional<pendingToolCall> rec;
    {
      std::lock_guard lk(toolMu_);
      auto it = pendingTools_.find(t.id);
      if (it != pendingTools_.end()) {
        rec = std::move(it->second);
        pendingTools_.erase(it);
      }
    }
    // The tool use always goes out before its result, also when the start came
    // without input or never came at all.
    if (!rec || !rec->emitted) {
      Message use;
      use.Type = std::string(MessageToolUse);
      use.CallID = std::string(t.id);
      if (!rec) {
        use.Tool = hermesToolNameFromTitle(title, t.kind);
        use.Input = std::move(t.input);
      } else if (!rec->input.is_null()) {
        use.Tool = std::move(rec->toolName);
        use.Input = std::move(rec->input);
      } else {
        use.Tool = std::move(rec->toolName);
        use.Input = parseToolArgsJSON(rec->argsText);
      }
      emit(std::move(use));
    }
    std::string out = t.rawText("rawOutput");
    if (out.empty()) out = t.rawText("output");
    if (out.empty()) out = t.contentText();
    Message res;
    res.Type = std::string(MessageToolResult);
    res.CallID = std::string(t.id);
    res.Output = std::move(out);
    res.Status = std::string(t.status);
    emit(std::move(res));
    return;
  }
  std::string text = t.contentText();
  if (text.empty()) return;
  std::lock_guard lk(toolMu_);
  auto it = pendingTools_.find(t.id);
  if (it != pendingTools_.end() && !it->second.emitted) it->second.argsText = std::move(text);
}

void hermesClient::handleUsageUpdate(const Json& payload) {
  if (!payload.is_object()) return;
  const Json* u = FindKey(payload, "usage");
  if (!u || u->is_null()) return;
  TokenUsage got = tokenUsageFromRawMessage(u->dump());
  if (!tokenUsageHasTokens(got)) return;
  mergeUsage(got);
}


// --- the one-pass reading of the usual updates --------------------------------------------

namespace {

namespace dom = fastjson::dom;
using fastjson::forMembers;

constexpr std::array<std::string_view, 1> kParamsMembers = {"update"};
enum updateMember {
  kSessionUpdate, kType, kContent, kToolCallID, kStatus, kName, kTitle, kKind,
  kRawInput, kInput, kParameters, kRawOutput, kOutput, kUpdateMembers
};
constexpr std::array<std::string_view, kUpdateMembers> kUpdateNames = {
    "sessionUpdate", "type",     "content",    "toolCallId", "status", "name", "title",
    "kind",          "rawInput", "input",      "parameters", "rawOutput", "output"};
constexpr std::array<std::string_view, 2> kTextMembers = {"text", "type"};

using members = std::array<std::optional<dom::element>, kUpdateMembers>;

bool absentOrNull(const std::optional<dom::element>& e) { return !e || e->is_null(); }

// A string member as acpReadString reads it, into a view of the document: absent or
// null leaves `out`, a string is taken, anything else fails.
bool readString(const std::optional<dom::element>& e, std::string_view& out) {
  if (absentOrNull(e)) return true;
  return !e->get(out);
}

// acpRawText of a member: empty when absent or null, a string's value, or the text of
// the general document of anything else.
std::string memberRawText(const std::optional<dom::element>& e) {
  if (absentOrNull(e)) return "";
  if (std::string_view s; !e->get(s)) return std::string(s);
  return fastjson::toJson<Json>(*e).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The canonical kind of a kind name; the usual names are canonical already, and any
// other is written into `room`.
std::string_view canonicalKind(std::string_view kind, std::string& room) {
  static constexpr std::string_view kUsual[] = {"agent_message_chunk", "agent_thought_chunk", "tool_call",
                                                "tool_call_update"};
  for (std::string_view k : kUsual) {
    if (kind == k) return k;
  }
  room = normalizeACPUpdateType(kind);
  return room;
}

constexpr std::array<std::string_view, 5> kBlockMembers = {"type", "content", "path", "oldText", "newText"};

// A string member's view; empty for any other type, as stringMember has it.
std::string_view stringOrEmpty(dom::element e) {
  std::string_view s;
  return e.get(s) ? std::string_view() : s;
}

// extractACPToolCallText of a "content" list, read from the document; none when a
// block holds a member the general reading would find only by folding case, or twice
// (it keeps the last), and the text is then made from the general document.
std::optional<std::string> contentTextOf(dom::array content) {
  std::string out;
  for (dom::element block : content) {
    dom::object obj;
    if (block.get(obj)) continue;
    std::string_view type, path, oldText, newText;
    std::optional<dom::element> inner;
    if (!forMembers(obj, kBlockMembers, [&](int i, dom::element v) {
          switch (i) {
            case 0:
              type = stringOrEmpty(v);
              break;
            case 1:
              inner = v;
              break;
            case 2:
              path = stringOrEmpty(v);
              break;
            case 3:
              oldText = stringOrEmpty(v);
              break;
            default:
              newText = stringOrEmpty(v);
          }
          return true;
        })) {
      return std::nullopt;
    }
    std::string_view text;
    std::string diff;
    if (type == "content") {
      dom::object in;
      if (!inner || inner->get(in)) continue;
      std::string_view innerType;
      if (!forMembers(in, kTextMembers, [&](int i, dom::element v) {
            (i == 0 ? text : innerType) = stringOrEmpty(v);
            return true;
          })) {
        return std::nullopt;
      }
      if (innerType != "text") continue;
    } else if (type == "diff") {
      diff = acpDiffText(path, oldText, newText);
      text = diff;
    }
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

// The one-pass reading's payload: the members of the update object itself.
class fastToolPayload final : public acpToolPayload {
 public:
  explicit fastToolPayload(const members& m) : m_(m) {}
  bool decode(std::string& scratch) {
    if (!readString(m_[kToolCallID], id) || !readString(m_[kStatus], status) || !readString(m_[kName], name) ||
        !readString(m_[kTitle], title) || !readString(m_[kKind], kind)) {
      return false;
    }
    const std::optional<dom::element>* chosen = nullptr;
    for (int i : {kRawInput, kInput, kParameters}) {
      if (absentOrNull(m_[i])) continue;
      if (!m_[i]->is_object()) return false;
      if (!chosen) chosen = &m_[i];
    }
    if (!absentOrNull(m_[kContent]) && !m_[kContent]->is_array()) return false;
    if (chosen) {
      // Its compact text, which reads back as the document, where it can be written.
      scratch.clear();
      if (fastjson::appendDump(**chosen, scratch)) {
        input = ToolInput::FromText(scratch);
      } else {
        input = fastjson::toJson<Json>(**chosen);
      }
    }
    return true;
  }
  std::string rawText(std::string_view member) const override {
    return memberRawText(member == "rawOutput" ? m_[kRawOutput] : m_[kOutput]);
  }
  std::string contentText() const override {
    if (absentOrNull(m_[kContent])) return "";
    if (dom::array list; !m_[kContent]->get(list)) {
      if (std::optional<std::string> text = contentTextOf(list)) return std::move(*text);
    }
    const Json content = fastjson::toJson<Json>(*m_[kContent]);
    return extractACPToolCallText(&content);
  }

 private:
  const members& m_;
};

}  // namespace

bool hermesClient::handleLineFast(std::string_view line, bool padded) {
  if (!fast_) return false;
  std::string_view method;
  dom::object params;
  if (!fastjson::readNotification(fast_->parser, line, method, params, padded)) return false;
  if (!isUpdateMethod(method)) return false;
  dom::object update;
  bool hasUpdate = false;
  if (!forMembers(params, kParamsMembers, [&](int, dom::element f) {
        hasUpdate = true;
        return !f.get(update);
      }) ||
      !hasUpdate) {
    return false;
  }
  members m;
  if (!forMembers(update, kUpdateNames, [&](int i, dom::element f) {
        m[static_cast<std::size_t>(i)] = f;
        return true;
      })) {
    return false;
  }
  std::string_view named;
  for (int i : {kSessionUpdate, kType}) {
    if (m[i] && !m[i]->get(named) && !named.empty()) break;
    named = {};
  }
  if (named.empty()) return false;  // the kind by a lone member's name, or none
  const std::string_view kind = canonicalKind(named, fast_->kind);

  // Decoded in full before the update counts, so that a line declined here has done
  // nothing.
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    std::string_view text;
    bool decodes = true;
    if (!absentOrNull(m[kContent])) {
      dom::object content;
      if (m[kContent]->get(content)) {
        decodes = false;
      } else if (!forMembers(content, kTextMembers, [&](int i, dom::element f) {
                   if (f.is_null()) return true;
                   std::string_view v;
                   if (f.get(v)) {
                     decodes = false;
                   } else if (i == 0) {
                     text = v;
                   }
                   return true;
                 })) {
        return false;
      }
    }
    if (acceptNotification && !acceptNotification(kind)) return true;
    if (onActivity) onActivity();
    if (decodes) emitText(kind == "agent_message_chunk" ? MessageText : MessageThinking, std::string(text));
    return true;
  }
  if (kind != "tool_call" && kind != "tool_call_update") return false;
  fastToolPayload t(m);
  const bool decodes = t.decode(fast_->scratch);
  if (acceptNotification && !acceptNotification(kind)) return true;
  if (onActivity) onActivity();
  if (!decodes) return true;
  if (kind == "tool_call") {
    handleToolCallStart(t);
  } else {
    handleToolCallUpdate(t);
  }
  return true;
}

}  // namespace tavix::agent
