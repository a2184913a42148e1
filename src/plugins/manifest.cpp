/*
 * Decodes a plugin's provider.json, checks it and writes it back as JSON. Decoding checks only
 * types: FromJSON fills a Manifest through the nested overloads and readList, and
 * Manifest::Validate must then pass before the values can be relied on. Validate works from
 * identity and command down to platforms and dependencies and stops at the first failing rule. The
 * name, version and path rules are free functions that the installation code calls too.
 */
#include "plugins/manifest.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "net/url.h"

namespace tavix::plugins {
namespace {

const re2::RE2& namePattern() {
  static const re2::RE2 re("^[a-z][a-z0-9]*(?:-[a-z0-9]+)*$");
  return re;
}

// The core numbers may not have leading zeros, but the pattern lets a pre-release identifier such
// as "01" through; ValidVersion refuses that afterwards.
const re2::RE2& versionPattern() {
  static const re2::RE2 re(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-([0-9A-Za-z-]+)(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  return re;
}

// The built-in providers and their programs own these names.
constexpr std::array<std::string_view, 8> kReserved = {"codex", "claude",   "cursor", "cursor-agent",
                                                        "kiro",  "kiro-cli", "agy",    "antigravity"};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers written in digits, of any length: leading zeros do not count.
int compareNumeric(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so no conversion that could overflow is
  // needed: "10" beats "9" on length, and equal lengths fall to digit order. "000" strips to an
  // empty view and so equals "0".
  auto strip = [](std::string_view s) {
    std::size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// An empty argument means a version without a pre-release part, which ranks above one that has it:
// 1.0.0 comes after 1.0.0-rc.1.
int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto as = Split(a, ".");
  auto bs = Split(b, ".");
  std::size_t n = std::min(as.size(), bs.size());
  // The first differing identifier decides. Two numbers compare by value, so rc.2 comes before
  // rc.10, and a number ranks below a word, so alpha.1 comes before alpha.beta.
  for (std::size_t i = 0; i < n; ++i) {
    if (as[i] == bs[i]) continue;
    bool ad = allDigits(as[i]), bd = allDigits(bs[i]);
    if (ad && bd) return compareNumeric(as[i], bs[i]);
    if (ad) return -1;
    if (bd) return 1;
    return compareBytes(as[i], bs[i]);
  }
  // When the shared identifiers all match, the longer list ranks higher: alpha comes before
  // alpha.1.
  if (as.size() == bs.size()) return 0;
  return as.size() < bs.size() ? -1 : 1;
}

// An empty string passes, so validateStep tests for 64 characters before it asks.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool validPlatformPair(const Platform& p) {
  static const std::set<std::string_view> oses = {"darwin", "linux", "windows"};
  static const std::set<std::string_view> arches = {"arm64", "amd64", "any"};
  return oses.count(p.OS) && arches.count(p.Arch);
}

Error validateStep(const Step& step) {
  bool hasCommand = !step.Command.empty();
  bool hasURL = !step.URL.empty();
  // Equal flags mean that both forms or neither are present, and both cases are refused.
  if (hasCommand == hasURL) return NewError("step must contain command or download");
  if (hasURL) {
    if (!HasPrefix(step.URL, "https://") || step.SHA256.size() != 64 || !SafePath(step.Target)) {
      return NewError("downloads require HTTPS, SHA-256 and relative target");
    }
    auto url = net::ParseURL(step.URL);
    if (!url || url->Host.empty() || url->HasUser || !isHex(step.SHA256)) {
      return NewError("invalid dependency download URL or digest");
    }
    return {};
  }
  // Command is not empty here, so front() has an element. Only the program is checked; arguments
  // may be empty strings.
  if (step.Command.front().empty()) return NewError("empty executable");
  return {};
}

Error validateDependencies(const Manifest& m, const Distribution& d) {
  // Names accepted so far. A repeated name is refused, and After may refer only to names listed
  // above, so cycles are impossible and Preparation::run can install in manifest order without
  // sorting.
  std::set<std::string> earlier;
  for (const Dependency& dep : d.Dependencies) {
    if (dep.VersionTimeoutSeconds < 0 || dep.VersionTimeoutSeconds > 60) {
      return NewError("version probe timeout must be 0 to 60 seconds");
    }
    // The pattern is used directly instead of ValidName, so a reserved name such as "codex" is
    // allowed for a dependency. Command must be a bare file name because linkProgram uses it as
    // the name of a symlink.
    if (!re2::RE2::FullMatch(dep.Name, namePattern()) || earlier.count(dep.Name) || !SafePath(dep.Command) ||
        dep.Command.find('/') != std::string::npos) {
      return NewError("invalid dependency name or command");
    }
    for (const std::string& prerequisite : dep.After) {
      if (!earlier.count(prerequisite)) {
        return Errorf("dependency {} must follow prerequisite {}", dep.Name, prerequisite);
      }
    }
    if ((!dep.MinVersion.empty() && !ValidVersion(dep.MinVersion)) ||
        (!dep.MaxVersion.empty() && !ValidVersion(dep.MaxVersion))) {
      return NewError("invalid dependency version");
    }
    if (!dep.Bundled.empty() && !SafePath(dep.Bundled)) return NewError("invalid bundled dependency path");
    for (const Recipe& recipe : dep.Install) {
      // A recipe must serve a platform the distribution declares. One for linux/any needs a
      // linux/any entry; linux/arm64 and linux/amd64 entries together do not cover it.
      if (!m.Supports(recipe.OS, recipe.Arch) || !SafePath(recipe.Executable) || recipe.Steps.empty() ||
          recipe.Steps.size() > 32) {
        return NewError("invalid dependency recipe");
      }
      for (const Step& step : recipe.Steps) {
        if (Error err = validateStep(step)) return err;
      }
    }
    // Added only after its own After list was checked, so a dependency that names itself is
    // refused.
    earlier.insert(dep.Name);
  }
  return {};
}

// These declarations must come before readList, whose call finds them by ordinary lookup at the
// template's definition. Argument-dependent lookup would search tavix::plugins but not the unnamed
// namespace inside it.
Error FromJSON(const Json& j, Step& out);
Error FromJSON(const Json& j, Recipe& out);
Error FromJSON(const Json& j, Dependency& out);
Error FromJSON(const Json& j, Platform& out);

// Decoding: each record reads its own keys; a member of the wrong type fails the whole
// manifest, as a strict decoder would.
template <class T>
Error readList(const Json& obj, std::string_view key, std::vector<T>& out) {
  // A missing key and an explicit null both leave the output as it was.
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Errorf("json: cannot unmarshal {} into field \"{}\" of type array", v->type_name(), key);
  // Elements are decoded into a separate vector that replaces the output only when all succeed, so
  // a bad element leaves no half-filled list.
  std::vector<T> items(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (Error err = FromJSON((*v)[i], items[i])) return err;
  }
  out = std::move(items);
  return {};
}

Error requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return Errorf("json: cannot unmarshal {} into {}", j.type_name(), what);
  return {};
}

Error FromJSON(const Json& j, Step& out) {
  if (Error err = requireObject(j, "step")) return err;
  if (Error err = ReadField(j, "command", out.Command)) return err;
  if (Error err = ReadField(j, "url", out.URL)) return err;
  if (Error err = ReadField(j, "sha256", out.SHA256)) return err;
  if (Error err = ReadField(j, "target", out.Target)) return err;
  return ReadField(j, "extract", out.Extract);
}

Error FromJSON(const Json& j, Recipe& out) {
  if (Error err = requireObject(j, "recipe")) return err;
  if (Error err = ReadField(j, "os", out.OS)) return err;
  if (Error err = ReadField(j, "arch", out.Arch)) return err;
  if (Error err = readList(j, "steps", out.Steps)) return err;
  return ReadField(j, "executable", out.Executable);
}

Error FromJSON(const Json& j, Dependency& out) {
  if (Error err = requireObject(j, "dependency")) return err;
  // Deduction turns the literals into const char*, so keys of different lengths give pairs of one
  // type and fit in one braced list.
  for (auto [key, field] : {std::pair{"name", &out.Name}, std::pair{"command", &out.Command},
                            std::pair{"min_version", &out.MinVersion}, std::pair{"max_version", &out.MaxVersion},
                            std::pair{"bundled", &out.Bundled}}) {
    if (Error err = ReadField(j, key, *field)) return err;
  }
  if (Error err = ReadField(j, "version_args", out.VersionArgs)) return err;
  if (Error err = ReadField(j, "version_timeout_seconds", out.VersionTimeoutSeconds)) return err;
  if (Error err = ReadField(j, "after", out.After)) return err;
  return readList(j, "install", out.Install);
}

Error FromJSON(const Json& j, Platform& out) {
  if (Error err = requireObject(j, "platform")) return err;
  if (Error err = ReadField(j, "os", out.OS)) return err;
  return ReadField(j, "arch", out.Arch);
}

Error FromJSON(const Json& j, Distribution& out) {
  if (Error err = requireObject(j, "distribution")) return err;
  for (auto [key, field] : {std::pair{"summary", &out.Summary}, std::pair{"readme", &out.Readme},
                            std::pair{"changelog", &out.Changelog}, std::pair{"min_cli_version", &out.MinCLIVersion},
                            std::pair{"setup_instructions", &out.SetupInstructions}}) {
    if (Error err = ReadField(j, key, *field)) return err;
  }
  if (Error err = readList(j, "platforms", out.Platforms)) return err;
  return readList(j, "dependencies", out.Dependencies);
}

OrderedJson stepJSON(const Step& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (!s.SHA256.empty()) j["sha256"] = s.SHA256;
  if (!s.Target.empty()) j["target"] = s.Target;
  if (s.Extract) j["extract"] = true;
  return j;
}

OrderedJson dependencyJSON(const Dependency& d) {
  OrderedJson j = OrderedJson::object();
  j["name"] = d.Name;
  j["command"] = d.Command;
  if (!d.VersionArgs.empty()) j["version_args"] = d.VersionArgs;
  // Zero is also the field's initial value, so leaving the key out loses nothing when the file is
  // read again.
  if (d.VersionTimeoutSeconds != 0) j["version_timeout_seconds"] = d.VersionTimeoutSeconds;
  if (!d.MinVersion.empty()) j["min_version"] = d.MinVersion;
  if (!d.MaxVersion.empty()) j["max_version"] = d.MaxVersion;
  if (!d.After.empty()) j["after"] = d.After;
  if (!d.Bundled.empty()) j["bundled"] = d.Bundled;
  if (!d.Install.empty()) {
    OrderedJson recipes = OrderedJson::array();
    for (const Recipe& r : d.Install) {
      OrderedJson steps = OrderedJson::array();
      for (const Step& s : r.Steps) steps.push_back(stepJSON(s));
      // These four keys are written even when empty, unlike the optional members above.
      recipes.push_back(OrderedJson{{"os", r.OS}, {"arch", r.Arch}, {"steps", steps}, {"executable", r.Executable}});
    }
    j["install"] = recipes;
  }
  return j;
}

}  // namespace

bool ReservedName(std::string_view name) {
  return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

bool ValidName(std::string_view name) {
  return name.size() <= 80 && re2::RE2::FullMatch(name, namePattern()) && !ReservedName(name);
}

bool ValidVersion(std::string_view version) {
  if (version.size() > 128 || !re2::RE2::FullMatch(version, versionPattern())) return false;
  // Build metadata is cut off first because it may contain a dash: 1.0.0+a-b has no pre-release
  // part. In what remains, the first dash starts the pre-release, since the core holds only digits
  // and dots.
  std::string_view rest = version.substr(0, version.find('+'));
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return true;
  for (const std::string& ident : Split(rest.substr(dash + 1), ".")) {
    // 1.0.0-rc.01 fails on "01", while a single "0" and the alphanumeric "01a" pass.
    if (ident.size() >= 2 && allDigits(ident) && ident[0] == '0') return false;
  }
  return true;
}

int CompareVersions(std::string_view a, std::string_view b) {
  // For "v1.2.3-rc.1+build" this gives the core 1, 2, 3 and the pre-release "rc.1". Versions that
  // differ only in build metadata therefore compare equal.
  auto split = [](std::string_view v) {
    if (HasPrefix(v, "v")) v.remove_prefix(1);
    v = v.substr(0, v.find('+'));
    std::size_t dash = v.find('-');
    std::string_view core = v.substr(0, dash);
    std::string_view pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    return std::pair{Split(core, "."), pre};
  };
  auto [ac, ap] = split(a);
  auto [bc, bp] = split(b);
  // Missing components count as 0, so 1.2 equals 1.2.0; components past the third are ignored.
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view x = i < ac.size() ? std::string_view(ac[i]) : "0";
    std::string_view y = i < bc.size() ? std::string_view(bc[i]) : "0";
    if (int c = compareNumeric(x, y)) return c;
  }
  return comparePrerelease(ap, bp);
}

bool SafePath(std::string_view path) {
  if (path.empty() || path == ".") return false;
  // The length is given explicitly because the set includes a NUL byte, which would end an
  // ordinary C string. On Windows a backslash separates path elements and a colon marks a drive.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  // A path that CleanPath would rewrite is refused instead of corrected, so callers can join the
  // string exactly as given.
  if (CleanPath(path) != path) return false;
  return path != ".." && !HasPrefix(path, "../");
}

bool Manifest::Supports(std::string_view os, std::string_view arch) const {
  if (!Distribution) return false;
  return std::any_of(Distribution->Platforms.begin(), Distribution->Platforms.end(),
                     [&](const Platform& p) { return p.OS == os && (p.Arch == arch || p.Arch == "any"); });
}

Error Manifest::Validate(bool full) const {
  if (SchemaVersion != 1 || !ValidName(Name)) return NewError("invalid plugin schema or reserved/invalid name");
  if ((full || !Version.empty()) && !ValidVersion(Version)) {
    return NewError("version must be SemVer without a v prefix");
  }
  if (Protocol != kProtocolV1 && Protocol != kProtocolV2) return NewError("unsupported provider protocol");
  // The prefix is tested first so that substr(2) cannot start past the end of a short string. "./"
  // alone leaves an empty path, which SafePath refuses.
  if (!HasPrefix(Command, "./") || !SafePath(std::string_view(Command).substr(2))) {
    return NewError("command must be a package-relative path beginning with ./");
  }
  // Without `full` only a missing distribution block is excused; one that is present must meet the
  // rules below.
  if (!full && !Distribution) return {};
  // Limits count bytes: 500 for the summary, 262144 for the readme and 65536 for the changelog. A
  // summary of blanks counts as missing, though its limit applies to the untrimmed text.
  if (!Distribution || TrimSpace(Distribution->Summary).empty() || Distribution->Summary.size() > 500 ||
      Distribution->Readme.size() > (std::size_t{256} << 10) || Distribution->Changelog.size() > (std::size_t{64} << 10) ||
      Distribution->Platforms.empty()) {
    return NewError("distribution summary and platforms are required; documentation must fit size limits");
  }
  // The qualified name is needed because the member Distribution hides the type of the same name
  // inside this class.
  const plugins::Distribution& d = *Distribution;
  if (!d.MinCLIVersion.empty() && !ValidVersion(d.MinCLIVersion)) return NewError("invalid min_cli_version");
  std::set<std::pair<std::string, std::string>> seen;
  // Duplicates are judged by the exact pair, so linux/any beside linux/amd64 is allowed although
  // the two overlap.
  for (const Platform& p : d.Platforms) {
    if (!validPlatformPair(p) || !seen.insert({p.OS, p.Arch}).second) return NewError("invalid or duplicate platform");
  }
  if (d.Dependencies.size() > 32) return NewError("too many dependencies");
  return validateDependencies(*this, d);
}

Error FromJSON(const Json& j, Manifest& out) {
  if (Error err = requireObject(j, "manifest")) return err;
  if (Error err = ReadField(j, "schema_version", out.SchemaVersion)) return err;
  for (auto [key, field] : {std::pair{"name", &out.Name}, std::pair{"version", &out.Version},
                            std::pair{"display_name", &out.DisplayName}, std::pair{"command", &out.Command},
                            std::pair{"protocol", &out.Protocol}}) {
    if (Error err = ReadField(j, key, *field)) return err;
  }
  if (const Json* caps = FindKey(j, "capabilities"); caps && !caps->is_null()) {
    if (!caps->is_object()) return NewError("json: cannot unmarshal capabilities: not an object");
    out.Capabilities = *caps;
  }
  if (const Json* dist = FindKey(j, "distribution"); dist && !dist->is_null()) {
    // Decoded into a local, so the manifest gets a distribution only when the whole block was
    // read. Members read earlier may already be set when an error returns.
    plugins::Distribution d;
    if (Error err = FromJSON(*dist, d)) return err;
    out.Distribution = std::move(d);
  }
  return {};
}

OrderedJson ToJSON(const Manifest& m) {
  OrderedJson j = OrderedJson::object();
  j["schema_version"] = m.SchemaVersion;
  j["name"] = m.Name;
  if (!m.Version.empty()) j["version"] = m.Version;
  if (!m.DisplayName.empty()) j["display_name"] = m.DisplayName;
  j["command"] = m.Command;
  j["protocol"] = m.Protocol;
  // Json and OrderedJson are separate types, so the stored value goes through text to join the
  // ordered document.
  if (m.Capabilities) j["capabilities"] = OrderedJson::parse(m.Capabilities->dump());
  if (m.Distribution) {
    const Distribution& d = *m.Distribution;
    OrderedJson dj = OrderedJson::object();
    dj["summary"] = d.Summary;
    if (!d.Readme.empty()) dj["readme"] = d.Readme;
    if (!d.Changelog.empty()) dj["changelog"] = d.Changelog;
    if (!d.MinCLIVersion.empty()) dj["min_cli_version"] = d.MinCLIVersion;
    OrderedJson platforms = OrderedJson::array();
    for (const Platform& p : d.Platforms) platforms.push_back(OrderedJson{{"os", p.OS}, {"arch", p.Arch}});
    dj["platforms"] = platforms;
    if (!d.Dependencies.empty()) {
      OrderedJson deps = OrderedJson::array();
      for (const Dependency& dep : d.Dependencies) deps.push_back(dependencyJSON(dep));
      dj["dependencies"] = deps;
    }
    if (!d.SetupInstructions.empty()) dj["setup_instructions"] = d.SetupInstructions;
    j["distribution"] = dj;
  }
  return j;
}

}  // namespace tavix::plugins
