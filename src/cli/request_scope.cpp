#include "cli/request_scope.h"

#include "net/url.h"

namespace tavix::cli {

Result<RequestScope> RequestScope::Open(const CommandEnv& env, Duration floor) {
  auto client = env.Client();
  if (!client) return Fail(client.error());
  RequestScope s;
  s.client_ = std::move(*client);
  Duration timeout = AtLeastAPITimeout(floor, env.env);
  if (timeout < Duration::zero()) timeout = Duration::zero();
  auto [ctx, cancel] = WithTimeout(env.ctx, timeout);
  s.ctx_ = std::move(ctx);
  s.cancel_ = std::move(cancel);
  return s;
}

RequestScope::~RequestScope() {
  if (cancel_) cancel_();
}

Result<IssueScope> openIssueScope(const CommandEnv& env, std::string_view issueRef,
                                  Duration floor) {
  auto scope = RequestScope::Open(env, floor);
  if (!scope) return Fail(scope.error());
  auto issue = resolveIssueRef(scope->ctx(), scope->client(), issueRef);
  if (!issue) return Fail(Wrap(issue.error(), "resolve issue"));
  return IssueScope{std::move(*scope), std::move(*issue)};
}

std::string formQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += net::QueryEscape(key) + "=" + net::QueryEscape(value);
  }
  return out;
}

}  // namespace tavix::cli
