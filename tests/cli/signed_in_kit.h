// What the tests of the notify, ops, integration, logs and release commands add to
// the issue kit: an environment without a token, the requests sent since a mark,
// and a port on which nothing listens, for the network failure.
#pragma once

#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/issue_kit.h"
#include "support/ports.h"

namespace tavix::cli::testing {

class SignedInKit : public IssueKit {
 protected:
  // An environment whose client has no token at all.
  CommandEnv unsignedEnv() {
    CommandEnv e = env();
    std::string url = server.URL();
    tavix::Env clientEnv = home.env;
    e.newClient = [url, clientEnv]() -> Result<std::shared_ptr<APIClient>> {
      return NewAPIClient(url, "ws-1", "", clientEnv);
    };
    return e;
  }

  // An environment whose client talks to a port where nothing answers.
  CommandEnv offlineEnv() {
    CommandEnv e = env();
    tavix::Env clientEnv = home.env;
    std::string url = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
    e.newClient = [url, clientEnv]() -> Result<std::shared_ptr<APIClient>> {
      return NewAPIClient(url, "ws-1", "tvt_task_token", clientEnv);
    };
    return e;
  }

  // The variables the daemon gives an agent of a task.
  CommandEnv agentEnv() {
    CommandEnv e = env();
    e.env.Set("TAVIX_TASK_ID", "task-1");
    e.env.Set("TAVIX_AGENT_ID", "agent-1");
    return e;
  }

  std::size_t mark() const { return server.Requests().size(); }
  // Every request after `m`, as "METHOD target".
  std::vector<std::string> sentSince(std::size_t m) const {
    std::vector<std::string> out;
    auto all = server.Requests();
    for (std::size_t i = m; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].target);
    return out;
  }
  // The body of the last request to `target` (path and query as sent).
  std::string lastBody(const std::string& target) const {
    auto all = server.Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->target == target) return it->body;
    }
    return "<none>";
  }
};

}  // namespace tavix::cli::testing
