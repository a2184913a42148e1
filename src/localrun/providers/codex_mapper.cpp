/*
 * Turns the JSON-RPC traffic between the Codex terminal program and its app-server into LocalRun
 * messages and token usage reports. Observe takes one payload and its direction: client requests
 * are remembered by id, since the server's answer carries no method of its own, and server
 * notifications are dispatched by method name. The active thread and turn ids fill in for payloads
 * that leave them out. Messages go out through post, which trims and redacts them. The maps and
 * active ids are guarded by mu_, which is released before the reporters or the controller are
 * called.
 */
#include "localrun/providers/codex_mapper.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "base/int_bounds.h"
#include "base/strings.h"
#include "localrun/discussion.h"
#include "localrun/filters.h"
#include "localrun/providers/claude_transcript.h"
#include "redact/redact.h"

namespace tavix::localrun {

namespace {

constexpr const char* kSource = "codex-app-server";

std::string stringMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The JSON-RPC id as text: a number in decimal without a fraction, a string as it is.
std::string codexRPCID(const Json& msg) {
  const Json* id = member(msg, "id");
  if (!id) return {};
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer())
    return id->is_number_unsigned() ? std::to_string(id->get<std::uint64_t>())
                                    : std::to_string(id->get<std::int64_t>());
  // A float id is rounded to whole digits, so 7.0 becomes "7" and matches a request whose id was
  // written as the integer 7. An infinite or NaN value gives an empty id, which callers treat as
  // no id at all.
  if (id->is_number_float()) {
    double d = std::round(id->get<double>());
    if (!std::isfinite(d)) return {};
    return fmt::format("{:.0f}", d);
  }
  return {};
}

bool isThreadConfigMethod(std::string_view m) {
  return m == "thread/start" || m == "thread/resume" || m == "thread/fork";
}

// The NUL between the parts keeps pairs apart that plain joining would merge, such as "ab" with
// "c" and "a" with "bc".
std::string pairKey(const std::string& a, const std::string& b) { return a + '\0' + b; }

// Prefix of the source keys: thread t1 and turn u2 give "thread:t1:turn:u2", to which callers add
// the kind and item id.
std::string turnKey(const std::string& thread, const std::string& turn) {
  return "thread:" + thread + ":turn:" + turn;
}

}  // namespace

// A direct string member wins; otherwise the content array is joined with newlines, so
// [{"text":"a"},"b"] gives "a\nb". Object elements without text are skipped.
std::string codexAppServerItemText(const Json& item) {
  std::string s = firstString(item, {"text", "message", "content"});
  if (!s.empty()) return s;
  const Json* content = member(item, "content");
  if (!content || !content->is_array()) return {};
  std::vector<std::string> parts;
  for (const Json& el : *content) {
    if (el.is_string()) {
      parts.push_back(el.get<std::string>());
    } else if (el.is_object()) {
      std::string t = firstString(el, {"text", "message", "content"});
      if (!t.empty()) parts.push_back(t);
    }
  }
  return JoinStrings(parts, "\n");
}

std::string codexAppServerParamItemID(const Json& params) {
  std::string id = stringMember(params, "itemId");
  if (!id.empty()) return id;
  if (const Json* item = objectMember(params, "item")) return stringMember(*item, "id");
  return {};
}

// The input count includes the cached tokens, so 1000 input with 800 cached leaves 200. When
// cached reaches or passes input the result is 0, never negative.
std::int64_t codexUncachedInputTokens(std::int64_t input, std::int64_t cached) {
  return input > cached ? SubHeld(input, cached) : 0;
}

// A managedConfig that is not an object is replaced by an empty one. The controller may be null;
// it is not owned and has to outlive the mapper.
codexAppServerMapper::codexAppServerMapper(localRunReporter reporter,
                                           localRunUsageReporter usageReporter,
                                           std::string developerInstructions, Json managedConfig,
                                           localDiscussionController* controller)
    : reporter_(std::move(reporter)),
      usageReporter_(std::move(usageReporter)),
      developerInstructions_(std::move(developerInstructions)),
      managedConfig_(managedConfig.is_object() ? std::move(managedConfig) : Json::object()),
      controller_(controller) {}

