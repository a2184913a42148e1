/*
 * Turns the text printed by the DingTalk and Feishu command-line programs into nodes, Markdown,
 * versions and sign-in states, and builds the argument lists that make them print it. The JSON
 * parsers decode trimmed output without exceptions, then look values up through firstStringValue
 * with lists of alternative key names, or search nested values recursively down to
 * dwsJSONMaxDepth. nodeFromObject makes wiki identifiers with buildWikiNodeID and parseWikiNodeID
 * takes them apart, so the two must agree on the form. The functions share no mutable state and
 * need no call order.
 */
#include "daemon/connectors/parse.h"

#include <charconv>
#include <optional>

#include "base/strings.h"

namespace tavix::daemon::connectors {

namespace {

using Keys = std::vector<std::string_view>;

// The order of a key list is its priority: firstStringValue stops at the first key with a usable
// value, so moving a name changes which identifier a node gets when an object carries several.
const Keys kDwsNodeIDKeys = {"nodeId", "node_id", "dentryId", "dentry_id", "fileId", "file_id", "id", "uuid"};
// node_token stands before obj_token, so an object with both is identified by its node_token.
const Keys kLarkNodeIDKeys = {"node_token", "nodeToken",   "obj_token", "objToken", "file_token", "fileToken",
                              "folder_token", "folderToken", "token",     "nodeId",   "node_id",    "dentryId",
                              "dentry_id",  "fileId",      "file_id",   "id",       "uuid"};
const Keys kNodeNameKeys = {"name", "title", "fileName", "file_name", "docName", "doc_name"};
const Keys kDwsNodeTypeKeys = {"type", "nodeType", "node_type", "dentryType", "dentry_type", "category"};
const Keys kLarkNodeTypeKeys = {"type",       "obj_type",    "objType", "nodeType", "node_type",
                                "dentryType", "dentry_type", "category"};
// An extension found under these keys decides the node type before the type keys are looked at.
const Keys kNodeExtensionKeys = {"extension", "ext", "fileExtension", "file_extension"};
const Keys kNodeURLKeys = {"url", "docUrl", "doc_url", "webUrl", "web_url", "link"};
const Keys kNodeTimeKeys = {"modifiedTime", "modified_time", "updatedAt",  "updated_at",
                            "gmtModified",  "gmt_modified",  "modifyTime", "modify_time"};
const Keys kMarkdownKeys = {"markdown", "content", "text", "body", "markdownContent", "markdown_content"};
// Paging tokens sit beside the booleans: a non-blank token string counts as "there is more" just
// as a true flag does.
const Keys kHasMoreKeys = {"hasMore",     "has_more",    "nextToken",     "next_token",
                           "nextCursor",  "next_cursor", "nextPageToken", "next_page_token"};
// Used in WikiSpaces mode alone; the other modes take a node's identifier from the vendor's own
// list above.
const Keys kWikiSpaceIDKeys = {"workspaceId", "workspace_id", "spaceId", "space_id"};
// Specific list names come before general wrappers such as "data" and "result", so a named list is
// preferred to one deeper inside a sibling wrapper.
const Keys kContainerKeys = {"wikiSpaces", "wiki_spaces", "nodes",   "items",   "list",    "files",   "dentries",
                             "children",   "records",     "data",    "result",  "results", "response"};

Error unexpected(const vendorSpec& v, std::string message) {
  return vendorFailure(v, "unexpected_output", std::move(message));
}

// Renders a JSON number without an exponent, since it may serve as an identifier: 1e20 becomes
// "100000000000000000000".
std::string numberText(const Json& n) {
  // The unsigned test comes first because is_number_integer() is also true for unsigned values;
  // read as int64, 9223372036854775808 would turn negative.
  if (n.is_number_unsigned()) return std::to_string(n.get<std::uint64_t>());
  if (n.is_number_integer()) return std::to_string(n.get<std::int64_t>());
  // The longest fixed form of a double stays under 350 characters, so this buffer has room to
  // spare.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n.get<double>(), std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

// A missing key, a null and the string "true" all count as false here.
bool boolTrue(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Decides in a fixed order: explicit folder flags, then the file extension, then the type text,
// and last hasChildren. An earlier source settles the matter even when a later one disagrees.
std::string normalizeNodeType(const vendorSpec& v, const Json& object) {
  for (std::string_view key : {"isFolder", "is_folder", "isDir", "is_dir"}) {
    if (boolTrue(object, key)) return "folder";
  }
  std::string ext = firstStringValue(object, kNodeExtensionKeys);
  // The leading dot goes and case is folded before the comparison, so ".DOCX" becomes "docx" and
  // yields "document".
  if (HasPrefix(ext, ".")) ext.erase(0, 1);
  ext = ToLower(ext);
  if (!ext.empty()) {
    // Any other extension ends the decision: with extension "pdf" the result is "other" even if
    // the type text contains "doc".
    return ext == "md" || ext == "doc" || ext == "adoc" || ext == "docx" || ext == "markdown" ? "document" : "other";
  }
  const std::string type =
      ToLower(firstStringValue(object, v.vendor == Vendor::DingTalk ? kDwsNodeTypeKeys : kLarkNodeTypeKeys));
  // hasChildren is a fallback for objects with neither extension nor type; it never overrides
  // either of them.
  if (type.empty()) return boolTrue(object, "hasChildren") ? "folder" : "other";
  // The folder test must precede the "doc" test, otherwise a type such as "doc_folder" would be
  // taken for a document.
  if (Contains(type, "folder") || Contains(type, "dir") || type == "space") return "folder";
  if (v.vendor == Vendor::Feishu && type == "shortcut") return "folder";
  if (Contains(type, "doc")) return "document";
  return "other";
}

// Returns nothing when the object can't be a node in this mode, which makes findNodeArray reject
// the whole array around it. A name is required in each mode, an identifier in the two wiki modes.
std::optional<docNode> nodeFromObject(const vendorSpec& v, const Json& object, listMode mode,
                                      const std::string& workspaceID) {
  docNode n;
  n.Name = firstStringValue(object, kNodeNameKeys);
  if (n.Name.empty()) return std::nullopt;
  n.URL = firstStringValue(object, kNodeURLKeys);
  n.UpdatedAt = firstStringValue(object, kNodeTimeKeys);
  const Keys& idKeys = v.vendor == Vendor::DingTalk ? kDwsNodeIDKeys : kLarkNodeIDKeys;
  switch (mode) {
    case listMode::WikiSpaces: {
      std::string space = firstStringValue(object, kWikiSpaceIDKeys);
      if (space.empty()) return std::nullopt;
      // A space is its own folder: space "s1" becomes "wiki:s1", which parseWikiNodeID later reads
      // as that space with an empty node.
      n.ID = "wiki:" + space;
      n.Type = "folder";
      return n;
    }
    case listMode::WikiNodes: {
      std::string id = firstStringValue(object, idKeys);
      if (id.empty()) return std::nullopt;
      // The space is carried inside the identifier, so a later request needs nothing else to find
      // the node: workspace "s1" and id "n2" give "wiki:s1/n2".
      n.ID = buildWikiNodeID(workspaceID, id);
      break;
    }
    case listMode::Personal:
      // An empty identifier is accepted here, so a personal node may reach the caller with a name
      // but no ID.
      n.ID = firstStringValue(object, idKeys);
      break;
  }
  n.Type = normalizeNodeType(v, object);
  return n;
}

// Depth-first search for the first array made up wholly of nodes. The root has depth 0, so values
// 12 levels down are still examined and those at 13 are not. No result means that no list was
// recognised, which differs from an empty list.
std::optional<std::vector<docNode>> findNodeArray(const vendorSpec& v, const Json& value, int depth, listMode mode,
                                                  const std::string& workspaceID) {
  if (depth > dwsJSONMaxDepth || value.is_null()) return std::nullopt;
  if (value.is_object()) {
    // Known container names get the first chance, in list order, so an unrelated array elsewhere
    // in the object doesn't win over the real one.
    for (std::string_view key : kContainerKeys) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto found = findNodeArray(v, *it, depth + 1, mode, workspaceID)) return found;
    }
    // Falls back to every member for wrappers with unknown names. Containers that already failed
    // are simply searched again with the same outcome.
    for (const auto& [key, child] : value.items()) {
      if (auto found = findNodeArray(v, child, depth + 1, mode, workspaceID)) return found;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    // An empty array passes the loop untouched and is returned as a found, empty list; an empty
    // folder is thus a success, and the search stops there.
    std::vector<docNode> nodes;
    for (const Json& element : value) {
      // One element that isn't a node disqualifies the array, so an array of strings such as tags
      // is passed over and the search goes on elsewhere. Arrays nested directly in arrays are not
      // searched.
      if (!element.is_object()) return std::nullopt;
      std::optional<docNode> n = nodeFromObject(v, element, mode, workspaceID);
      if (!n) return std::nullopt;
      nodes.push_back(std::move(*n));
    }
    return nodes;
  }
  return std::nullopt;
}

// Searches the whole response, because the paging hint may sit beside the list, above it or in
// another branch.
bool findHasMore(const Json& value, int depth) {
  if (depth > dwsJSONMaxDepth || value.is_null()) return false;
  if (value.is_object()) {
    for (std::string_view key : kHasMoreKeys) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      // A false flag doesn't end the search: {"hasMore": false, "nextToken": "abc"} still gives
      // true. A blank token and a number are ignored.
      if (it->is_boolean() && it->get<bool>()) return true;
      if (it->is_string() && !TrimSpace(it->get<std::string>()).empty()) return true;
    }
    for (const auto& [key, child] : value.items()) {
      if (findHasMore(child, depth + 1)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const Json& element : value) {
      if (findHasMore(element, depth + 1)) return true;
    }
  }
  return false;
}

// The longest string under a markdown key within the depth; the first met wins ties.
std::optional<std::string> findMarkdown(const Json& value, int depth) {
  // Past the depth limit a branch adds nothing, but whatever its shallower siblings hold still
  // counts.
  if (depth > dwsJSONMaxDepth || value.is_null()) return std::nullopt;
  std::optional<std::string> best;
  auto consider = [&best](std::optional<std::string> found) {
    // Length decides because short strings under names like "text" or "content" may accompany the
    // real body: of a 10-byte "text" and a 4000-byte "markdown", the latter is kept.
    if (found && (!best || found->size() > best->size())) best = std::move(found);
  };
  if (value.is_object()) {
    for (std::string_view key : kMarkdownKeys) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string()) consider(it->get<std::string>());
    }
    // Descends into the members under markdown keys too, so a "content" object holding a
    // "markdown" string is reached. A plain string under another key yields nothing.
    for (const auto& [key, child] : value.items()) consider(findMarkdown(child, depth + 1));
  } else if (value.is_array()) {
    for (const Json& element : value) consider(findMarkdown(element, depth + 1));
  }
  return best;
}

std::string program(const vendorSpec& v) { return std::string(v.program); }

}  // namespace

