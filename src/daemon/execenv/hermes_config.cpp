// The overlay's config.yaml: the user's document with two settings changed and every
// other line — comments and key order included — kept. YAML is read with yaml-cpp (to
// know the document's shape and the values there), but written by editing lines, as
// yaml-cpp's writer drops comments. The edited text is read back to check the result;
// a document whose layout the line editor cannot handle is written from the node tree.
#include <yaml-cpp/yaml.h>

#include <optional>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/hermes_home.h"

namespace tavix::execenv {

namespace {

// Counts spaces only, as YAML does not allow tabs for indentation.
std::size_t indentOf(const std::string& line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// Blank and comment-only lines neither end a block nor extend its content, whatever their
// indentation.
bool isContent(const std::string& line) {
  const std::string t = TrimSpace(line);
  return !t.empty() && t[0] != '#';
}

// The key of a "key: value" or "key:" line (quotes removed), else "".
std::string keyOf(const std::string& line) {
  const std::string t = TrimSpace(line);
  // Sequence items, comments and lines opening an inline collection have no key of the surrounding
  // block mapping.
  if (t.empty() || t[0] == '-' || t[0] == '#' || t[0] == '{' || t[0] == '[') return "";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ':' && (i + 1 == t.size() || t[i + 1] == ' ' || t[i + 1] == '\t')) {
      std::string k = TrimSpace(std::string_view(t).substr(0, i));
      if (k.size() >= 2 && (k.front() == '"' || k.front() == '\'') && k.back() == k.front()) k = k.substr(1, k.size() - 2);
      return k;
    }
  }
  return "";
}

// Line indexes of one key's block. For the lines "skills:", "  a: 1", an empty line and "memory:",
// key is 0, lastContent 1 and end 3. Replacing key to lastContent thus keeps the blank lines and
// comments that follow.
struct block {
  std::size_t key;          // the key's line
  std::size_t lastContent;  // its last content line (the key's own when empty)
  std::size_t end;          // one past the region that belongs to it
};

// Finds the first line in [from, to) with this key at exactly this indentation, then walks on
// until a content line that is not part of its value.
std::optional<block> findBlock(const std::vector<std::string>& lines, std::size_t from, std::size_t to,
                               std::size_t indent, const std::string& key, bool sequenceItemsContinue) {
  for (std::size_t i = from; i < to; ++i) {
    if (!isContent(lines[i]) || indentOf(lines[i]) != indent || keyOf(lines[i]) != key) continue;
    block b{i, i, to};
    for (std::size_t j = i + 1; j < to; ++j) {
      if (!isContent(lines[j])) continue;
      const std::size_t ind = indentOf(lines[j]);
      const bool item = HasPrefix(TrimSpace(lines[j]), "- ") || TrimSpace(lines[j]) == "-";
      // YAML lets the items of a sequence stand at the same indentation as their key. With
      // sequenceItemsContinue set, such "- x" lines belong to the block; without it they end it.
      if (ind < indent || (ind == indent && !(sequenceItemsContinue && item))) {
        b.end = j;
        break;
      }
      b.lastContent = j;
    }
    return b;
  }
  return std::nullopt;
}

std::vector<std::string> dirLines(std::size_t indent, const std::vector<std::string>& dirs) {
  std::vector<std::string> out = {std::string(indent, ' ') + "external_dirs:"};
  // The JSON form is a double-quoted string that YAML reads too, so a directory with a colon or
  // "#" stays one scalar. Indent 2 and "/a" give "  external_dirs:" and "    - "/a"".
  for (const std::string& d : dirs) out.push_back(std::string(indent + 2, ' ') + "- " + Json(d).dump());
  return out;
}

// Sets `child` under the top-level `parent` to the given lines, keeping the rest.
void setChild(std::vector<std::string>& lines, const std::string& parent, const std::string& child,
              const std::function<std::vector<std::string>(std::size_t indent)>& childLines, bool parentIsBlockMap) {
  auto top = findBlock(lines, 0, lines.size(), 0, parent, false);
  if (!top) {
    // The new parent goes after the last non-blank line, so blank lines at the end of the document
    // stay at the end.
    std::size_t at = lines.size();
    while (at > 0 && TrimSpace(lines[at - 1]).empty()) --at;
    std::vector<std::string> add = {parent + ":"};
    for (std::string& l : childLines(2)) add.push_back(std::move(l));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
    return;
  }
  if (!parentIsBlockMap || top->lastContent == top->key) {
    // Not a mapping (or written inline): a mapping holding only the child takes its place.
    std::vector<std::string> add = {parent + ":"};
    for (std::string& l : childLines(2)) add.push_back(std::move(l));
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(top->key),
                lines.begin() + static_cast<std::ptrdiff_t>(top->lastContent + 1));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(top->key), add.begin(), add.end());
    return;
  }
  // The first content line under the parent sets the indentation, because a child that did not
  // line up with its siblings would break the mapping.
  std::size_t childIndent = 0;
  for (std::size_t j = top->key + 1; j <= top->lastContent; ++j) {
    if (isContent(lines[j])) {
      childIndent = indentOf(lines[j]);
      break;
    }
  }
  std::vector<std::string> add = childLines(childIndent);
  auto existing = findBlock(lines, top->key + 1, top->lastContent + 1, childIndent, child, true);
  std::size_t from = top->lastContent + 1, to = top->lastContent + 1;
  if (existing) {
    from = existing->key;
    to = existing->lastContent + 1;
  }
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(from), add.begin(), add.end());
}

