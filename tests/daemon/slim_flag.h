// Installs a feature-flag service whose only flag is the slim-brief flag, for tests
// of what follows the flag; SetFeatureFlags(nullptr) removes it again.
#pragma once

#include <string>

#include "daemon/execenv/feature_flags.h"
#include "featureflag/service.h"
#include "featureflag/static_provider.h"

namespace tavix::testsupport {

inline void SetSlimBriefFlag(bool on) {
  auto provider = featureflag::NewStaticProvider();
  featureflag::Rule rule;
  rule.Default = on;
  provider->Set(std::string(featureflag::kRuntimeBriefSlim), rule);
  execenv::SetFeatureFlags(featureflag::NewService(provider));
}

}  // namespace tavix::testsupport
