// JSON that a user typed, passed on to the server as it was written: checked and
// compacted without a round trip through doubles, so 12345678901234567891, 0.10 or
// 1e400 arrive with the digits the user gave, and sent as a request body.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"

namespace tavix::cli {

struct ExactJSON {
  std::string text;  // compact: no white space between tokens, members in the order given
  Json::value_t type = Json::value_t::discarded;  // of the outermost value
};

// The first JSON value of `input`, compacted; with `wholeInput` nothing but white
// space may follow it. Strings are written again in the system's JSON escaping
// (invalid UTF-8 as U+FFFD); numbers keep their text exactly.
Result<ExactJSON> compactExactJSON(std::string_view input, bool wholeInput);

// A request whose JSON body is already text: `method` on `path` with the client's
// standard headers and `extra`, the answer decoded into `out` as the client's own
// JSON verbs do, and failures the same HTTPError and NetworkError.
Error sendJSONText(const APIClient& client, const Context& ctx, const char* method,
                   std::string_view path, std::string body, DecodeInto out = {},
                   const std::map<std::string, std::string>& extra = {});

}  // namespace tavix::cli