void codexAppServerMapper::Observe(codexAppServerDirection direction, std::string_view payload) {
  // Parsed without exceptions: malformed text, and JSON that is not an object, is ignored.
  Json msg = Json::parse(payload, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  std::string id = codexRPCID(msg);
  if (direction == codexAppServerDirection::clientToServer) {
    observeClientMessage(id, msg);
  } else {
    observeServerMessage(id, msg);
  }
}

// An id with a method is a request, kept until the server answers it; an id without one is the
// client's reply to a question the server asked. Messages without an id are ignored.
void codexAppServerMapper::observeClientMessage(const std::string& id, const Json& msg) {
  if (id.empty()) return;
  std::string method = stringMember(msg, "method");
  if (!method.empty()) {
    const Json* params = objectMember(msg, "params");
    std::lock_guard lk(mu_);
    pending_[id] = pendingRequest{method, params ? *params : Json::object()};
    return;
  }
  recordUserInputResponse(id, msg);
}

// A message with a method is a notification or a request from the server; one without is the
// answer to a client request, or a bare error when it has no id either.
void codexAppServerMapper::observeServerMessage(const std::string& id, const Json& msg) {
  std::string method = stringMember(msg, "method");
  const Json* paramsPtr = objectMember(msg, "params");
  const Json params = paramsPtr ? *paramsPtr : Json::object();
  if (!method.empty()) {
    if (!id.empty() && method == "item/tool/requestUserInput" && !inEphemeralThread(params)) {
      recordUserInputRequest(id, params);
    }
    handleNotification(method, params);
    return;
  }
  const Json* error = objectMember(msg, "error");
  if (id.empty()) {
    if (error) recordError(firstString(*error, {"message", "error"}));
    return;
  }
  // The entry is taken out under the lock and handled after it is released, because the handlers
  // lock mu_ themselves and the mutex is not recursive. An answer to an unknown id is ignored.
  std::optional<pendingRequest> request;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    request = std::move(it->second);
    pending_.erase(it);
  }
  if (error) {
    std::string text = firstString(*error, {"message", "error"});
    // Asked about a thread before its first prompt (the user may quit right there),
    // codex answers that it has nothing yet: the thread's state, not the run's failure.
    if (text.find("is not materialized yet") != std::string::npos) return;
    recordError(text);
    return;
  }
  if (isThreadConfigMethod(request->method)) {
    const Json* result = objectMember(msg, "result");
    handleThreadResult(result ? *result : Json::object());
  }
}

void codexAppServerMapper::handleThreadResult(const Json& result) {
  const Json* t = objectMember(result, "thread");
  std::string thread = t ? stringMember(*t, "id") : std::string();
  std::string model = stringMember(result, "model");
  // Has to come before setActiveThread, which would otherwise make a helper thread the active one.
  if (t && isEphemeralThread(*t, thread, &model)) return;
  setActiveThread(thread, &model);
  if (controller_ && !thread.empty()) controller_->observeProviderSession(thread);
}

// The terminal's own helper threads (a title for the conversation, say) are marked
// ephemeral: what is said there is not the user's conversation, so nothing of it is
// posted and it never becomes the active thread. Its tokens were spent all the same
// and count in the usage.
bool codexAppServerMapper::isEphemeralThread(const Json& threadObj, const std::string& thread,
                                             const std::string* model) {
  // Only a boolean true counts. Besides answering, this call records the thread in
  // ephemeralThreads_, which inEphemeralThread relies on for all later payloads.
  const Json* e = member(threadObj, "ephemeral");
  if (thread.empty() || !e || !e->is_boolean() || !e->get<bool>()) return false;
  std::lock_guard lk(mu_);
  ephemeralThreads_.insert(thread);
  if (model && !TrimSpace(*model).empty()) threadModel_[thread] = TrimSpace(*model);
  return true;
}

// Looks only at an explicit threadId; a payload without one is taken to belong to the active
// thread, which is not a helper thread by way of setActiveThread's callers.
bool codexAppServerMapper::inEphemeralThread(const Json& params) {
  std::string thread = stringMember(params, "threadId");
  if (thread.empty()) return false;
  std::lock_guard lk(mu_);
  return ephemeralThreads_.count(thread) > 0;
}

