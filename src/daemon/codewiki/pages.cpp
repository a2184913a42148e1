// The pages of a wiki checkout.
#include "daemon/codewiki/pages.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "daemon/codewiki/checkout.h"

namespace tavix::codewiki {
namespace {

namespace stdfs = std::filesystem;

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

Result<std::vector<CodeWikiPage>> CollectWikiPages(const std::string& wikiDir) {
  std::error_code ec;
  if (!stdfs::is_directory(wikiDir, ec)) {
    return Fail(PathErr("stat", wikiDir, ec ? ec.value() : ENOTDIR));
  }
  std::vector<CodeWikiPage> pages;
  stdfs::recursive_directory_iterator it(wikiDir, ec), end;
  if (ec) return Fail(PathErr("open", wikiDir, ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(PathErr("walk", wikiDir, ec.value()));
    const stdfs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (HasPrefix(name, ".")) it.disable_recursion_pending();
      continue;
    }
    if (!HasSuffix(name, ".md") || !entry.is_regular_file(ec)) continue;
    const std::uintmax_t size = entry.file_size(ec);
    if (ec || size > kMaxWikiPageBytes) continue;
    Result<std::string> content = ReadRegularFile(entry.path().string(), kMaxWikiPageBytes);
    if (!content) return Fail(content.error());
    CodeWikiPage page;
    page.Path = entry.path().lexically_relative(wikiDir).generic_string();
    page.Title = wikiPageTitle(*content, name);
    page.Content = std::move(*content);
    pages.push_back(std::move(page));
  }
  if (ec) return Fail(PathErr("walk", wikiDir, ec.value()));
  std::sort(pages.begin(), pages.end(), [](const CodeWikiPage& a, const CodeWikiPage& b) { return a.Path < b.Path; });
  return pages;
}

}  // namespace tavix::codewiki
