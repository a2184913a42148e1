// The pages a wiki checkout uploads, their titles, and where a task's pages live.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/codewiki/pages.h"
#include "support/temp_home.h"

namespace tavix::codewiki {
namespace {

void write(const testsupport::TempHome& home, const std::string& rel, const std::string& content) {
  ASSERT_FALSE(MkdirAll(PathDir(home.Join(rel)), 0755));
  ASSERT_FALSE(WriteFileAtomic(home.Join(rel), content, 0644));
}

TEST(CollectWikiPagesTest, SortedMarkdownOutsideHiddenDirectories) {
  testsupport::TempHome home;
  write(home, "wiki/zeta.md", "---\ntitle: \"Quoted Zeta\"\n---\n# Heading\n");
  write(home, "wiki/alpha/b.md", "text\n# Alpha B\n");
  write(home, "wiki/alpha/a.md", "no heading at all\n");
  write(home, "wiki/.hidden.md", "# Hidden file\n");
  write(home, "wiki/.obsidian/cache.md", "# not a page\n");
  write(home, "wiki/alpha/.git/x.md", "# not a page\n");
  write(home, "wiki/readme.txt", "not markdown");
  write(home, "wiki/big.md", std::string(kMaxWikiPageBytes + 1, 'x'));

  Result<std::vector<CodeWikiPage>> pages = CollectWikiPages(home.Join("wiki"));
  ASSERT_TRUE(pages) << pages.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const CodeWikiPage& p : *pages) got.emplace_back(p.Path, p.Title);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{".hidden.md", "Hidden file"},
                                                                    {"alpha/a.md", "a"},
                                                                    {"alpha/b.md", "Alpha B"},
                                                                    {"zeta.md", "Quoted Zeta"}}));
  EXPECT_EQ((*pages)[3].Content, "---\ntitle: \"Quoted Zeta\"\n---\n# Heading\n");
}

TEST(CollectWikiPagesTest, AMissingDirectoryIsAnError) {
  testsupport::TempHome home;
  EXPECT_FALSE(CollectWikiPages(home.Join("nope")));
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
  for (const Case& c : cases) EXPECT_EQ(wikiPageTitle(c.content, "page.md"), c.want) << c.content;
}

TEST(ResolveCodeWikiSyncTest, CheckoutAndPagesDirectory) {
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
    Result<std::optional<CodeWikiSyncSource>> got = ResolveCodeWikiSync(cfg, "/env");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << cfg;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got && *got) << cfg;
    EXPECT_EQ((*got)->ProjectID, "wp-1");
    EXPECT_EQ((*got)->CheckoutDir, c.checkout);
    EXPECT_EQ((*got)->WikiDir, c.wikiDir);
  }
}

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
