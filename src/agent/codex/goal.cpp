// The goal protocol of the Codex client: the goal requests, the strict decoding of the
// goal record, the goal notifications and the thread state a stopping goal waits on.
#include <array>

#include "agent/codex/codex.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// The statuses setGoal may send. Decoding doesn't consult this list, so a status outside it that
// the app-server reports is still accepted as long as it isn't empty.
constexpr std::array<std::string_view, 6> kGoalStatuses = {"active",   "paused",       "blocked",
                                                           "complete", "usageLimited", "budgetLimited"};

// Compared with RuneCount, so the limit is in characters and not bytes: 4000 two-byte letters take
// 8000 bytes and still pass.
constexpr std::size_t kMaxObjectiveRunes = 4000;

Duration goalRequestTimeout(std::string_view method) {
  return method == "thread/inject_items" ? std::chrono::seconds(30) : std::chrono::seconds(10);
}

// A null member counts as absent, so callers treat {"tokenBudget": null} and {} alike.
bool present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// The key must exist, since at() throws on a missing one; decodeCodexGoal checks with present()
// first. A float is refused even when it is whole, so 5.0 fails where 5 passes.
tavix::Result<std::int64_t> int64Field(const Json& obj, const char* key) {
  const Json& v = obj.at(key);
  if (!v.is_number_integer()) return Fail(Errorf("cannot decode {} as a 64-bit integer", key));
  // The JSON library keeps large positive numbers as unsigned. Without this check
  // 9223372036854775808, one above INT64_MAX, would come out of the signed read below as a
  // negative number.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return Fail(Errorf("{} overflows a 64-bit integer", key));
  }
  return v.get<std::int64_t>();
}

tavix::Result<std::string> stringField(const Json& obj, const char* key) {
  const Json& v = obj.at(key);
  if (!v.is_string()) return Fail(Errorf("cannot decode {} as a string", key));
  return v.get<std::string>();
}

}  // namespace

Duration codexGoalTick = std::chrono::seconds(1);
Duration codexGoalStopAckTimeout = std::chrono::seconds(10);

bool isKnownCodexGoalStatus(std::string_view status) {
  for (std::string_view s : kGoalStatuses) {
    if (s == status) return true;
  }
  return false;
}

// The initialisers are positional, so their order has to follow the member order of GoalSnapshot.
// The objective, budget and timestamps are left out.
GoalSnapshot codexGoalSnapshot(const codexGoal& g) {
  return GoalSnapshot{g.threadId, g.status, g.tokensUsed, g.timeUsedSeconds};
}

bool sameGoalSnapshot(const GoalSnapshot& a, const GoalSnapshot& b) {
  return a.ThreadID == b.ThreadID && a.Status == b.Status && a.TokensUsed == b.TokensUsed &&
         a.TimeUsedSeconds == b.TimeUsedSeconds;
}