// id, name and type are written even when empty; a reader can rely on their presence but not on
// that of url and updated_at.
void to_json(OrderedJson& j, const docNode& n) {
  j = OrderedJson::object();
  j["id"] = n.ID;
  j["name"] = n.Name;
  j["type"] = n.Type;
  if (!n.URL.empty()) j["url"] = n.URL;
  if (!n.UpdatedAt.empty()) j["updated_at"] = n.UpdatedAt;
}

// Gives "" for a non-object and when no key fits. Blank strings, nulls, booleans and nested values
// are passed over, so {"nodeId": " ", "id": 42} yields "42" for the DingTalk identifier keys.
std::string firstStringValue(const Json& object, const std::vector<std::string_view>& keys) {
  if (!object.is_object()) return "";
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_number()) return numberText(*it);
    if (it->is_string()) {
      std::string s = TrimSpace(it->get<std::string>());
      if (!s.empty()) return s;
    }
  }
  return "";
}

Result<nodeList> parseNodeList(const vendorSpec& v, std::string_view output, listMode mode,
                               const std::string& workspaceID) {
  // With exceptions switched off, malformed text gives a discarded value that has to be tested
  // before any other use.
  Json decoded = Json::parse(TrimSpace(output), nullptr, false);
  if (decoded.is_discarded()) return Fail(unexpected(v, program(v) + " output was not valid JSON"));
  std::optional<std::vector<docNode>> found = findNodeArray(v, decoded, 0, mode, workspaceID);
  if (!found) return Fail(unexpected(v, "could not find a document list in the " + program(v) + " response"));
  nodeList list;
  // The limit is applied after the search: 501 nodes become 500, and hasMore is set whatever the
  // response says, since the dropped node is proof of more.
  if (found->size() > dwsMaxListNodes) {
    found->resize(dwsMaxListNodes);
    list.hasMore = true;
  } else {
    list.hasMore = findHasMore(decoded, 0);
  }
  list.nodes = std::move(*found);
  return list;
}

