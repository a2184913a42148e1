// The pages of a wiki checkout.
#include "daemon/codewiki/pages.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/codewiki/checkout.h"

namespace tavix::codewiki {
namespace {

bool validRelativeDirPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '~' || Contains(path, "\\")) return false;
  for (const std::string& elem : Split(path, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

// The text after a leading "---" line up to the next line that begins with "---".
std::optional<std::string_view> wikiFrontmatterBlock(std::string_view content) {
  if (!HasPrefix(content, "---\n")) return std::nullopt;
  std::string_view rest = content.substr(4);
  const std::size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

// An open descriptor, closed when the handle goes.
struct fdHandle {
  int fd = -1;
  fdHandle() = default;
  explicit fdHandle(int f) : fd(f) {}
  fdHandle(fdHandle&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  fdHandle& operator=(fdHandle&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~fdHandle() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

// The directory `name` below `parent`, refused when it is a symbolic link (which
// would lead the upload out of the checkout) or no directory.
Result<fdHandle> openDirNoFollow(int parent, const std::string& name, const std::string& path) {
  fdHandle d(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d) return d;
  const int err = errno;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Fail(Errorf("code wiki directory {} is a symbolic link; links are not followed", path));
  }
  return Fail(PathErr("open", path, err));
}

// The content of the regular file `name` below `dir`, none when it is a link, no
// regular file or larger than a page may be.
Result<std::optional<std::string>> readPageNoFollow(int dir, const std::string& name, const std::string& path) {
  fdHandle f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) {
    if (errno == ELOOP || errno == ENXIO) return std::optional<std::string>();
    return Fail(PathErr("open", path, errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxWikiPageBytes) {
    return std::optional<std::string>();
  }
  std::string content;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathErr("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Grown since the stat: not a page either.
    if (content.size() > kMaxWikiPageBytes) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(content));
}

// Adds the pages below the open directory (at `relDir` of the wiki, "" for its root):
// regular ".md" files and the directories whose names do not begin with "."; links of
// either kind are passed over, never followed.
Error collectBelow(int dirFd, const std::string& root, const std::string& relDir, std::vector<CodeWikiPage>& pages) {
  const std::string here = relDir.empty() ? root : JoinPath(root, relDir);
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return PathErr("open", here, errno);
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    const int err = errno;
    ::close(listFd);
    return PathErr("open", here, err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(list, ::closedir);
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(list);
    if (e == nullptr) {
      if (errno != 0) return PathErr("walk", here, errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return PathErr("stat", JoinPath(here, name), errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (!HasPrefix(name, ".")) entries.emplace_back(name, true);
    } else if (S_ISREG(st.st_mode) && HasSuffix(name, ".md")) {
      entries.emplace_back(name, false);
    }
  }
  for (const auto& [name, isDir] : entries) {
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    if (isDir) {
      fdHandle sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Replaced by a link or removed since the listing: passed over.
      if (!sub) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
        return PathErr("open", JoinPath(root, rel), errno);
      }
      if (Error err = collectBelow(sub.fd, root, rel, pages)) return err;
      continue;
    }
    Result<std::optional<std::string>> content = readPageNoFollow(dirFd, name, JoinPath(root, rel));
    if (!content) return content.error();
    if (!*content) continue;
    CodeWikiPage page;
    page.Path = rel;
    page.Title = wikiPageTitle(**content, name);
    page.Content = std::move(**content);
    pages.push_back(std::move(page));
  }
  return {};
}

}  // namespace

std::string wikiPageTitle(std::string_view content, std::string_view fileName) {
  if (std::optional<std::string_view> block = wikiFrontmatterBlock(content)) {
    static const RE2 kTitle(R"re((?m)^title:\s*"?(.+?)"?\s*$)re");
    std::string title;
    if (RE2::PartialMatch(*block, kTitle, &title)) {
      if (std::string t = TrimSpace(title); !t.empty()) return t;
    }
  }
  for (const std::string& line : Split(content, "\n")) {
    if (!HasPrefix(line, "# ")) continue;
    if (std::string t = TrimSpace(std::string_view(line).substr(2)); !t.empty()) return t;
  }
  return TrimSuffix(fileName, ".md");
}

Result<std::optional<CodeWikiSyncSource>> ResolveCodeWikiSync(const std::string& runtimeConfig,
                                                              const std::string& envRoot) {
  Result<std::optional<codeWikiSpec>> parsed = parseCodeWiki(runtimeConfig);
  if (!parsed) return Fail(parsed.error());
  if (!*parsed || (*parsed)->ProjectID.empty()) return std::optional<CodeWikiSyncSource>();
  const codeWikiSpec& spec = **parsed;
  const std::string checkout = codeWikiCheckoutDir(JoinPath(envRoot, "workdir"), spec);
  std::string rel;
  if (auto paths = spec.Config.find("paths"); spec.Config.is_object() && paths != spec.Config.end() &&
                                              paths->is_object()) {
    if (auto wiki = paths->find("wiki"); wiki != paths->end() && wiki->is_string()) {
      rel = TrimSpace(wiki->get<std::string>());
    }
  }
  if (rel.empty()) rel = "wiki";
  if (!validRelativeDirPath(rel)) return Fail(NewError("runtime_config.code_wiki.config.paths.wiki is invalid"));
  return std::optional<CodeWikiSyncSource>(CodeWikiSyncSource{spec.ProjectID, checkout, JoinPath(checkout, rel)});
}

Result<std::vector<CodeWikiPage>> CollectWikiPages(const std::string& checkoutDir, const std::string& wikiDir) {
  const std::string base = CleanPath(checkoutDir);
  const std::string root = CleanPath(wikiDir);
  std::string rel;
  if (root != base) {
    if (!HasPrefix(root, base == "/" ? base : base + "/")) {
      return Fail(Errorf("code wiki directory {} is not inside the checkout {}", root, base));
    }
    rel = root.substr(base == "/" ? 1 : base.size() + 1);
  }
  // The checkout itself is where the configuration put it; everything from there
  // down is the repository's content and is opened without following a link.
  fdHandle dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(PathErr("open", base, errno));
  std::string at = base;
  for (const std::string& elem : rel.empty() ? std::vector<std::string>{} : Split(rel, "/")) {
    at = JoinPath(at, elem);
    Result<fdHandle> next = openDirNoFollow(dir.fd, elem, at);
    if (!next) return Fail(next.error());
    dir = std::move(*next);
  }
  std::vector<CodeWikiPage> pages;
  if (Error err = collectBelow(dir.fd, root, "", pages)) return Fail(err);
  std::sort(pages.begin(), pages.end(), [](const CodeWikiPage& a, const CodeWikiPage& b) { return a.Path < b.Path; });
  return pages;
}

Result<std::vector<CodeWikiPage>> CollectWikiPages(const std::string& wikiDir) {
  const std::string root = CleanPath(wikiDir);
  return CollectWikiPages(PathDir(root), root);
}

}  // namespace tavix::codewiki
