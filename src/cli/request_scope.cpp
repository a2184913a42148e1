/*
 * Opens the client and the deadline-bound context that a command's requests share, and resolves an
 * issue argument within them. The scope is opened first because the lookup runs under its context,
 * and it is then moved into the result, so later requests spend what is left of the same deadline.
 */
#include "cli/request_scope.h"

#include "base/strings.h"
#include "cli/errors.h"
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

namespace {

// A missing issue names the reference the user gave; the exit status stays that of
// the answer (not found).
Error namedNotFound(const CommandEnv& env, std::string_view issueRef, Error err) {
  // Errors other than a not-found HTTP answer pass through unchanged.
  const auto* h = As<HTTPError>(err);
  if (!h || h->Kind() != KindNotFound) return err;
  const std::string ref = TerminalSafe(TrimSpace(issueRef));
  if (DetectLanguage(env.env) == LangZH) {
    return WithUserMessage("未找到 Issue " + ref + "。请核对编号，或运行 `tavix issue list` 查看当前 workspace 中的 Issue。",
                           std::move(err));
  }
  return WithUserMessage("Issue " + ref + " was not found. Check the key, or run `tavix issue list` to see the "
                         "issues in this workspace.",
                         std::move(err));
}

}  // namespace

RequestScope::~RequestScope() {
  // The move constructor leaves null here, so a moved-from scope cancels nothing and the context
  // stays live for the new owner.
  if (cancel_) cancel_();
}

Result<IssueScope> openIssueScope(const CommandEnv& env, std::string_view issueRef,
                                  Duration floor) {
  auto scope = RequestScope::Open(env, floor);
  if (!scope) return Fail(scope.error());
  auto issue = resolveIssueRef(scope->ctx(), scope->client(), issueRef);
  if (!issue) return Fail(Wrap(namedNotFound(env, issueRef, issue.error()), "resolve issue"));
  return IssueScope{std::move(*scope), std::move(*issue)};
}

std::string formQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // The first pair always leaves at least "=" in out, so even an empty key and value get a
    // separator after them; {a: "x y", b: "1"} gives a=x+y&b=1.
    if (!out.empty()) out += '&';
    out += net::QueryEscape(key) + "=" + net::QueryEscape(value);
  }
  return out;
}

}  // namespace tavix::cli