// The limit counts bytes, not characters, so the cut may fall inside a UTF-8 sequence; the partial
// character is then removed.
std::pair<std::string, bool> clipMarkdown(std::string text) {
  if (text.size() <= dwsMaxMarkdownBytes) return {std::move(text), false};
  text.resize(dwsMaxMarkdownBytes);
  // Back to the start of the last character; keep it only when it is whole.
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  // start - 1 is now the lead byte of the last character. If two bytes of a three-byte character
  // remain, the lead 0xE4 needs 3 and 2 are present, so the text shrinks from 2097152 to 2097150
  // bytes. An ASCII byte needs 1 and stays.
  if (start > 0) {
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (text.size() - (start - 1) < need) text.resize(start - 1);
  } else {
    // Reached when the kept bytes are continuation bytes throughout: there is no character start
    // to cut back to, so nothing is kept.
    text.clear();
  }
  return {std::move(text), true};
}

// Accepts three shapes: text that isn't JSON is the body itself, a JSON string is the body in
// quotes, and other JSON is searched for a markdown member.
Result<markdownDoc> parseMarkdown(const vendorSpec& v, std::string_view output) {
  const std::string trimmed = TrimSpace(output);
  const std::string empty = program(v) + " returned an empty document body";
  if (trimmed.empty()) return Fail(unexpected(v, empty));
  Json decoded = Json::parse(trimmed, nullptr, false);
  markdownDoc doc;
  if (decoded.is_discarded()) {
    // Failure to decode is no error here, unlike in parseNodeList, because a program may print the
    // Markdown directly.
    std::tie(doc.markdown, doc.truncated) = clipMarkdown(trimmed);
    return doc;
  }
  if (decoded.is_string()) {
    std::tie(doc.markdown, doc.truncated) = clipMarkdown(decoded.get<std::string>());
    if (TrimSpace(doc.markdown).empty()) return Fail(unexpected(v, empty));
    return doc;
  }
  std::optional<std::string> found = findMarkdown(decoded, 0);
  if (!found) return Fail(unexpected(v, "could not find document content in the " + program(v) + " response"));
  std::tie(doc.markdown, doc.truncated) = clipMarkdown(std::move(*found));
  // Title and address are read from the top level alone; when they sit deeper they stay empty and
  // the body is still returned.
  if (decoded.is_object()) {
    doc.title = firstStringValue(decoded, kNodeNameKeys);
    doc.url = firstStringValue(decoded, kNodeURLKeys);
  }
  return doc;
}

