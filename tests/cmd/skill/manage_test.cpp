/*
 * Runs the skill commands (list, get, create, update, delete, search and files) against a scripted
 * HTTP server, and pins down what the user sees and what goes over the wire. A typical step
 * scripts a reply for a method and path, calls a run function with env() and an options struct,
 * then checks the text in out, the last recorded request, or the returned Error and its exit code.
 * An Error that tests false means success. Scripted replies stay in force until the same route is
 * set again, so the order of steps within a test matters. The last test checks the exact JSON
 * helpers without a server.
 */
#include "cmd/skill/manage.h"

#include <gmock/gmock.h>

#include "cli/exact_json.h"
#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

class SkillTest : public IssueKit {};

// A complete record as the server would send it. The files member has no table column, so it shows
// up only in JSON output.
Json skillRecord() {
  return {{"id", "sk-1"}, {"name", "review"}, {"description", "Code review"}, {"created_at", "2024-05-01"},
          {"files", Json::array({{{"id", "f1"}, {"path", "a.md"}}})}};
}

TEST_F(SkillTest, ListAndGetPrintTablesOrJSON) {
  // The bare string in the array yields no row and no error. The sk-2 record lacks two fields,
  // which print as empty cells: "ship" is padded to the width of "review" plus two, then come 13
  // blanks for the description column, and the last column gets no padding.
  server.On("GET", "/api/skills", Reply::JSON(200, Json::array({skillRecord(), "not an object",
                                                                {{"id", "sk-2"}, {"name", "ship"}}})));
  ASSERT_FALSE(runSkillList(env(), {"table"}));
  EXPECT_EQ(out.str(),
            "ID    NAME    DESCRIPTION  CREATED_AT\n"
            "sk-1  review  Code review  2024-05-01\n"
            "sk-2  ship                 \n");
  // Setting the route again replaces its reply. With no rows the header is still printed, its
  // columns now only as wide as their titles, while JSON output is a bare empty array.
  server.On("GET", "/api/skills", Reply::JSON(200, Json::array()));
  ASSERT_FALSE(runSkillList(env(), {"table"}));
  EXPECT_EQ(out.str(), "ID  NAME  DESCRIPTION  CREATED_AT\n");
  ASSERT_FALSE(runSkillList(env(), {"json"}));
  EXPECT_EQ(out.str(), "[]\n");

  server.On("GET", "/api/skills/sk-1", Reply::JSON(200, skillRecord()));
  ASSERT_FALSE(runSkillGet(env(), {"sk-1", "json"}));
  EXPECT_THAT(out.str(), HasSubstr("\"files\": [\n"));
  // A format name other than json falls back to the table instead of being refused.
  ASSERT_FALSE(runSkillGet(env(), {"sk-1", "yaml"}));
  EXPECT_EQ(out.str(), "ID    NAME    DESCRIPTION  CREATED_AT\nsk-1  review  Code review  2024-05-01\n");

  // An id is one path segment, whatever it holds.
  server.On("GET", "/api/skills/a/b?c", Reply::JSON(200, skillRecord()));
  // The route above is scripted with the plain id, but the recorded target keeps the escaped form:
  // the slash goes out as %2F and the question mark as %3F. Unescaped, they would split the path
  // and start a query.
  ASSERT_FALSE(runSkillGet(env(), {"a/b?c", "json"}));
  EXPECT_EQ(server.Requests().back().target, "/api/skills/a%2Fb%3Fc");

  server.On("GET", "/api/skills/nope", Reply::JSON(404, {{"error", "not found"}}));
  Error err = runSkillGet(env(), {"nope", "json"});
  EXPECT_THAT(err.Message(), StartsWith("get skill: GET /api/skills/nope returned 404"));
  EXPECT_EQ(ExitCodeFor(err), ExitNotFound);
}

