/*
 * Turns the launch options into the app-server's argument list: a fixed head, then the extra
 * arguments, then the custom ones. Both lists pass the blocked-argument table and then filters
 * that the options switch on, which drop config overrides by key and profile flags. A filter
 * returns a new list, keeps the order of what stays and logs what it drops. The shell environment
 * filter is not part of buildCodexArgs; the launch runs it on both lists beforehand when
 * CODEX_HOME is set.
 */
#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <sys/stat.h>

#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/codex/codex.h"
#include "agent/diagnostics.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// The flag part of a word: before a "=" that is not its first character.
std::pair<std::string, std::optional<std::string>> splitFlag(const std::string& w) {
  // Only the first "=" splits: "--config=model=x" becomes "--config" and "model=x".
  std::size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0) return {w, std::nullopt};
  return {w.substr(0, eq), w.substr(eq + 1)};
}

}  // namespace

std::vector<std::string> filterCodexConfigOverrides(const std::vector<std::string>& args, const re2::RE2& key,
                                                    std::string_view ns, const tavix::Logger& log) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto [flag, inlineValue] = splitFlag(args[i]);
    if (flag == "-c" || flag == "--config") {
      // An override is one word ("-c=model=x") or two ("-c", "model=x"). A last "-c" with nothing
      // after it has no value to test and stays in.
      bool fromNext = !inlineValue && i + 1 < args.size();
      std::string value = inlineValue ? *inlineValue : (fromNext ? args[i + 1] : std::string());
      if ((inlineValue || fromNext) && re2::RE2::PartialMatch(value, key)) {
        std::string k = TrimSpace(value.substr(0, value.find('=')));
        log.Warn("custom_args: blocked managed Codex config override",
                 {{"namespace", std::string(ns)}, {"flag", flag}, {"key", k}});
        // The value word goes with its flag; left behind, it would reach codex as an argument of
        // its own.
        if (fromNext) ++i;
        continue;
      }
    }
    out.push_back(args[i]);
  }
  return out;
}

std::vector<std::string> filterCodexProfileFlags(const std::vector<std::string>& args, const tavix::Logger& log) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto [flag, inlineValue] = splitFlag(args[i]);
    // FullMatch needs the pattern to cover the entire string, so the word is tried both without
    // its "=value" and as written.
    if (re2::RE2::FullMatch(flag, codexProfileFlagRe()) || re2::RE2::FullMatch(args[i], codexProfileFlagRe())) {
      log.Warn("custom_args: blocked Codex profile flag override", {{"flag", flag}});
      // The next word's first character tells whether it is the flag's value: "work" is dropped
      // with the flag, "--listen" is kept.
      if (!inlineValue && i + 1 < args.size() && !HasPrefix(args[i + 1], "-")) ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

std::vector<std::string> filterCodexShellEnvConfigOverrides(const std::vector<std::string>& args,
                                                            const tavix::Logger& log) {
  return filterCodexConfigOverrides(args, codexManagedShellEnvConfigKeyRe(), "shell_environment_policy", log);
}

std::vector<std::string> buildCodexArgs(const tavix::Logger& log, const ExecOptions& opts) {
  std::vector<std::string> args = {"app-server", "--listen", "stdio://"};
  const blockedArgTable blocked = blockedArgsWithApprover("codex", codexBlockedArgs(), false, opts.ApprovalPolicy);
  std::vector<std::string> extra = filterCustomArgs(opts.ExtraArgs, blocked, log);
  std::vector<std::string> custom = filterCustomArgs(opts.CustomArgs, blocked, log);
  // Under an enforced approval policy the managed sandbox and approval settings stand:
  // no override of them, and no profile that could carry one.
  if (approvalPolicyEnforced(opts.ApprovalPolicy)) {
    for (auto* list : {&extra, &custom}) {
      *list = filterCodexConfigOverrides(*list, codexApprovalConfigKeyRe(), "sandbox/approval_policy", log);
      *list = filterCodexProfileFlags(*list, log);
    }
  }
  if (hasManagedMcpConfig(opts.McpConfig)) {
    extra = filterCodexConfigOverrides(extra, codexManagedMcpConfigKeyRe(), "mcp_servers", log);
    custom = filterCodexConfigOverrides(custom, codexManagedMcpConfigKeyRe(), "mcp_servers", log);
  }
  // If the approval policy is enforced too, the profile filter runs a second time and finds
  // nothing, since the first pass kept no matching word.
  if (opts.CodexGatewayPinned) {
    for (auto* list : {&extra, &custom}) {
      *list = filterCodexConfigOverrides(*list, codexManagedProviderConfigKeyRe(), "model_provider(s)", log);
      *list = filterCodexProfileFlags(*list, log);
    }
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

}  // namespace tavix::agent
