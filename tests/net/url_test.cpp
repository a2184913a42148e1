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

}  // namespace
}  // namespace tavix::net
