// Request bodies that carry JSON the user typed (a runtime configuration, a trigger
// payload, an MCP configuration). Decoding such text into a Json value and encoding it
// again would pass every number through a double, so 12345678901234567890123 or 0.10
// would reach the server changed; these bodies keep the user's numbers as written.
//
//   JSONBody body;
//   body.Set("name", "Bot");
//   auto config = exactJSON(flagText);        // validated, compact, numbers untouched
//   if (!config) return config.error();
//   body.SetRaw("runtime_config", *config);
//   Json answer;
//   Error err = sendJSONText(client, ctx, "POST", "/api/agents", body.Text(), &answer);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"

namespace tavix::cli {

// One JSON value of `text` (white space around it allowed, nothing after it) as
// compact JSON: object members sorted by key (a repeated key keeps its last value),
// strings escaped as everywhere else, numbers exactly as they were written. A text
// that is not one JSON value fails with ParseJSON's error.
Result<std::string> exactJSON(std::string_view text);

// An object whose members are written sorted by key, each either an ordinary value or
// JSON text kept as it is.
class JSONBody {
 public:
  void Set(const std::string& key, const Json& value);
  // `text` must be one JSON value; it is embedded verbatim.
  void SetRaw(const std::string& key, std::string text);
  bool Empty() const { return members_.empty(); }
  bool Has(const std::string& key) const { return members_.count(key) != 0; }
  // The compact object text, "{}" when empty.
  std::string Text() const;

 private:
  std::map<std::string, std::string> members_;
};

// How sendJSONText reports an answer it cannot decode.
enum class ReplyDetail {
  Quoted,  // the decoder's message, which may quote part of the answer
  Hidden,  // a fixed message: the answer holds secrets that must not reach the screen or a log
};

// The request `method` `path` with `body` (JSON text; nullopt sends no body at all)
// and the client's standard headers, answered and decoded as the client's JSON verbs
// do (HTTPError for a status of 400 or above, NetworkError without an answer).
Error sendJSONText(const APIClient& client, const Context& ctx, std::string_view method,
                   std::string_view path, const std::optional<std::string>& body,
                   DecodeInto out = {}, ReplyDetail detail = ReplyDetail::Quoted);

// `err` with every non-empty text of `secrets` replaced by "****" in its message (and
// in the body of an HTTPError or the cause of a NetworkError), keeping its kind, so
// the exit code and the sentence stay as they were. Unchanged when no secret occurs.
Error scrubSecrets(Error err, const std::vector<std::string>& secrets);

// Every string inside a JSON value (members' values, list elements; not keys).
std::vector<std::string> jsonStrings(const Json& value);

}  // namespace tavix::cli
