// What the channel commands share: the route of one channel, the fixed deadline most
// of them run under, and the table cells they show (marks and counts).
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json.h"
#include "cli/json_text.h"

namespace tavix::cli {

// The channel commands that read or write one thing give it this long, whatever the
// HTTP time-out says (which still bounds each request).
inline constexpr Duration kChannelRequestBudget = std::chrono::seconds(15);

// The listings of one channel: member list, message list and thread list.
struct ChannelReadOptions {
  std::string ChannelID;
  std::string Output = "table";
  bool FullID = false;
};

// A member of a server record as a table cell: numbers in their default float form
// (one million as 1e+06), empty when absent or null.
inline std::string strVal(const Json& object, std::string_view key) {
  return fieldText(object, key, NumberText::FloatDefault);
}

// "/api/channels/<id>", the id escaped as one path element.
std::string channelRoute(std::string_view channelID);

// "✓" when the member holds the JSON value true, else empty.
std::string boolMark(const Json& object, std::string_view key);

// A JSON number cut toward zero and written in decimal; `otherwise` for a missing
// member or any other value.
std::string truncatedCount(const Json& object, std::string_view key, std::string_view otherwise);

}  // namespace tavix::cli
