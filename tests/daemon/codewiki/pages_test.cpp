// The pages a wiki checkout uploads, their titles, and where a task's pages live.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/codewiki/pages.h"
#include "support/temp_home.h"

namespace tavix::codewiki {
namespace {

// The parent directories are made first, so a test can name a nested file directly. A failed
// ASSERT in here returns from the helper alone and the calling test goes on, already marked as
// failed.
void write(const testsupport::TempHome& home, const std::string& rel, const std::string& content) {
  ASSERT_FALSE(MkdirAll(PathDir(home.Join(rel)), 0755));
  ASSERT_FALSE(WriteFileAtomic(home.Join(rel), content, 0644));
}

// Four of the eight files are pages. A leading dot excludes a directory with everything below it
// but not a file: .hidden.md is collected, .obsidian/cache.md is not.
TEST(CollectWikiPagesTest, SortedMarkdownOutsideHiddenDirectories) {
  testsupport::TempHome home;
  write(home, "wiki/zeta.md", "---\ntitle: \"Quoted Zeta\"\n---\n# Heading\n");
  write(home, "wiki/alpha/b.md", "text\n# Alpha B\n");
  write(home, "wiki/alpha/a.md", "no heading at all\n");
  write(home, "wiki/.hidden.md", "# Hidden file\n");
  write(home, "wiki/.obsidian/cache.md", "# not a page\n");
  write(home, "wiki/alpha/.git/x.md", "# not a page\n");
  write(home, "wiki/readme.txt", "not markdown");
  // One byte above the limit, the smallest size that has to be left out.
  write(home, "wiki/big.md", std::string(kMaxWikiPageBytes + 1, 'x'));

  Result<std::vector<CodeWikiPage>> pages = CollectWikiPages(home.Join("wiki"));
  ASSERT_TRUE(pages) << pages.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const CodeWikiPage& p : *pages) got.emplace_back(p.Path, p.Title);
  // Paths are relative to the wiki directory and in byte order, where '.' comes before the
  // letters, so .hidden.md is first. The page a.md has no heading and takes its title from the
  // file name without the extension.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{".hidden.md", "Hidden file"},
                                                                    {"alpha/a.md", "a"},
                                                                    {"alpha/b.md", "Alpha B"},
                                                                    {"zeta.md", "Quoted Zeta"}}));
  // Index 3 is zeta.md. The front matter supplies the title but stays in the content, which is
  // passed on unchanged.
  EXPECT_EQ((*pages)[3].Content, "---\ntitle: \"Quoted Zeta\"\n---\n# Heading\n");
}

// A missing directory must be distinguishable from an empty wiki, so it gives an error and not an
// empty list.
TEST(CollectWikiPagesTest, AMissingDirectoryIsAnError) {
  testsupport::TempHome home;
  EXPECT_FALSE(CollectWikiPages(home.Join("nope")));
}

// The target is stored as given and a relative one is resolved from the link's own directory:
// "../../secret" in repo/wiki leads to secret beside repo.
void link(const testsupport::TempHome& home, const std::string& target, const std::string& rel) {
  ASSERT_FALSE(MkdirAll(PathDir(home.Join(rel)), 0755));
  ASSERT_EQ(::symlink(target.c_str(), home.Join(rel).c_str()), 0) << rel;
}

// A wiki repository can commit links; what they point at (the daemon's own files, the
// process's environment, anything the user can read) is never a page.
TEST(CollectWikiPagesTest, LinksBelowTheWikiAreNeverFollowed) {
  testsupport::TempHome home;
  write(home, "secret/config.json", R"({"token":"tavix_pat_secret"})");
  write(home, "secret/notes.md", "# outside the checkout\n");
  write(home, "repo/wiki/page.md", "# Page\n");
  link(home, "../../secret/config.json", "repo/wiki/leak-config.md");
  link(home, "/proc/self/environ", "repo/wiki/env.md");
  link(home, home.Join("secret/notes.md"), "repo/wiki/abs.md");
  // A link to a directory: following it would bring in notes.md, a real Markdown file outside the
  // checkout.
  link(home, "../../secret", "repo/wiki/outside");
  // Even a link to a page of the same directory is left out, so the rule does not depend on where
  // a link leads.
  link(home, "page.md", "repo/wiki/alias.md");

  // The two-argument form takes the checkout first and the pages directory second; the page paths
  // are still relative to the second.
  Result<std::vector<CodeWikiPage>> pages = CollectWikiPages(home.Join("repo"), home.Join("repo/wiki"));
  ASSERT_TRUE(pages) << pages.error().Message();
  std::vector<std::string> paths;
  for (const CodeWikiPage& p : *pages) paths.push_back(p.Path);
  EXPECT_EQ(paths, std::vector<std::string>{"page.md"});
}

