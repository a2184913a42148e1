// The Hermes agent's per-task home: which of the user's Hermes homes (or profiles) a
// task mirrors, and the overlay built from it in the task's environment root — links
// to the user's entries, the task's own skills, memories and state database, and a
// derived config.yaml and .env. The user's home is only ever read.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

struct HermesProfileResolution {
  std::string SourceHome;
  bool MustExist = false;
  Error Err;
};

// The home from the agent's custom HERMES_HOME, else the daemon's, else ~/.hermes;
// the profile named in the custom arguments, else the home's active profile.
HermesProfileResolution ResolveHermesProfile(const std::string& customHome, const std::string& profileName,
                                             bool profileGiven);

std::string platformDefaultHermesHome();
std::string hermesRootFromHome(const std::string& home);
std::string resolvePathBestEffort(const std::string& path);
bool isPathUnder(const std::string& parent, const std::string& child);
std::string readHermesActiveProfile(const std::string& root);
struct hermesProfileDirResult {
  std::string dir;
  bool mustExist = false;
  Error err;
};
hermesProfileDirResult hermesProfileDir(const std::string& root, const std::string& name);

bool isHermesOverlayOwnedEntry(const std::string& name);
bool isHermesTaskLocalStateEntry(const std::string& name);

// The config.yaml of the overlay from the source's text: skills.external_dirs and
// memory.provider set, every other line (comments and key order included) kept.
// Empty with an error when the text cannot be edited (it is then copied verbatim).
Result<std::string> deriveHermesConfigText(const std::string& source, const std::vector<std::string>& dirs);
std::vector<std::string> existingHermesExternalDirs(const std::string& configText);
std::vector<std::string> computeHermesExternalDirs(const std::string& sourceHome,
                                                   const std::vector<std::string>& existing,
                                                   const std::map<std::string, std::string>& env);
std::string stripDotenvAssignment(const std::string& content, const std::string& key);
std::string dotenvLineKey(const std::string& line);

}  // namespace tavix::execenv