TEST_F(SkillTest, CreateSendsOnlyWhatWasGiven) {
  server.On("POST", "/api/skills", Reply::JSON(201, {{"id", "sk-9"}, {"name", "review"}}));
  struct Case {
    // The braced values below fill name, description, content source, config and output format, in
    // that order. A config of nullopt means the option was not given.
    SkillCreateOptions opts;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({{"review", "", {}, std::nullopt, "text"}, R"({"name":"review"})"});
  // Create drops an empty description, and also content given inline as an empty string. Update
  // differs: there an empty value is sent.
  cases.push_back({{"review", "d", {std::string(""), false, ""}, std::nullopt, "text"},
                   R"({"name":"review","description":"d"})"});
  // The content holds a backslash and the letter n, not a line break, and goes out as those two
  // characters with the backslash escaped. The config is compacted and its keys sorted, so b and a
  // swap places, yet 2.50 keeps its final zero.
  cases.push_back({{"review", "", {std::string("# Body\\n"), false, ""}, std::string(R"({"b":[1, 2.50], "a":null})"), "text"},
                   R"({"name":"review","content":"# Body\\n","config":{"a":null,"b":[1,2.50]}})"});
  // Numbers keep the text they were typed with; a float64 would change both.
  cases.push_back({{"review", "", {}, std::string("{\"n\": 12345678901234567890123, \"x\": 0.1000000000000000055511}"), "text"},
                   R"({"name":"review","config":{"n":12345678901234567890123,"x":0.1000000000000000055511}})"});
  // The text null is a config value of its own and is sent, unlike an absent config, which leaves
  // the member out.
  cases.push_back({{"review", "", {}, std::string("null"), "text"}, R"({"name":"review","config":null})"});
  for (const auto& c : cases) {
    ASSERT_FALSE(runSkillCreate(env(), c.opts)) << c.body;
    // Bodies are compared as text, so member order counts: name, description, content, config.
    EXPECT_EQ(server.RequestsTo("POST", "/api/skills").back().body, c.body);
    EXPECT_EQ(out.str(), "Skill created: review (sk-9)\n");
  }
  ASSERT_FALSE(runSkillCreate(env(), {"review", "", {}, std::nullopt, "json"}));
  EXPECT_EQ(out.str(), "{\n  \"id\": \"sk-9\",\n  \"name\": \"review\"\n}\n");

  // The count taken here shows that the two refused calls below fail before any request is sent.
  std::size_t sent = server.RequestsTo("POST", "/api/skills").size();
  EXPECT_EQ(runSkillCreate(env(), {"", "", {}, std::nullopt, "json"}).Message(), "--name is required");
  EXPECT_THAT(runSkillCreate(env(), {"x", "", {}, std::string("{bad"), "json"}).Message(),
              StartsWith("--config must be valid JSON: invalid JSON"));
  EXPECT_EQ(server.RequestsTo("POST", "/api/skills").size(), sent);

  server.On("POST", "/api/skills", Reply::JSON(422, {{"error", "bad"}}));
  Error err = runSkillCreate(env(), {"x", "", {}, std::nullopt, "json"});
  EXPECT_THAT(err.Message(), StartsWith("create skill: "));
  EXPECT_EQ(ExitCodeFor(err), ExitValidation);
}

TEST_F(SkillTest, ContentSources) {
  writeWorkFile("body.md", "line 1\r\nline 2\n");
  // The byte E9 opens a three-byte sequence in UTF-8 but nothing follows it, so the file is not
  // valid UTF-8.
  writeWorkFile("latin1.md", "caf\xe9");
  writeWorkFile("empty.md", "");
  struct Case {
    SkillContentSource src;
    std::string stdinText;
    std::string text;  // or the error
    bool ok;
  };
  // The source fields are inline text, the stdin switch and the file path. Inline text counts as
  // given even when empty, so it is accepted alone and conflicts with a second source. Empty stdin
  // or an empty file is an error instead. Accepted text comes through byte for byte, with CRLF and
  // trailing blank lines kept.
  const std::vector<Case> cases = {
      {{std::string(""), false, ""}, "", "", true},
      {{std::nullopt, true, ""}, "verbatim\n\n", "verbatim\n\n", true},
      {{std::nullopt, false, "body.md"}, "", "line 1\r\nline 2\n", true},
      {{std::nullopt, true, ""}, "", "stdin content for --content-stdin is empty", false},
      {{std::nullopt, false, "latin1.md"}, "", "file content for --content-file must be valid UTF-8", false},
      {{std::nullopt, false, "empty.md"}, "", "file content for --content-file is empty", false},
      {{std::string(""), true, ""}, "x", "--content, --content-stdin, and --content-file are mutually exclusive", false},
      {{std::string("a"), false, "body.md"}, "", "--content, --content-stdin, and --content-file are mutually exclusive", false},
  };
  for (const auto& c : cases) {
    setStdin(c.stdinText);
    auto got = resolveSkillContentFlag(env(), c.src);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->Given);
      EXPECT_EQ(got->Text, c.text);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.text);
    }
  }
  auto missing = resolveSkillContentFlag(env(), {std::nullopt, false, "nope.md"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("read file for --content-file: "));
  // Naming no source is not an error. Given stays false, which lets a caller tell this apart from
  // empty inline text.
  auto none = resolveSkillContentFlag(env(), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Given);
}

TEST_F(SkillTest, UpdateSendsGivenFieldsEvenEmpty) {
  server.On("PUT", "/api/skills/sk-1", Reply::JSON(200, {{"id", "sk-1"}, {"name", "new"}}));
  SkillUpdateOptions o;
  o.ID = "sk-1";
  o.Output = "text";
  // With only the id and output format set there is nothing to change, so the call is refused and
  // no PUT goes out.
  EXPECT_EQ(runSkillUpdate(env(), o).Message(),
            "no fields to update; use --name, --description, --content, or --config");
  EXPECT_TRUE(server.RequestsTo("PUT", "/api/skills/sk-1").empty());

  // Each field is sent because it was set, whatever it holds: empty strings clear a value and the
  // text null becomes a JSON null.
  o.Name = "new";
  o.Description = "";
  o.Content.Inline = "";
  o.Config = "null";
  ASSERT_FALSE(runSkillUpdate(env(), o));
  EXPECT_EQ(server.RequestsTo("PUT", "/api/skills/sk-1").back().body,
            R"({"name":"new","description":"","content":"","config":null})");
  EXPECT_EQ(out.str(), "Skill updated: new (sk-1)\n");

  SkillUpdateOptions only;
  only.ID = "sk-1";
  // A double would round this number to 1, so the match proves that the typed digits reach the
  // body untouched.
  only.Config = "[1.000000000000000000001]";
  ASSERT_FALSE(runSkillUpdate(env(), only));
  EXPECT_EQ(server.RequestsTo("PUT", "/api/skills/sk-1").back().body, R"({"config":[1.000000000000000000001]})");
}

TEST_F(SkillTest, DeleteAsksFirst) {
  server.On("DELETE", "/api/skills/sk-1", Reply::Status(204));
  // Someone at a terminal answers.
  auto atTerminal = [this] {
    auto e = env();
    e.io.inIsTerminal = true;
    return e;
  };
  // Surrounding blanks and letter case are ignored, and the last answer ends at end of input
  // without a newline. The prompt itself prints no newline, so the result follows on the same
  // line.
  for (const char* yes : {"Y\n", "  yes  \n", "y"}) {
    setStdin(yes);
    ASSERT_FALSE(runSkillDelete(atTerminal(), {"sk-1", false}));
    EXPECT_EQ(out.str(), "Are you sure you want to delete skill sk-1? This cannot be undone. [y/N] Skill deleted: sk-1\n");
  }
  std::size_t deleted = server.RequestsTo("DELETE", "/api/skills/sk-1").size();
  // The whole word must match, so "yep" declines. A blank line or end of input takes the default,
  // which is no. Declining returns no error, and the count taken above shows that no DELETE was
  // sent.
  for (const char* no : {"n\n", "yep\n", "\n", ""}) {
    setStdin(no);
    ASSERT_FALSE(runSkillDelete(atTerminal(), {"sk-1", false}));
    EXPECT_EQ(out.str(), "Are you sure you want to delete skill sk-1? This cannot be undone. [y/N] Aborted.\n");
  }
  EXPECT_EQ(server.RequestsTo("DELETE", "/api/skills/sk-1").size(), deleted);
  setStdin("");
  // The second option skips the question, so empty input does no harm and no prompt is printed.
  ASSERT_FALSE(runSkillDelete(env(), {"sk-1", true}));
  EXPECT_EQ(out.str(), "Skill deleted: sk-1\n");

  server.On("DELETE", "/api/skills/sk-1", Reply::Status(403, "forbidden"));
  Error err = runSkillDelete(env(), {"sk-1", true});
  EXPECT_THAT(err.Message(), StartsWith("delete skill: "));
  EXPECT_EQ(ExitCodeFor(err), ExitAuth);
}

TEST_F(SkillTest, Search) {
  server.On("GET", "/api/skills/search",
            Reply::JSON(200, Json::array({{{"name", "lint"}, {"url", "https://g/x"}, {"source", "github"},
                                           {"install_count", 1000000}, {"description", "Lints"}}})));
  // The query is trimmed and then form-encoded: inner blanks become plus signs and the ampersand
  // becomes %26, since a bare one would begin another parameter.
  ASSERT_FALSE(runSkillSearch(env(), {"  code review & more ", "table"}));
  EXPECT_EQ(server.Requests().back().raw_query, "q=code+review+%26+more");
  // The table prints the count 1000000 in short floating-point form, as 1e+06; the JSON output
  // keeps the integer.
  EXPECT_EQ(out.str(),
            "NAME  URL          SOURCE  INSTALLS  DESCRIPTION\n"
            "lint  https://g/x  github  1e+06     Lints\n");
  ASSERT_FALSE(runSkillSearch(env(), {"lint", "json"}));
  EXPECT_THAT(out.str(), HasSubstr("\"install_count\": 1000000"));
  // Blanks alone trim down to nothing, which counts as a missing query.
  EXPECT_EQ(runSkillSearch(env(), {"   ", "json"}).Message(), "query is required");
  server.On("GET", "/api/skills/search", Reply::Status(500, "down"));
  EXPECT_THAT(runSkillSearch(env(), {"x", "json"}).Message(), StartsWith("search skills: "));
}

TEST_F(SkillTest, Files) {
  server.On("GET", "/api/skills/sk-1/files",
            Reply::JSON(200, Json::array({{{"id", "f1"}, {"path", "docs/a.md"}, {"created_at", "c"}, {"updated_at", "u"}}})));
  ASSERT_FALSE(runSkillFilesList(env(), {"sk-1", "table"}));
  EXPECT_EQ(out.str(), "ID  PATH       CREATED_AT  UPDATED_AT\nf1  docs/a.md  c           u\n");

  server.On("PUT", "/api/skills/sk-1/files", Reply::JSON(200, {{"id", "f2"}, {"path", "b.md"}}));
  ASSERT_FALSE(runSkillFilesUpsert(env(), {"sk-1", "b.md", {std::string("hi"), false, ""}, "text"}));
  EXPECT_EQ(server.RequestsTo("PUT", "/api/skills/sk-1/files").back().body, R"({"path":"b.md","content":"hi"})");
  EXPECT_EQ(out.str(), "Skill file upserted: b.md (f2)\n");
  EXPECT_EQ(runSkillFilesUpsert(env(), {"sk-1", "", {std::string("hi"), false, ""}, "json"}).Message(), "--path is required");
  // An upsert needs text that is not empty. Inline "" passes resolveSkillContentFlag but is
  // refused here with the same message as no source at all.
  EXPECT_EQ(runSkillFilesUpsert(env(), {"sk-1", "b.md", {std::string(""), false, ""}, "json"}).Message(),
            "--content is required");
  EXPECT_EQ(runSkillFilesUpsert(env(), {"sk-1", "b.md", {}, "json"}).Message(), "--content is required");

  // In a path the blank is escaped as %20, not as the plus sign used in the search query. The
  // printed message shows the id as it was typed.
  server.On("DELETE", "/api/skills/sk-1/files/f 2", Reply::Status(204));
  ASSERT_FALSE(runSkillFilesDelete(env(), {"sk-1", "f 2"}));
  EXPECT_EQ(server.Requests().back().target, "/api/skills/sk-1/files/f%202");
  EXPECT_EQ(out.str(), "Skill file deleted: f 2\n");
  server.On("DELETE", "/api/skills/sk-1/files/f1", Reply::Status(404, "gone"));
  EXPECT_THAT(runSkillFilesDelete(env(), {"sk-1", "f1"}).Message(), StartsWith("delete skill file: "));
}

TEST(ExactJSONTest, KeepsNumbersAndSortsKeys) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {R"( {"b": 1, "a": {"z": -0.50, "y": [true, false, "<&>"]}, "b": 2} )",
       R"({"a":{"y":[true,false,"\u003c\u0026\u003e"],"z":-0.50},"b":2})"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1E+2", "1E+2"},
      {"\"caf\xe9\"", "\"caf\xef\xbf\xbd\""},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto got = CompactJSONExact(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Rejected are empty input, an unclosed object, a trailing comma, a second value after the
  // first, and a cut-off literal.
  for (const char* bad : {"", "{", "[1,]", "1 2", "nul"}) EXPECT_FALSE(CompactJSONExact(bad)) << bad;
  // The raw text is spliced in before the closing brace, so 1.0 stays 1.0. A comma is added only
  // when the object already has a member.
  EXPECT_EQ(AppendRawMember("{}", "config", "1.0"), R"({"config":1.0})");
  EXPECT_EQ(AppendRawMember(R"({"a":1})", "config", "[]"), R"({"a":1,"config":[]})");
}

}  // namespace
}  // namespace tavix::cli
