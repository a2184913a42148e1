/*
 * Carries out one install step for a dependency and checks whether an installed program meets its
 * version bounds. runStep sends a step with a URL through download, a digest comparison and then
 * an unpack or copy below the prefix; other steps run as a command inside the package directory.
 * The environment helpers take lists of "KEY=value" strings and return new lists. Program lookup
 * and child processes use the list they are given, so callers must pass it through cleanEnv first
 * if it has to be filtered.
 */
#include "plugins/deps.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/process.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/url.h"
#include "plugins/archive.h"
#include "redact/redact.h"

namespace tavix::plugins {
namespace {

constexpr std::size_t kProbeOutputLimit = 8192;
constexpr std::size_t kInstallerErrorLimit = 4096;
constexpr auto kShellLookupTimeout = std::chrono::seconds(3);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);

// An entry without "=" is its own key, because substr accepts npos as a length. The view points
// into the argument and must not outlive it.
std::string_view entryKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// stat follows symbolic links, so a link to an executable file passes. One execute bit of the
// owner, group or others is enough.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string lastComponent(std::string_view path) { return PathBase(path); }

// The absolute address a redirect names, relative to the address that answered.
std::string resolveLocation(const net::URL& base, const std::string& location) {
  // Must come before the "/" test, which would take "//host/x" for a path on the same host.
  if (HasPrefix(location, "//")) return base.Scheme + ":" + location;
  // The scheme is not judged here; download checks it at the top of its next round.
  if (auto parsed = net::ParseURL(location); parsed && !parsed->Scheme.empty()) return location;
  std::string origin = base.Scheme + "://" + base.Host;
  if (HasPrefix(location, "/")) return origin + location;
  // With base path "/a/b.tgz", "c.tgz" resolves to "/a/c.tgz". If the path has no slash, npos + 1
  // wraps to 0 and the directory becomes "/".
  std::string dir = base.Path.substr(0, base.Path.rfind('/') + 1);
  return origin + (dir.empty() ? "/" : dir) + location;
}

// Fetches `url` into a temporary package file, following at most 10 redirects, each
// to an https address only. The file's digest is ready when this returns.
Result<PackageFile> download(const Context& ctx, const std::string& url, const DownloadSettings& settings) {
  // The client must not follow redirects itself, or the address check in the loop would miss the
  // targets.
  net::HttpClient client = net::HttpClient(kDownloadTimeout).WithoutRedirects();
  if (!settings.ExtraCAFile.empty()) client = client.WithExtraCAFile(settings.ExtraCAFile);
  std::string current = url;
  for (int hop = 0; hop <= net::HttpClient::kMaxRedirects; ++hop) {
    auto parsed = net::ParseURL(current);
    if (!parsed || parsed->Scheme != "https" || parsed->Host.empty() || parsed->HasUser) {
      return Fail(NewError("dependency download failed"));
    }
    // Each hop gets a new file, so the body of a redirect answer never mixes into the digest of
    // the final one.
    auto file = PackageFile::Create("dependency checksum or size check failed");
    if (!file) return Fail(file.error());
    // Tells a failed write, such as one past the size limit, from a network failure, since both
    // surface as a failed request.
    bool sinkFailed = false;
    net::HttpRequest req;
    req.url = current;
    req.body_sink = [&](std::string_view chunk) -> Error {
      Error err = file->Write(chunk);
      if (err) sinkFailed = true;
      return err;
    };
    auto resp = client.Do(ctx, req);
    if (!resp) {
      if (sinkFailed) return Fail(NewError("dependency checksum or size check failed"));
      if (ctx.Err()) return Fail(ctx.Err());
      return Fail(NewError("dependency download failed"));
    }
    if (resp->status >= 300 && resp->status < 400 && resp->status != 304) {
      std::string location = resp->headers.Get("Location");
      if (location.empty()) return Fail(Errorf("dependency download returned {}", resp->status));
      current = resolveLocation(*parsed, location);
      continue;
    }
    if (resp->status != 200) return Fail(Errorf("dependency download returned {}", resp->status));
    if (Error err = file->Finish()) return Fail(err);
    return std::move(*file);
  }
  // Reached only when the answer to the last permitted hop was yet another redirect.
  return Fail(NewError("dependency download failed"));
}

Error downloadStep(const Context& ctx, const std::string& prefix, const Step& step, const DownloadSettings& settings) {
  auto file = download(ctx, step.URL, settings);
  if (!file) return file.error();
  // The digest is lower-case hexadecimal and compared as text, so the step's value must be
  // lower-case too.
  if (file->Digest() != step.SHA256) return NewError("dependency checksum or size check failed");
  std::string dest = JoinPath(prefix, step.Target);
  if (step.Extract) {
    // Extract needs its destination to exist. If it fails, the files already written stay there.
    if (Error err = MkdirAll(dest, 0700)) return err;
    auto files = Extract(file->Path(), dest, ctx);
    return files ? Error() : files.error();
  }
  // Here the target names the file itself, so only its parent is created. Mode 0700 lets the owner
  // run the result.
  if (Error err = MkdirAll(PathDir(dest), 0700)) return err;
  return CopyRegularFile(file->Path(), dest, 0700, static_cast<std::size_t>(kMaxPackageBytes));
}

Error commandStep(const Context& ctx, const std::string& prefix, const std::string& packageDir,
                  const std::vector<std::string>& env, const Step& step) {
  std::vector<std::string> words;
  // Placeholders are replaced within each word, so a prefix containing spaces still stays one
  // argument. The command must have at least one word.
  for (std::string w : step.Command) {
    w = ReplaceAll(w, "{prefix}", prefix);
    w = ReplaceAll(w, "{package}", packageDir);
    words.push_back(std::move(w));
  }
  std::string program = findExecutable(ctx, words.front(), env);
  std::string shown = lastComponent(words.front());
  if (program.empty()) return Errorf("installer prerequisite {} is missing", shown);
  ProcessSpec spec;
  spec.program = program;
  spec.args.assign(words.begin() + 1, words.end());
  // cleanEnv would drop this TAVIX_ name, so it has to be added after any cleaning.
  spec.env = setEnv(env, "TAVIX_PLUGIN_PREFIX=" + prefix);
  spec.dir = packageDir;
  spec.outputLimit = kInstallerErrorLimit;
  auto run = RunProcess(ctx, spec);
  Error runErr;
  std::string errText;
  if (!run) {
    // A cancelled context is returned unwrapped, ahead of any installer message.
    if (ctx.Err()) return ctx.Err();
    runErr = run.error();
    if (const auto* pe = As<ProcessError>(runErr)) errText = pe->Partial().err;
  } else if (!run->Success()) {
    ExitStatus status{run->exitCode, run->termSignal, false};
    runErr = NewError(status.String());
    errText = run->err;
  } else {
    return {};
  }
  std::string text = TrimSpace(redact::Text(errText));
  if (text.empty()) return Errorf("installer {} failed: {}", shown, runErr.Message());
  return Errorf("installer {} failed: {}: {}", shown, runErr.Message(), text);
}

}  // namespace

