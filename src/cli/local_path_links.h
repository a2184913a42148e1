// Bodies written inside an agent's execution context must not link files that exist
// only on the agent's machine (an absolute path, a path in its working directory, a
// file:// URL, a nestvault link): nobody reading the issue can open them. This guard
// finds such links with a real Markdown parser, so text in code spans and code blocks
// is never a link, and refuses the body with advice on how to deliver the file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavix::cli {

struct localPathLinkFinding {
  std::string Target;  // as the Markdown parser gives it
  std::string Reason;
};

// Every link, image and autolink destination of a CommonMark body, in document order.
std::vector<std::string> markdownLinkTargets(std::string_view body);

// The reason a target is runtime-local, or empty when it is not.
std::string classifyLocalPathTarget(const std::string& workDir, std::string_view target);

// In document order, at most one finding per distinct target text.
std::vector<localPathLinkFinding> findLocalPathLinks(const std::string& workDir,
                                                     std::string_view body);

// Passes outside an agent context and for a body without findings; otherwise the
// refusal listing the findings, with the caller's field label and delivery hint.
Error guardLocalPathLinks(bool agentContext, const std::string& workDir, std::string_view body,
                          std::string_view fieldLabel, std::string_view deliveryHint);

// Replaces each target text where it stands as a whole link destination (inline or
// reference link, image, autolink), longest target first. Occurrences in plain text,
// in code spans and code blocks, and inside a longer destination stay as they are.
// Targets must be absolute URIs (a scheme and a colon), as nestvault targets are.
std::string replaceLinkDestinations(std::string_view body,
                                    const std::vector<std::pair<std::string, std::string>>& targets);

// The scheme of an absolute URI, lower-cased; empty when the text has none.
std::string uriScheme(std::string_view text);

}  // namespace tavix::cli
