// What the channel and chat command tests share: the issue commands' kit (fake server,
// temporary home and work directory, captured streams) with the variables a daemon
// gives an agent's task, which also reach the client's task id as the command line's
// bootstrap sets it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli::testing {

inline constexpr const char* kChannelUUID = "cccccccc-1111-2222-3333-444444444444";

class ChannelKit : public IssueKit {
 protected:
  // An environment with the task variables of `vars` set.
  CommandEnv taskEnv(std::string workspace = "ws-1") {
    CommandEnv e = env(workspace);
    for (const auto& [k, v] : vars) e.env.Set(k, v);
    std::string url = server.URL();
    tavix::Env clientEnv = e.env;
    e.newClient = [url, workspace, clientEnv]() -> Result<std::shared_ptr<APIClient>> {
      auto c = NewAPIClient(url, workspace, "tvt_task_token", clientEnv);
      c->AgentID = clientEnv.Get("TAVIX_AGENT_ID");
      c->TaskID = clientEnv.Get("TAVIX_TASK_ID");
      return c;
    };
    return e;
  }

  // The request targets (path and query as sent) of every request, in order.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::map<std::string, std::string> vars;
};

// One run of a table: what it sends and prints.
struct RequestCase {
  const char* name;
  std::function<Error(const CommandEnv&)> run;
  std::string request;  // "METHOD target"; empty: no request at all
  std::string body;     // the request body as sent
  std::string out;      // standard output
  std::string err = "";
};

}  // namespace tavix::cli::testing
