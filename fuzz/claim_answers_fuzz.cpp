// The server's answers to the daemon's claims and heartbeats, decoded as the REST
// client decodes them: any body decodes or fails cleanly; the server's own bytes that a
// task keeps are found in the answer's text where the parse found the member; and a
// batch answer gives the same tasks whether or not its text is kept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_raw.h"
#include "daemon/serverlink/client_internal.h"
#include "daemon/serverlink/gc_records.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/task.h"
#include "fuzz_check.h"

using namespace tavix;
using namespace tavix::daemon;

namespace {

// The raw text the finder gives for a key is the member the parse keeps.
void checkMemberText(std::string_view text, const Json& j, std::string_view key) {
  std::optional<std::string_view> raw = JSONMemberText(text, key);
  const Json* parsed = FindKey(j, key);
  FUZZ_CHECK(raw.has_value() == (parsed != nullptr), "the raw finder and the parse disagree on " + std::string(key));
  if (!raw) return;
  FUZZ_CHECK(raw->data() >= text.data() && raw->data() + raw->size() <= text.data() + text.size(),
             "a member text outside the answer");
  Result<Json> again = ParseJSON(*raw);
  FUZZ_CHECK(again.has_value() && *again == *parsed, "the raw member is not the parsed one: " + std::string(*raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Json> answer = DecodeFirstJSON(text);
  if (!answer) return 0;

  // The batch claim.
  std::vector<TaskPtr> plain, kept;
  Error plainErr = DecodeTaskList(*answer, plain);
  Error keptErr = DecodeTaskList(*answer, text, kept);
  FUZZ_CHECK(!plainErr == !keptErr, "keeping the server's bytes changed whether the answer decodes");
  if (!plainErr) {
    FUZZ_CHECK(plain.size() == kept.size(), "keeping the server's bytes changed the tasks");
    for (std::size_t i = 0; i < plain.size(); ++i) {
      FUZZ_CHECK(plain[i]->ID == kept[i]->ID, "keeping the server's bytes changed a task id");
      (void)CheckUsableTaskID(kept[i]->ID);
    }
  }

  // The per-runtime claim, as ClaimTask decodes it.
  std::optional<Task> task;
  if (!client_detail::decodeClaimed(*answer, task) && task) {
    if (std::optional<std::string_view> taskText = JSONMemberText(text, "task")) KeepServerBytes(*taskText, *task);
    (void)CheckUsableTaskID(task->ID);
  }
  std::optional<CuratorDraftTask> draft;
  (void)client_detail::decodeClaimed(*answer, draft);

  // The heartbeat acknowledgement.
  DaemonHeartbeatAckPayload ack;
  (void)FromJSON(*answer, ack);

  // Where the whole text is one value, the raw finders agree with the parse.
  if (Result<Json> whole = ParseJSON(text); whole && whole->is_object()) {
    checkMemberText(text, *whole, "task");
    checkMemberText(text, *whole, "tasks");
    if (const Json* tasks = FindKey(*whole, "tasks"); tasks && tasks->is_array()) {
      std::optional<std::string_view> raw = JSONMemberText(text, "tasks");
      std::optional<std::vector<std::string_view>> elems = raw ? JSONElementTexts(*raw) : std::nullopt;
      FUZZ_CHECK(elems && elems->size() == tasks->size(), "the raw elements are not the parsed ones");
      for (std::size_t i = 0; i < elems->size(); ++i) {
        Result<Json> e = ParseJSON((*elems)[i]);
        FUZZ_CHECK(e && *e == (*tasks)[i], "a raw element is not the parsed one");
        if (e->is_object()) checkMemberText((*elems)[i], *e, "context");
      }
    }
  }
  return 0;
}
