// Request bodies that carry JSON the user typed (a runtime configuration, a trigger
// payload, an MCP configuration), with the user's numbers as written (see
// cli/exact_json.h), and the scrubbing of secrets from the failures of such requests.
//
//   JSONBody body;
//   body.Set("name", "Bot");
//   auto config = CompactJSONExact(flagText);  // validated, compact, numbers untouched
//   if (!config) return config.error();
//   body.SetRaw("runtime_config", *config);
//   Json answer;
//   Error err = client.SendJSONText(ctx, "POST", "/api/agents", body.Text(), &answer);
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

// `err` with every non-empty text of `secrets` replaced by "****" in its message (and
// in the body of an HTTPError or the cause of a NetworkError), keeping its kind, so
// the exit code and the sentence stay as they were. Unchanged when no secret occurs.
Error scrubSecrets(Error err, const std::vector<std::string>& secrets);

// Every string inside a JSON value (members' values, list elements; not keys).
std::vector<std::string> jsonStrings(const Json& value);

}  // namespace tavix::cli