// Strict decoding: one missing, mistyped or out-of-range member rejects the whole record, so a
// caller never gets a half-filled goal. `thread` is the thread the goal must belong to.
tavix::Result<codexGoal> decodeCodexGoal(const Json& goal, const std::string& thread) {
  if (!goal.is_object()) return Fail(NewError("invalid codex goal: not a JSON object"));
  // This runs before any field is read because the field readers below use at(), which needs the
  // key to exist. tokenBudget isn't in the list, as a goal may have no budget.
  for (const char* key : {"threadId", "objective", "status", "tokensUsed", "timeUsedSeconds", "createdAt", "updatedAt"}) {
    if (!present(goal, key)) return Fail(Errorf("codex goal missing {}", key));
  }
  codexGoal g;
  auto fail = [](const tavix::Error& err) { return Fail(Wrap(err, "invalid codex goal")); };
  auto threadId = stringField(goal, "threadId");
  if (!threadId) return fail(threadId.error());
  auto objective = stringField(goal, "objective");
  if (!objective) return fail(objective.error());
  auto status = stringField(goal, "status");
  if (!status) return fail(status.error());
  g.threadId = *threadId;
  g.objective = *objective;
  g.status = *status;
  if (present(goal, "tokenBudget")) {
    auto budget = int64Field(goal, "tokenBudget");
    if (!budget) return fail(budget.error());
    g.tokenBudget = *budget;
  }
  // Each key is paired with the member of g it fills, so the four required integers share one
  // decode and error path.
  std::array<std::pair<const char*, std::int64_t*>, 4> ints = {{{"tokensUsed", &g.tokensUsed},
                                                                {"timeUsedSeconds", &g.timeUsedSeconds},
                                                                {"createdAt", &g.createdAt},
                                                                {"updatedAt", &g.updatedAt}}};
  for (auto& [key, dst] : ints) {
    auto v = int64Field(goal, key);
    if (!v) return fail(v.error());
    *dst = *v;
  }
  // A goal of another thread is an error here, not a goal to pass on.
  if (g.threadId != thread || TrimSpace(g.objective).empty() || g.status.empty()) {
    return Fail(NewError("codex goal has invalid identity or state"));
  }
  // Zero usage is valid for a goal that has not run yet, but a budget that is present must be at
  // least 1. The timestamps are not range-checked.
  if (g.tokensUsed < 0 || g.timeUsedSeconds < 0 || (g.tokenBudget && *g.tokenBudget <= 0)) {
    return Fail(NewError("codex goal has invalid usage"));
  }
  return g;
}

// Tells three cases apart: a goal, an explicit null meaning the thread has none (an empty
// optional, not an error), and a missing "goal" member, which is an error.
tavix::Result<std::optional<codexGoal>> decodeCodexGoalResponse(const Json& result, const std::string& thread) {
  if (!result.is_object()) return Fail(NewError("invalid codex goal response: not a JSON object"));
  auto it = result.find("goal");
  if (it == result.end()) return Fail(NewError("codex goal response missing goal field"));
  if (it->is_null()) return std::optional<codexGoal>();
  auto g = decodeCodexGoal(*it, thread);
  if (!g) return Fail(g.error());
  return std::optional<codexGoal>(std::move(*g));
}

// The shared path of the goal calls: it refuses a blank thread before sending, bounds the request
// by the method's own timeout on top of the caller's context, and adds the method name to errors.
// `thread` is only checked here; params must carry the ID themselves.
tavix::Result<Json> codexClient::goalRequest(const Context& ctx, const std::string& method, const std::string& thread,
                                             Json params) {
  if (TrimSpace(thread).empty()) return Fail(NewError("codex goal thread ID must not be empty"));
  auto [reqCtx, release] = WithTimeout(ctx, goalRequestTimeout(method));
  auto r = request(reqCtx, method, params);
  release();
  if (!r) return Fail(Wrapf(r.error(), "codex {}", method));
  return r;
}

tavix::Result<std::optional<codexGoal>> codexClient::getGoal(const Context& ctx, const std::string& thread) {
  auto r = goalRequest(ctx, "thread/goal/get", thread, Json{{"threadId", thread}});
  if (!r) return Fail(r.error());
  return decodeCodexGoalResponse(*r, thread);
}

// A partial update: unset members are not sent. The checks all run before the request, so an
// invalid update never reaches the app-server.
tavix::Result<codexGoal> codexClient::setGoal(const Context& ctx, const std::string& thread,
                                              const codexGoalUpdate& update) {
  if (update.objective) {
    const std::string& o = *update.objective;
    if (!ValidUTF8(o) || TrimSpace(o).empty() || RuneCount(o) > kMaxObjectiveRunes) {
      return Fail(NewError("codex goal objective must contain 1 to 4000 characters"));
    }
  }
  if (!update.status.empty() && !isKnownCodexGoalStatus(update.status)) {
    return Fail(Errorf("unsupported codex goal status {}", Quote(update.status)));
  }
  if (update.tokenBudget && *update.tokenBudget <= 0) {
    return Fail(NewError("codex goal token budget must be positive"));
  }
  if (!update.objective && update.status.empty() && !update.tokenBudget) {
    return Fail(NewError("codex goal update must not be empty"));
  }
  Json params = {{"threadId", thread}};
  if (update.objective) params["objective"] = *update.objective;
  if (!update.status.empty()) params["status"] = update.status;
  if (update.tokenBudget) params["tokenBudget"] = *update.tokenBudget;
  auto r = goalRequest(ctx, "thread/goal/set", thread, std::move(params));
  if (!r) return Fail(r.error());
  auto g = decodeCodexGoalResponse(*r, thread);
  if (!g) return Fail(g.error());
  // A null goal is a valid answer to getGoal, but after a set it means there is no resulting goal
  // to return.
  if (!*g) return Fail(NewError("codex thread/goal/set returned no goal"));
  return std::move(**g);
}