// Tests just the two settings: the directories by number, order and text, and the provider as an
// empty scalar. A bare "provider:" would read as null and fail, hence the quoted "" that is
// written.
bool matches(const YAML::Node& doc, const std::vector<std::string>& dirs) {
  if (!doc.IsMap() || !doc["skills"].IsMap() || !doc["memory"].IsMap()) return false;
  const YAML::Node seq = doc["skills"]["external_dirs"];
  if (!seq.IsSequence() || seq.size() != dirs.size()) return false;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (!seq[i].IsScalar() || seq[i].as<std::string>() != dirs[i]) return false;
  }
  const YAML::Node p = doc["memory"]["provider"];
  return p.IsScalar() && p.as<std::string>().empty();
}

}  // namespace

// Yields the raw entries, with variables and "~" untouched. A single scalar counts as a list of
// one, items that are not scalars are skipped, and text that does not parse gives an empty list.
std::vector<std::string> existingHermesExternalDirs(const std::string& text) {
  std::vector<std::string> out;
  try {
    YAML::Node doc = YAML::Load(text);
    if (!doc.IsMap() || !doc["skills"].IsMap()) return out;
    YAML::Node v = doc["skills"]["external_dirs"];
    if (v.IsScalar()) {
      out.push_back(v.as<std::string>());
    } else if (v.IsSequence()) {
      for (const YAML::Node& item : v) {
        if (item.IsScalar()) out.push_back(item.as<std::string>());
      }
    }
  } catch (const YAML::Exception&) {
  }
  return out;
}

