/*
 * Runs agy and turns the step transcript it writes into messages for the local run. Run checks the
 * words, builds the tracker and hands it to runFollowingTranscript. The tracker picks the newest
 * session that is not in sessionsAtStart_, handleLineLocked parses its lines, and mapEntry sorts
 * them by source into user input and model replies. A text reply waits in pendingFinal_, which
 * mapUserInput flushes before it posts the next request.
 */
#include "localrun/providers/antigravity.h"

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "localrun/filters.h"
#include "localrun/providers/cursor.h"
#include "localrun/questions.h"

namespace tavix::localrun {
namespace {

std::string sessionTranscript(const std::string& brainDir, const std::string& session) {
  return JoinPath(brainDir, session, ".system_generated", "logs", "transcript.jsonl");
}

// A directory that cannot be listed gives an empty set, so sessions that show up in it later all
// count as new.
std::set<std::string> sessionsNow(const std::string& brainDir) {
  if (brainDir.empty()) return {};
  auto names = listSubdirectories(brainDir).value_or(std::vector<std::string>{});
  return {names.begin(), names.end()};
}

bool stringOrAbsent(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return !v || v->is_null() || v->is_string();
}

// Whether the line has the shape of a step entry: the named keys, where present, of
// their kinds.
bool isStepEntry(const Json& entry) {
  if (!entry.is_object()) return false;
  for (std::string_view k : {"source", "type", "status", "created_at", "content", "thinking"}) {
    if (!stringOrAbsent(entry, k)) return false;
  }
  const Json* step = member(entry, "step_index");
  if (step && !step->is_null() && !step->is_number_integer()) return false;
  const Json* calls = member(entry, "tool_calls");
  if (!calls || calls->is_null()) return true;
  if (!calls->is_array()) return false;
  // One malformed call rejects the whole entry, so its well-formed calls are not posted either.
  for (const Json& c : *calls) {
    if (!c.is_object() || !stringOrAbsent(c, "name")) return false;
    const Json* args = member(c, "args");
    if (args && !args->is_null() && !args->is_object()) return false;
  }
  return true;
}

std::string stringOf(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A missing or null step counts as 0. A negative one comes back as it is, and handleLineLocked
// drops that entry.
std::int64_t stepOf(const Json& entry) {
  const Json* step = member(entry, "step_index");
  return step && step->is_number_integer() ? step->get<std::int64_t>() : 0;
}

}  // namespace

Error validateAgyLocalRunArgs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-i" || a == "--prompt-interactive") {
      return Errorf("tavix run already starts agy interactively; remove {} from the command", a);
    }
  }
  return {};
}

// agy takes the same discussion arguments as cursor, so a change to cursorLocalRunChildArgs
// changes this command too.
std::vector<std::string> agyLocalRunChildArgs(const std::vector<std::string>& args, bool discussion) {
  return cursorLocalRunChildArgs(args, discussion);
}

std::string agyExtractUserContent(const std::string& raw) {
  std::string text = TrimSpace(raw);
  if (text.empty()) return text;
  if (auto inner = firstTaggedSpan(text, "USER_REQUEST")) return TrimSpace(*inner);
  std::vector<std::string> kept;
  // Without a tagged request only the tag lines themselves go; text between them stays.
  // "<USER_SETTINGS_CHANGE>\nfix it" gives "fix it".
  for (const std::string& line : Split(text, "\n")) {
    if (HasPrefix(line, "<ADDITIONAL_METADATA>") || HasPrefix(line, "</ADDITIONAL_METADATA>") ||
        HasPrefix(line, "<USER_SETTINGS_CHANGE>") || HasPrefix(line, "</USER_SETTINGS_CHANGE>")) {
      continue;
    }
    kept.push_back(line);
  }
  return TrimSpace(JoinStrings(kept, "\n"));
}

// sessionsAtStart_ is computed from brainDir_, so brainDir_ must stay declared first in the class.
// Without a home directory both are empty and discoverLocked finds nothing.
agyTranscriptTracker::agyTranscriptTracker(localRunReporter reporter, std::string home,
                                           SysTime startedAt, std::shared_ptr<Clock> clock,
                                           std::function<void(const std::string&)> observeSession,
                                           std::function<bool(const std::string&)> nativePlanAction)
    : transcriptTracker(Options{.reporter = std::move(reporter),
                                .source = "agy-jsonl",
                                .startedAt = startedAt,
                                .clock = std::move(clock),
                                .observeSession = std::move(observeSession),
                                .nativePlanAction = std::move(nativePlanAction),
                                .maxLine = kTranscriptMaxLine,
                                .firstPassInCaller = false,
                                .idleFlush = kTranscriptIdleFlush}),
      brainDir_(home.empty() ? std::string()
                             : JoinPath(home, ".gemini", "antigravity-cli", "brain")),
      sessionsAtStart_(sessionsNow(brainDir_)) {}

void agyTranscriptTracker::discoverLocked() {
  if (brainDir_.empty()) return;
  auto sessions = listSubdirectories(brainDir_);
  if (!sessions) return;
  newestTranscript best;
  for (const std::string& session : *sessions) {
    // Sessions from before the run are skipped even if they are written to again, so resuming an
    // old one posts nothing.
    if (!sessionsAtStart_.count(session)) best.consider(sessionTranscript(brainDir_, session), session);
  }
  if (!best.found) return;
  transcript_ = best.path;
  // The observer is told on every pass that finds a session, also when it is the same one as
  // before.
  if (observeSession_) observeSession_(best.session);
}

