#include "daemon/state/server_url.h"

#include <gtest/gtest.h>

namespace tavix::daemon {
namespace {

TEST(NormalizeServerBaseURLTest, GivesOneCanonicalBaseURL) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"wss://api.example.test:8443/ws", "https://api.example.test:8443"},
      {"ws://localhost:8080/ws", "http://localhost:8080"},
      {"  WSS://Host.example.test/ws/  ", "https://Host.example.test/ws"},
      {"https://h.example.test/", "https://h.example.test"},
      {"http://h.example.test/api/v1///", "http://h.example.test/api/v1"},
      {"https://h.example.test/base?x=1&y=2#frag", "https://h.example.test/base"},
      {"https://h.example.test?", "https://h.example.test"},
      {"https://h.example.test/w%73", "https://h.example.test"},  // the path is /ws once unescaped
      {"https://h.example.test/a%2Fb%20c", "https://h.example.test/a/b%20c"},
      {"https://h.example.test/caf\xc3\xa9", "https://h.example.test/caf%C3%A9"},
      {"http://user:p%40ss@h.example.test/", "http://user:p%40ss@h.example.test"},
      {"http://[::1]:8080/ws", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeServerBaseURL(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(NormalizeServerBaseURLTest, RejectsOtherSchemesAndBrokenURLs) {
  const std::string scheme = "TAVIX_SERVER_URL must use ws, wss, http, or https";
  struct Case {
    const char* raw;
    std::string message;
  };
  const Case cases[] = {
      {"ftp://h.example.test", scheme},
      {"h.example.test", scheme},
      {"localhost:8080", scheme},
      {"", scheme},
      {"://h", "invalid TAVIX_SERVER_URL: parse \"://h\": missing protocol scheme"},
      {"http://h:80a/",
       "invalid TAVIX_SERVER_URL: parse \"http://h:80a/\": invalid port \":80a\" after host"},
      {"http://a b/",
       "invalid TAVIX_SERVER_URL: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/%zz",
       "invalid TAVIX_SERVER_URL: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\x01",
       "invalid TAVIX_SERVER_URL: parse \"http://h/\\x01\": net/url: invalid control character in "
       "URL"},
      {"http://[::1/", "invalid TAVIX_SERVER_URL: parse \"http://[::1/\": missing ']' in host"},
      {"http://u\"@h/",
       "invalid TAVIX_SERVER_URL: parse \"http://u\\\"@h/\": net/url: invalid userinfo"},
      {"http://h/#%zz",
       "invalid TAVIX_SERVER_URL: parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
      {"1a:b",
       "invalid TAVIX_SERVER_URL: parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeServerBaseURL(c.raw);
    ASSERT_FALSE(got) << c.raw << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.message) << c.raw;
  }
}

}  // namespace
}  // namespace tavix::daemon
