// Where an instance's configuration file and state directory are.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/config_internal.h"

namespace tavix::cli {

namespace {

// Current and legacy paths differ only in the first of these directories. The other two names are
// shared, so changing one also moves the place where the legacy file is looked for.
constexpr std::string_view kStateDirName = ".tavix";
constexpr std::string_view kLegacyStateDirName = ".pellumo";
constexpr std::string_view kProfilesDirName = "profiles";
constexpr std::string_view kConfigFileName = "config.json";

// The user's home directory as the operating system reports it to a process: HOME.
Result<std::string> homeDir(const Env& env) {
  // Unset and empty HOME are treated alike, and there is no fallback to the user database.
  std::string home = env.Get("HOME");
  if (home.empty()) return Fail(NewError("$HOME is not defined"));
  return home;
}

bool isShellSpecialVar(char c) {
  return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}

// Plain ASCII ranges keep the result independent of the locale.
bool isAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a "$" and how many bytes it takes; an empty name with a
// width means bad syntax (those bytes are dropped), with no width a lone "$".
std::pair<std::string_view, std::size_t> shellName(std::string_view s) {
  // `s` must not be empty, since its first byte is read unchecked; expandEnv skips a "$" that ends
  // the text for this reason.
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    // A braced name runs to the first "}" whatever it contains: "{A B}" gives the name "A B" and
    // width 5.
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Without a closing brace only the "{" is consumed, so "${HOME" expands to the literal text
    // "HOME".
    return {{}, 1};
  }
  // A special name is a single character: "$10" takes the variable "1" and leaves the "0" as text.
  if (isShellSpecialVar(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && isAlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

// $NAME and ${NAME} replaced by the variable's value (nothing when unset), with the
// shell's rules for what a name is.
std::string expandEnv(const Env& env, std::string_view s) {
  // Values go to `out` and are not scanned again, so a "$" inside a variable's value stays
  // literal.
  std::string out;
  std::size_t from = 0;
  for (std::size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(from, j - from));
    auto [name, width] = shellName(s.substr(j + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');
    } else if (!name.empty()) {
      out += env.Get(name);
    }
    // Skips the name so that copying resumes after it. For "$A/b", j is 0 and the width 1, so j
    // becomes 1 and `from` 2, the position of "/".
    j += width;
    from = j + 1;
  }
  if (from < s.size()) out.append(s.substr(from));
  return out;
}

Result<std::string> workingDir() {
  // getcwd reports ERANGE when the buffer is too small, so it is doubled and the call repeated;
  // another error, such as a removed directory, ends the loop.
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Fail(Wrap(ErrnoErr(errno), "getwd"));
    buf.resize(buf.size() * 2);
  }
}

// The state directory of a profile below `root` (the home directory).
std::string profileDirUnder(std::string_view root, std::string_view stateDirName,
                            std::string_view profile) {
  // The name is joined unchecked. Callers run validateProfileName first; otherwise ".." would lead
  // out of the profiles directory.
  if (profile.empty()) return JoinPath(root, stateDirName);
  return JoinPath(root, stateDirName, kProfilesDirName, profile);
}

}  // namespace

Error validateProfileName(std::string_view profile) {
  if (profile.empty()) return {};
  // The explicit length 3 is needed: built from the bare literal, the view would end at the NUL
  // and not search for it.
  if (profile == "." || profile == ".." ||
      profile.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Errorf("invalid profile name {}: a profile name is one path element, without \"/\", "
                  "\"\\\" or NUL, and not \".\" or \"..\"",
                  Quote(profile));
  }
  return {};
}

bool hasExplicitConfigPath(std::string_view configPath) { return !TrimSpace(configPath).empty(); }

// Variables are expanded before "~", so a value that itself starts with "~/" works: with
// HOME=/home/u and D=~/x, "$D/c.json" becomes "~/x/c.json" and then "/home/u/x/c.json".
Result<std::string> normalizeConfigPath(const Env& env, std::string_view raw) {
  std::string path = TrimSpace(raw);
  if (path.empty()) return Fail(NewError("config path is empty"));
  path = expandEnv(env, path);
  // HOME is required for any leading "~", but a form such as "~bob/x" is not expanded and ends up
  // as a relative name.
  if (HasPrefix(path, "~")) {
    auto home = homeDir(env);
    if (!home) return Fail(Wrap(home.error(), "resolve home directory for config path"));
    if (path == "~") {
      path = *home;
    } else if (path == "~/") {
      path = *home + "/";
    } else if (HasPrefix(path, "~/")) {
      path = JoinPath(*home, std::string_view(path).substr(2));
    }
  }
  // This comes after the home step, so a relative HOME also yields an absolute result.
  if (!HasPrefix(path, "/")) {
    auto wd = workingDir();
    if (!wd) return Fail(Wrap(wd.error(), "resolve absolute config path"));
    return JoinPath(*wd, path);
  }
  return CleanPath(path);
}

Result<std::string> legacyCLIConfigPathForProfile(const Env& env, std::string_view profile) {
  if (Error err = validateProfileName(profile)) return Fail(err);
  auto home = homeDir(env);
  if (!home) return Fail(Wrap(home.error(), "resolve legacy CLI config path"));
  return JoinPath(profileDirUnder(*home, kLegacyStateDirName, profile), kConfigFileName);
}

// A bad name is reported as validateProfileName words it, without the "resolve profile dir"
// prefix.
Result<std::string> ProfileDir(const Env& env, std::string_view profile) {
  if (Error err = validateProfileName(profile)) return Fail(err);
  auto home = homeDir(env);
  if (!home) return Fail(Wrap(home.error(), "resolve profile dir"));
  return profileDirUnder(*home, kStateDirName, profile);
}

Result<std::string> CLIConfigPathForProfile(const Env& env, std::string_view profile) {
  if (Error err = validateProfileName(profile)) return Fail(err);
  auto home = homeDir(env);
  if (!home) return Fail(Wrap(home.error(), "resolve CLI config path"));
  return JoinPath(profileDirUnder(*home, kStateDirName, profile), kConfigFileName);
}

Result<std::string> CLIConfigPathForInstance(const Env& env, std::string_view profile,
                                             std::string_view configPath) {
  // With an explicit path the profile is neither used nor validated.
  if (hasExplicitConfigPath(configPath)) return normalizeConfigPath(env, configPath);
  return CLIConfigPathForProfile(env, profile);
}

Result<std::string> StateDirForInstance(const Env& env, std::string_view profile,
                                        std::string_view configPath) {
  // Both branches give the directory that holds the instance's file: an explicit /srv/a/my.json
  // gives /srv/a.
  if (!hasExplicitConfigPath(configPath)) return ProfileDir(env, profile);
  auto path = CLIConfigPathForInstance(env, profile, configPath);
  if (!path) return path;
  return PathDir(*path);
}

}  // namespace tavix::cli
