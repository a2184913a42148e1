// The version the REST client reports to the server in X-Client-Version.
#pragma once

#include <functional>
#include <string>

namespace tavix::cli {

inline constexpr const char* ClientPlatform = "cli";

// "dev" until the program installs where its resolved version comes from; the
// source is asked once, on first use, so start-up does no version work.
std::string ClientVersion();
void SetClientVersionSource(std::function<std::string()> source);

}  // namespace tavix::cli
