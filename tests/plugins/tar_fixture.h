// The package tests' names for the shared hand-made tar archives.
#pragma once

#include "support/tar_fixture.h"

namespace tavix::plugins::testing {

using testsupport::Gzip;
using testsupport::TarEntry;
using testsupport::TarOf;
using testsupport::WriteBytes;

}  // namespace tavix::plugins::testing