void codexAppServerMapper::setActiveThread(const std::string& thread, const std::string* model) {
  if (thread.empty()) return;
  std::lock_guard lk(mu_);
  activeThreadID_ = thread;
  // The old turn belongs to the previous thread; kept, it would be paired with the new thread in
  // source keys and usage.
  activeTurnID_.clear();
  if (model && !TrimSpace(*model).empty()) threadModel_[thread] = TrimSpace(*model);
}

std::string codexAppServerMapper::threadID(const Json& params) {
  std::string t = stringMember(params, "threadId");
  if (!t.empty()) return t;
  std::lock_guard lk(mu_);
  return activeThreadID_;
}

// Tries turnId, then turn.id, then the last tracked turn. The result can still be empty, so
// callers that build a key check for that.
std::string codexAppServerMapper::turnID(const Json& params) {
  std::string t = stringMember(params, "turnId");
  if (!t.empty()) return t;
  if (const Json* turn = objectMember(params, "turn")) t = stringMember(*turn, "id");
  if (!t.empty()) return t;
  std::lock_guard lk(mu_);
  return activeTurnID_;
}

void codexAppServerMapper::trackTurn(const Json& params) {
  // Called before the lock is taken, since threadID may lock mu_ itself.
  std::string thread = threadID(params);
  std::string turn = stringMember(params, "turnId");
  if (turn.empty()) {
    if (const Json* t = objectMember(params, "turn")) turn = stringMember(*t, "id");
  }
  std::lock_guard lk(mu_);
  if (!thread.empty()) activeThreadID_ = thread;
  if (!turn.empty()) activeTurnID_ = turn;
}

void codexAppServerMapper::handleNotification(const std::string& method, const Json& params) {
  // These first two methods come ahead of the ephemeral filter on purpose: thread/started is one
  // of the places that fills the set, and token usage counts for helper threads too.
  if (method == "thread/started") {
    const Json* t = objectMember(params, "thread");
    std::string thread = t ? stringMember(*t, "id") : std::string();
    if (t && isEphemeralThread(*t, thread, nullptr)) return;
    setActiveThread(thread, nullptr);
    if (controller_ && !thread.empty()) controller_->observeProviderSession(thread);
    return;
  }
  if (method == "thread/tokenUsage/updated") return recordThreadTokenUsage(params);
  if (inEphemeralThread(params)) return;
  if (method == "turn/started") {
    trackTurn(params);
  } else if (method == "turn/completed") {
    // The turn stays active after it completes, so a later payload that names no turn is still
    // assigned to it.
    trackTurn(params);
    recordFailedTurn(params);
  } else if (method == "item/started" || method == "item/completed") {
    handleItem(method, params);
  } else if (method == "item/agentMessage/delta" || method == "item/plan/delta") {
    std::string item = codexAppServerParamItemID(params);
    std::string delta = stringMember(params, "delta");
    if (item.empty() || delta.empty()) return;
    std::lock_guard lk(mu_);
    // Collected per item so that textOrDeltas can fall back on the streamed pieces when the
    // completed item carries no text: "Hel" and "lo" become "Hello".
    deltas_[item] += delta;
  } else if (method == "model/rerouted") {
    recordModelReroute(params);
  } else if (method == "error") {
    // The text may sit directly in params or inside an error object. Both are tried, and
    // recordError drops a blank one.
    recordError(firstString(params, {"message", "error"}));
    if (const Json* err = objectMember(params, "error"))
      recordError(firstString(*err, {"message", "error"}));
  }
}

