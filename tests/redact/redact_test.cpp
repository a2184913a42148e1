#include "redact/redact.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavix::redact {
namespace {

std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kAWSSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";  // 40 characters
const std::string kJWT =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kGoogle = "AIza" + Repeat('B', 20) + "c-d_e" + Repeat('9', 10);  // 35 after the prefix
const std::string kPEM =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7\nQ2x/+abc==\n-----END RSA PRIVATE KEY-----";

const Case kCases[] = {
    {"plain_text_untouched", "ran go test ./... in 3.2s, all passed", "ran go test ./... in 3.2s, all passed"},
    {"aws_key", "key AKIAIOSFODNN7EXAMPLE here", "key [REDACTED AWS KEY] here"},
    {"aws_key_too_long", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
    {"aws_secret", "aws_secret_access_key = " + kAWSSecret, "[REDACTED AWS SECRET]"},
    // No boundary after the 40th character: the rest stays.
    {"aws_secret_longer", "Secret_AccessKey:" + kAWSSecret + "XYZ", "[REDACTED AWS SECRET]XYZ"},
    {"pem_block", "before\n" + kPEM + "\nafter", "before\n[REDACTED PRIVATE KEY]\nafter"},
    // The shortest match: text between two blocks survives.
    {"two_pem_blocks", kPEM + " middle " + kPEM, "[REDACTED PRIVATE KEY] middle [REDACTED PRIVATE KEY]"},
    {"github_classic", "push with ghp_" + Repeat('a', 36) + ".", "push with [REDACTED GITHUB TOKEN]."},
    {"github_too_short", "gho_" + Repeat('a', 35), "gho_" + Repeat('a', 35)},
    {"github_fine_grained", "github_pat_11AB" + Repeat('x', 20), "[REDACTED GITHUB TOKEN]"},
    {"model_vendor_key", "using sk-proj-" + Repeat('Z', 24) + " now", "using [REDACTED API KEY] now"},
    {"slack_bot", "xoxb-123456789012-abcdefABCDEF", "[REDACTED SLACK TOKEN]"},
    {"slack_app", "(xapp-1-A0123456789-99)", "([REDACTED SLACK TOKEN])"},
    {"gitlab", "glpat-" + Repeat('q', 20), "[REDACTED GITLAB TOKEN]"},
    {"google_followed", "k " + kGoogle + ", next", "k [REDACTED GOOGLE API KEY], next"},
    {"google_at_end", kGoogle, "[REDACTED GOOGLE API KEY]"},
    {"google_too_long", kGoogle + "x", kGoogle + "x"},
    // The first match takes the comma; the second still starts at a word boundary.
    {"google_twice", kGoogle + "," + kGoogle, "[REDACTED GOOGLE API KEY],[REDACTED GOOGLE API KEY]"},
    {"stripe_live", "sk_live_" + Repeat('4', 24), "[REDACTED STRIPE KEY]"},
    {"stripe_restricted", "rk_live_" + Repeat('m', 16) + " ok", "[REDACTED STRIPE KEY] ok"},
    {"jwt", "id_token " + kJWT, "id_token [REDACTED JWT]"},
    // The JWT rule runs first; the bearer rule then finds no token characters.
    {"bearer_jwt", "Authorization: Bearer " + kJWT, "Authorization: Bearer [REDACTED JWT]"},
    {"bearer_keeps_scheme", "Authorization: bearer abc.DEF-123~x", "Authorization: Bearer [REDACTED]"},
    // The match ends after a word character: trailing padding stays.
    {"bearer_padding", "Bearer dGVzdA== end", "Bearer [REDACTED]== end"},
    {"connection_string", "dial postgresql://admin:s3cr3t@db.internal:5432/app",
     "dial [REDACTED CONNECTION STRING]@db.internal:5432/app"},
    {"connection_string_redis", "REDIS://u:p@cache:6379", "[REDACTED CONNECTION STRING]@cache:6379"},
    {"api_key_assignment", "export API_KEY=abc123 && run", "export [REDACTED CREDENTIAL] && run"},
    {"token_colon", "TOKEN: abc123", "[REDACTED CREDENTIAL]"},
    {"several_assignments", "SECRET=a\nAUTH_TOKEN:b c", "[REDACTED CREDENTIAL]\n[REDACTED CREDENTIAL] c"},
    {"password_lower", "password = hunter2", "[REDACTED CREDENTIAL]"},
    // No boundary is needed before the name.
    {"max_token", "max_token: 5", "max_[REDACTED CREDENTIAL]"},
    // A key glued to an assignment shows up once the assignment is gone; it is
    // redacted too, so the result is already final.
    {"key_glued_to_assignment", "AKIAIOSFODNN7EXAMPLETOKEN=x", "[REDACTED AWS KEY][REDACTED CREDENTIAL]"},
    // Invalid UTF-8 does not end a value early.
    {"invalid_utf8_value", "TOKEN=ab\xff" "cd tail", "[REDACTED CREDENTIAL] tail"},
};

class RedactTableTest : public testing::TestWithParam<Case> {};

TEST_P(RedactTableTest, RedactsOnceAndForAll) {
  const Case& c = GetParam();
  const Redactor r(Identity{});
  const std::string once = r.Text(c.in);
  EXPECT_EQ(once, c.want);
  EXPECT_EQ(r.Text(once), once) << "redacting twice differs from redacting once";
}

INSTANTIATE_TEST_SUITE_P(Rules, RedactTableTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The user name of this machine, from the password database, inside a home path that
// is only a string here: nothing on disk is read.
TEST(RedactHomeTest, MasksTheRealUserNameInHomePaths) {
  const std::string user = CurrentUsername();
  ASSERT_FALSE(user.empty());
  const std::string home = "/Users/" + user;
  const std::map<std::string, std::string, std::less<>> env{{"HOME", home}};
  const Identity id = LookupIdentity([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(id.HomeDir, home);
  EXPECT_EQ(id.Username, user);

  const Redactor r(id);
  const std::string in = "cd " + home + "/src && cat " + home + "/.profile; whoami -> " + user;
  const std::string want = "cd /Users/****/src && cat /Users/****/.profile; whoami -> " + user;
  const std::string once = r.Text(in);
  EXPECT_EQ(once, want);
  EXPECT_EQ(r.Text(once), once);
}

TEST(RedactHomeTest, MaskingNeedsBothValuesAndTheNameInsideTheHome) {
  const std::string text = "/home/alice/x and /srv/bob/y";
  EXPECT_EQ(Redactor(Identity{"/home/alice", ""}).Text(text), text);
  EXPECT_EQ(Redactor(Identity{"", "alice"}).Text(text), text);
  EXPECT_EQ(Redactor(Identity{"/srv/home", "alice"}).Text(text), text);
  // Only the first occurrence of the name inside the home path is masked.
  EXPECT_EQ(Redactor(Identity{"/srv/bob/bob", "bob"}).Text("at /srv/bob/bob/z"), "at /srv/****/bob/z");
  // Every occurrence, adjacent ones too, whether the mask is shorter or longer than the name.
  EXPECT_EQ(Redactor(Identity{"/h/alice", "alice"}).Text("/h/alice/h/alice x/h/alice"), "/h/****/h/**** x/h/****");
  EXPECT_EQ(Redactor(Identity{"/h/bo", "bo"}).Text("/h/bo/h/bo x/h/bo"), "/h/****/h/**** x/h/****");
}

// Masking that itself makes a rule match (a word boundary where the name was), or
// forms a new home path, is followed by another pass: the result is still final.
TEST(RedactHomeTest, MaskingThatUncoversMoreIsFollowedThrough) {
  struct HomeCase {
    Identity id;
    std::string in;
    std::string want;
  };
  const HomeCase cases[] = {
      {{"/h/alice", "alice"}, "/h/aliceAKIAIOSFODNN7EXAMPLE", "/h/****[REDACTED AWS KEY]"},
      {{"/h/alice", "alice"}, "x\n/h/alice_AKIAIOSFODNN7EXAMPLE y\n", "x\n/h/****_AKIAIOSFODNN7EXAMPLE y\n"},
      {{"alice", "alice"}, "aliceAKIAIOSFODNN7EXAMPLE", "****[REDACTED AWS KEY]"},
      {{"/h/x-alice", "alice"}, "AIza" + Repeat('B', 29) + "/h/x-alice", "AIza" + Repeat('B', 29) + "/h/x-****"},
      {{"/h/a/h", "a"}, "/h/a/h/a/h", "/h/****/h/****/h"},
      {{"/h/alice", "alice"}, "TOKEN=x /h/alice\n/h/alice/y", "[REDACTED CREDENTIAL] /h/****\n/h/****/y"},
  };
  for (const HomeCase& c : cases) {
    const Redactor r(c.id);
    const std::string once = r.Text(c.in);
    EXPECT_EQ(once, c.want) << c.in;
    EXPECT_EQ(r.Text(once), once) << c.in;
  }
}

TEST(RedactHomeTest, CredentialsAndHomeTogether) {
  const Redactor r(Identity{"/home/carol", "carol"});
  EXPECT_EQ(r.Text("/home/carol/.env: DB_PASSWORD=pw /home/carol"),
            "/home/****/.env: [REDACTED CREDENTIAL] /home/****");
}

}  // namespace
}  // namespace tavix::redact
