// The environment an agent program of a local run is started with: the parent's,
// without any product or legacy variable, plus the run's own variables and their
// legacy-prefix mirrors.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavix::localrun {

class localDiscussionController;

// What an adapter is given besides its command line.
struct localCLIEnv {
  std::string RunID;
  std::string IssueID;
  std::string SessionID;
  std::string WorkspaceID;
  std::string ServerURL;
  std::string Token;  // empty: the child gets no token variable at all
  std::string Profile;
  std::string ConfigPath;
  localDiscussionController* DiscussionController = nullptr;
  // The command's own environment, NAME=value: the base of the child's, and the PATH
  // a bare program name is looked up in. Never read from the process globals.
  std::vector<std::string> BaseEnv;
  // The user's side of the terminal (the standard descriptors outside tests).
  int TerminalIn = 0;
  int TerminalOut = 1;
};

// The child's entries, NAME=value. Without a token no token variable is set: the
// child then runs as the user's own command line would, unauthenticated.
std::vector<std::string> localCLIProcessEnv(const std::vector<std::string>& base, const localCLIEnv& env);
// Exactly the variables localCLIProcessEnv sets, legacy mirrors included.
std::map<std::string, std::string> localCLIExplicitEnv(const localCLIEnv& env);

}  // namespace tavix::localrun
