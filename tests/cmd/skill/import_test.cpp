#include "cmd/skill/import.h"

#include <gmock/gmock.h>

#include "cli/errors.h"
#include "cli/issue_kit.h"
#include "support/multipart.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

class SkillImportTest : public IssueKit {
 protected:
  SkillImportOptions byURL(std::string output = "text") {
    SkillImportOptions o;
    o.URL = "https://gitee.com/team/skills";
    o.Output = std::move(output);
    return o;
  }
  Json lastBody() { return server.RequestsTo("POST", "/api/skills/import").back().JSONBody(); }
};

TEST_F(SkillImportTest, ChecksFlagsBeforeAnyRequest) {
  struct Case {
    SkillImportOptions opts;
    std::string err;
  };
  SkillImportOptions none, both = byURL(), bad = byURL();
  both.File = "a.zip";
  bad.OnConflict = "Rename";
  const std::vector<Case> cases = {
      {none, "either --url or --file is required"},
      {both, "--url and --file are mutually exclusive"},
      {bad, "--on-conflict must be one of: fail, overwrite, rename, skip"},
  };
  for (const auto& c : cases) EXPECT_EQ(runSkillImport(env(), c.opts).Message(), c.err);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SkillImportTest, URLBodyStrategyAndGiteeToken) {
  server.On("POST", "/api/skills/import",
            Reply::JSON(200, {{"status", "created"}, {"skill", {{"name", "lint"}, {"id", "sk-1"}}}}));
  SkillImportOptions o = byURL();
  o.Overwrite = true;
  o.OnConflict = "skip";
  o.GiteeToken = "   ";
  ASSERT_FALSE(runSkillImport(env(), o));
  EXPECT_EQ(server.RequestsTo("POST", "/api/skills/import").back().body,
            R"({"url":"https://gitee.com/team/skills","on_conflict":"overwrite"})");
  EXPECT_EQ(out.str(), "Skill imported: lint (sk-1)\n");

  // The token from each of its forms, trimmed; GITEE_TOKEN only when no form is given.
  writeWorkFile("token.txt", "  file-secret\n");
  struct Case {
    std::string flag;
    bool fromStdin;
    std::string file;
    std::string envToken;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" flag-secret ", false, "", "env-secret", "flag-secret"},
      {"", true, "", "env-secret", "stdin-secret"},
      {"", false, "token.txt", "env-secret", "file-secret"},
      {"", false, "", " env-secret ", "env-secret"},
  };
  for (const auto& c : cases) {
    SkillImportOptions t = byURL();
    t.GiteeToken = c.flag;
    t.GiteeTokenStdin = c.fromStdin;
    t.GiteeTokenFile = c.file;
    setStdin("stdin-secret\n");
    CommandEnv e = env();
    e.env.Set("GITEE_TOKEN", c.envToken);
    ASSERT_FALSE(runSkillImport(e, t)) << c.want;
    EXPECT_EQ(lastBody()["gitee_token"], c.want);
  }
  SkillImportOptions two = byURL();
  two.GiteeToken = "a";
  two.GiteeTokenStdin = true;
  EXPECT_EQ(runSkillImport(env(), two).Message(),
            "--gitee-token, --gitee-token-stdin, and --gitee-token-file are mutually exclusive");
  SkillImportOptions empty = byURL();
  empty.GiteeTokenStdin = true;
  setStdin("\n");
  EXPECT_EQ(runSkillImport(env(), empty).Message(), "stdin content for --gitee-token-stdin is empty");
}

TEST_F(SkillImportTest, TokenNeverShownEvenWhenTheServerQuotesIt) {
  server.On("POST", "/api/skills/import",
            Reply::JSON(200, {{"status", "failed"}, {"reason", "token s3cr3t-tok rejected"}}));
  SkillImportOptions o = byURL("json");
  o.GiteeToken = "s3cr3t-tok";
  Error failed = runSkillImport(env(), o);
  EXPECT_EQ(failed.Message(), "token [REDACTED] rejected");
  EXPECT_THAT(out.str(), HasSubstr("token [REDACTED] rejected"));
  EXPECT_THAT(out.str() + err.str(), Not(HasSubstr("s3cr3t-tok")));
  EXPECT_EQ(lastBody()["gitee_token"], "s3cr3t-tok");

  server.On("POST", "/api/skills/import", Reply::Text(500, "upstream said s3cr3t-tok is bad"));
  failed = runSkillImport(env(), o);
  EXPECT_THAT(failed.Message(), StartsWith("import skill: POST /api/skills/import returned 500"));
  EXPECT_THAT(FormatError(failed, true), Not(HasSubstr("s3cr3t-tok")));
  EXPECT_EQ(ExitCodeFor(failed), 1);
}

