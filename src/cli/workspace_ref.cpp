/*
 * Turns what a user typed for a workspace into one entry of a given list, in passes from strictest
 * to loosest: whole id, then slug, then id prefix. A hit in an earlier pass ends the search, so
 * prefixes are tried just when nothing matched exactly. Several prefix hits become an error that
 * lists them.
 */
#include "cli/workspace_ref.h"

#include "base/quote.h"
#include "base/strings.h"
#include "cli/id_resolver.h"

namespace tavix::cli {

Error FromJSON(const Json& j, workspaceSummary& out) {
  if (Error err = ReadField(j, "id", out.ID)) return err;
  if (Error err = ReadField(j, "name", out.Name)) return err;
  return ReadField(j, "slug", out.Slug);
}

Error ambiguousWorkspacePrefixError(std::string_view input, const std::vector<workspaceSummary>& matches) {
  std::string lines;
  for (const auto& w : matches) {
    std::string label = w.Slug.empty() ? w.Name : w.Name + " (" + w.Slug + ")";
    // The newline goes in front of each entry but the first, so the list does not end with one on
    // top of the newline in the message.
    if (!lines.empty()) lines += "\n";
    lines += "  " + w.ID + "  " + label;
  }
  return Errorf("ambiguous workspace id prefix {}; matches:\n{}\nUse more characters, the slug, or the full UUID",
                Quote(input), lines);
}

Result<workspaceSummary> resolveWorkspaceByIDOrSlug(const std::vector<workspaceSummary>& workspaces,
                                                    std::string_view target) {
  std::string t = TrimSpace(target);
  if (t.empty()) return Fail(NewError(kWorkspaceRefRequired));
  std::string lowered = ToLower(t);
  for (const auto& w : workspaces) {
    if (ToLower(w.ID) == lowered) return w;
  }
  for (const auto& w : workspaces) {
    if (!w.Slug.empty() && ToLower(w.Slug) == lowered) return w;
  }
  // Text that is no id prefix and a prefix that matches nothing both fall through to the not-found
  // error below.
  if (auto prefix = normalizeUUIDPrefix(t)) {
    std::vector<workspaceSummary> matches;
    for (const auto& w : workspaces) {
      if (compactUUID(w.ID).starts_with(*prefix)) matches.push_back(w);
    }
    if (matches.size() == 1) return matches[0];
    if (matches.size() > 1) return Fail(ambiguousWorkspacePrefixError(t, matches));
  }
  return Fail(Errorf("workspace {} not found or you do not have access; run 'tavix workspace list' to see options",
                     Quote(t)));
}

}  // namespace tavix::cli
