// How agent kinds are named to people: the runtime names the daemon registers.
#pragma once

#include <string>
#include <string_view>

namespace tavix::daemon {

// The kind's name as the product writes it: a fixed spelling for the kinds whose key
// does not show it ("traecli" is "Trae", "vazazodiv" is "VazazOdiv"), else the key
// with its first letter in upper case ("claude" is "Claude"); "Runtime" for "".
std::string providerDisplayName(std::string_view provider);

// "<name> (<device>)" when a device name is configured, else the name: one machine's
// runtimes stay apart from another's in the same workspace.
std::string runtimeNameWithDevice(std::string_view name, std::string_view deviceName);

// The registered name of a built-in runtime: its kind's display name with the device
// suffix.
std::string builtinRuntimeName(std::string_view provider, std::string_view deviceName);

}  // namespace tavix::daemon
