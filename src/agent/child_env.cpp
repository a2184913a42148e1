/*
 * Prepares what a child agent program is started with and cleans up after it. The environment and
 * argument helpers take lists and return new ones, leaving their input unchanged.
 * claudeRootSudoPreflight reads finished lists, so it belongs after the arguments and the
 * environment are built. writeMcpConfigToTemp makes a directory that lives until its path is
 * handed to cleanupMcpConfigTemp, which knows it by the name prefix both functions share.
 */
#include "agent/child_env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agent/source_identity.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/id_token.h"
#include "base/strings.h"

namespace tavix::agent {

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& unset) {
  return mergeEnv(Environ(), extra, unset);
}

namespace {

// The session variables and the names to unset must match exactly, while the TAVIX_ test ignores
// case, so "tavix_x" is dropped too.
bool droppedName(std::string_view name, const std::vector<std::string>& unset) {
  static constexpr std::string_view kSessionVars[] = {"CLAUDECODE", "CLAUDE_CODE_EXECPATH", "CLAUDE_CODE_SSE_PORT",
                                                      "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID"};
  for (std::string_view v : kSessionVars) {
    if (name == v) return true;
  }
  if (HasPrefix(name, "CLAUDECODE_")) return true;
  if (name.size() >= 6 && EqualFold(name.substr(0, 6), "TAVIX_")) return true;
  for (const std::string& u : unset) {
    if (name == u) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const std::string& e : base) {
    std::string_view name(e);
    // An entry without "=" counts as a name in full, because find then gives npos and substr keeps
    // everything.
    name = name.substr(0, name.find('='));
    if (droppedName(name, unset)) continue;
    out.push_back(e);
  }
  // The extras do not pass through droppedName, so a TAVIX_ name or an unset name given here still
  // reaches the child.
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Only a matching pair is removed, and only one: --model="x" becomes --model=x, and 'a b' becomes
// a b. A lone quote character is too short to be a pair and stays.
std::string unshellQuoteArg(std::string_view arg) {
  auto quoted = [](std::string_view s) {
    return s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
  };
  std::size_t eq = arg.find('=');
  // For a flag with "=", the quotes are looked for around the value alone. A fully quoted
  // "--model=x" starts with the quote instead, so it falls through to the last check and loses its
  // outer pair.
  if (HasPrefix(arg, "-") && eq != std::string_view::npos && eq > 0) {
    std::string_view value = arg.substr(eq + 1);
    if (quoted(value)) return std::string(arg.substr(0, eq + 1)) + std::string(value.substr(1, value.size() - 2));
    return std::string(arg);
  }
  if (quoted(arg)) return std::string(arg.substr(1, arg.size() - 2));
  return std::string(arg);
}

std::vector<std::string> filterCustomArgs(const std::vector<std::string>& args, const blockedArgTable& blocked,
                                          const tavix::Logger& logger) {
  if (args.empty()) return args;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Unquoting comes before the lookup, since a flag still in its quotes would not match a key of
    // the table.
    std::string arg = unshellQuoteArg(args[i]);
    std::size_t eq = arg.find('=');
    bool joined = eq != std::string::npos && eq > 0;
    std::string flag = joined ? arg.substr(0, eq) : arg;
    auto it = blocked.find(flag);
    if (it == blocked.end()) {
      out.push_back(std::move(arg));
      continue;
    }
    logger.Warn("custom_args: blocked protocol-critical flag, skipping", {{"flag", flag}});
    // A variadic flag swallows its values even when the first is joined: with --f=a b c -x,
    // everything up to -x goes. The index stops on the last value, so the loop's own ++i lands on
    // -x.
    if (it->second == blockedArgVariadic) {
      while (i + 1 < args.size() && !HasPrefix(unshellQuoteArg(args[i + 1]), "-")) ++i;
      continue;
    }
    // A joined flag carries its value with it, and a last argument has nothing after it, so
    // neither may take a neighbour along.
    if (joined || i + 1 >= args.size()) continue;
    // The next argument goes even if it starts with "-", unlike in the optional case below. A bare
    // flag matches neither branch and drops only itself.
    if (it->second == blockedArgTakesValue) {
      ++i;
    } else if (it->second == blockedArgOptionalValue && !HasPrefix(unshellQuoteArg(args[i + 1]), "-")) {
      ++i;
    }
  }
  return out;
}

std::vector<std::string> filterResumeArgs(const std::vector<std::string>& args, const tavix::Logger& logger) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::size_t eq = arg.find('=');
    std::string flag = eq != std::string::npos && eq > 0 ? arg.substr(0, eq) : arg;
    if (flag != "--resume" && flag != "-r") {
      out.push_back(arg);
      continue;
    }
    // "--resume" alone (or before another flag) carries no value to check.
    bool inlineValue = flag.size() != arg.size();
    // A following argument that starts with "-" is read as the next flag, not as the resume value.
    bool nextValue = !inlineValue && i + 1 < args.size() && !HasPrefix(args[i + 1], "-");
    if (!inlineValue && !nextValue) {
      out.push_back(arg);
      continue;
    }
    std::string value = inlineValue ? arg.substr(eq + 1) : args[i + 1];
    if (IsIDToken(value)) {
      out.push_back(arg);
      // The value is copied together with its flag, and the index moves past it so that it is not
      // examined as an argument of its own.
      if (nextValue) out.push_back(args[++i]);
      continue;
    }
    logger.Warn("custom_args: resume value is not a session id, skipping", {{"flag", flag}, {"value", value}});
    if (nextValue) ++i;
  }
  return out;
}

