// A workspace named by its full id, its slug or a short prefix of its id, matched
// against the signed-in user's own list of workspaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::cli {

inline constexpr const char* kWorkspaceRefRequired = "workspace id, slug, or id prefix is required";

struct workspaceSummary {
  std::string ID;
  std::string Name;
  std::string Slug;
};
Error FromJSON(const Json& j, workspaceSummary& out);

// The workspace whose id, slug or id prefix the target names; no request.
Result<workspaceSummary> resolveWorkspaceByIDOrSlug(const std::vector<workspaceSummary>& workspaces,
                                                    std::string_view target);
Error ambiguousWorkspacePrefixError(std::string_view input, const std::vector<workspaceSummary>& matches);

}  // namespace tavix::cli
