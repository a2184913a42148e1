// A command's REST session under a deadline of its own: the commands that delete or
// rewrite several things in a row (attachment removal and replacement, history
// clearing) give the whole sequence one fixed budget, whatever the HTTP time-out is;
// the groups that refuse to run without a token (the notification and operations
// commands) open theirs signed in.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/strings.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cli/errors.h"

namespace tavix::cmd {

class DeadlineScope {
 public:
  // The client, and a child of the command's context that ends after `budget`.
  static Result<DeadlineScope> Open(const cli::CommandEnv& env, Duration budget);

  DeadlineScope(DeadlineScope&& o) noexcept
      : client_(std::move(o.client_)), ctx_(o.ctx_), cancel_(std::exchange(o.cancel_, nullptr)) {}
  DeadlineScope& operator=(DeadlineScope&&) = delete;
  ~DeadlineScope() {
    if (cancel_) cancel_();
  }

  const cli::APIClient& client() const { return *client_; }
  const Context& ctx() const { return ctx_; }

 private:
  DeadlineScope() = default;
  std::shared_ptr<cli::APIClient> client_;
  Context ctx_;
  CancelFunc cancel_;
};

inline Result<DeadlineScope> DeadlineScope::Open(const cli::CommandEnv& env, Duration budget) {
  auto client = env.Client();
  if (!client) return Fail(client.error());
  DeadlineScope s;
  s.client_ = std::move(*client);
  auto [ctx, cancel] = WithTimeout(env.ctx, budget);
  s.ctx_ = std::move(ctx);
  s.cancel_ = std::move(cancel);
  return s;
}

// The client, refused when its token is blank, and a fixed deadline of the command's own.
inline Result<DeadlineScope> openSignedInScope(const cli::CommandEnv& env, Duration budget) {
  auto scope = DeadlineScope::Open(env, budget);
  if (!scope) return scope;
  if (TrimSpace(scope->client().Token).empty()) {
    return Fail(cli::WithExitCode(cli::ExitAuth, NewError("not authenticated: run 'tavix login' first")));
  }
  return scope;
}

}  // namespace tavix::cmd
