// Desktop application bundles: some agent programs ship inside a desktop application
// and are only found there. Bundles exist on macOS alone; elsewhere there are none to
// look in. Callers take the folder lookup as a value so that tests can point it at
// folders of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace tavix::platform {

// The folders applications are installed in, in the order they are searched: on
// macOS "/Applications", then "Applications" in the home directory (when HOME is
// known); none on other systems.
std::vector<std::string> ApplicationFolders(const Env& env);

using ApplicationFoldersLookup = std::function<std::vector<std::string>(const Env&)>;

// A file inside the resources of application `app` in `folder`:
// "<folder>/<app>.app/Contents/Resources/<relative>".
std::string AppBundleResource(std::string_view folder, std::string_view app, std::string_view relative);

}  // namespace tavix::platform
