/*
 * Runs the commands that show and change the user's own profile against a fake server, checking
 * the request body, the printed result and the exit code. The PATCH handler echoes the description
 * it was sent, so the printed table reflects what really went over the wire. Updates run from a
 * table of option sets that end either in one exact request body or in a refusal that must send
 * nothing.
 */
#include "cmd/user/profile.h"

#include <gmock/gmock.h>

#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

class UserProfileTest : public IssueKit {
 protected:
  UserProfileTest() {
    server.OnHandler("PATCH", "/api/me", [](const net::ServerRequest& req) {
      Json body = Json::parse(req.body);
      net::ServerResponse resp;
      resp.status = 200;
      resp.headers.Set("Content-Type", "application/json");
      resp.body = MarshalGo(Json{{"id", "u-1"}, {"name", "Ann"}, {"email", "ann@x"},
                                 {"profile_description", body["profile_description"]}});
      return resp;
    });
  }
  // `given` is separate from the text because an empty `--description` is a real update that
  // blanks the field, while an absent one means there is nothing to send.
  static UserProfileUpdateOptions update(std::string inlineText, bool given, bool fromStdin = false,
                                         std::string file = "", bool clear = false) {
    UserProfileUpdateOptions o;
    o.Description = {"description", std::move(inlineText), fromStdin, std::move(file)};
    o.DescriptionGiven = given;
    o.Clear = clear;
    return o;
  }
  // Needs at least one earlier PATCH, since `back()` on an empty list is undefined.
  std::string sent() { return server.RequestsTo("PATCH", "/api/me").back().body; }
};

TEST_F(UserProfileTest, GetShowsTableOrJSON) {
  server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u-1"}, {"name", "Ann"}, {"email", "ann@x"}, {"extra", 1}}));
  // An output word other than "json", such as "yaml", gives the table here instead of an error.
  for (const char* output : {"table", "yaml"}) {
    ASSERT_FALSE(runUserProfileGet(env(), {output}));
    EXPECT_EQ(out.str(),
              "ID                   u-1\n"
              "NAME                 Ann\n"
              "EMAIL                ann@x\n"
              "PROFILE DESCRIPTION  (not set)\n");
  }
  // JSON output passes on the server's whole object, including the `extra` field the table leaves
  // out, and adds no `profile_description` when the answer has none.
  ASSERT_FALSE(runUserProfileGet(env(), {"json"}));
  EXPECT_EQ(out.str(), "{\n  \"email\": \"ann@x\",\n  \"extra\": 1,\n  \"id\": \"u-1\",\n  \"name\": \"Ann\"\n}\n");
  server.On("GET", "/api/me", Reply::Status(401, "expired"));
  Error failed = runUserProfileGet(env(), {"table"});
  EXPECT_THAT(failed.Message(), StartsWith("get user profile: "));
  // The 401 must still be recognisable after the message gets its prefix, or the exit code would
  // be lost.
  EXPECT_EQ(ExitCodeFor(failed), ExitAuth);
}

TEST_F(UserProfileTest, UpdateSources) {
  // The first line ends in a literal backslash and "n" before its real newline; file text is not
  // decoded, so both must arrive as they are.
  writeWorkFile("me.md", "Backend dev\\n\nprefers Go\n");
  std::string outside = home.Join("outside.md");
  std::ofstream(outside) << "far away";
  struct Case {
    UserProfileUpdateOptions opts;
    std::string stdinText;
    std::string body;  // or the error
  };
  // Only inline text has escapes decoded: "Lead\ttester" is sent with a real tab, while the piped
  // `\n` stays two characters. `--clear` goes together with an empty `--description`, since both
  // ask for the same thing, but not with text.
  const std::vector<Case> cases = {
      {update("Lead\\ttester\\nlikes \\x", true), "", R"({"profile_description":"Lead\ttester\nlikes \\x"})"},
      {update("", true), "", R"({"profile_description":""})"},
      {update("", false, false, "", true), "", R"({"profile_description":""})"},
      {update("", true, false, "", true), "", R"({"profile_description":""})"},
      {update("", false, true), "piped \\n\n", R"({"profile_description":"piped \\n"})"},
      {update("", false, false, "me.md"), "", R"({"profile_description":"Backend dev\\n\nprefers Go"})"},
      {update("", false), "", "nothing to update; pass --description, --description-stdin, --description-file, or --clear"},
      {update("x", true, false, "", true), "",
       "--clear cannot be combined with --description / --description-stdin / --description-file"},
      {update("x", true, true), "y", "--description, --description-stdin, and --description-file are mutually exclusive"},
      {update("", false, true), "\n", "stdin content for --description-stdin is empty"},
      {update("", false, false, outside), "", "--description-file path"},
  };
  for (const auto& c : cases) {
    setStdin(c.stdinText);
    std::size_t before = server.RequestsTo("PATCH", "/api/me").size();
    Error e = runUserProfileUpdate(env(), c.opts);
    // A leading brace marks an expected request body; anything else is the start of an expected
    // error.
    if (c.body.front() == '{') {
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(sent(), c.body);
    } else {
      EXPECT_THAT(e.Message(), StartsWith(c.body));
      // An unchanged count shows that the refusal came before any request.
      EXPECT_EQ(server.RequestsTo("PATCH", "/api/me").size(), before);
    }
  }
  auto allowed = update("", false, false, outside);
  allowed.AllowExternalFile = true;
  ASSERT_FALSE(runUserProfileUpdate(env(), allowed));
  EXPECT_EQ(sent(), R"({"profile_description":"far away"})");
  EXPECT_EQ(out.str(),
            "ID                   u-1\n"
            "NAME                 Ann\n"
            "EMAIL                ann@x\n"
            "PROFILE DESCRIPTION  far away\n");
  allowed.Output = "json";
  ASSERT_FALSE(runUserProfileUpdate(env(), allowed));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\"profile_description\": \"far away\""));
}

}  // namespace
}  // namespace tavix::cli
