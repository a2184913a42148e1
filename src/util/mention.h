// The pattern of a mention link in Markdown text: [@label](mention://kind/id).
#pragma once

namespace re2 {
class RE2;
}

namespace tavix::util {

// Matches a mention link anywhere in a text. Capture groups: 1 the label (the shortest
// run of characters other than a line feed that lets the rest match, without a leading
// "@"), 2 the kind ("member", "agent", "squad", "issue", "channel", "autopilot" or
// "all"), 3 the id (hexadecimal digits of either case and hyphens, or "all").
// Compiled on first use.
const re2::RE2& MentionRe();

}  // namespace tavix::util