Result<std::string> parseDwsVersion(std::string_view output) {
  const vendorSpec& v = dwsSpec();
  Json j = Json::parse(TrimSpace(output), nullptr, false);
  // find() is used on objects only; for other values end() stands in and the test below rejects
  // them.
  auto version = j.is_object() ? j.find("version") : j.end();
  // A null version passes as absent and ends in "returned no version", while a number or object
  // under the key is reported as invalid JSON.
  if (!j.is_object() || (version != j.end() && !version->is_string() && !version->is_null())) {
    return Fail(unexpected(v, "dws version returned invalid JSON"));
  }
  std::string text = version != j.end() && version->is_string() ? TrimSpace(version->get<std::string>()) : "";
  if (text.empty()) return Fail(unexpected(v, "dws version returned no version"));
  return text;
}

Result<bool> parseDwsAuthStatus(std::string_view output) {
  const vendorSpec& v = dwsSpec();
  Json j = Json::parse(TrimSpace(output), nullptr, false);
  // Checks types before reading: get<bool>() throws on a value that isn't a boolean, so null or a
  // missing key must be sorted out separately below.
  auto typed = [&j](std::string_view key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() || it->is_boolean();
  };
  if (!j.is_object() || !typed("authenticated") || !typed("token_valid")) {
    return Fail(unexpected(v, "dws auth status returned invalid JSON"));
  }
  auto authenticated = j.find("authenticated");
  if (authenticated == j.end() || authenticated->is_null()) {
    return Fail(unexpected(v, "dws auth status omitted authenticated"));
  }
  auto valid = j.find("token_valid");
  // A missing or null token_valid doesn't count against the account; an explicit false does.
  // {"authenticated": true, "token_valid": false} therefore gives false.
  const bool tokenOK = valid == j.end() || valid->is_null() || valid->get<bool>();
  return authenticated->get<bool>() && tokenOK;
}

