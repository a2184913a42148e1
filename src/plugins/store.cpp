#include "plugins/store.h"

namespace tavix::plugins {

std::string Manager::Root() const { return StateDir + "/localrun-marketplace"; }

}  // namespace tavix::plugins