void codexAppServerMapper::handleItem(const std::string& method, const Json& params) {
  const Json* item = objectMember(params, "item");
  if (!item) return;
  const std::string thread = threadID(params), turn = turnID(params),
                    id = stringMember(*item, "id");
  // All three ids go into the source key, so an item without one of them is not posted.
  if (thread.empty() || turn.empty() || id.empty()) return;
  const std::string type = stringMember(*item, "type");
  // The start and the result of one tool call share this prefix and differ in the ending, as in
  // "thread:t1:turn:u2:tool:i3:start" and the same key with ":result".
  const std::string toolKey = turnKey(thread, turn) + ":tool:" + id;
  const bool started = method == "item/started";
  localCLIMessage m;
  if (started && type == "commandExecution") {
    m.Type = "tool_use";
    m.Tool = "exec_command";
    std::string command = stringMember(*item, "command");
    m.Input = command.empty() ? Json::object() : Json{{"command", command}};
    m.SourceKey = toolKey + ":start";
  } else if (started && type == "fileChange") {
    m.Type = "tool_use";
    m.Tool = "patch_apply";
    // Other item types wait for item/completed, when their full text is available.
    m.SourceKey = toolKey + ":start";
  } else if (started) {
    return;
  } else if (type == "commandExecution") {
    m.Type = "tool_result";
    m.Tool = "exec_command";
    m.Output = firstString(*item, {"aggregatedOutput", "output", "text", "content"});
    m.SourceKey = toolKey + ":result";
  } else if (type == "fileChange") {
    m.Type = "tool_result";
    m.Tool = "patch_apply";
    m.SourceKey = toolKey + ":result";
  } else if (type == "userMessage") {
    return recordUserMessage(thread, turn, id, *item);
  } else if (type == "agentMessage") {
    return recordAgentMessage(thread, turn, id, *item);
  } else if (type == "plan") {
    return recordPlanMessage(thread, turn, id, *item);
  } else {
    return;
  }
  post(std::move(m));
}

void codexAppServerMapper::recordUserMessage(const std::string& thread, const std::string& turn,
                                             const std::string& item, const Json& obj) {
  const std::string content = TrimSpace(codexAppServerItemText(obj));
  slashInput slash;
  const bool isSlash = parseSlashInput(content, slash);
  // Plain text counts, and so does a slash command with arguments; an empty message or a bare
  // command does not. The result is stored even when false, because recordAgentMessage uses it to
  // decide whether the turn's final answer gets a "final" message.
  const bool commentable = !content.empty() && (!isSlash || !slash.Args.empty());
  {
    std::lock_guard lk(mu_);
    turnComment_[turn] = commentable;
  }
  if (!commentable) return;
  localCLIMessage m;
  m.Type = "user_input";
  m.Content = content;
  m.Input = Json{{"thread_id", thread}, {"turn_id", turn}, {"item_id", item}};
  if (isSlash) {
    m.Input["command"] = true;
    m.Input["slash_command"] = slash.Command;
    m.Input["slash_args"] = slash.Args;
    m.Input["commentable"] = true;
  }
  m.SourceKey = turnKey(thread, turn) + ":user:" + item;
  post(std::move(m));
}

// The text in the completed item is preferred; the collected deltas serve only when it is blank.
// The result is trimmed and may be empty.
std::string codexAppServerMapper::textOrDeltas(const Json& item, const std::string& itemID) {
  std::string content = TrimSpace(codexAppServerItemText(item));
  if (!content.empty()) return content;
  std::lock_guard lk(mu_);
  auto it = deltas_.find(itemID);
  return it == deltas_.end() ? std::string() : TrimSpace(it->second);
}

void codexAppServerMapper::recordAgentMessage(const std::string& thread, const std::string& turn,
                                              const std::string& item, const Json& obj) {
  // Any text is posted as "text". A second message of type "final" follows only if the phase is
  // final_answer, the turn's user message was commentable and the content is more than a status
  // line.
  const std::string content = textOrDeltas(obj, item);
  if (content.empty()) return;
  const std::string key = turnKey(thread, turn) + ":agent:" + item;
  localCLIMessage text;
  text.Type = "text";
  text.Content = content;
  text.SourceKey = key + ":text";
  post(std::move(text));
  if (stringMember(obj, "phase") != "final_answer") return;
  bool commentable = false;
  {
    std::lock_guard lk(mu_);
    auto it = turnComment_.find(turn);
    // A turn with no recorded user message counts as not commentable.
    commentable = it != turnComment_.end() && it->second;
  }
  if (!commentable || isStatusOnly(content)) return;
  localCLIMessage final;
  final.Type = "final";
  final.Content = content;
  final.SourceKey = key + ":final";
  post(std::move(final));
}

void codexAppServerMapper::recordPlanMessage(const std::string& thread, const std::string& turn,
                                             const std::string& item, const Json& obj) {
  const std::string plan = textOrDeltas(obj, item);
  if (plan.empty()) return;
  localCLIMessage m;
  m.Type = "text";
  m.Content = "Proposed Plan\n\n" + plan;
  m.Input = Json{{"kind", "localrun_proposed_plan"}, {"item_id", item}};
  m.SourceKey = turnKey(thread, turn) + ":plan:" + item;
  post(std::move(m));
}

