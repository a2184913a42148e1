// `tavix logs` and `tavix release`: the governed PAM log and release requests of an
// agent task. Both groups run only inside a task the daemon started.
#pragma once

#include <memory>

#include "cmdkit/command.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newLogsCmd();     // logs.cpp
std::unique_ptr<cmdkit::Command> newReleaseCmd();  // release.cpp

// The help of --repository, shared by both groups.
inline constexpr const char* kPAMRepositoryHelp =
    "Canonical repository key, for example git.example.com/team/service";
// Every command of both groups defines --output and always prints JSON.
inline constexpr const char* kPAMOutputHelp = "Output format: json";

}  // namespace tavix::cmd