namespace {

void removeTree(const std::string& dir) {
  // The error_code overload keeps a failed removal from throwing, which would otherwise replace
  // the error the caller is about to return.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

std::function<uid_t()> effectiveUserID = [] { return ::geteuid(); };

bool envHasSandbox(const std::vector<std::string>& env) {
  // The search runs backwards because mergeEnv puts the extras last: with IS_SANDBOX=1 followed by
  // IS_SANDBOX=0 the answer is false.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view e(*it);
    std::size_t eq = e.find('=');
    if (e.substr(0, eq) != "IS_SANDBOX") continue;
    if (eq == std::string_view::npos) return false;
    std::string v = ToLower(e.substr(eq + 1));
    return v == "1" || v == "on" || v == "yes" || v == "true";
  }
  return false;
}

tavix::Error claudeRootSudoPreflight(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  bool bypass = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dangerously-skip-permissions" ||
        (args[i] == "--permission-mode" && i + 1 < args.size() && args[i + 1] == "bypassPermissions")) {
      bypass = true;
      break;
    }
  }
  // The user id and the environment are looked at only when the arguments ask for a bypass, so
  // other runs pass as root too.
  if (bypass && effectiveUserID() == 0 && !envHasSandbox(env)) {
    return NewError(
        "Claude Code refuses bypassPermissions under root/sudo privileges. Run the Tavix daemon as a non-root user, or "
        "set IS_SANDBOX=1 if running in a genuine container/sandbox");
  }
  return {};
}

tavix::Result<std::string> writeMcpConfigToTemp(const std::string& raw) {
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string pattern = JoinPath(tmp, "tavix-mcp-XXXXXX");
  // mkdtemp replaces the X characters in place, so from here on the pattern holds the real
  // directory name.
  if (!::mkdtemp(pattern.data())) return Fail(Wrap(PathErr("mkdir", pattern, errno), "create mcp config temp dir"));
  const std::string& dir = pattern;
  // The directory has to exist first because its path is an input of this step. From here each
  // failure removes it again, as the caller gets no path to clean up.
  auto content = hardenBrowserMcpConfig(raw, dir);
  if (!content) {
    removeTree(dir);
    return Fail(content.error());
  }
  std::string path = JoinPath(dir, "mcp-config.json");
  if (Error err = WriteFileAtomic(path, *content, 0600)) {
    removeTree(dir);
    return Fail(Wrap(err, "write mcp config temp file"));
  }
  return path;
}

void cleanupMcpConfigTemp(const std::string& path) {
  if (path.empty()) return;
  std::string dir = PathDir(path);
  // The prefix check keeps a file from elsewhere from taking its whole directory along:
  // /tmp/tavix-mcp-abc123/mcp-config.json removes the directory, /home/u/mcp.json only that file.
  if (HasPrefix(PathBase(dir), "tavix-mcp-")) {
    removeTree(dir);
  } else {
    ::unlink(path.c_str());
  }
}

tavix::Error logWriter::Write(std::string_view data) {
  // Chunks are not split into lines, so one that holds several lines makes a single log entry.
  std::string t = TrimSpace(data);
  if (!t.empty()) logger_.Debug(prefix_ + t);
  return {};
}

}  // namespace tavix::agent
