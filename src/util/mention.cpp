/*
 * Keeps one compiled mention-link pattern in a function-local static, shared by every caller.
 */
#include "util/mention.h"

#include <re2/re2.h>

namespace tavix::util {

const re2::RE2& MentionRe() {
  static const re2::RE2 re(
      R"(\[@?([^\n]+?)\]\(mention://(member|agent|squad|issue|channel|autopilot|all)/([0-9a-fA-F-]+|all)\))");
  return re;
}

}  // namespace tavix::util
