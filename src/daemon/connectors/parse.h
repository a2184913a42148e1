// Reading the vendor programs' JSON output, whose exact shape is not fixed: node lists
// found anywhere within a few levels, a has-more indication, a Markdown body, a version
// and the sign-in state. Every failure is the vendor's connector failure with the
// reason "unexpected_output".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "daemon/connectors/connector_cli.h"

namespace tavix::daemon::connectors {

inline constexpr std::size_t dwsMaxMarkdownBytes = std::size_t{2} << 20;
inline constexpr std::size_t dwsMaxListNodes = 500;
inline constexpr int dwsJSONMaxDepth = 12;
inline constexpr std::size_t kMaxNodeIDBytes = 512;

// One document-tree node as the server receives it.
struct docNode {
  std::string ID;
  std::string Name;
  std::string Type;  // "folder", "document" or "other"
  std::string URL;        // omitted when empty
  std::string UpdatedAt;  // omitted when empty
};
using dwsDocNode = docNode;
using larkDocNode = docNode;
void to_json(OrderedJson& j, const docNode& n);

enum class listMode { Personal = 0, WikiSpaces = 1, WikiNodes = 2 };

struct nodeList {
  std::vector<docNode> nodes;
  bool hasMore = false;
};
Result<nodeList> parseNodeList(const vendorSpec& v, std::string_view output, listMode mode,
                               const std::string& workspaceID = "");

struct markdownDoc {
  std::string markdown;
  std::string title;
  std::string url;
  bool truncated = false;
};
Result<markdownDoc> parseMarkdown(const vendorSpec& v, std::string_view output);

// Text of at most 2 MiB ending on a whole character, and whether it was cut.
std::pair<std::string, bool> clipMarkdown(std::string text);

// The first key of `keys` holding a number (in plain decimal) or a non-blank string.
std::string firstStringValue(const Json& object, const std::vector<std::string_view>& keys);

Result<std::string> parseDwsVersion(std::string_view output);
Result<bool> parseDwsAuthStatus(std::string_view output);
Result<std::string> parseLarkVersion(std::string_view output);
std::string parseLarkVersionBanner(std::string_view output);
struct larkAuthState {
  bool configured = false;
  bool signedIn = false;
};
Result<larkAuthState> parseLarkAuthStatus(std::string_view output);

// Node identifiers: empty, or at most 512 bytes of ASCII letters, digits and
// "_-.:/=" not starting with "-".
bool validNodeID(std::string_view id);
struct wikiNodeID {
  std::string workspace;
  std::string node;  // empty for the whole space
};
// "wiki:<space>[/<node>]" with a non-empty space; both parts valid identifiers.
std::optional<wikiNodeID> parseWikiNodeID(std::string_view id);
std::string buildWikiNodeID(std::string_view workspace, std::string_view node);

// The command plans of the document operations.
std::vector<commandPlan> dwsListPlans(const std::string& node);
std::vector<commandPlan> dwsWikiSpaceListPlans();
std::vector<commandPlan> dwsWikiNodeListPlans(const std::string& workspace, const std::string& folder);
std::vector<commandPlan> dwsReadPlans(const std::string& node);
std::vector<commandPlan> dwsVersionPlans();
std::vector<commandPlan> dwsAuthStatusPlans();
std::vector<commandPlan> larkDriveListPlans(const std::string& node);
std::vector<commandPlan> larkWikiSpaceListPlans();
std::vector<commandPlan> larkWikiNodeListPlans(const std::string& workspace, const std::string& folder);
std::vector<commandPlan> larkReadPlans(const std::string& node);
std::vector<commandPlan> larkVersionPlans();
std::vector<commandPlan> larkAuthStatusPlans();

}  // namespace tavix::daemon::connectors