// "lark-cli version 1.2.3" gives "1.2.3" from the third word, and a bare "1.2.3" is taken because
// its first word has a dot. Anything else gives "".
std::string parseLarkVersionBanner(std::string_view output) {
  std::vector<std::string> words = Fields(output);
  if (words.size() >= 3 && EqualFold(words[0], "lark-cli") && EqualFold(words[1], "version")) return words[2];
  if (!words.empty() && Contains(words[0], ".")) return words[0];
  return "";
}

// Takes JSON first and falls back to the banner. Output "1.2" is itself valid JSON, a number, but
// not an object, so it goes to the banner parser and comes back as "1.2".
Result<std::string> parseLarkVersion(std::string_view output) {
  const vendorSpec& v = larkSpec();
  const std::string trimmed = TrimSpace(output);
  Json j = Json::parse(trimmed, nullptr, false);
  auto ofType = [](const Json& object, std::string_view key, bool (Json::*is)() const noexcept) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() || ((*it).*is)();
  };
  bool decoded = j.is_object() && ofType(j, "ok", &Json::is_boolean) && ofType(j, "version", &Json::is_string) &&
                 ofType(j, "data", &Json::is_object);
  // contains() guards the subscript, which on a non-const object would insert a missing "data"
  // member.
  if (decoded && j.contains("data") && j["data"].is_object()) decoded = ofType(j["data"], "version", &Json::is_string);
  if (decoded) {
    auto text = [](const Json& object) {
      auto it = object.find("version");
      return it != object.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : std::string();
    };
    std::string version = text(j);
    // The top-level version has precedence; the one inside "data" is used when the first is
    // missing, null or blank.
    if (version.empty() && j.contains("data") && j["data"].is_object()) version = text(j["data"]);
    if (version.empty()) return Fail(unexpected(v, "lark-cli version returned no version"));
    return version;
  }
  std::string banner = parseLarkVersionBanner(trimmed);
  if (banner.empty()) return Fail(unexpected(v, "lark-cli version returned invalid JSON"));
  return banner;
}

