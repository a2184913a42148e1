// The applications connected to a runtime (reached through an MCP server) and the
// names the runtime brief shows for them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavix::runtimeapps {

struct ConnectedApp {
  std::string Provider;
  std::string ServerName;   // the MCP server that reaches the app
  std::string ToolkitSlug;  // github, google_drive, ...
  std::string ToolkitName;  // the server's display name; optional
};

void to_json(OrderedJson& j, const ConnectedApp& app);
Error FromJSON(const Json& j, ConnectedApp& out);

// The display name of a toolkit: a few fixed names (github is "GitHub"), otherwise
// the slug's words, split at "_" and "-", each capitalised and joined by blanks
// (google_drive is "Google Drive"). Empty for an empty slug.
std::string DisplayNameForToolkitSlug(std::string_view slug);

}  // namespace tavix::runtimeapps
