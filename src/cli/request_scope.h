// One command's REST session: the client built from the command's settings and the
// context all its requests run under, cancelled when the scope ends.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cli/id_resolver.h"

namespace tavix::cli {

class RequestScope {
 public:
  // The client, and a context that expires after the API time-out, or after `floor`
  // when that is longer.
  static Result<RequestScope> Open(const CommandEnv& env, Duration floor = Duration::zero());

  RequestScope(RequestScope&& o) noexcept
      : client_(std::move(o.client_)), ctx_(o.ctx_), cancel_(std::exchange(o.cancel_, nullptr)) {}
  RequestScope& operator=(RequestScope&&) = delete;
  ~RequestScope();

  const APIClient& client() const { return *client_; }
  const Context& ctx() const { return ctx_; }

 private:
  RequestScope() = default;
  std::shared_ptr<APIClient> client_;
  Context ctx_;
  CancelFunc cancel_;
};

// A scope whose issue argument has been resolved; the failure reads
// "resolve issue: <cause>".
struct IssueScope {
  RequestScope scope;
  resolvedID issue;
  const APIClient& client() const { return scope.client(); }
  const Context& ctx() const { return scope.ctx(); }
};
Result<IssueScope> openIssueScope(const CommandEnv& env, std::string_view issueRef,
                                  Duration floor = Duration::zero());

// key=value pairs joined by "&", keys in byte order, each part escaped as a query
// component (blanks as "+"); empty for no pairs.
std::string formQuery(const std::map<std::string, std::string>& params);

}  // namespace tavix::cli
