/*
 * Prepares values for the brief's Markdown and formats project resources for it. The sanitisers
 * follow two policies: names are repaired by collapsing and escaping, while emails and code tokens
 * are passed whole, apart from trimming, or replaced by an empty string. A caller therefore has to
 * treat empty as nothing to show.
 */
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/brief_sections.h"

namespace tavix::execenv {

// For example "Al\r\n# b_c" becomes "Al # b\_c": the line break pair collapses to one space and
// the underscore gains a backslash.
std::string sanitizeNameForBriefMarkdown(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool lastCollapsed = false;
  while (!name.empty()) {
    DecodedRune d = DecodeRuneInString(name);
    name.remove_prefix(d.width);
    const char32_t r = d.rune;
    if (r == '\r' || r == '\n' || r == '\t' || r == '\v' || r == '\f') {
      // Line structure would let a name open a heading or a list item.
      if (!out.empty() && !lastCollapsed) {
        out.push_back(' ');
        lastCollapsed = true;
      }
      continue;
    }
    // Leaves lastCollapsed as it was, so line breaks on both sides of a dropped control character
    // still yield one space.
    if (r < 0x20 || r == 0x7F) continue;
    lastCollapsed = false;
    switch (r) {
      case '*': case '<': case '[': case '\\': case ']': case '_': case '`':
        out.push_back('\\');
        out.push_back(static_cast<char>(r));
        break;
      default:
        AppendRune(out, r);
    }
  }
  return TrimSpace(out);
}

std::string sanitizeEmailForBrief(std::string_view email) {
  std::string s = TrimSpace(email);
  if (s.empty() || s.find('@') == std::string::npos) return "";
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and fall
  // under the control test, which would refuse non-ASCII addresses.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return "";
    switch (c) {
      case ' ': case '*': case '\\': case '`': case '<': case '>': case '[': case ']':
        return "";
      default:
        break;
    }
  }
  return s;
}

// Blank input skips the loop and returns empty as well. "v1.2-rc_3" passes, "a/b" does not.
std::string sanitizeBriefCodeToken(std::string_view token) {
  std::string s = TrimSpace(token);
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return "";
  }
  return s;
}

std::string formatProjectResource(const ProjectResourceForEnv& resource) {
  std::string out;
  if (resource.ResourceType == "code_wiki") {
    out = "**Code Wiki**";
    if (!resource.Label.empty()) out += " — " + resource.Label;
    out += " (compiled pages in the workspace Code Wiki cache; read-only, do not clone)";
    return out;
  }
  if (resource.ResourceType == "github_repo") {
    std::string url, branchHint, ref;
    // A reference that does not decode leaves the missing values empty.
    if (auto parsed = ParseJSON(resource.ResourceRef); parsed && parsed->is_object()) {
      (void)ReadField(*parsed, "url", url);
      (void)ReadField(*parsed, "default_branch_hint", branchHint);
      (void)ReadField(*parsed, "ref", ref);
    }
    out = "**GitHub repo**: " + url;
    // With ref main and hint dev the suffix reads "(checkout ref: `main`, default branch hint:
    // `dev`)"; with neither, no brackets appear.
    std::vector<std::string> details;
    if (!ref.empty()) details.push_back("checkout ref: `" + ref + "`");
    if (!branchHint.empty()) details.push_back("default branch hint: `" + branchHint + "`");
    if (!details.empty()) out += " (" + JoinStrings(details, ", ") + ")";
    if (!resource.Label.empty()) out += " — " + resource.Label;
    return out;
  }
  std::string ref = resource.ResourceRef.empty() ? "{}" : resource.ResourceRef;
  out = "**" + resource.ResourceType + "**: `" + ref + "`";
  if (!resource.Label.empty()) out += " — " + resource.Label;
  return out;
}

}  // namespace tavix::execenv
