// Live input: a message a person sends while a turn runs goes into that turn with
// "turn/steer", and the daemon learns whether it got in, certainly did not, or may
// have.
#include "agent/codex/codex.h"

namespace tavix::agent {

namespace {

// The app-server refused the request as invalid: the message did not get in.
bool refusedAsInvalid(const tavix::Error& err) {
  const codexRPCError* rpc = As<codexRPCError>(err);
  return rpc && (rpc->Code() == -32600 || rpc->Code() == -32601 || rpc->Code() == -32602);
}

}  // namespace

std::string codexClient::steer(const Context& ctx, const std::string& thread, const std::string& turn,
                               const std::string& clientMessageID, const std::string& text) {
  if (ctx.Done()) return "not_sent";
  Json params = {{"threadId", thread},
                 {"expectedTurnId", turn},
                 {"clientUserMessageId", clientMessageID},
                 {"input", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  // No deadline of its own: the reply, the caller's end or the process's end.
  auto r = request(ctx, "turn/steer", params);
  if (!r) return refusedAsInvalid(r.error()) ? "not_sent" : "uncertain";
  if (r->is_object()) {
    auto id = r->find("turnId");
    if (id != r->end() && id->is_string() && id->get<std::string>() == turn) return "accepted";
  }
  return "uncertain";
}

std::string codexLiveInputGate::steer(const Context& ctx, const std::string& thread, const std::string& turn,
                                      const std::string& clientMessageID, const std::string& text) {
  std::shared_lock lk(mu_);
  if (!client_) return "not_sent";
  return client_->steer(ctx, thread, turn, clientMessageID, text);
}

void codexLiveInputGate::close() {
  std::unique_lock lk(mu_);
  client_ = nullptr;
}

std::function<void()> registerCodexLiveInput(const std::shared_ptr<codexLiveInputGate>& gate, const Context& runCtx,
                                             const ExecOptions& opts, const std::string& thread,
                                             const Json& turnStartReply) {
  if (!opts.OnLiveInput || opts.Goal) return [] {};
  const Json* turnObj = nullptr;
  if (turnStartReply.is_object()) {
    auto it = turnStartReply.find("turn");
    if (it != turnStartReply.end() && it->is_object()) turnObj = &*it;
  }
  if (!turnObj) return [] {};
  auto id = turnObj->find("id");
  if (id == turnObj->end() || !id->is_string() || id->get<std::string>().empty()) return [] {};
  const std::string turn = id->get<std::string>();
  // After the turn's end the handler no longer sends: a late call from the daemon's
  // poller answers "not_sent" instead of steering a turn that is over.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  LiveInputHandler handler = [gate, ended, thread, turn](const Context& ctx, const std::string& messageID,
                                                         const std::string& text) -> std::string {
    if (ended->load()) return "not_sent";
    return gate->steer(ctx, thread, turn, messageID, text);
  };
  std::function<void()> stop = opts.OnLiveInput(runCtx, thread, turn, std::move(handler));
  return [stop = std::move(stop), ended] {
    ended->store(true);
    if (stop) stop();
  };
}

}  // namespace tavix::agent
