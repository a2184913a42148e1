/*
 * Writes a connected app as JSON, reads it back, and turns a toolkit slug into a name for people.
 * Both directions use the same four keys; writing leaves out an empty toolkit_name, and reading
 * takes null as well as an object. The display name is worked out from the slug text alone.
 */
#include "runtimeapps/connected_app.h"

#include <vector>

#include "base/strings.h"

namespace tavix::runtimeapps {

namespace {

// The word in lower case with its first byte upper-cased when that is a-z.
std::string titleASCII(std::string_view word) {
  std::string out = ToLower(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

void to_json(OrderedJson& j, const ConnectedApp& app) {
  j = OrderedJson::object();
  j["provider"] = app.Provider;
  j["server_name"] = app.ServerName;
  j["toolkit_slug"] = app.ToolkitSlug;
  if (!app.ToolkitName.empty()) j["toolkit_name"] = app.ToolkitName;
}

Error FromJSON(const Json& j, ConnectedApp& out) {
  if (!j.is_null() && !j.is_object()) {
    return Errorf("json: cannot unmarshal {} into ConnectedApp", j.type_name());
  }
  // The list is built in full before the loop starts, so all four reads run before the first error
  // is looked at, and the earliest in list order is returned.
  for (Error err : {ReadField(j, "provider", out.Provider), ReadField(j, "server_name", out.ServerName),
                    ReadField(j, "toolkit_slug", out.ToolkitSlug),
                    ReadField(j, "toolkit_name", out.ToolkitName)}) {
    if (err) return err;
  }
  return {};
}

std::string DisplayNameForToolkitSlug(std::string_view slug) {
  std::string s = TrimSpace(slug);
  if (s.empty()) return "";
  if (s == "github") return "GitHub";
  if (s == "linkedin") return "LinkedIn";
  if (s == "gmail") return "Gmail";
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find_first_of("_-", start);
    if (end == std::string::npos) end = s.size();
    // Empty pieces are dropped: "_google__drive" gives just "Google" and "Drive".
    if (end > start) words.push_back(titleASCII(std::string_view(s).substr(start, end - start)));
    start = end + 1;
  }
  // A slug of separators alone, such as "--", has no words and comes back trimmed.
  if (words.empty()) return s;
  return JoinStrings(words, " ");
}

}  // namespace tavix::runtimeapps