// Reads the current thread with its turns and reduces it to idle, or active with the ID of a
// running turn. Any other status type is an error, so a caller can't mistake an unknown state for
// a stopped thread.
tavix::Result<codexGoalThreadState> codexClient::goalThreadState(const Context& ctx) {
  const std::string thread = threadID();
  auto r = goalRequest(ctx, "thread/read", thread, Json{{"threadId", thread}, {"includeTurns", true}});
  if (!r) return Fail(r.error());
  // Read as a lenient decoder would: absent members are empty, members of the wrong
  // type fail.
  const Json empty = Json::object();
  // Returns a reference, so the fallback is the named `empty` above, which outlives the call, and
  // not a temporary.
  auto member = [&](const Json& obj, const char* key) -> const Json& {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? empty : *it;
  };
  auto text = [&](const Json& obj, const char* key) -> tavix::Result<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(Errorf("cannot decode {} as a string", key));
    return it->get<std::string>();
  };
  if (!r->is_object()) return Fail(NewError("invalid codex thread/read result: not a JSON object"));
  const Json& th = member(*r, "thread");
  const Json& st = member(th, "status");
  if (!th.is_object() || !st.is_object()) return Fail(NewError("invalid codex thread/read result"));
  auto id = text(th, "id");
  if (!id) return Fail(id.error());
  auto type = text(st, "type");
  if (!type) return Fail(type.error());
  const Json& turns = member(th, "turns");
  // An absent "turns" arrives here as the empty object from member(), which passes as no turns; a
  // string, a number or a filled object fails.
  if (!turns.is_array() && !turns.empty()) return Fail(NewError("invalid codex thread/read turns"));
  if (*id != thread) return Fail(NewError("codex goal thread identity changed"));
  if (*type == "idle") return codexGoalThreadState{true, ""};
  if (*type != "active") return Fail(Errorf("codex goal thread state unavailable: {}", *type));
  codexGoalThreadState state;
  // The first turn in progress wins. An active thread without one leaves turnID empty, and a turn
  // with an unreadable status is skipped without failing the read.
  if (turns.is_array()) {
    for (const Json& t : turns) {
      if (!t.is_object()) continue;
      auto s = text(t, "status");
      if (s && *s == "inProgress") {
        auto tid = text(t, "id");
        state.turnID = tid ? *tid : std::string();
        break;
      }
    }
  }
  return state;
}

// Passes a goal change to the onGoal hook, and only for the client's current thread. A missing
// turnId is let through as an empty string.
void codexClient::handleGoalNotification(const std::string& method, const Json& params) {
  if (!o_.hooks.onGoal || !params.is_object()) return;
  auto text = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  codexGoalEvent ev;
  ev.ThreadID = text("threadId");
  ev.TurnID = text("turnId");
  if (ev.ThreadID.empty() || ev.ThreadID != threadID()) return;
  if (method == "thread/goal/cleared") {
    ev.Cleared = true;
  } else {
    auto it = params.find("goal");
    // A missing goal becomes a null value, which the decoder rejects, so it is logged and dropped.
    // Only the "cleared" method reports a goal as gone.
    auto g = decodeCodexGoal(it == params.end() ? Json() : *it, ev.ThreadID);
    if (!g) {
      o_.log.Warn("invalid codex goal notification", {{"error", g.error()}});
      return;
    }
    ev.Goal = std::move(*g);
  }
  o_.hooks.onGoal(ev);
}

}  // namespace tavix::agent