std::vector<std::string> cleanEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    // Upper-casing serves only the comparison; kept entries stay unchanged. Words match anywhere
    // in the name, so "my_token_file" is dropped, while values are not examined.
    std::string key = ToUpper(entryKey(entry));
    bool drop = HasPrefix(key, "TAVIX_") || HasPrefix(key, "PELLUMO_");
    for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "API_KEY", "CREDENTIAL"}) {
      drop = drop || key.find(word) != std::string::npos;
    }
    if (!drop) out.push_back(entry);
  }
  return out;
}

// Keys are compared with case, unlike in cleanEnv, and duplicates of the key all go.
std::vector<std::string> setEnv(const std::vector<std::string>& env, std::string_view entry) {
  std::string_view key = entryKey(entry);
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (entryKey(e) != key) out.push_back(e);
  }
  out.emplace_back(entry);
  return out;
}

std::string envPath(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    if (entryKey(e) == "PATH") return e.substr(5);
  }
  return {};
}

std::string findExecutable(const Context& ctx, std::string_view name, const std::vector<std::string>& env) {
  // An absolute name is returned without checking that it exists.
  if (HasPrefix(name, "/")) return std::string(name);
  for (const std::string& dir : Split(envPath(env), ":")) {
    if (dir.empty()) continue;
    std::string candidate = JoinPath(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  std::string shell;
  for (const std::string& e : env) {
    if (entryKey(e) == "SHELL") shell = e.substr(6);
  }
  if (shell.empty()) shell = "/bin/sh";
  ProcessSpec spec;
  spec.program = shell;
  // Single quotes in the name are closed, quoted and reopened, so a'b reaches the shell as
  // 'a'"'"'b' and remains one literal word.
  spec.args = {"-lc", "command -v '" + ReplaceAll(name, "'", "'\"'\"'") + "'"};
  spec.env = env;
  spec.timeout = kShellLookupTimeout;
  spec.killGrace = std::chrono::milliseconds(0);
  spec.outputLimit = 4096;
  auto run = RunProcess(ctx, spec);
  if (!run || !run->Success()) return {};
  std::string out = TrimSpace(run->out);
  // For builtins, aliases or functions the shell prints something other than a path; only a single
  // absolute line counts.
  if (!HasPrefix(out, "/") || out.find('\n') != std::string::npos) return {};
  return out;
}

ProbeResult probe(const Context& ctx, const std::string& path, const std::vector<std::string>& env,
                  const Dependency& dep) {
  if (path.empty() || !isExecutableFile(path)) return {};
  // Without bounds the program is not run, so the version stays empty though the dependency is
  // satisfied.
  if (dep.MinVersion.empty() && dep.MaxVersion.empty()) return {"", true};
  ProcessSpec spec;
  spec.program = path;
  spec.args = dep.VersionArgs.empty() ? std::vector<std::string>{"--version"} : dep.VersionArgs;
  spec.env = env;
  spec.timeout = std::chrono::seconds(dep.VersionTimeoutSeconds == 0 ? 5 : dep.VersionTimeoutSeconds);
  spec.killGrace = std::chrono::milliseconds(0);
  spec.outputLimit = kProbeOutputLimit;
  auto run = RunProcess(ctx, spec);
  if (!run || !run->Success()) return {};
  // Some programs print their version on stderr. Standard output comes first, so a version found
  // there wins.
  std::string output = (run->out + run->err).substr(0, kProbeOutputLimit);
  // Three numeric parts are required: "v1.2.3-rc.1" yields "1.2.3-rc.1", while "1.2" yields
  // nothing.
  static const re2::RE2 versionOutput(R"(([0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?))");
  std::string found;
  if (!re2::RE2::PartialMatch(output, versionOutput, &found)) return {};
  if (!ValidVersion(found)) return {};
  // The minimum is inclusive and the maximum exclusive: bounds 1.2.0 and 2.0.0 accept 1.2.0 but
  // refuse 2.0.0.
  bool ok = (dep.MinVersion.empty() || CompareVersions(found, dep.MinVersion) >= 0) &&
            (dep.MaxVersion.empty() || CompareVersions(found, dep.MaxVersion) < 0);
  return {found, ok};
}

Error runStep(const Context& ctx, const std::string& prefix, const std::string& packageDir,
              const std::vector<std::string>& env, const Step& step, const DownloadSettings& settings) {
  // The URL decides, so a step that also has a command only downloads.
  if (!step.URL.empty()) return downloadStep(ctx, prefix, step, settings);
  return commandStep(ctx, prefix, packageDir, env, step);
}

}  // namespace tavix::plugins
