// What this build runs on, named the way the server and the version output expect.
// Every other place asks here instead of testing macros of its own.
#pragma once

#include <string>

namespace tavix::platform {

// Operating system in the short form of build targets: "darwin", "linux", ...
const char* OSName();
// Processor architecture in the same form: "amd64", "arm64", "386", ...
const char* ArchName();
// Operating system as the server knows clients: "macos" on macOS, else OSName().
const char* ClientOSName();
// The compiler that built this program, such as "g++ 12.2.0".
std::string Toolchain();

}  // namespace tavix::platform
