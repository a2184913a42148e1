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

// Every ".md" file of at most 2 MiB below the directory, outside subdirectories whose
// names begin with ".", sorted by path (bytes); an error when the directory cannot be
// read.
Result<std::vector<CodeWikiPage>> CollectWikiPages(const std::string& wikiDir);

// A page's title: the front matter's title, else the first "# " line, else the file
// name without ".md".
std::string wikiPageTitle(std::string_view content, std::string_view fileName);

}  // namespace tavix::codewiki
