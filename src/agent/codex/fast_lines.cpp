// The one-pass reading of the app-server's usual lines: the notifications of a running
// turn ("item/..." with its deltas, usage and rate-limit updates) read straight from
// simdjson's document of the line, without the general reading's whole document and
// the copies of its parts. It takes a line only where it does exactly what the general
// reading would (see json_fast.h for why a line parsed by simdjson reads alike); a
// reply, a server request, a line whose handling the general code owns (errors, turn
// starts and ends, status changes, goals, the legacy dialect, file changes) or any
// member it cannot be sure of is declined, before anything is done, and the line takes
// the general way.
#include "agent/codex/codex.h"
#include "agent/json_fast.h"
#include "base/strings.h"

namespace tavix::agent {

struct codexFastReader {
  fastjson::lineParser parser;
};

std::shared_ptr<codexFastReader> newCodexFastReader() { return std::make_shared<codexFastReader>(); }

namespace {

namespace dom = fastjson::dom;
using fastjson::forMembers;

constexpr std::array<std::string_view, 3> kParamsMembers = {"threadId", "delta", "item"};
constexpr std::array<std::string_view, 6> kItemMembers = {"type", "id", "command", "aggregatedOutput", "text", "phase"};

// A string member's view; empty for any other type, as the general reading has it.
std::string_view stringOrEmpty(dom::element e) {
  std::string_view s;
  return e.get(s) ? std::string_view() : s;
}

// What the one-pass reading does with a notification, by its method.
enum class fastMethod { decline, item, threadStarted, other };

fastMethod classifyMethod(std::string_view method) {
  if (method.starts_with("item/")) return fastMethod::item;
  // The general code owns these: goals, the legacy dialect, errors, turn starts and
  // ends, and status changes.
  if (method.starts_with("thread/goal/") || method == "codex/event" || method.starts_with("codex/event/") ||
      method == "error" || method == "turn/started" || method == "turn/completed" ||
      method == "thread/status/changed") {
    return fastMethod::decline;
  }
  return method == "thread/started" ? fastMethod::threadStarted : fastMethod::other;
}

}  // namespace

bool codexClient::handleLineFast(std::string_view line, bool padded) {
  if (!fast_) return false;
  std::string_view method;
  dom::object params;
  if (!fastjson::readNotification(fast_->parser, line, method, params, padded)) return false;
  const fastMethod kind = classifyMethod(method);
  if (kind == fastMethod::decline) return false;
  const bool item = kind == fastMethod::item;
  std::string_view thread;
  bool hasThread = false;
  // The item's members gathered one by one, the view made of them at the end: a view
  // made first and filled in would be cleared in full for every line.
  std::string_view delta, type, id, command, aggregatedOutput, text, phase;
  bool hasItem = false, phaseIsString = false;
  if (item) {
    if (!forMembers(params, kParamsMembers, [&](int i, dom::element f) {
          switch (i) {
            case 0:
              hasThread = f.get(thread) == simdjson::SUCCESS;
              return true;
            case 1:
              delta = stringOrEmpty(f);
              return true;
            default: {
              dom::object it;
              if (f.get(it)) return true;  // not an object: no item, as the general reading has it
              hasItem = true;
              return forMembers(it, kItemMembers, [&](int j, dom::element m) {
                switch (j) {
                  case 0:
                    type = stringOrEmpty(m);
                    return true;
                  case 1:
                    id = stringOrEmpty(m);
                    return true;
                  case 2:
                    command = stringOrEmpty(m);
                    return true;
                  case 3:
                    aggregatedOutput = stringOrEmpty(m);
                    return true;
                  case 4:
                    text = stringOrEmpty(m);
                    return true;
                  default:
                    phaseIsString = m.get(phase) == simdjson::SUCCESS;
                    return true;
                }
              });
            }
          }
        })) {
      return false;
    }
    // A file change's display carries its "changes" as the general document has them.
    if (hasItem && type == "fileChange") return false;
  }

  // Taken: from here on the line is handled as the general reading would.
  ++onePassLines_;
  if (o_.trace) {
    o_.trace("raw_stdout", std::string(line), "");
    o_.trace("provider_event", "", std::string(line));
  }
  if (notificationProtocol_ == dialect::legacy) return true;
  if (notificationProtocol_ == dialect::unknown && kind != fastMethod::other) notificationProtocol_ = dialect::raw;
  if (notificationProtocol_ != dialect::raw || !item) return true;
  if (hasThread && otherThreadOnReader(thread)) return true;
  handleRawItem(codexItemView{.method = method,
                              .delta = delta,
                              .hasItem = hasItem,
                              .type = type,
                              .id = id,
                              .command = command,
                              .aggregatedOutput = aggregatedOutput,
                              .text = text,
                              .phaseIsString = phaseIsString,
                              .phase = phase,
                              .item = nullptr});
  return true;
}

}  // namespace tavix::agent