void codexAppServerMapper::recordUserInputRequest(const std::string& id, const Json& params) {
  const Json* qs = member(params, "questions");
  std::vector<localRunStructuredUserInputQuestion> questions =
      localRunStructuredUserInputQuestions(qs ? *qs : Json());
  if (questions.empty()) return;
  const std::string thread = threadID(params), turn = turnID(params);
  // With both ids known, request 7 gets "thread:t1:turn:u2:request:7"; otherwise just "request:7".
  // The key is stored with the questions, so the answers are posted under the same prefix.
  std::string key =
      !thread.empty() && !turn.empty() ? turnKey(thread, turn) + ":request:" + id : "request:" + id;
  {
    std::lock_guard lk(mu_);
    pendingUserInput_[id] = pendingUserInput{questions, key};
  }
  for (std::size_t i = 0; i < questions.size(); ++i) {
    localCLIMessage m;
    m.Type = "text";
    m.Content = localRunStructuredUserInputQuestionContent(questions[i]);
    m.Input = localRunStructuredUserInputQuestionInput(questions[i], i);
    // A single question uses the request key itself; several get a ":question:" ending each, to
    // keep their keys apart.
    m.SourceKey =
        questions.size() == 1
            ? key
            : key + ":question:" + localRunStructuredUserInputQuestionToken(questions[i], i);
    post(std::move(m));
  }
}

void codexAppServerMapper::recordUserInputResponse(const std::string& id, const Json& msg) {
  pendingUserInput request;
  {
    std::lock_guard lk(mu_);
    auto it = pendingUserInput_.find(id);
    if (it == pendingUserInput_.end()) return;
    request = std::move(it->second);
    // Removed before the error check, so a declined request leaves nothing behind and a repeated
    // reply does nothing.
    pendingUserInput_.erase(it);
  }
  if (objectMember(msg, "error")) return;
  const Json* answersValue = nullptr;
  if (const Json* result = objectMember(msg, "result")) answersValue = member(*result, "answers");
  std::vector<std::string> answers =
      localRunStructuredUserInputAnswers(answersValue, request.questions);
  // Answers pair with questions by position, up to the shorter list. A blank answer is skipped
  // without shifting the index, so the later ones keep their own question's token.
  for (std::size_t i = 0; i < request.questions.size() && i < answers.size(); ++i) {
    if (TrimSpace(answers[i]).empty()) continue;
    const std::string token = localRunStructuredUserInputQuestionToken(request.questions[i], i);
    localCLIMessage m;
    m.Type = "user_input";
    m.Content = answers[i];
    m.Input = localRunStructuredUserInputAnswerInput(request.questions[i], i);
    m.SourceKey = request.sourceKey + ":answer:" + token;
    post(std::move(m));
  }
}

void codexAppServerMapper::recordFailedTurn(const Json& params) {
  const Json* turn = objectMember(params, "turn");
  if (!turn || stringMember(*turn, "status") != "failed") return;
  std::string text;
  if (const Json* err = objectMember(*turn, "error"))
    text = firstString(*err, {"message", "error"});
  recordError(text.empty() ? "codex turn failed" : text);
}

// Blank text is dropped here, so callers can pass on whatever they found. Errors carry no source
// key.
void codexAppServerMapper::recordError(const std::string& text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return;
  localCLIMessage m;
  m.Type = "error";
  m.Content = t;
  post(std::move(m));
}

void codexAppServerMapper::recordModelReroute(const Json& params) {
  // Needs an explicit turnId, with no fallback to the active turn: the new model holds for that
  // one turn and takes precedence over the thread's model.
  const std::string thread = threadID(params), turn = stringMember(params, "turnId"),
                    model = stringMember(params, "toModel");
  if (thread.empty() || turn.empty() || model.empty()) return;
  std::lock_guard lk(mu_);
  turnModel_[pairKey(thread, turn)] = model;
}