// Validates the types of the known fields first, then derives the state in steps where later
// evidence overrides earlier: the flags, then the user's details, then the note.
Result<larkAuthState> parseLarkAuthStatus(std::string_view output) {
  const Error invalid = unexpected(larkSpec(), "lark-cli auth status returned invalid JSON");
  Json j = Json::parse(TrimSpace(output), nullptr, false);
  if (!j.is_object()) return Fail(invalid);
  auto typed = [](const Json& object, std::string_view key, bool (Json::*is)() const noexcept) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() || ((*it).*is)();
  };
  for (std::string_view key : {"appId", "app_id", "identity", "note"}) {
    if (!typed(j, key, &Json::is_string)) return Fail(invalid);
  }
  for (std::string_view key : {"ok", "authenticated", "token_valid"}) {
    if (!typed(j, key, &Json::is_boolean)) return Fail(invalid);
  }
  if (!typed(j, "identities", &Json::is_object)) return Fail(invalid);
  // Starts as an empty object so that the lookups further down work unchanged when there is no
  // user entry.
  Json user = Json::object();
  if (j.contains("identities") && j["identities"].is_object()) {
    const Json& ids = j["identities"];
    if (!typed(ids, "user", &Json::is_object)) return Fail(invalid);
    if (ids.contains("user") && ids["user"].is_object()) user = ids["user"];
    for (std::string_view key : {"status", "tokenStatus", "userName"}) {
      if (!typed(user, key, &Json::is_string)) return Fail(invalid);
    }
  }
  auto text = [](const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : std::string();
  };
  larkAuthState st;
  std::string appID = text(j, "appId");
  if (appID.empty()) appID = text(j, "app_id");
  const auto ok = j.find("ok");
  // The presence of a boolean "ok" is enough, whatever its value; "configured" says the program
  // has an application set up, not that someone is signed in.
  st.configured = !appID.empty() || (ok != j.end() && ok->is_boolean()) || !text(j, "identity").empty();
  const auto authenticated = j.find("authenticated");
  const auto valid = j.find("token_valid");
  st.signedIn = authenticated != j.end() && authenticated->is_boolean() && authenticated->get<bool>() &&
                (valid == j.end() || valid->is_null() || valid->get<bool>());
  const std::string identity = ToLower(text(j, "identity"));
  const std::string tokenStatus = ToLower(text(user, "tokenStatus"));
  const std::string userStatus = ToLower(text(user, "status"));
  const std::string userName = text(user, "userName");
  // Any one sign of a user may raise signedIn, unless a status contradicts it: userName "x" alone
  // gives true, but with tokenStatus "missing" it raises nothing. This step doesn't lower a true
  // value set by the flags above.
  if ((identity == "user" || tokenStatus == "valid" || userStatus == "valid" || !userName.empty()) &&
      tokenStatus != "missing" && tokenStatus != "invalid" && userStatus != "missing") {
    st.signedIn = true;
  }
  const std::string note = ToLower(text(j, "note"));
  // Must stay last, so that a note asking for a new login beats both flags and user details.
  if (Contains(note, "token does not exist") || Contains(note, "re-login")) st.signedIn = false;
  return st;
}

// Empty is valid because it stands for "no node given"; a caller that needs a value must test for
// that itself, as parseWikiNodeID does for the space.
bool validNodeID(std::string_view id) {
  if (id.empty()) return true;
  // Identifiers become separate command arguments in the plans below, where a value starting with
  // "-" could be read as an option.
  if (id.size() > kMaxNodeIDBytes || id[0] == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::optional<wikiNodeID> parseWikiNodeID(std::string_view id) {
  if (!HasPrefix(id, "wiki:")) return std::nullopt;
  std::string_view rest = id.substr(5);
  // The first slash splits, so "wiki:a/b/c" gives space "a" and node "b/c", while "wiki:a" and
  // "wiki:a/" both mean the whole space.
  const std::size_t slash = rest.find('/');
  wikiNodeID out{std::string(rest.substr(0, slash)),
                 slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1))};
  if (out.workspace.empty() || !validNodeID(out.workspace) || !validNodeID(out.node)) return std::nullopt;
  return out;
}

// Does no validation. The result parses back to the same two parts provided both are valid, the
// space is not empty and it holds no slash.
std::string buildWikiNodeID(std::string_view workspace, std::string_view node) {
  std::string id = "wiki:" + std::string(workspace);
  if (!node.empty()) id += "/" + std::string(node);
  return id;
}

