// The pages of a wiki checkout as they are uploaded, and where a wiki-maintaining
// task's pages live.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/codewiki/cache.h"

namespace tavix::codewiki {

// Where a task's wiki checkout and its pages are.
struct CodeWikiSyncSource {
  std::string ProjectID;
  std::string CheckoutDir;
  std::string WikiDir;
};

// The source of a task whose agent's runtime configuration names a wiki with a project
// id; none without one. The checkout is local_dir, or envRoot/workdir/dir_name (envRoot:
// the task's environment root). The pages directory is the checkout's
// config.paths.wiki ("wiki" by default), which must be a plain relative path.
Result<std::optional<CodeWikiSyncSource>> ResolveCodeWikiSync(const std::string& runtimeConfig,
                                                              const std::string& envRoot);

// Every regular ".md" file of at most 2 MiB below the wiki directory, outside
// subdirectories whose names begin with ".", sorted by path (bytes). Nothing is reached
// through a symbolic link: the wiki directory and each directory between it and the
// checkout are opened without following one (a link there is an error that says so),
// and links below it, to files or directories, are passed over. An error as well when
// a directory cannot be read or the wiki directory is not inside the checkout.
Result<std::vector<CodeWikiPage>> CollectWikiPages(const std::string& checkoutDir, const std::string& wikiDir);
// The same with the wiki directory's parent as the checkout.
Result<std::vector<CodeWikiPage>> CollectWikiPages(const std::string& wikiDir);

// A page's title: the front matter's title, else the first "# " line, else the file
// name without ".md".
std::string wikiPageTitle(std::string_view content, std::string_view fileName);

}  // namespace tavix::codewiki