// In the second case the directory asked for is a real one, reached through a linked parent. The
// error names the link, repo/docs, and not the requested repo/docs/pages.
TEST(CollectWikiPagesTest, ALinkedWikiDirectoryOrAncestorIsRefused) {
  testsupport::TempHome home;
  write(home, "outside/pages/x.md", "# Outside\n");
  struct Case {
    std::string name, linkAt, target, wikiDir;
  } cases[] = {
      {"the wiki directory", "repo/wiki", "outside/pages", "repo/wiki"},
      {"an ancestor inside the checkout", "repo/docs", "outside", "repo/docs/pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both links are made in the same home and stay there, which is why repo/wiki is still a link
    // after the loop.
    link(home, home.Join(c.target), c.linkAt);
    Result<std::vector<CodeWikiPage>> pages = CollectWikiPages(home.Join("repo"), home.Join(c.wikiDir));
    ASSERT_FALSE(pages) << "collected " << pages->size() << " pages through the link";
    EXPECT_EQ(pages.error().Message(),
              "code wiki directory " + home.Join(c.linkAt) + " is a symbolic link; links are not followed");
  }
  // The single-directory form refuses a linked root as well.
  EXPECT_FALSE(CollectWikiPages(home.Join("repo/wiki")));
}

TEST(WikiPageTitleTest, FrontMatterThenHeadingThenFileName) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"---\ntitle: Plain  \n---\n# H\n", "Plain"},
      {"---\ntitle: \"In quotes\"\n---\n", "In quotes"},
      // Without a title in the front matter, its YAML comment is the first "# " line.
      {"---\n# a comment\nauthor: x\n---\n# Real\n", "a comment"},
      {"---\ntitle: never closed\n# Later\n", "Later"},
      {"#NoBlank\n# Second\n", "Second"},
      {"plain text\n", "page"},
  };
  // The rows show the order of the sources. A front matter that is never closed is not read as
  // one, so "Later" wins over its title line. "#NoBlank" is no heading, since a blank has to
  // follow the #. With neither source, page.md gives "page".
  for (const Case& c : cases) EXPECT_EQ(wikiPageTitle(c.content, "page.md"), c.want) << c.content;
}

TEST(ResolveCodeWikiSyncTest, CheckoutAndPagesDirectory) {
  // The text opens the section's object and leaves it open. Each row adds its config and closes
  // three braces: config, the section and the outer object that the loop puts in front.
  const std::string base = R"({"project_id":"wp-1","repo_url":"/r.git","dir_name":"wiki-repo",)";
  struct Case {
    std::string config;
    std::string checkout, wikiDir, err;
  } cases[] = {
      {base + R"("config":{}}})", "/env/workdir/wiki-repo", "/env/workdir/wiki-repo/wiki", ""},
      {base + R"("config":{"paths":{"wiki":" docs/pages "}}}})", "/env/workdir/wiki-repo",
       "/env/workdir/wiki-repo/docs/pages", ""},
      {base + R"("local_dir":"/fixed","config":{"paths":{"wiki":""}}}})", "/fixed", "/fixed/wiki", ""},
      {base + R"("config":{"paths":{"wiki":"/abs"}}}})", "", "", "runtime_config.code_wiki.config.paths.wiki is invalid"},
      {base + R"("config":{"paths":{"wiki":"a/../b"}}}})", "", "", "runtime_config.code_wiki.config.paths.wiki is invalid"},
      {base + R"("config":{"paths":{"wiki":"~/w"}}}})", "", "", "runtime_config.code_wiki.config.paths.wiki is invalid"},
  };
  for (const Case& c : cases) {
    const std::string cfg = R"({"code_wiki":)" + c.config;
    // The second argument is the root of the task's environment: "/env" and dir_name give
    // /env/workdir/wiki-repo. A local_dir replaces that path entirely. The pages directory is
    // "wiki" when the setting is absent or empty, and blanks around a given one are trimmed.
    Result<std::optional<CodeWikiSyncSource>> got = ResolveCodeWikiSync(cfg, "/env");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << cfg;
      EXPECT_EQ(got.error().Message(), c.err);
      // A failed Result holds no value, so the rows that expect an error must not reach the checks
      // below.
      continue;
    }
    ASSERT_TRUE(got && *got) << cfg;
    EXPECT_EQ((*got)->ProjectID, "wp-1");
    EXPECT_EQ((*got)->CheckoutDir, c.checkout);
    EXPECT_EQ((*got)->WikiDir, c.wikiDir);
  }
}

// A section without a project_id is still acceptable but has nowhere to upload to. It ends like a
// missing section or unreadable JSON: success without a source.
TEST(ResolveCodeWikiSyncTest, NoProjectOrNoSectionIsNoSource) {
  for (const std::string& cfg : {std::string(R"({"code_wiki":{"repo_url":"/r.git","dir_name":"w","config":{}}})"),
                                std::string(R"({"other":1})"), std::string("not json"), std::string()}) {
    Result<std::optional<CodeWikiSyncSource>> got = ResolveCodeWikiSync(cfg, "/env");
    ASSERT_TRUE(got) << cfg;
    EXPECT_FALSE(*got) << cfg;
  }
}

}  // namespace
}  // namespace tavix::codewiki
