// A listing's answer read for `--output json` without building its tree. Decoding a
// large answer into a Json tree and printing it again costs far more time and memory
// than the transfer; this reads the answer's text once to check it, then writes the
// list straight from the text, in pieces, as PrintJSON would write the decoded list.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"

namespace tavix::cli {

// GetJSON of `path` for a caller that reads the answer's text itself: the body as it
// came, with every failure GetJSON reports before decoding (an HTTP or network error,
// a body past the JSON answer limit). Errors of decoding it are the caller's, to be
// passed through client.withoutToken as GetJSON does.
Error getJSONText(const APIClient& client, const Context& ctx, std::string_view path, std::string* body);

class ListingAnswer {
 public:
  // Containers nested deeper than this are declined (the general decoder takes them).
  static constexpr std::size_t kMaxDepth = 64;

  // The answer `body` when it is a JSON object that DecodeFirstJSON reads exactly as
  // this reading does, with what follows the object ignored as it ignores it. Declined
  // (nullopt) is everything else: no object, invalid JSON, a byte-order mark, nesting
  // past kMaxDepth. The caller then decodes the body the general way, which also words
  // the error of an invalid answer. `body` must outlive the result.
  static std::optional<ListingAnswer> Read(std::string_view body, std::string_view listKey);

  // The member that FindKey finds under `key`, decoded; null when there is none.
  Json Member(std::string_view key) const;
  // Whether the member `listKey` (exactly that key, as arrayField finds it) is an array.
  bool HasList() const { return list_ != kNone; }
  // The number of its elements, of any kind.
  std::size_t ListSize() const { return listSize_; }
  // The list as PrintJSON writes it as the value of a member of the outermost object,
  // written to `out` in pieces of about 64 KiB; the stream's failure is the error.
  Error WriteList(std::ostream& out) const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct MemberText {
    std::string key;  // decoded
    std::size_t begin = 0, end = 0;  // the value's text in the body
    std::size_t elements = 0;        // when the value is an array
  };

  explicit ListingAnswer(std::string_view body) : body_(body) {}

  std::string_view body_;
  std::vector<MemberText> members_;  // in text order, repeated keys included
  std::size_t list_ = kNone;         // index into members_
  std::size_t listSize_ = 0;
};

}  // namespace tavix::cli
