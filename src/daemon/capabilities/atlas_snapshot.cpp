// Code-atlas source snapshots and source verification.
#include "daemon/capabilities/atlas_snapshot.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/execenv/local_directory.h"
#include "daemon/repocache/git.h"
#include "net/url.h"
#include "protocol/url_checks.h"

namespace tavix::daemon {
namespace {

// Accepts only full lower-case object names, 40 or 64 hex digits long. Branch names, abbreviations
// and upper-case digits are refused.
bool validRevision(const std::string& revision) {
  static const RE2 kRevision("^[a-f0-9]{40}([a-f0-9]{24})?$");
  return RE2::FullMatch(revision, kRevision);
}

// Errors are dropped because callers already have a result of their own to report; a path that
// does not exist is no error either.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool inV4(std::uint32_t a, std::uint32_t net, int bits) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. With 12 bits
  // the mask is 0xFFF00000, so 0xAC140101 becomes 0xAC100000 and falls in that private range.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

// Takes the address in host byte order, with the first octet in the highest byte.
bool blockedV4(std::uint32_t a) {
  struct range {
    std::uint32_t net;
    int bits;
  };
  static constexpr std::array<range, 8> kBlocked = {{
      {0x00000000, 8},   // this network, unspecified
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0A80000, 16},  // private
      {0xE0000000, 4},   // multicast
  }};
  return std::any_of(kBlocked.begin(), kBlocked.end(), [a](const range& r) { return inV4(a, r.net, r.bits); }) ||
         a == 0xFFFFFFFF;  // limited broadcast
}

const std::string kHostsBlocked = "private repository hosts are not allowed";

// What every git command that may reach a public source's host runs with: https alone,
// no redirect, and the checked addresses pinned, so that neither a second resolution
// nor a redirect leads to another host. A blobless clone fetches later (a checkout of
// another revision, the agent's own git), so the clone also writes these into the
// snapshot's configuration.
constexpr std::string_view kPublicSourceSettings[] = {"protocol.allow=never", "protocol.https.allow=always",
                                                      "http.followRedirects=false"};
// `pin` is the text that validateDaemonPublicGitURL fills in. Each setting becomes two arguments,
// the flag and then key=value, so the flag must be one that takes its value separately.
void addPublicSourceSettings(std::vector<std::string>& args, std::string_view flag, const std::string& pin) {
  for (std::string_view setting : kPublicSourceSettings) args.insert(args.end(), {std::string(flag), std::string(setting)});
  args.insert(args.end(), {std::string(flag), "http.curloptResolve=" + pin});
}

// The configured directory comes first, then a non-empty TMPDIR, then /tmp.
std::string tempBase(const atlasSnapshotDeps& deps) {
  if (!deps.tempBase.empty()) return deps.tempBase;
  if (std::optional<std::string> tmp = LookupEnv("TMPDIR"); tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

Result<std::string> makeTempDir(const std::string& base, std::string_view prefix) {
  std::string pattern = JoinPath(base, std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the six X's in place, so after success `pattern` is the name of the new
  // directory, which only its owner can enter.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PathErr("mkdtemp", pattern, errno));
  return pattern;
}

}  // namespace

Result<std::vector<std::string>> systemResolveHost(const Context& ctx, const std::string& host) {
  // getaddrinfo knows nothing of the context, so cancellation is noticed only before the lookup
  // starts.
  if (Error err = ctx.Err()) return Fail(err);
  addrinfo hints{};
  // Both address families are asked for, so that the caller can check each address the host has.
  hints.ai_family = AF_UNSPEC;
  // With a single socket type, an address is not listed again for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (::inet_ntop(p->ai_family, src, buf, sizeof buf) == nullptr) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

bool blockedSourceAddress(const std::string& address) {
  in_addr v4{};
  // inet_pton stores network byte order, while the range table is written in host order.
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return blockedV4(ntohl(v4.s_addr));
  in6_addr v6{};
  // Text that is neither an IPv4 nor an IPv6 address counts as blocked.
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return true;
  const std::uint8_t* b = v6.s6_addr;
  const bool zeroPrefix = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  if (zeroPrefix && b[10] == 0xFF && b[11] == 0xFF) {  // IPv4-mapped
    // The last four bytes form the IPv4 address, which gets the same answer as when written in its
    // plain form.
    return blockedV4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]);
  }
  if (zeroPrefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) {
    return true;  // :: and ::1
  }
  // The mask leaves out the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7 unique local
  // Only the top ten bits are compared, so the second byte may be anything from 0x80 to 0xBF.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xFF) return true;                            // multicast
  return false;
}

// Accepts a plain https URL without user, query or fragment whose host resolves only to addresses
// that are not blocked. `pin` may be null; otherwise it is written only on success, so callers
// must not use it after an error.
Error validateDaemonPublicGitURL(const Context& ctx, const std::string& url, const hostResolver& resolve,
                                 std::string* pin) {
  const Error invalid = NewError("public repository URL is invalid");
  Result<net::URL> u = net::ParseURL(TrimSpace(url));
  if (!u || u->Scheme != "https" || u->Hostname().empty() || u->HasUser || u->ForceQuery || !u->RawQuery.empty() ||
      u->HasFragment || !u->Opaque.empty()) {
    return invalid;
  }
  const std::string host = ToLower(u->Hostname());
  if (host == "localhost" || HasSuffix(host, ".local")) return NewError(kHostsBlocked);
  Result<std::vector<std::string>> addrs = resolve ? resolve(ctx, host) : systemResolveHost(ctx, host);
  if (!addrs || addrs->empty()) return NewError("public repository host cannot be resolved");
  for (const std::string& a : *addrs) {
    // One blocked address refuses the whole host, even when its others are public, because git may
    // connect to any address on the pinned list.
    if (blockedSourceAddress(a)) return NewError(kHostsBlocked);
  }
  if (pin != nullptr) {
    std::vector<std::string> listed;
    // Colons separate the fields of the pin, so IPv6 addresses go in brackets. The result has the
    // form host:443:first,[second], with the URL's own port when it names one.
    for (const std::string& a : *addrs) listed.push_back(Contains(a, ":") ? "[" + a + "]" : a);
    const std::string port = u->Port().empty() ? "443" : u->Port();
    *pin = host + ":" + port + ":" + JoinStrings(listed, ",");
  }
  return {};
}

// Sorts git's error output into a few fixed codes by phrases, which must be lower case because the
// text is lowered first. The order of the groups matters: "unable to access ... returned error:
// 403" has phrases of both the authentication and the network group, and has to come out as
// repository_auth_failed.
Error privateGitError(const std::string& stderrText) {
  const std::string text = ToLower(stderrText);
  auto any = [&text](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(), [&text](std::string_view p) { return Contains(text, p); });
  };
  if (any({"host key verification failed", "remote host identification has changed"})) {
    return NewError("repository_host_key_mismatch");
  }
  if (any({"authentication failed", "permission denied", "repository not found", "access denied", "403", "401",
           "could not read username", "could not read password", "terminal prompts disabled"})) {
    return NewError("repository_auth_failed");
  }
  if (any({"could not resolve", "timed out", "unable to access", "connection"})) {
    return NewError("repository_network_error");
  }
  return NewError("repository_source_failed");
}

AtlasSnapshots::AtlasSnapshots(atlasSnapshotDeps deps) : deps_(std::move(deps)) {
  // A zero or negative timeout means the default one.
  if (deps_.gitTimeout <= Duration::zero()) deps_.gitTimeout = repocache::kGitTimeout;
  // The process environment is read once, here; later changes to it do not reach the git commands.
  if (deps_.env.empty()) deps_.env = Env::FromProcess().List();
}

// Drops every inherited GIT_ variable and turns off the system and global configuration, so the
// user's URL rewrites, credential helpers and hooks set there have no effect on these commands.
std::vector<std::string> AtlasSnapshots::sandboxedEnv() const {
  std::vector<std::string> env;
  for (const std::string& e : deps_.env) {
    if (!HasPrefix(e, "GIT_")) env.push_back(e);
  }
  env.insert(env.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0"});
  return env;
}

// Keeps the user's git configuration and the rest of the environment, so that credential helpers
// and an ssh agent go on working, but replaces whatever could make git or ssh stop and ask a
// question.
std::vector<std::string> AtlasSnapshots::credentialedEnv() const {
  static constexpr std::string_view kDropped[] = {"GIT_SSH",         "GCM_INTERACTIVE",     "GIT_SSH_COMMAND",
                                                  "GIT_SSH_VARIANT", "GIT_TERMINAL_PROMPT", "SSH_ASKPASS_REQUIRE"};
  std::vector<std::string> env;
  for (const std::string& e : deps_.env) {
    // Whole names are compared, so dropping GIT_SSH does not take other names that begin the same
    // way.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (std::find(std::begin(kDropped), std::end(kDropped), name) == std::end(kDropped)) env.push_back(e);
  }
  // The old entries were dropped above, so each of these names appears once. BatchMode makes ssh
  // fail where it would ask, and strict checking refuses a host whose key is not known yet, which
  // privateGitError reports as a key mismatch.
  env.insert(env.end(), {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never", "SSH_ASKPASS_REQUIRE=never",
                         "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o PermitLocalCommand=no"});
  return env;
}

AtlasSnapshots::gitRun AtlasSnapshots::git(const Context& ctx, const std::vector<std::string>& args,
                                           bool credentialed, std::string* stderrOut, Duration limit) const {
  ProcessSpec spec;
  spec.program = deps_.gitProgram;
  spec.args = args;
  spec.env = credentialed ? credentialedEnv() : sandboxedEnv();
  // A limit of zero means the timeout set for all commands.
  spec.timeout = limit > Duration::zero() ? limit : deps_.gitTimeout;
  spec.outputLimit = kAtlasGitStderrLimit;
  gitRun out;
  Result<ProcessResult> r = RunProcess(ctx, spec);
  // A command that could not be run to its end sets `err`; one that ran and exited with a failure
  // has only `ok` false. preparePrivateAtlasSnapshot relies on this difference.
  if (!r) {
    out.err = r.error();
    if (const auto* pe = As<ProcessError>(r.error()); pe != nullptr && stderrOut != nullptr) {
      *stderrOut = pe->Partial().err;
    }
    return out;
  }
  out.ok = r->Success();
  out.out = r->out;
  if (stderrOut != nullptr) *stderrOut = r->err;
  return out;
}

// Returns the record's path, or an empty string when no record was kept. A failed write does not
// stop the snapshot; pruning just will not know of it after a crash.
std::string AtlasSnapshots::writeRecord(const std::string& repo, const std::string& tmp,
                                        const std::string& target) const {
  if (deps_.recordsDir.empty()) return {};
  if (MkdirAll(deps_.recordsDir, 0700)) return {};
  const std::string path = JoinPath(deps_.recordsDir, PathBase(tmp) + ".json");
  // pruneStaleAtlasSnapshots reads these three keys back, so the names have to stay the same in
  // both places.
  const OrderedJson record = {{"repository", repo}, {"dir", tmp}, {"worktree", target}};
  if (WriteFileAtomic(path, MarshalGo(record), 0600)) return {};
  return path;
}

void AtlasSnapshots::removeWorktree(const std::string& repo, const std::string& target) const {
  // Never cancelled: the user's repository must not keep the registration.
  (void)git(Context::Background(), {"-c", "core.hooksPath=/dev/null", "-C", repo, "worktree", "remove", "--force",
                                    "--", target});
}

Result<atlasSnapshot> AtlasSnapshots::prepareLocal(const Context& ctx, const std::string& tmp,
                                                   const std::string& target, const codeAtlasSource& source) const {
  // Good only until `worktree add` has been tried, because it removes just the temporary
  // directory. From then on the repository may hold a registration, and `cleanup` is needed.
  auto fail = [&tmp](std::string_view text) -> Result<atlasSnapshot> {
    removeTree(tmp);
    return Fail(NewError(std::string(text)));
  };
  const std::string repo = source.localPath;
  if (execenv::validateLocalPath(repo, deps_.homeDir)) return fail("local repository is unavailable");
  gitRun check = git(ctx, {"-C", repo, "rev-parse", "--is-inside-work-tree"});
  // In a bare repository this command succeeds and prints "false", so the exit status alone is not
  // enough.
  if (!check.ok || TrimSpace(check.out) != "true") return fail("local source is not a Git repository");
  // Recorded before git registers it, so a crash at any point leaves a record.
  const std::string record = writeRecord(repo, tmp, target);
  const std::string revision = source.revision.empty() ? "HEAD" : source.revision;
  // The worktree holds committed content only; uncommitted changes of the user are not in it. It
  // is detached, so no branch is created or moved, and the hooks setting keeps the repository's
  // post-checkout hook from running.
  gitRun add = git(ctx, {"-c", "core.hooksPath=/dev/null", "-C", repo, "worktree", "add", "--detach", "--", target,
                         revision});
  // Unregisters first, then deletes the files, and removes the record last, so that a crash in
  // between still leaves the record for pruning. The lambda holds `this`, so the AtlasSnapshots
  // object must outlive the snapshot it returns.
  auto cleanup = [this, repo, tmp, target, record] {
    removeWorktree(repo, target);
    removeTree(tmp);
    if (!record.empty()) (void)::unlink(record.c_str());
  };
  if (!add.ok) {
    cleanup();  // a half-made worktree is unregistered too
    return Fail(NewError("failed to create committed local repository snapshot"));
  }
  return atlasSnapshot{target, cleanup};
}

// On an error `target` may be left half filled; the caller, prepareCodeAtlasSnapshot, removes the
// directory around it.
Error AtlasSnapshots::preparePrivateAtlasSnapshot(const Context& ctx, const std::string& target,
                                                  const codeAtlasContextRecord& atlas) const {
  const std::string& url = atlas.capability.source.repositoryURL;
  if (Error err = protocol::ValidateAtlasDeviceRepository(url)) return err;
  const bool gitee = HasPrefix(url, "https://gitee.com/") || HasPrefix(url, "git@gitee.com:") ||
                     HasPrefix(url, "ssh://git@gitee.com/");
  // The address check accepts https URLs alone, while the repository may be given in an ssh form,
  // so an https URL made up for the same host is checked in its place.
  const std::string probe = std::string("https://") + (gitee ? "gitee.com" : "github.com") + "/repository.git";
  if (validateDaemonPublicGitURL(ctx, probe, deps_.resolve)) return NewError("repository_source_failed");

  // A single deadline covers the clone, the checkout and the removal of the remote together.
  auto [cloneCtx, cancel] = WithTimeout(ctx, kPrivateCloneTimeout);
  // Settings given with -c before the subcommand last for that command only, so the checkout below
  // names the hooks setting again. With --no-checkout the working tree stays empty until the
  // wanted revision is known.
  std::vector<std::string> args = {"-c", "core.hooksPath=/dev/null", "-c", "protocol.allow=never",
                                   "-c", "protocol.https.allow=always", "-c", "protocol.ssh.allow=always",
                                   "-c", "http.followRedirects=false", "-c", "http.sslVerify=true",
                                   "clone", "--no-checkout", "--no-tags"};
  const std::string& ref = atlas.capability.source.ref;
  if (!ref.empty()) args.insert(args.end(), {"--branch", ref, "--single-branch"});
  args.insert(args.end(), {"--", url, target});
  std::string stderrText;
  gitRun clone = git(cloneCtx, args, /*credentialed=*/true, &stderrText, kPrivateCloneTimeout);
  if (!clone.ok) {
    // Tested before the error text is sorted, since a clone that was cut off may have left little
    // or no output to judge by.
    if (cloneCtx.Err() || clone.err) return NewError("repository_network_error");
    return privateGitError(stderrText);
  }
  const std::string& revision = atlas.capability.source.revision;
  // A revision that the clone does not contain, such as one outside the single branch fetched,
  // fails here.
  if (!git(cloneCtx, {"-C", target, "-c", "core.hooksPath=/dev/null", "checkout", "--detach",
                      revision.empty() ? "HEAD" : revision})
           .ok) {
    return NewError("repository_revision_unavailable");
  }
  // The snapshot keeps no remote, so a later plain fetch or push in it has no origin to go to.
  if (!git(cloneCtx, {"-C", target, "remote", "remove", "origin"}).ok) return NewError("repository_source_failed");
  cancel();
  return {};
}

// Makes the source directory for a task and returns it with the function that removes it, which
// the caller must run once done. Whatever fails after the temporary directory exists removes that
// directory before returning.
Result<atlasSnapshot> AtlasSnapshots::prepareCodeAtlasSnapshot(const Context& ctx, const Task& task) const {
  std::optional<codeAtlasContextRecord> atlas = decodeCodeAtlasContext(task);
  // A task without an atlas context is no error: it gets an empty path and a cleanup that does
  // nothing.
  if (!atlas) return atlasSnapshot{"", [] {}};
  Result<std::string> tmpDir = makeTempDir(tempBase(deps_), "tavix-code-atlas-");
  if (!tmpDir) return Fail(NewError("failed to allocate isolated source snapshot"));
  const std::string tmp = *tmpDir;
  const std::string target = JoinPath(tmp, "source");
  auto base = [tmp] { removeTree(tmp); };
  auto fail = [&tmp](const Error& err) -> Result<atlasSnapshot> {
    removeTree(tmp);
    return Fail(err);
  };
  const codeAtlasSource& source = atlas->capability.source;
  // Checked before any git command sees it: the checkouts pass the revision without a "--" in
  // front, and a full hex name cannot be taken for an option.
  if (!source.revision.empty() && !validRevision(source.revision)) {
    return fail(NewError("invalid source revision"));
  }
  // A conversation may go without source; the empty temporary directory itself is then the
  // snapshot.
  if (source.kind == "none") {
    if (atlas->capability.phase == "conversation") return atlasSnapshot{tmp, base};
    return fail(NewError("invalid source kind"));
  }
  // prepareLocal removes `tmp` itself on failure, so its result is returned without `fail`.
  if (source.kind == "local") return prepareLocal(ctx, tmp, target, source);
  if (source.kind == "public_git") {
    std::string pin;
    if (Error err = validateDaemonPublicGitURL(ctx, source.repositoryURL, deps_.resolve, &pin)) return fail(err);
    std::vector<std::string> args = {"-c", "core.hooksPath=/dev/null"};
    addPublicSourceSettings(args, "-c", pin);
    args.insert(args.end(), {"clone", "--no-tags", "--filter=blob:none"});
    // --config is an option of clone, so this call has to come after the subcommand, while the -c
    // settings above have to come before it.
    addPublicSourceSettings(args, "--config", pin);
    if (std::string ref = TrimSpace(source.ref); !ref.empty()) {
      args.insert(args.end(), {"--branch", ref, "--single-branch"});
    }
    // The "--" ends the options, so the URL and the path are read as plain arguments whatever they
    // begin with.
    args.insert(args.end(), {"--", source.repositoryURL, target});
    if (!git(ctx, args).ok) return fail(NewError("failed to clone public repository"));
    if (!source.revision.empty()) {
      // The blobs of the revision are fetched now, from the pinned host alone.
      std::vector<std::string> checkout = {"-C", target, "-c", "core.hooksPath=/dev/null"};
      addPublicSourceSettings(checkout, "-c", pin);
      checkout.insert(checkout.end(), {"checkout", "--detach", source.revision});
      if (!git(ctx, checkout).ok) return fail(NewError("repository_revision_unavailable"));
    }
    return atlasSnapshot{target, base};
  }
  if (source.kind == "private_git") {
    if (Error err = preparePrivateAtlasSnapshot(ctx, target, *atlas)) return fail(err);
    return atlasSnapshot{target, base};
  }
  return fail(NewError("unsupported code atlas source kind"));
}

// Takes a full snapshot just to learn which commit it stands on, and reports that commit's name as
// JSON in the comment.
Result<TaskResult> AtlasSnapshots::verifyAtlasRepository(const Context& ctx, const Task& task) const {
  auto [vctx, cancel] = WithTimeout(ctx, kSourceVerificationTimeout);
  Result<atlasSnapshot> snap = prepareCodeAtlasSnapshot(vctx, task);
  if (!snap) return Fail(snap.error());
  gitRun head = git(vctx, {"-C", snap->dir, "rev-parse", "HEAD"});
  // Run before the outcome is looked at, so that neither the error return nor the normal one
  // leaves the snapshot behind.
  snap->cleanup();
  const std::string revision = TrimSpace(head.out);
  if (!head.ok || !validRevision(revision)) return Fail(NewError("repository_revision_unavailable"));
  TaskResult r;
  r.Status = "completed";
  r.Comment = MarshalGo(OrderedJson{{"revision", revision}});
  return r;
}

// Clears up after runs that ended without their cleanup. It cannot tell a stale record from that
// of a snapshot still in use, so it must not run while a local snapshot is live.
int AtlasSnapshots::pruneStaleAtlasSnapshots() const {
  if (deps_.recordsDir.empty()) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(deps_.recordsDir, ec);
  // A records directory that does not exist yet simply means that there is nothing to prune.
  if (ec) return 0;
  int handled = 0;
  for (const auto& entry : it) {
    const std::string path = entry.path().string();
    if (!HasSuffix(path, ".json")) continue;
    Result<std::string> text = ReadFile(path);
    Result<Json> rec = text ? ParseJSON(*text) : Result<Json>(Fail(text.error()));
    if (rec && rec->is_object()) {
      const std::string repo = rec->value("repository", "");
      const std::string dir = rec->value("dir", "");
      const std::string worktree = rec->value("worktree", "");
      // Only what this daemon made: a snapshot directory of ours and its source.
      if (!repo.empty() && HasPrefix(PathBase(dir), "tavix-code-atlas-") && worktree == JoinPath(dir, "source")) {
        // With the directory gone there is nothing for git to remove, so `worktree prune` is used
        // to drop registrations whose directories are missing.
        if (PathExists(worktree)) {
          removeWorktree(repo, worktree);
        } else {
          (void)git(Context::Background(), {"-C", repo, "worktree", "prune"});
        }
        removeTree(dir);
      }
    }
    (void)::unlink(path.c_str());
    // Counts records, including unreadable ones and those that did not match; each is deleted so
    // that it is not looked at again on the next run.
    ++handled;
  }
  return handled;
}

}  // namespace tavix::daemon
