/*
 * Builds a child program's environment by filtering a base list and then writing the run's values
 * under two prefixes. One ordered list of non-empty pairs feeds both the entry list and the map,
 * so both set the same names.
 */
#include "localrun/child_env.h"

#include <utility>

#include "base/strings.h"

namespace tavix::localrun {
namespace {

constexpr std::string_view kPrefix = "TAVIX_";
constexpr std::string_view kLegacyPrefix = "PELLUMO_";

// The run variables in the order the child sees them.
std::vector<std::pair<std::string, std::string>> runVariables(const localCLIEnv& env) {
  std::vector<std::pair<std::string, std::string>> vars;
  auto add = [&](const char* name, const std::string& value) {
    // An empty field yields no pair, so neither its name nor its legacy mirror is set.
    if (!value.empty()) vars.emplace_back(name, value);
  };
  add("TAVIX_RUN_ID", env.RunID);
  add("TAVIX_ISSUE_ID", env.IssueID);
  add("TAVIX_LOCALRUN_SESSION_ID", env.SessionID);
  add("TAVIX_WORKSPACE_ID", env.WorkspaceID);
  add("TAVIX_SERVER_URL", env.ServerURL);
  add("TAVIX_TOKEN", env.Token);
  return vars;
}

void setEntry(std::vector<std::string>& entries, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  for (std::string& e : entries) {
    // The prefix ends in "=", so TAVIX_RUN_ID cannot match a longer name that merely begins the
    // same way.
    if (HasPrefix(e, prefix)) {
      e = prefix + value;
      return;
    }
  }
  entries.push_back(prefix + value);
}

}  // namespace

std::vector<std::string> localCLIProcessEnv(const std::vector<std::string>& base, const localCLIEnv& env) {
  std::vector<std::string> out;
  out.reserve(base.size() + 12);
  for (const std::string& e : base) {
    // Names are compared in upper case, so "tavix_token=x" is dropped too; an entry without "="
    // counts as a name in full.
    std::string name = ToUpper(e.substr(0, e.find('=')));
    if (HasPrefix(name, kPrefix) || HasPrefix(name, kLegacyPrefix)) continue;
    out.push_back(e);
  }
  auto vars = runVariables(env);
  for (const auto& [name, value] : vars) setEntry(out, name, value);
  // The mirror swaps the prefix: TAVIX_RUN_ID becomes PELLUMO_RUN_ID.
  for (const auto& [name, value] : vars) setEntry(out, std::string(kLegacyPrefix) + name.substr(kPrefix.size()), value);
  return out;
}

std::map<std::string, std::string> localCLIExplicitEnv(const localCLIEnv& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : runVariables(env)) {
    out[name] = value;
    out[std::string(kLegacyPrefix) + name.substr(kPrefix.size())] = value;
  }
  return out;
}

}  // namespace tavix::localrun
