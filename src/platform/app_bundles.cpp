#include "platform/app_bundles.h"

#include "base/fs.h"

namespace tavix::platform {

std::vector<std::string> ApplicationFolders([[maybe_unused]] const Env& env) {
#if defined(__APPLE__)
  std::vector<std::string> folders{"/Applications"};
  if (std::string home = env.Get("HOME"); !home.empty()) folders.push_back(JoinPath(home, "Applications"));
  return folders;
#else
  return {};
#endif
}

std::string AppBundleResource(std::string_view folder, std::string_view app, std::string_view relative) {
  std::string bundle(app);
  bundle += ".app";
  return JoinPath(folder, bundle, "Contents", "Resources", relative);
}

}  // namespace tavix::platform
