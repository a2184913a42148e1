/*
 * Builds the files that let a Cursor agent start with a given set of MCP servers.
 * prepareCursorMcpConfig is the entry: it finds the project directory, parses the servers, writes
 * .cursor/mcp.json there and fills a cursor-data directory under the environment root with
 * approvals, workspace trust and optional credentials. Server definitions travel as raw text, not
 * as parsed JSON, because the approval key is a hash over their bytes. The same project path must
 * feed the directory slug, the keys and the trust file, so it is computed once.
 */
#include "daemon/execenv/cursor_mcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "daemon/execenv/provider_steps.h"
#include "daemon/execenv/sidecar.h"

namespace tavix::execenv {

namespace fs = std::filesystem;

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A small scanner over JSON text that ParseJSON has already accepted: it finds the
// bytes of values, so servers are passed on exactly as the user wrote them.
struct rawScanner {
  // The views handed out by the scanner point into this text, so it must outlive them.
  std::string_view s;
  std::size_t i = 0;

  void ws() {
    while (i < s.size() && jsonSpace(s[i])) ++i;
  }
  // Expects the cursor on an opening quote and returns the token with its quotes and escapes. A
  // backslash skips two bytes, so in "a\"b" the inner quote does not end the string.
  std::string_view stringToken() {
    std::size_t start = i++;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    ++i;
    return s.substr(start, i - start);
  }
  std::string_view value() {
    ws();
    std::size_t start = i;
    if (s[i] == '"') return stringToken();
    if (s[i] == '{' || s[i] == '[') {
      // Braces and brackets share one counter, which is enough because the text is known to be
      // well formed: {"a":[1]} goes 1, 2, 1, 0 and stops at the last brace.
      int depth = 0;
      while (i < s.size()) {
        char c = s[i];
        // A string is skipped as a whole, since braces inside it must not be counted.
        if (c == '"') {
          stringToken();
          continue;
        }
        ++i;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      return s.substr(start, i - start);
    }
    while (i < s.size() && !jsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return s.substr(start, i - start);
  }
  // Calls fn(key, raw value) for each member of the object at the cursor.
  template <class Fn>
  void members(Fn fn) {
    ws();
    ++i;  // '{'
    for (;;) {
      ws();
      if (s[i] == '}') {
        ++i;
        return;
      }
      if (s[i] == ',') {
        ++i;
        ws();
      }
      std::string_view keyToken = stringToken();
      auto key = ParseJSON(keyToken);
      ws();
      ++i;  // ':'
      std::string_view v = value();
      fn(key ? key->get<std::string>() : std::string(), v);
    }
  }
};

// The text without white space outside strings, every other byte kept.
std::string compactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out.push_back(c);
      // An escape is copied as a pair; otherwise the quote in \" would end the string and spaces
      // after it would be lost.
      if (c == '\\' && i + 1 < raw.size()) {
        out.push_back(raw[++i]);
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (!jsonSpace(c)) {
      out.push_back(c);
    }
  }
  return out;
}

// Compact JSON indented by two spaces per level, starting at `depth`, the way Go's
// indenter lays it out (empty containers stay "{}" and "[]").
std::string indentRaw(std::string_view compact, int depth) {
  std::string out;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(2 * d), ' ');
  };
  bool inString = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // Looks only at the very next byte, so the input must already be compact: "{ }" would be
        // split over two lines.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Error writeFile0600(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, data, 0600);
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Error copyCursorMcpAuthFile(const std::string& target, const std::string& source) {
  return CopyRegularFile(source, target, 0600);
}

Error seedCursorMcpAuthFile(const std::string& projectDataDir, std::string_view source) {
  auto resolved = resolveCursorMcpAuthSource(source);
  if (!resolved) return resolved.error();
  std::string target = JoinPath(projectDataDir, kCursorMcpAuthFile);
  std::error_code ec;
  // Through a link the agent reads the source's current content; the copy, made when linking
  // fails, keeps what the source held at this moment. An existing target makes the link fail,
  // which is why prepareCursorMcpConfig removes it first.
  fs::create_symlink(*resolved, target, ec);
  if (!ec) return {};
  if (Error err = copyCursorMcpAuthFile(target, *resolved)) return Wrap(err, "seed cursor mcp auth file");
  return {};
}

}  // namespace

bool hasManagedCursorMcpConfig(std::string_view raw) {
  std::string t = TrimSpace(raw);
  return !t.empty() && t != "null";
}

