/*
 * Finds Markdown links that point at files on this machine, refuses a body that has them, and
 * swaps link destinations for other text. Both jobs rest on markdownLinkTargets, which asks cmark
 * what the links are. The guard classifies each destination it returns. The replacement needs
 * positions, which the parser's list does not give, so it plants marked copies of a target in a
 * trial body and looks at which ones come back. Nothing is kept between calls.
 */
#include "cli/local_path_links.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <cmark-gfm.h>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/command_env.h"

namespace tavix::cli {
namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the scheme before the first ":", or 0 when the text has none.
std::size_t schemeLength(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isASCIILetter(c)) continue;
    if (i > 0 && (IsASCIIDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return i;
    return 0;
  }
  return 0;
}

// A text of lower-case letters not found in `body`, to mark probe occurrences.
std::string uniqueMarker(std::string_view body) {
  // Each added letter makes the marker longer, so the loop ends at the latest when it outgrows the
  // body.
  std::string marker = "zq";
  while (body.find(marker) != std::string_view::npos) marker += 'q';
  return marker;
}

// One occurrence in the body to be replaced, as a byte range of the original text.
struct Span {
  std::size_t pos;
  std::size_t len;
  std::size_t target;  // index into the replacement list
};

}  // namespace

// No syntax extensions are attached, so a bare URL in running text is no link here. Link nodes are
// entered and left, and only the entry counts, or each destination would be listed twice.
std::vector<std::string> markdownLinkTargets(std::string_view body) {
  std::vector<std::string> out;
  cmark_node* doc = cmark_parse_document(body.data(), body.size(), CMARK_OPT_DEFAULT);
  if (!doc) return out;
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
    const char* url = cmark_node_get_url(node);
    out.emplace_back(url ? url : "");
  }
  cmark_iter_free(iter);
  cmark_node_free(doc);
  return out;
}

std::string uriScheme(std::string_view text) {
  std::size_t n = schemeLength(text);
  return n ? ToLower(text.substr(0, n)) : std::string();
}

// An absolute path is settled by the file system and the rest by scheme. A relative path has no
// scheme and passes.
std::string classifyLocalPathTarget(const std::string& workDir, std::string_view target) {
  std::string t = TrimSpace(target);
  if (t.empty()) return "";
  if (t.front() == '/') {
    auto inside = fileWithinWorkingDir(workDir, t);
    // A path inside the working directory is reported whether or not it exists. A failed lookup
    // falls through to the stat below.
    if (inside && *inside) return "it is inside this task's working directory";
    struct stat st {};
    // Something like "/docs/page" can be a link within a web site, so outside the working
    // directory a path counts only when a non-directory exists there.
    if (::stat(t.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return "it names a file that exists only on this machine";
    }
    return "";
  }
  // Control characters make the text no URL at all.
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  std::string scheme = uriScheme(t);
  if (scheme == "file") return "it is a file:// URL";
  if (scheme == "nestvault") return "it is a ZiverER nestvault URL that exists only on this runtime";
  return "";
}

std::vector<localPathLinkFinding> findLocalPathLinks(const std::string& workDir,
                                                     std::string_view body) {
  std::vector<localPathLinkFinding> out;
  std::set<std::string> seen;
  for (std::string& target : markdownLinkTargets(body)) {
    std::string reason = classifyLocalPathTarget(workDir, target);
    // insert copies the target into the set, which leaves the string free to be moved into the
    // finding.
    if (reason.empty() || !seen.insert(target).second) continue;
    out.push_back({std::move(target), std::move(reason)});
  }
  return out;
}

Error guardLocalPathLinks(bool agentContext, const std::string& workDir, std::string_view body,
                          std::string_view fieldLabel, std::string_view deliveryHint) {
  if (!agentContext) return {};
  auto findings = findLocalPathLinks(workDir, body);
  if (findings.empty()) return {};
  std::string msg = std::string(fieldLabel) + " links " + std::to_string(findings.size()) +
                    " runtime-local path(s), which no reader can open:\n";
  for (const auto& f : findings) msg += "  - " + Quote(f.Target) + " — " + f.Reason + "\n";
  msg += "\nThe path exists only on the machine running you; for everyone else the link is dead. ";
  msg += deliveryHint;
  msg +=
      "\nTo merely reference a code location, use inline code instead of a link "
      "(`path/to/file.ts:42`) — code spans and fenced blocks are not checked.";
  return NewError(std::move(msg));
}

std::string replaceLinkDestinations(
    std::string_view body, const std::vector<std::pair<std::string, std::string>>& targets) {
  std::vector<std::size_t> order(targets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes rather than the pairs, so Span::target still points into the caller's list. The
  // stable sort lets the first of two equal targets claim the occurrences.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return targets[a].first.size() > targets[b].first.size();
  });
  const std::string marker = uniqueMarker(body);
  std::vector<Span> claimed;
  // Ranges are half open: one at 5 of length 3 covers 5 to 7, so one starting at 8 does not
  // overlap it.
  auto overlaps = [&](std::size_t pos, std::size_t len) {
    for (const Span& s : claimed) {
      if (pos < s.pos + s.len && s.pos < pos + len) return true;
    }
    return false;
  };
  for (std::size_t ti : order) {
    const std::string& target = targets[ti].first;
    std::size_t schemeLen = schemeLength(target);
    if (target.empty() || schemeLen == 0) continue;
    // Every occurrence gets its own probe: the scheme with letters and digits put in
    // its middle, which changes nothing about how the text around it parses. An
    // occurrence is a destination exactly when its probe comes back as one whole.
    std::vector<std::size_t> positions;
    std::string probed;
    std::vector<std::string> probes;
    std::size_t from = 0;
    for (std::size_t pos; (pos = body.find(target, from)) != std::string_view::npos;
         from = pos + target.size()) {
      std::string probe = target.substr(0, schemeLen) + marker + std::to_string(positions.size()) +
                          marker + target.substr(schemeLen);
      probed.append(body.substr(from, pos - from));
      probed += probe;
      positions.push_back(pos);
      probes.push_back(std::move(probe));
    }
    if (positions.empty()) continue;
    probed.append(body.substr(from));
    auto found = markdownLinkTargets(probed);
    std::set<std::string> destinations(found.begin(), found.end());
    for (std::size_t k = 0; k < positions.size(); ++k) {
      // Inside a longer destination the probe comes back with extra text around it, so the exact
      // lookup misses it.
      if (destinations.count(probes[k]) && !overlaps(positions[k], target.size())) {
        claimed.push_back({positions[k], target.size(), ti});
      }
    }
  }
  // Spans were claimed target by target. The copy below needs them in text order, since `s.pos -
  // at` would wrap if a span began before the previous one ended.
  std::sort(claimed.begin(), claimed.end(), [](const Span& a, const Span& b) { return a.pos < b.pos; });
  std::string out;
  std::size_t at = 0;
  for (const Span& s : claimed) {
    out.append(body.substr(at, s.pos - at));
    out += targets[s.target].second;
    at = s.pos + s.len;
  }
  out.append(body.substr(at));
  return out;
}

}  // namespace tavix::cli
