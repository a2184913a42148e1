/*
 * Finds nestvault links in a comment body, reads the output files they name, uploads them and
 * points the links at the uploaded copies. collectZiverERNestvaultMedia runs first and does all
 * local checks and reading, so a bad link or an oversized set fails before any upload. Its list
 * then feeds both maskZiverERNestvaultTargets, which puts in placeholder links, and
 * uploadAndRewriteZiverERNestvaultMedia, which puts in the final ones. Files must lie under the
 * outputs root after symbolic links are resolved, and they share one size limit.
 */
#include "cli/media_bridge.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/local_path_links.h"
#include "cli/upload.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Both paths must be absolute and already resolved, as this compares text only. The slash at the
// end of the prefix keeps "/a/outputs2" from counting as inside "/a/outputs".
std::string relativeTo(const std::string& root, const std::string& target) {
  if (target == root) return ".";
  std::string prefix = root == "/" ? root : root + "/";
  if (HasPrefix(target, prefix)) return target.substr(prefix.size());
  // Count how far up from root the common ancestor lies; only "outside" matters here.
  return "../" + target;
}

// Reads at most `limit` + 1 bytes of a regular file, never through a symbolic link.
Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  // O_NOFOLLOW refuses a link put in place of the file after its path was resolved. O_NONBLOCK
  // keeps the open from hanging on a FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(PathErr("open", path, errno));
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the answer is about the very file that
  // is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(NewError("path is not a regular file"));
  }
  std::string data;
  char buf[65536];
  // Reading stops once the data is longer than `limit`, so a result longer than the limit tells
  // the caller the file is too big without reading all of it.
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return Fail(PathErr("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<nestvaultParse> parseZiverERNestvaultLocalPath(std::string_view rawTarget) {
  std::string target = TrimSpace(rawTarget);
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return nestvaultParse{};
  }
  if (uriScheme(target) != "nestvault") return nestvaultParse{};
  std::string_view rest = std::string_view(target).substr(target.find(':') + 1);
  bool extras = rest.find_first_of("?#") != std::string_view::npos;
  std::string_view beforeExtras = rest.substr(0, rest.find_first_of("?#"));
  std::string_view authority, rawPath = beforeExtras;
  // Without "//" the authority stays empty, so "nestvault:/a" fails the host check below.
  if (HasPrefix(beforeExtras, "//")) {
    std::string_view afterSlashes = beforeExtras.substr(2);
    std::size_t slash = afterSlashes.find('/');
    authority = afterSlashes.substr(0, slash);
    rawPath = slash == std::string_view::npos ? std::string_view() : afterSlashes.substr(slash);
  }
  bool userInfo = authority.find('@') != std::string_view::npos;
  std::string_view host = userInfo ? authority.substr(authority.rfind('@') + 1) : authority;
  if (!EqualFold(host, "local")) {
    return Fail(Errorf("unsupported nestvault URI {}: only nestvault://local/... can be uploaded",
                       Quote(target)));
  }
  if (extras || userInfo) {
    return Fail(Errorf("unsupported nestvault URI {}: query, fragment, and user info are not allowed",
                       Quote(target)));
  }
  // Decoding comes after the splitting, so an escaped "%3F" becomes a "?" in the file name and
  // does not start a query.
  auto path = net::PathUnescape(rawPath);
  if (!path) return nestvaultParse{};  // not a URL after all
  if (path->empty() || path->front() != '/') {
    return Fail(Errorf("invalid nestvault URI {}: expected an absolute local path", Quote(target)));
  }
  return nestvaultParse{true, CleanPath(*path)};
}

Result<std::string> ziverEROutputsRoot(const CommandEnv& env) {
  std::string home = env.HomeDir();
  if (home.empty()) {
    return Fail(Wrap(NewError("$HOME is not defined"), "resolve home directory for ZiverER outputs"));
  }
  std::string root = JoinPath(home, ".ziverer", "outputs");
  if (root.front() != '/') {
    std::string base = env.workDir;
    if (base.empty()) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return Fail(Wrapf(ErrnoErr(errno), "resolve ZiverER outputs root {}", Quote(root)));
      }
      base = cwd;
    }
    root = JoinPath(base, root);
  }
  char buf[PATH_MAX];
  // Resolved files are compared with this root by prefix, so links in the root must be resolved as
  // well, for instance when the home directory is itself a link. A root that cannot be resolved is
  // used in its cleaned form.
  if (::realpath(root.c_str(), buf) != nullptr) return std::string(buf);
  return CleanPath(root);
}