namespace {

// Replaces $NAME and ${NAME}, trying env before the process environment. An unknown name stays as
// ${NAME}, the mark computeHermesExternalDirs looks for: with A=/x and B unset, "$A/$B" gives
// "/x/${B}". Inserted values are not expanded again.
std::string expandVars(const std::string& s, const std::map<std::string, std::string>& env) {
  auto lookup = [&](const std::string& name) -> std::string {
    if (auto it = env.find(name); it != env.end()) return it->second;
    if (auto v = LookupEnv(name)) return *v;
    return "${" + name + "}";
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    if (s[i + 1] == '{') {
      const std::size_t close = s.find('}', i + 2);
      // An unclosed "${" is copied as it stands, along with the rest of the string.
      if (close == std::string::npos) {
        out.append(s.substr(i));
        break;
      }
      out += lookup(s.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
    if (j == i + 1) {
      out.push_back('$');
      continue;
    }
    out += lookup(s.substr(i + 1, j - i - 1));
    // Stops on the last character of the name, since the loop's own increment moves on to j.
    i = j - 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> computeHermesExternalDirs(const std::string& sourceHome,
                                                   const std::vector<std::string>& existing,
                                                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  // Keeps the first occurrence, so the order of the user's entries is preserved.
  auto take = [&](const std::string& d) {
    if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  const std::string home = Getenv("HOME");
  for (const std::string& raw : existing) {
    const std::string trimmed = TrimSpace(raw);
    if (trimmed.empty()) continue;
    std::string e = TrimSpace(expandVars(trimmed, env));
    if (e.empty()) continue;
    // With a variable still unresolved it is unknown whether the path is absolute, so the entry is
    // kept as text and not joined to sourceHome.
    if (e.find("${") != std::string::npos) {
      take(e);
      continue;
    }
    // With HOME=/h, "~/s" becomes "/h/s". A form like "~bob/s" is not expanded and is treated as
    // relative below.
    if (!home.empty() && (e == "~" || HasPrefix(e, "~/"))) e = home + e.substr(1);
    if (e[0] != '/') e = JoinPath(sourceHome, e);
    take(CleanPath(e));
  }
  // The source home's own skills directory comes last, unless the user's list already named it.
  take(CleanPath(JoinPath(sourceHome, "skills")));
  return out;
}

// Edits the lines first and falls back to the node tree if the result does not read back as
// wanted. An empty source loads as null, not a mapping, and is refused.
Result<std::string> deriveHermesConfigText(const std::string& source, const std::vector<std::string>& dirs) {
  YAML::Node doc;
  try {
    doc = YAML::Load(source);
  } catch (const YAML::Exception& e) {
    return Fail(NewError(e.what()));
  }
  if (!doc.IsMap()) return Fail(NewError("hermes config: unexpected root node"));
  const bool endsWithNewline = !source.empty() && source.back() == '\n';
  std::vector<std::string> lines = Split(source, "\n");
  // The final newline leaves an empty last element after the split; without this removal the join
  // below would add a blank line.
  if (endsWithNewline) lines.pop_back();
  // A document that is one inline mapping has no key lines to edit, so it goes straight to the
  // node tree.
  const bool flowRoot = HasPrefix(TrimSpace(source), "{");
  if (!flowRoot) {
    setChild(lines, "skills", "external_dirs", [&](std::size_t ind) { return dirLines(ind, dirs); },
             doc["skills"].IsMap());
    setChild(lines, "memory", "provider",
             [](std::size_t ind) { return std::vector<std::string>{std::string(ind, ' ') + "provider: \"\""}; },
             doc["memory"].IsMap());
    std::string edited = JoinStrings(lines, "\n") + "\n";
    try {
      // An edited text that fails to parse and one with the wrong values end alike: both fall
      // through to the emitter.
      if (matches(YAML::Load(edited), dirs)) return edited;
    } catch (const YAML::Exception&) {
    }
  }
  // A layout the line editor does not cover: written from the node tree.
  if (!doc["skills"].IsMap()) doc["skills"] = YAML::Node(YAML::NodeType::Map);
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const std::string& d : dirs) seq.push_back(d);
  doc["skills"]["external_dirs"] = seq;
  // yaml-cpp throws on a key lookup in a scalar, so a memory value that is not a mapping is
  // replaced first.
  if (!doc["memory"].IsMap()) doc["memory"] = YAML::Node(YAML::NodeType::Map);
  doc["memory"]["provider"] = "";
  YAML::Emitter out;
  out << doc;
  if (!out.good()) return Fail(NewError(out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

}  // namespace tavix::execenv
