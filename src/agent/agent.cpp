#include "agent/agent.h"

#include "base/strings.h"

namespace tavix::agent {

RunWorkers::~RunWorkers() {
  if (cancel_) cancel_();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::shared_ptr<Session> NewSession(CancelFunc cancel) {
  auto s = std::make_shared<Session>();
  s->Messages = std::make_shared<Queue<Message>>(kMessageQueueCapacity);
  s->Result = std::make_shared<Queue<agent::Result>>(1);
  s->workers = std::make_unique<RunWorkers>(std::move(cancel));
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
  std::size_t sep = choice.find('\x1f');
  if (sep == std::string_view::npos) return {std::string(choice), std::string()};
  return {std::string(choice.substr(0, sep)), TrimSpace(choice.substr(sep + 1))};
}

std::pair<Context, CancelFunc> runContext(const Context& ctx, Duration timeout) {
  if (timeout > Duration::zero()) return WithTimeout(ctx, timeout);
  return WithCancel(ctx);
}

}  // namespace tavix::agent