namespace {

// With an empty value both flag and value are left out, so the program never sees a flag with an
// empty argument.
std::vector<std::string> withNode(std::vector<std::string> args, std::string_view flag, const std::string& value) {
  if (!value.empty()) args.insert(args.end(), {std::string(flag), value});
  return args;
}

std::vector<std::string> larkDoc(std::vector<std::string> args) {
  return withLarkJSONFlags(withLarkUserFlags(std::move(args)));
}

// Members with empty values are left out and the rest keep their order: space "s1" without a
// parent gives {"space_id":"s1"}. Building it through the JSON type also takes care of quoting.
std::string paramsJSON(std::initializer_list<std::pair<const char*, std::string>> members) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : members) {
    if (!v.empty()) j[k] = v;
  }
  return j.dump();
}

}  // namespace

std::vector<commandPlan> dwsVersionPlans() { return {{"version", withDwsGlobalFlags({"version"})}}; }
std::vector<commandPlan> dwsAuthStatusPlans() { return {{"auth-status", withDwsGlobalFlags({"auth", "status"})}}; }
// Two commands answer the same question under separate labels; parseNodeList copes with either
// shape. An empty node leaves out --node.
std::vector<commandPlan> dwsListPlans(const std::string& node) {
  return {{"doc-list", withDwsGlobalFlags(withNode({"doc", "list"}, "--node", node))},
          {"drive-list", withDwsGlobalFlags(withNode({"drive", "list"}, "--node", node))}};
}
std::vector<commandPlan> dwsWikiSpaceListPlans() {
  return {{"wiki-space-list",
           withDwsGlobalFlags({"wiki", "space", "list", "--type", "orgWikiSpace", "--limit", "50"})}};
}
std::vector<commandPlan> dwsWikiNodeListPlans(const std::string& workspace, const std::string& folder) {
  return {{"wiki-node-list",
           withDwsGlobalFlags(withNode({"wiki", "node", "list", "--workspace", workspace}, "--folder", folder))}};
}
// --node is passed unconditionally here, so the caller has to supply a non-empty node.
std::vector<commandPlan> dwsReadPlans(const std::string& node) {
  return {{"doc-read", withDwsGlobalFlags({"doc", "read", "--node", node})},
          {"doc-fetch", withDwsGlobalFlags({"doc", "+fetch", "--node", node})}};
}

// The two forms may print JSON or a banner line, which is why parseLarkVersion accepts both.
std::vector<commandPlan> larkVersionPlans() { return {{"version-flag", {"--version"}}, {"version-cmd", {"version"}}}; }
std::vector<commandPlan> larkAuthStatusPlans() {
  return {{"auth-status-json", {"auth", "status", "--json"}}, {"auth-status", {"auth", "status"}}};
}
std::vector<commandPlan> larkDriveListPlans(const std::string& node) {
  // With an empty node this is "{}", which withNode would not treat as empty; hence the explicit
  // test of node in both plans.
  const std::string params = paramsJSON({{"folder_token", node}});
  return {{"drive-files-list", larkDoc(withNode({"drive", "files", "list"}, "--params", node.empty() ? "" : params))},
          {"drive-api-files",
           larkDoc(withNode({"api", "GET", "/open-apis/drive/v1/files"}, "--params", node.empty() ? "" : params))}};
}
std::vector<commandPlan> larkWikiSpaceListPlans() {
  return {{"wiki-space-list", larkDoc({"wiki", "+space-list"})}, {"wiki-spaces-list", larkDoc({"wiki", "spaces", "list"})}};
}
// The first plan passes the identifiers as flags, the second as one JSON argument; in both an
// empty folder is left out, which leaves just the space.
std::vector<commandPlan> larkWikiNodeListPlans(const std::string& workspace, const std::string& folder) {
  return {{"wiki-node-list",
           larkDoc(withNode({"wiki", "+node-list", "--space-id", workspace}, "--parent-node-token", folder))},
          {"wiki-nodes-list", larkDoc({"wiki", "nodes", "list", "--params",
                                       paramsJSON({{"space_id", workspace}, {"parent_node_token", folder}})})}};
}
std::vector<commandPlan> larkReadPlans(const std::string& node) {
  return {{"docs-fetch", larkDoc({"docs", "+fetch", "--doc", node, "--doc-format", "markdown"})}};
}

}  // namespace tavix::daemon::connectors