// The numbers in seen_ belong to one transcript. Kept across a switch, they would make
// handleLineLocked skip lines of the new one that have the same number.
void agyTranscriptTracker::onSwitchLocked() { seen_.clear(); }

bool agyTranscriptTracker::handleLineLocked(std::string_view raw, std::int64_t number) {
  if (seen_.count(number)) return false;
  std::string trimmed = TrimSpace(raw);
  if (trimmed.empty()) return false;
  Json entry = Json::parse(trimmed, nullptr, false);
  // The number is noted only after these checks, so a line that does not parse yet, such as a
  // half-written one, is still taken if it is handed over again in full.
  if (entry.is_discarded() || !isStepEntry(entry) || stepOf(entry) < 0) return false;
  seen_.insert(number);
  mapEntry(entry);
  return true;
}

void agyTranscriptTracker::mapEntry(const Json& entry) {
  SysTime t{};
  if (auto parsed = ParseRFC3339(stringOf(entry, "created_at"))) t = *parsed;
  // Entries from before the run are dropped, with two seconds of slack: one stamped 1 s before
  // startedAt_ is kept, one stamped 3 s before is not. An entry without a readable time keeps the
  // zero value and passes.
  if (t != SysTime{} && t < startedAt_ - std::chrono::seconds(2)) return;
  std::string source = stringOf(entry, "source");
  bool modelReply = source == "MODEL" && stringOf(entry, "type") == "PLANNER_RESPONSE";
  // Only replies stamped after the start count as activity; those let in by the slack or without a
  // time do not.
  if (modelReply && t > startedAt_) updateActiveAtLocked(t);
  if (modelReply) {
    mapModelResponse(entry, stepOf(entry));
  } else if (source == "USER_EXPLICIT") {
    mapUserInput(entry, stepOf(entry));
  }
}

void agyTranscriptTracker::mapUserInput(const Json& entry, std::int64_t step) {
  // This comes before the early returns below, so that a new request closes the previous turn even
  // if it posts nothing itself, and the old answer goes out ahead of the new request.
  flushPendingFinalLocked();
  std::string words = agyExtractUserContent(stringOf(entry, "content"));
  if (words.empty()) return;
  // Words taken as a plan action are not posted again as a user request.
  if (takenAsPlanActionLocked(words)) return;
  slashInput slash;
  bool isSlash = parseSlashInput(words, slash);
  // A bare slash command posts nothing; one with arguments is posted with its full text, and its
  // command and arguments go in the input.
  if (isSlash && slash.Args.empty()) return;
  Json input = nullptr;
  if (isSlash) {
    input = Json{{"command", true}, {"slash_command", slash.Command}, {"slash_args", slash.Args}, {"commentable", true}};
  }
  post(message("user_input", "", words, std::move(input), "", "agy:step:" + std::to_string(step) + ":user"));
}

void agyTranscriptTracker::mapModelResponse(const Json& entry, std::int64_t step) {
  const std::string prefix = "agy:step:" + std::to_string(step);
  const Json* calls = member(entry, "tool_calls");
  // Tool calls take precedence: text in the same entry is not posted. An empty array falls through
  // to the text.
  if (calls && calls->is_array() && !calls->empty()) {
    for (std::size_t i = 0; i < calls->size(); ++i) {
      const Json& call = (*calls)[i];
      std::string name = stringOf(call, "name");
      const Json* args = objectMember(call, "args");
      // The index keeps the keys of one step apart: the second call of step 7 gets
      // "agy:step:7:tool:1". A call without a name is still posted, as "unknown".
      post(message("tool_use", name.empty() ? "unknown" : name, "", args ? *args : Json(), "",
                   prefix + ":tool:" + std::to_string(i)));
    }
    return;
  }
  std::string content = stringOf(entry, "content");
  if (TrimSpace(content).empty() || isStatusOnly(content)) return;
  // Held back as the turn's answer: the next request, a quiet spell or the end posts it.
  pendingFinal_ = message("final", "", content, nullptr, "", prefix + ":final");
}

ProviderResult agyLocalRunProvider::Run(const std::vector<std::string>& args, const std::string& cwd,
                                        const localCLIEnv& env, const localRunReporter& reporter,
                                        const localRunUsageReporter&) {
  if (args.empty()) return {1, NewError("missing agy command")};
  // The program word is left out of the check. The test for empty args has to come first, since
  // begin() + 1 is invalid on an empty vector.
  if (Error err = validateAgyLocalRunArgs(std::vector<std::string>(args.begin() + 1, args.end()))) return {1, err};
  localDiscussionController* controller = env.DiscussionController;
  agyTranscriptTracker tracker(
      reporter, Env::FromList(env.BaseEnv).Get("HOME"), std::chrono::system_clock::now(), nullptr,
      discussionSessionObserver(controller), discussionPlanActionObserver(controller));
  // Having a discussion controller is what makes this a discussion run for the child's arguments.
  return runFollowingTranscript(tracker, agyLocalRunChildArgs(args, controller != nullptr), cwd, "", env);
}

}  // namespace tavix::localrun
