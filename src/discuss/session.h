// `discuss -- <command...>`: an agent program in the user's terminal bound to a
// discussion record on the server instead of an Issue. The finalizer turns the
// discussion into an Issue through the wizard; the Issue may continue at once as a
// local run in the same provider session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cli/workspace_ref.h"
#include "discuss/issue_form.h"
#include "discuss/issue_wizard.h"
#include "discuss/records.h"
#include "localrun/reporter.h"

namespace tavix::discuss {

// The Issue pre-fill flags; `*Given` says the flag was on the command line.
struct localDiscussionFormFlags {
  std::string Title, Project, Assignee, AssigneeID, Execution, Status, Priority, StartDate, DueDate, Parent;
  std::vector<std::string> Labels;
  bool LabelsGiven = false, StatusGiven = false, PriorityGiven = false, StartDateGiven = false, DueDateGiven = false,
       ParentGiven = false;
  std::string Comments = "thread";
  bool NoStatusUpdate = false;
};

struct localDiscussionResponse {
  std::string ID, CLIName, ProviderSessionID, WorkDir;
  bool Resumed = false;
};
Error FromJSON(const Json& j, localDiscussionResponse& out);

struct DiscussOptions {
  std::vector<std::string> Command;  // program word first
  std::string Cwd;
  std::string Profile, ConfigPath;
  localDiscussionFormFlags Form;
};

struct DiscussResolvers {
  std::function<Result<std::string>()> serverURL;
  std::function<Result<std::string>()> token;
  std::function<std::string()> appURL;
  std::function<Result<std::vector<cli::workspaceSummary>>(const Context&)> listWorkspaces;
  Duration heartbeatInterval = std::chrono::seconds(30);
  int terminalIn = 0, terminalOut = 1;
};

// The provider session named on the provider's command line, or empty.
std::string inferProviderSessionID(const std::vector<std::string>& command);

// The command's result when no Issue was created.
Error localDiscussionUncreatedError(const Error& finalizeErr, const Error& startErr, int exitCode, bool nativeCancelled);

// Talks to the server for one discussion: Issue creation, restore and session updates.
class localDiscussionFinalizer {
 public:
  struct Deps {
    cli::CommandEnv env;
    std::shared_ptr<cli::APIClient> client;
    localrun::localRunReporter reporter;
    std::string slug, appURL, profile, configPath;
    localDiscussionFormFlags flags;
    // Project memory; unset: rememberProject.
    std::function<void(const std::string&)> rememberProjectDefault;
  };
  localDiscussionFinalizer(Deps deps, localDiscussionResponse discussion);

  using WizardRunner = std::function<Result<std::string>(localDiscussionIssueForm&)>;
  Result<localDiscussionFinalizeResult> finalize(const std::string& nativeMode, const WizardRunner& wizard);
  Error restoreLatestPlan();
  Error updateProviderSession(const std::string& providerSessionID);
  Result<localDiscussionIssueForm> loadIssueForm(const localrun::localRunPlanReference& plan,
                                                 const std::string& nativeMode);
  Error submitIssueForm(localDiscussionIssueForm& form, localDiscussionFinalizeResult& result);
  void rememberProject(const std::string& projectID);

  localDiscussionResponse discussionSnapshot();
  void bindDiscussion(localDiscussionResponse d);

 private:
  Deps deps_;
  std::mutex mu_;
  localDiscussionResponse discussion_;  // mu_
};

// GET the discussion and give each of its messages to the reporter.
Error restoreLocalDiscussion(const Context& ctx, const cli::APIClient& client, const localrun::localRunReporter& reporter,
                             const std::string& discussionID);

struct localDiscussionTimings;  // discuss/controller.h
// The timings the command's controller keeps: a lone Escape waits 25 ms for the rest
// of a sequence, the menu waits for the provider's echo, the notice for its output.
localDiscussionTimings localDiscussionCommandTimings();

Error runLocalDiscussion(const cli::CommandEnv& env, const DiscussOptions& opts, const DiscussResolvers& resolvers);

}  // namespace tavix::discuss
