#include "net/url.h"

#include <gtest/gtest.h>

namespace tavix::net {
namespace {

TEST(URLEscape, PathSegmentAndQueryValue) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"../x", "..%2Fx", "..%2Fx"},
      {"a?b#c", "a%3Fb%23c", "a%3Fb%23c"},
      {"a b+c", "a%20b+c", "a+b%2Bc"},
      {"k=v&w;x,y", "k=v&w%3Bx%2Cy", "k%3Dv%26w%3Bx%2Cy"},
      {"user@host:1$", "user@host:1$", "user%40host%3A1%24"},
      {"\xc3\xa9\x01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(*PathUnescape(PathEscape(c.in)), c.in);
    EXPECT_EQ(*QueryUnescape(QueryEscape(c.in)), c.in);
  }
}

TEST(URLParse, SplitsEveryPart) {
  struct Case {
    std::string raw;
    std::string scheme, user, password, host, hostname, port, path, query, fragment;
    bool hasPassword;
  } cases[] = {
      {"https://u:p%40ss@[fc00::1]:8443/a%2Fb/c?x=1&y#frag", "https", "u", "p@ss", "[fc00::1]:8443",
       "fc00::1", "8443", "/a/b/c", "x=1&y", "frag", true},
      {"HTTP://Example.test/", "http", "", "", "Example.test", "Example.test", "", "/", "", "", false},
      {"ws://user:@h:80", "ws", "user", "", "h:80", "h", "80", "", "", "", true},
      {"http://[::1]/x", "http", "", "", "[::1]", "::1", "", "/x", "", "", false},
      {"/relative/p?q", "", "", "", "", "", "", "/relative/p", "q", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Username, c.user);
    EXPECT_EQ(u->HasPassword, c.hasPassword);
    EXPECT_EQ(u->Password, c.password);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Fragment, c.fragment);
  }
}

TEST(URLParse, WritesBackWhatItRead) {
  // Escapes that are not the default ones are kept as written.
  for (const char* raw : {"https://u:p%40ss@[fc00::1]:8443/a%2Fb/c?x=1&y#frag",
                          "http://h/a%41b", "mailto:someone@example.test", "http://h?", "file:///etc/x",
                          "https://h/sp%20ace#f%20rag"}) {
    auto u = ParseURL(raw);
    ASSERT_TRUE(u) << raw;
    EXPECT_EQ(u->String(), raw);
  }
  auto u = ParseURL("https://h/a b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "https://h/a%20b");
}

TEST(URLParse, FailsAsGoDoes) {
  struct Case {
    std::string raw, err;
  } cases[] = {
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b/c", ""},  // an opaque URL, not a failure
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://us er@h", "parse \"http://us er@h\": net/url: invalid userinfo"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h o/", "parse \"http://h o/\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/#%4", "parse \"http://h/#%4\": invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    const std::string& raw = c.raw;
    auto u = ParseURL(raw);
    if (c.err.empty()) {
      EXPECT_TRUE(u) << raw;
      continue;
    }
    ASSERT_FALSE(u) << raw;
    EXPECT_EQ(u.error().Message(), c.err);
  }
}

TEST(URLJoin, BaseAndRequestPath) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://h", "/api/me", "https://h/api/me"},
      {"https://h//", "/api/me?x=1", "https://h/api/me?x=1"},
      {"https://h/prefix/", "api/me", "https://h/prefix/api/me"},
      {"https://h/prefix", "?q=1", "https://h/prefix?q=1"},
      {"https://h/", "", "https://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURLPath(c.base, c.path), c.want) << c.base << " " << c.path;
}

TEST(URLRedact, MasksPasswordsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://ann:s3cret@h:8080/x?y", "https://ann:xxxxx@h:8080/x?y"},
      {"https://ann@h/", "https://ann@h/"},
      {"https://h/", "https://h/"},
      {"not a url at all", "not a url at all"},
      // Text that does not parse is masked all the same.
      {"https://ann:pa ss@h/", "https://ann:xxxxx@h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  EXPECT_EQ(RedactURLsIn("Get \"http://a:b@h1/x\": refused; then https://c:d@h2 and mailto:e@f"),
            "Get \"http://a:xxxxx@h1/x\": refused; then https://c:xxxxx@h2 and mailto:e@f");
}

// Repository URLs often carry a token as the user name alone.
TEST(URLRedact, UserInfoFormMasksTheUserNameToo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://ann:s3cret@h:8080/x?y", "https://xxxxx@h:8080/x?y"},
      {"https://ghp_token@github.com/acme/app.git", "https://xxxxx@github.com/acme/app.git"},
      {"https://github.com/acme/app.git", "https://github.com/acme/app.git"},
      {"git@github.com:acme/app.git", "git@github.com:acme/app.git"},  // no secret: the scp form's fixed user
      {"https://h/path@v1", "https://h/path@v1"},                      // an @ after the authority
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUserInfo(c.in), c.want) << c.in;
  EXPECT_EQ(RedactUserInfoIn("fatal: unable to access 'https://tok@h1/a.git/': then http://u:p@h2/b and mailto:e@f"),
            "fatal: unable to access 'https://xxxxx@h1/a.git/': then http://xxxxx@h2/b and mailto:e@f");
}

}  // namespace
}  // namespace tavix::net