Result<std::map<std::string, std::string>> parseCursorManagedMcpServers(std::string_view raw) {
  auto parsed = ParseJSON(raw);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse mcp_config json"));
  if (!parsed->is_object()) {
    return Fail(Wrap(NewError("json: cannot unmarshal " + std::string(parsed->type_name()) +
                              " into Go value of type cursorManagedMcpConfig"),
                     "parse mcp_config json"));
  }
  std::map<std::string, std::string> servers;
  rawScanner top{raw};
  std::string_view serversRaw;
  top.members([&](const std::string& key, std::string_view v) {
    if (key == "mcpServers") serversRaw = v;  // a repeated member: the last one counts
  });
  // No mcpServers member, or a null one, gives an empty map and not an error; the caller then
  // writes a configuration without servers.
  if (serversRaw.empty() || serversRaw == "null") return servers;
  if (serversRaw.front() != '{') {
    return Fail(Wrap(NewError("json: cannot unmarshal into field mcpServers"), "parse mcp_config json"));
  }
  Error bad;
  rawScanner inner{serversRaw};
  inner.members([&](const std::string& name, std::string_view v) {
    // members() cannot be stopped early, so the first error is kept and the remaining servers are
    // passed over.
    if (bad) return;
    if (TrimSpace(name).empty()) {
      bad = NewError("mcp server name must not be empty");
    } else if (v == "null") {
      bad = Errorf("mcp_servers.{} must be a JSON object", name);
    } else if (v.front() != '{') {
      bad = Wrapf(NewError("json: cannot unmarshal into Go value of type map[string]interface {}"), "mcp_servers.{}",
                  name);
    } else {
      servers[name] = std::string(v);
    }
  });
  if (bad) return Fail(bad);
  return servers;
}

Result<std::string> marshalCursorMcpConfig(const std::map<std::string, std::string>& servers) {
  std::string out = "{\n  \"mcpServers\": ";
  if (servers.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [name, raw] : servers) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      // Depth 2 matches the four spaces before the name: the members of a server land at six
      // spaces and its closing brace at four. Compacting first is what indentRaw relies on.
      out += MarshalGo(Json(name)) + ": " + indentRaw(compactRaw(raw), 2);
    }
    out += "\n  }";
  }
  out += "\n}\n";
  return out;
}

Result<std::vector<std::string>> cursorMcpApprovalKeys(const std::string& project,
                                                       const std::map<std::string, std::string>& servers) {
  std::vector<std::string> keys;
  const std::string path = MarshalGo(Json(project));
  for (const auto& [name, raw] : servers) {
    // White space is removed before hashing, so { "a": 1 } and {"a":1} give the same key and
    // reformatting the configuration does not void an approval.
    const std::string compact = compactRaw(raw);
    if (!ParseJSON(compact)) return Fail(Errorf("compact mcp_servers.{}: invalid JSON", name));
    const std::string payload = "{\"path\":" + path + ",\"server\":" + compact + "}";
    keys.push_back(name + "-" + Sha256Hex(payload).substr(0, 16));
  }
  return keys;
}

std::string cursorProjectRoot(const std::string& workDir, const std::string& boundary) {
  if (workDir.empty()) return "";
  std::error_code ec;
  std::string dir = workDir;
  if (auto resolved = fs::canonical(dir, ec); !ec) dir = resolved.string();
  if (auto abs = fs::absolute(dir, ec); !ec) dir = CleanPath(abs.string());
  const std::string fallback = dir;

  std::string stop;
  if (!boundary.empty()) {
    std::string b = boundary;
    // The boundary has its links resolved as well, or the prefix test below could compare two
    // spellings of one directory.
    if (auto resolved = fs::canonical(b, ec); !ec) b = resolved.string();
    // The slash added in the test below keeps /env/ab from counting as inside /env/a; the root
    // directory already ends in one.
    b = CleanPath(b);
    // A work directory outside the boundary (a user's own directory) is its own limit.
    stop = (fallback == b || HasPrefix(fallback, b == "/" ? b : b + "/")) ? b : fallback;
  } else {
    stop = fallback;
  }
  // Each directory is tested before the stop check, so the boundary itself can be the project. For
  // /env/w/src with boundary /env and a .git in /env/w, the loop tries src, then w, and returns
  // /env/w; with no .git it ends at /env and falls back to /env/w/src.
  for (std::string cur = fallback;;) {
    if (fs::exists(fs::path(cur) / ".git", ec)) return cur;
    if (cur == stop) break;
    std::string parent = PathDir(cur);
    if (parent == cur) break;
    cur = parent;
  }
  return fallback;
}

// A run of other characters becomes one dash, written only when a further letter or digit follows,
// so none leads or trails: /home/a_b//c. becomes home-a-b-c.
std::string cursorSlugifyPath(std::string_view path) {
  std::string out;
  bool pendingDash = false;
  for (char c : path) {
    if (isAsciiAlnum(c)) {
      if (pendingDash && !out.empty()) out.push_back('-');
      pendingDash = false;
      out.push_back(c);
    } else {
      pendingDash = true;
    }
  }
  return out;
}