Result<resolvedOutputFile> resolveZiverEROutputPath(const std::string& root,
                                                    const std::string& path) {
  char buf[PATH_MAX];
  // Resolving before the comparison means that a link inside the root leading elsewhere is judged
  // by where it leads. A missing file fails here.
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(PathErr("lstat", path, errno));
  std::string resolved = buf;
  std::string rel = relativeTo(root, resolved);
  // The root itself gives "." and passes this test, but fails below because it is a directory.
  if (rel == ".." || HasPrefix(rel, "../")) {
    return Fail(Errorf("path resolves outside the allowed ZiverER outputs root {}", Quote(root)));
  }
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return Fail(PathErr("stat", resolved, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NewError("path is not a regular file"));
  return resolvedOutputFile{resolved, static_cast<std::size_t>(st.st_size)};
}

Result<std::vector<pendingZiverERNestvaultMedia>> collectZiverERNestvaultMedia(
    const CommandEnv& env, std::string_view body) {
  std::vector<pendingZiverERNestvaultMedia> media;
  if (!env.agentContext) return media;
  std::vector<nestvaultReference> refs;
  for (const auto& finding : findLocalPathLinks(env.workDir, body)) {
    auto parsed = parseZiverERNestvaultLocalPath(finding.Target);
    if (!parsed) return Fail(parsed.error());
    if (parsed->isNestvault) refs.push_back({finding.Target, parsed->path});
  }
  // Without references the outputs root is not needed, so a missing home directory does no harm.
  if (refs.empty()) return media;
  auto root = ziverEROutputsRoot(env);
  if (!root) return Fail(root.error());
  std::size_t total = 0;
  for (const auto& ref : refs) {
    auto file = resolveZiverEROutputPath(*root, ref.path);
    if (!file) return Fail(Wrapf(file.error(), "resolve ZiverER media {}", Quote(ref.target)));
    bool known = false;
    for (auto& m : media) {
      // Files are matched by resolved path, so two spellings or a link to the same file are
      // uploaded once, with both targets kept for the rewriting.
      if (m.path == file->path) {
        m.targets.push_back(ref.target);
        known = true;
        break;
      }
    }
    if (known) continue;
    // Stands after the search for known files, so repeated references do not use up the count.
    if (media.size() >= kMaxNestvaultMediaFiles) {
      return Fail(Errorf("comment references more than {} ZiverER output files; split the delivery "
                         "into multiple comments",
                         kMaxNestvaultMediaFiles));
    }
    // This cannot wrap, because each file added to `total` was at most as large as what was left.
    // With a limit of 100 and 60 used, a file of 40 still fits and one of 41 does not.
    std::size_t left = kMaxNestvaultMediaBytes - total;
    if (file->size > left) {
      return Fail(Errorf("ZiverER output files exceed the {} MB automatic upload limit",
                         kMaxNestvaultMediaBytes / kMiB));
    }
    auto data = readRegularFile(file->path, left);
    if (!data) return Fail(Wrapf(data.error(), "read ZiverER media {}", Quote(file->path)));
    // Checked again on the bytes actually read, since the file may have grown after its size was
    // taken.
    if (data->size() > left) {
      return Fail(Errorf("ZiverER output files exceed the {} MB automatic upload limit; attach "
                         "larger outputs explicitly",
                         kMaxNestvaultMediaBytes / kMiB));
    }
    total += data->size();
    media.push_back({file->path, std::move(*data), {ref.target}});
  }
  return media;
}

// The placeholder ends in the file's index in `media`, so all targets of one file share a link.
// Its https scheme is one that classifyLocalPathTarget does not report.
std::string maskZiverERNestvaultTargets(std::string_view body,
                                        const std::vector<pendingZiverERNestvaultMedia>& media) {
  std::vector<std::pair<std::string, std::string>> targets;
  for (std::size_t i = 0; i < media.size(); ++i) {
    for (const auto& t : media[i].targets) {
      targets.emplace_back(t, "https://" + std::string(kNestvaultMaskHost) + "/" + std::to_string(i));
    }
  }
  return replaceLinkDestinations(body, targets);
}

// `body` must still hold the original nestvault targets and not the masked links, because those
// targets are what is searched for. The first failure returns an error and no body.
Result<rewrittenBody> uploadAndRewriteZiverERNestvaultMedia(
    const CommandEnv& env, const Context& ctx, const APIClient& client, std::string_view issueID,
    std::string_view body, const std::vector<pendingZiverERNestvaultMedia>& media) {
  rewrittenBody out;
  std::vector<std::pair<std::string, std::string>> targets;
  for (const auto& m : media) {
    auto att = uploadFile(client, ctx, m.data, m.path, issueID, true);
    if (!att) return Fail(Wrapf(att.error(), "upload ZiverER media {}", m.path));
    out.attachmentIDs.push_back(att->ID);
    // An empty URL would leave the rewritten links without a destination.
    if (TrimSpace(att->MarkdownURL).empty()) {
      return Fail(Errorf("upload ZiverER media {}: server response missing durable markdown_url",
                         m.path));
    }
    for (const auto& t : m.targets) targets.emplace_back(t, att->MarkdownURL);
    env.Err() << "Uploaded ZiverER media " << m.path << "\n";
  }
  // One pass after all uploads places every link by its position in the original text, so inserted
  // URLs are not searched again.
  out.body = replaceLinkDestinations(body, targets);
  return out;
}

}  // namespace tavix::cli