// The caller holds mu_. A reroute of the turn comes first, then the thread's model, then
// "unknown".
std::string codexAppServerMapper::modelForTurnLocked(const std::string& thread,
                                                     const std::string& turn) const {
  if (auto it = turnModel_.find(pairKey(thread, turn));
      it != turnModel_.end() && !TrimSpace(it->second).empty()) {
    return TrimSpace(it->second);
  }
  if (auto it = threadModel_.find(thread);
      it != threadModel_.end() && !TrimSpace(it->second).empty()) {
    return TrimSpace(it->second);
  }
  return "unknown";
}

void codexAppServerMapper::recordThreadTokenUsage(const Json& params) {
  if (!usageReporter_) return;
  const std::string thread = threadID(params);
  std::string turn = stringMember(params, "turnId");
  if (turn.empty()) turn = turnID(params);
  const Json* tokenUsage = objectMember(params, "tokenUsage");
  const Json* last = tokenUsage ? objectMember(*tokenUsage, "last") : nullptr;
  if (!last || thread.empty() || turn.empty()) return;
  // Tries the camelCase name, then the snake_case one. A null counts as absent, and with neither
  // present the count is 0.
  auto count = [last](std::string_view a, std::string_view b) -> std::int64_t {
    for (std::string_view k : {a, b}) {
      const Json* v = member(*last, k);
      if (v && !v->is_null()) return int64Value(*v);
    }
    return 0;
  };
  const std::int64_t input = count("inputTokens", "input_tokens");
  const std::int64_t cached = count("cachedInputTokens", "cached_input_tokens");
  const std::int64_t output = count("outputTokens", "output_tokens");
  localCLIUsage u;
  u.Provider = "codex";
  u.Tokens.InputTokens = codexUncachedInputTokens(input, cached);
  u.Tokens.OutputTokens = output;
  u.Tokens.CacheReadTokens = cached;
  if (u.Tokens.InputTokens == 0 && u.Tokens.OutputTokens == 0 && u.Tokens.CacheReadTokens == 0) return;
  std::vector<localCLIUsage> totals;
  {
    std::lock_guard lk(mu_);
    u.Model = modelForTurnLocked(thread, turn);
    // Keyed by thread and turn, so a further report for the same turn replaces the earlier figures
    // instead of adding to them.
    turnUsage_[pairKey(thread, turn)] = u;
    totals = recomputeUsageTotalsLocked();
  }
  // These are whole totals per model, not increments, so the receiver has to replace what it held
  // before.
  for (const localCLIUsage& t : totals) usageReporter_.Report(t);
}

// Rebuilds the totals from turnUsage_ instead of adjusting them, since a turn's figures or model
// may have changed. The caller holds mu_.
std::vector<localCLIUsage> codexAppServerMapper::recomputeUsageTotalsLocked() {
  std::map<std::string, localCLIUsage> totals;
  for (const auto& [key, u] : turnUsage_) {
    auto [it, fresh] = totals.try_emplace(pairKey(u.Provider, u.Model));
    localCLIUsage& t = it->second;
    if (fresh) {
      t.Provider = u.Provider;
      t.Model = u.Model;
    }
    t.Tokens.Add(u.Tokens);
  }
  // A model whose only turn was rerouted no longer appears in the sums. It is reported once more
  // with zeros: when a turn moves from A to B, A goes to 0 as B gains the tokens, and nothing is
  // counted twice.
  for (const auto& [key, old] : usageTotals_) {
    if (totals.count(key)) continue;
    localCLIUsage zero;
    zero.Provider = old.Provider;
    zero.Model = old.Model;
    totals.emplace(key, zero);
  }
  usageTotals_ = totals;
  std::vector<localCLIUsage> out;
  for (const auto& [key, t] : totals) out.push_back(t);
  return out;
}

void codexAppServerMapper::post(localCLIMessage m) {
  // Tool messages pass even when blank, as the start of a file change has neither content nor
  // output. Anything else without text is dropped.
  if (m.Type != "tool_use" && m.Type != "tool_result" && TrimSpace(m.Content).empty() &&
      TrimSpace(m.Output).empty()) {
    return;
  }
  m.Content = redact::Text(TrimSpace(m.Content));
  m.Output = redact::Text(TrimSpace(m.Output));
  // The input is redacted as well, because it can hold a full shell command.
  m.Input = redactInputMap(m.Input);
  m.Source = kSource;
  reporter_.Post(std::move(m));
}

}  // namespace tavix::localrun