Result<std::string> resolveCursorMcpAuthSource(std::string_view source) {
  const std::string name(kCursorMcpAuthSourceEnv);
  std::string value = TrimSpace(source);
  if (value.empty()) return Fail(Errorf("{} is empty", name));
  // Only $HOME is expanded; a value such as ~name falls through to the absolute-path check and is
  // refused there.
  if (value == "~" || HasPrefix(value, "~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail(Errorf("resolve {} home directory: $HOME is not defined", name));
    value = value == "~" ? std::string(home) : JoinPath(home, value.substr(2));
  }
  if (value.empty() || value.front() != '/') {
    return Fail(Errorf("{} must be an absolute path to {} or its containing Cursor project directory", name,
                       kCursorMcpAuthFile));
  }
  std::string path = CleanPath(value);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Wrapf(PathErr("stat", path, errno), "stat {}", name));
  if (S_ISDIR(st.st_mode)) {
    std::string inner = JoinPath(path, kCursorMcpAuthFile);
    if (::stat(inner.c_str(), &st) != 0) {
      return Fail(Wrapf(PathErr("stat", inner, errno), "stat {} {}", name, kCursorMcpAuthFile));
    }
    path = inner;
  }
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("{} must resolve to a file, got directory {}", name, path));
  if (PathBase(path) != kCursorMcpAuthFile) {
    return Fail(Errorf("{} must point at {}, got {}", name, kCursorMcpAuthFile, PathBase(path)));
  }
  return path;
}

// Returns the data directory, or an empty string with no error when nothing is managed. An object
// without servers, such as {}, does count as managed and gets its files with empty contents for
// servers and approvals.
Result<std::string> prepareCursorMcpConfig(const std::string& root, const std::string& workDir,
                                           const std::string& mcpConfig, const std::string& authSource,
                                           sidecarManifest* manifest) {
  if (!hasManagedCursorMcpConfig(mcpConfig)) return std::string();
  if (root.empty()) return Fail(NewError("env root is required for managed cursor mcp_config"));
  // The walk for the project stops at the environment root: a .git in an ancestor such
  // as the user's home must never receive a task's MCP configuration.
  const std::string project = cursorProjectRoot(workDir, root);
  // Parsed before the first write, so a malformed configuration is refused with nothing created
  // yet.
  auto servers = parseCursorManagedMcpServers(mcpConfig);
  if (!servers) return Fail(servers.error());

  const std::string cursorDir = JoinPath(project, ".cursor");
  if (Error err = recordMkdirAll(cursorDir, 0755, manifest)) return Fail(Wrap(err, "create .cursor dir"));
  auto content = marshalCursorMcpConfig(*servers);
  if (!content) return Fail(Wrap(content.error(), "marshal cursor mcp config"));
  // Unlike the daemon's own context files, an mcp.json already in place is not replaced: the
  // preparation fails instead.
  if (Error err = recordWriteFile(JoinPath(cursorDir, "mcp.json"), *content, 0600, manifest)) {
    if (Is(err, errPathPreExists)) {
      return Fail(NewError("managed cursor mcp_config would overwrite existing .cursor/mcp.json"));
    }
    return Fail(Wrap(err, "write .cursor/mcp.json"));
  }

  const std::string dataDir = JoinPath(root, "cursor-data");
  const std::string projectDir = JoinPath(dataDir, "projects", cursorSlugifyPath(project));
  // Not recorded in the manifest, unlike .cursor: this tree lies under the environment root.
  if (Error err = MkdirAll(projectDir, 0700)) return Fail(Wrap(err, "create cursor project data dir"));
  const std::string authPath = JoinPath(projectDir, kCursorMcpAuthFile);
  // unlink drops a link left from an earlier run without touching the file it leads to. It runs
  // even when no source is given now, so old credentials do not carry over.
  if (::unlink(authPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(PathErr("remove", authPath, errno), "remove prior cursor mcp auth file"));
  }

  auto keys = cursorMcpApprovalKeys(project, *servers);
  if (!keys) return Fail(keys.error());
  Json approvals = Json::array();
  for (const std::string& k : *keys) approvals.push_back(k);
  if (Error err = writeFile0600(JoinPath(projectDir, "mcp-approvals.json"),
                                MarshalGo(approvals, MarshalOptions{.indent = "  "}))) {
    return Fail(Wrap(err, "write cursor mcp approvals"));
  }
  OrderedJson trust = OrderedJson::object();
  trust["trustMethod"] = "tavix-managed";
  trust["trustedAt"] = "1970-01-01T00:00:00Z";
  trust["workspacePath"] = project;
  if (Error err =
          writeFile0600(JoinPath(projectDir, ".workspace-trusted"), MarshalGo(trust, MarshalOptions{.indent = "  "}))) {
    return Fail(Wrap(err, "write cursor workspace trust"));
  }
  // Tested here because resolveCursorMcpAuthSource treats a blank source as an error, whereas at
  // this point it just means that there are no credentials to pass on.
  if (!TrimSpace(authSource).empty()) {
    if (Error err = seedCursorMcpAuthFile(projectDir, authSource)) return Fail(err);
  }
  return dataDir;
}

}  // namespace tavix::execenv
