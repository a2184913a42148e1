// JSON a user types on the command line (a skill's --config) passed on to the server
// with its numbers exactly as written: a float64 round trip would turn 0.1000000000000000055
// or an id above 2^53 into another value.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/api_client.h"

namespace tavix::cli {

// The value re-encoded compactly as Go encodes a decoded value (object keys sorted,
// the later of two equal keys kept, strings escaped as MarshalGo escapes them), but
// every number in the text it was typed with. Invalid UTF-8 reads as U+FFFD. Errors as
// ParseJSON's.
Result<std::string> CompactJSONExact(std::string_view text);

// `objectText`, the compact encoding of a JSON object, with the member `key` and the
// already encoded `valueText` appended as its last member.
std::string AppendRawMember(std::string objectText, std::string_view key,
                            std::string_view valueText);

// A JSON request whose body is the given text, sent and answered as PostJSON and its
// siblings send and answer theirs.
Error SendJSONText(const Context& ctx, const APIClient& client, std::string_view method,
                   std::string_view path, std::string body, DecodeInto out = {});

}  // namespace tavix::cli