TEST_F(SkillImportTest, ArchiveUpload) {
  writeWorkFile("pkg/my.skill", std::string("PK\x03\x04zip\0bytes", 13));
  server.On("POST", "/api/skills/import", Reply::JSON(200, {{"id", "sk-7"}, {"name", "mine"}}));
  SkillImportOptions o;
  o.File = "pkg/my.skill";
  o.OnConflict = "rename";
  o.GiteeToken = "unused";
  o.Output = "text";
  ASSERT_FALSE(runSkillImport(env(), o));
  // An older server answers a success with the skill itself.
  EXPECT_EQ(out.str(), "Skill imported: mine (sk-7)\n");
  auto req = server.RequestsTo("POST", "/api/skills/import").back();
  auto form = testsupport::ParseMultipartForm(req.Header("Content-Type"), req.body);
  ASSERT_TRUE(form) << form.error().Message();
  ASSERT_EQ(form->size(), 2u);
  EXPECT_EQ((*form)[0].name, "file");
  EXPECT_EQ((*form)[0].filename, "my.skill");
  EXPECT_EQ((*form)[0].data, std::string("PK\x03\x04zip\0bytes", 13));
  EXPECT_EQ((*form)[1].name, "on_conflict");
  EXPECT_EQ((*form)[1].data, "rename");
  EXPECT_THAT(req.body, Not(HasSubstr("unused")));

  o.File = "missing.zip";
  EXPECT_THAT(runSkillImport(env(), o).Message(), StartsWith("read skill archive: "));
}

TEST_F(SkillImportTest, ResultsByStatus) {
  struct Case {
    int http;
    Json reply;
    std::string text;  // the table form
    std::string err;   // empty: success
  };
  Json existing = {{"name", "lint"}, {"id", "sk-0"}};
  const std::vector<Case> cases = {
      {200, {{"status", "updated"}, {"skill", existing}, {"reason", "newer"}},
       "Skill updated: lint (sk-0)\nReason: newer\n", ""},
      {200, {{"status", "skipped"}, {"existing_skill", existing}}, "Skill skipped: lint (sk-0)\n", ""},
      {200, {{"status", "queued"}}, "Skill import queued\n", ""},
      {200, {{"status", "created"}, {"skill", "odd"}}, "Skill imported:  ()\n", ""},
      // A result that says the import did not happen fails, whatever HTTP status it came with.
      {200, {{"status", "failed"}, {"reason", "bad archive"}}, "Skill import failed: bad archive\n", "bad archive"},
      {200, {{"status", "conflict"}, {"existing_skill", existing}}, "Skill import conflict: lint (sk-0)\n",
       "skill import conflict"},
      {409, {{"status", "conflict"}, {"existing_skill", existing}, {"reason", "exists"}},
       "Skill import conflict: lint (sk-0)\nReason: exists\n", "exists"},
      {409, {{"error", "name taken"}, {"existing_skill", existing}},
       "Skill import conflict: lint (sk-0)\nReason: name taken; use --on-conflict overwrite to replace it or "
       "--on-conflict rename to import a copy\n",
       "name taken; use --on-conflict overwrite to replace it or --on-conflict rename to import a copy"},
      {409, {{"existing_skill", existing}},
       "Skill import conflict: lint (sk-0)\nReason: a skill with this name already exists; use --on-conflict "
       "overwrite to replace it or --on-conflict rename to import a copy\n",
       "a skill with this name already exists; use --on-conflict overwrite to replace it or --on-conflict "
       "rename to import a copy"},
  };
  for (const auto& c : cases) {
    server.On("POST", "/api/skills/import", Reply::JSON(c.http, c.reply));
    Error err = runSkillImport(env(), byURL());
    EXPECT_EQ(out.str(), c.text) << c.reply.dump();
    EXPECT_EQ(err.Message(), c.err) << c.reply.dump();
    if (err) {
      EXPECT_EQ(ExitCodeFor(err), 1);
    }
  }

  // JSON form: the result alone, and the same exit.
  server.On("POST", "/api/skills/import", Reply::JSON(409, {{"status", "conflict"}, {"reason", "exists"}}));
  Error err = runSkillImport(env(), byURL("json"));
  EXPECT_EQ(out.str(), "{\n  \"reason\": \"exists\",\n  \"status\": \"conflict\"\n}\n");
  EXPECT_EQ(err.Message(), "exists");

  // An error body that is no import result stays the request's failure.
  for (Reply r : {Reply::Text(422, "plain text"), Reply::JSON(422, {{"error", "bad url"}})}) {
    server.On("POST", "/api/skills/import", r);
    err = runSkillImport(env(), byURL());
    EXPECT_THAT(err.Message(), StartsWith("import skill: POST /api/skills/import returned 422"));
    EXPECT_EQ(ExitCodeFor(err), ExitValidation);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace tavix::cli
