// What the channel commands share: the route of one channel, the fixed deadline most
// of them run under, the table cells they show (marks and counts; strVal is
// bootstrap's) and the listing verb of one channel.
#pragma once

#include <memory>
#include <iosfwd>
#include <string>
#include <vector>
#include <string_view>

#include "base/duration.h"
#include "base/json.h"
#include "cli/json_text.h"
#include "base/error.h"
#include "cli/command_env.h"
#include "cmd/bootstrap.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The channel commands that read or write one thing give it this long, whatever the
// HTTP time-out says (which still bounds each request).
inline constexpr Duration kChannelRequestBudget = std::chrono::seconds(15);

// The --full-id help of the channel listings.
inline constexpr const char* kChannelFullIDHelp = "Show full UUIDs in table output";

// The listings of one channel: member list, message list and thread list.
struct ChannelReadOptions {
  std::string ChannelID;
  std::string Output = "table";
  bool FullID = false;
};

// "/api/channels/<id>", the id escaped as one path element.
std::string channelRoute(std::string_view channelID);

// "✓" when the member holds the JSON value true, else empty.
std::string boolMark(const Json& object, std::string_view key);

// One record the server answered, in the --output form asked for: "json" prints it
// whole, "table" one row of the columns `headers` (the members `keys`, a boolean as
// boolMark) aligned as a listing's.
Error printChannelRecord(std::ostream& out, std::string_view output, const Json& record,
                         const std::vector<std::string>& headers, const std::vector<std::string>& keys);

// A JSON number cut toward zero and written in decimal; `otherwise` for a missing
// member or any other value.
std::string truncatedCount(const Json& object, std::string_view key, std::string_view otherwise);

// A listing of one channel: `<use>` with its channel id, --output (table by default)
// and --full-id; a test's `runF` takes the place of `run`.
std::unique_ptr<cmdkit::Command> channelReadLeaf(const char* use, const char* shortDesc,
                                                 Error (*run)(const cli::CommandEnv&, const ChannelReadOptions&),
                                                 cmdkit::RunFunc<ChannelReadOptions> runF = {});

}  // namespace tavix::cmd
