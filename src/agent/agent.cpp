/*
 * Ties a run's lifetime to its Session and supplies the helpers that backends share for queues,
 * approval choices and run contexts. NewSession builds the two queues and hands RunWorkers a
 * cancel function that also closes the message queue. Dropping the Session runs that function,
 * joins the workers and, if the queue had held them back, asks for a rate-limited heap trim. The
 * queue's byte budget is measured by messageBytes, which counts tool input without parsing it.
 */
#include "agent/agent.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace tavix::agent {

RunWorkers::~RunWorkers() {
  // Must come before the joins: a worker still waiting on the run would otherwise never return,
  // and the join would hang.
  if (cancel_) cancel_();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

namespace {

// When the last pass began, in ms of the steady clock; far in the past at first.
constexpr std::int64_t kLongAgoMs = std::numeric_limits<std::int64_t>::min() / 2;
// Half the minimum, because subtracting the full minimum from a positive clock reading would
// overflow a signed 64-bit value.
std::atomic<std::int64_t> lastGiveBackMs{kLongAgoMs};

}  // namespace

bool giveFreeMemoryBack() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::int64_t last = lastGiveBackMs.load();
  // With the last pass at 5000, a call at 5999 is refused and one at 6000 goes on. If several
  // threads get that far together, the exchange lets one through and the others return false.
  if (now - last < kGiveBackEvery.count() || !lastGiveBackMs.compare_exchange_strong(last, now)) return false;
  ::malloc_trim(0);
  return true;
}

namespace detail {
void forgetLastMemoryGiveBack() { lastGiveBackMs = kLongAgoMs; }
}  // namespace detail

Session::~Session() {
  // Joins the workers first, so the check and the trim below see a finished run.
  workers.reset();
  if (Messages && Messages->HeldBack()) giveFreeMemoryBack();
}

namespace {

// Counts keys and string values at every depth; numbers, booleans and null add nothing.
// {"path":"a.c","n":[1,"xy"]} gives 4+3+1+2 = 10.
std::size_t jsonStringBytes(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return j.get_ref<const std::string&>().size();
    case Json::value_t::object: {
      std::size_t n = 0;
      for (const auto& [k, v] : j.items()) n += k.size() + jsonStringBytes(v);
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 0;
      for (const Json& v : j) n += jsonStringBytes(v);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace

Json ToolInput::Doc() const {
  if (text_.empty()) return doc_;
  // The text is our own writing of a valid document; it always parses.
  auto parsed = ParseJSON(text_);
  return parsed ? std::move(*parsed) : Json();
}

std::size_t ToolInput::Bytes() const { return text_.empty() ? jsonStringBytes(doc_) : text_.size(); }

std::size_t messageBytes(const Message& m) {
  return sizeof(Message) + m.Type.size() + m.Content.size() + m.Tool.size() + m.CallID.size() + m.Output.size() +
         m.Status.size() + m.Level.size() + m.SessionID.size() + m.Input.Bytes();
}

std::shared_ptr<Queue<Message>> newMessageQueue(Context release) {
  return std::make_shared<Queue<Message>>(QueueLimits<Message>{.count = kMessageQueueCapacity,
                                                               .bytes = kMessageQueueBytes,
                                                               .sizeOf = &messageBytes,
                                                               .lossless = true,
                                                               .release = std::move(release)});
}

std::shared_ptr<Session> NewSession(CancelFunc cancel, Context runCtx) {
  auto s = std::make_shared<Session>();
  s->Messages = newMessageQueue(std::move(runCtx));
  s->Result = std::make_shared<Queue<agent::Result>>(1);
  // The queue is held weakly: a caller that kept Messages after dropping the session
  // still reads what was queued.
  std::weak_ptr<Queue<Message>> messages = s->Messages;
  s->workers = std::make_unique<RunWorkers>([cancel = std::move(cancel), messages] {
    if (cancel) cancel();
    if (auto q = messages.lock()) q->Close();
  });
  return s;
}

std::string EncodeApprovalChoice(std::string_view option, std::string_view reply) {
  std::string r = TrimSpace(reply);
  if (r.empty()) return std::string(option);
  std::string out(option);
  out.push_back('\x1f');
  out += r;
  return out;
}

std::pair<std::string, std::string> SplitApprovalChoice(std::string_view choice) {
  // Only the first separator counts, so a reply may contain 0x1F but an option id must not, or the
  // pair would not survive encoding and splitting.
  std::size_t sep = choice.find('\x1f');
  if (sep == std::string_view::npos) return {std::string(choice), std::string()};
  return {std::string(choice.substr(0, sep)), TrimSpace(choice.substr(sep + 1))};
}

std::pair<Context, CancelFunc> runContext(const Context& ctx, Duration timeout) {
  if (timeout > Duration::zero()) return WithTimeout(ctx, timeout);
  return WithCancel(ctx);
}

}  // namespace tavix::agent
