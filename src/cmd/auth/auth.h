// `tavix auth`: whether the stored or injected token works (status), and forgetting it
// (logout). The sign-in itself is `tavix login` (login.h).
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newAuthCmd();

}  // namespace tavix::cmd
