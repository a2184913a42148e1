// The flags of `login` read into its options record, checked through the run seam
// without a server, a browser or a prompt.
#include <gtest/gtest.h>

#include "cmd/auth/login.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

// --token given alone stands for the prompt and never takes the next word, which
// stays the positional token; --callback-host is kept as given, for the browser flow
// to trim.
TEST(LoginFlagsTest, FlagsFillTheRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tokenGiven;
    std::string token;
    bool device;
    std::string callbackHost;
    std::vector<std::string> positional;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", {}, false, "", false, "", {}},
           {"token with a value", {"--token=tavix_pat_a"}, true, "tavix_pat_a", false, "", {}},
           {"token alone", {"--token"}, true, "prompt", false, "", {}},
           {"token alone before a word", {"--token", "tavix_pat_a"}, true, "prompt", false, "", {"tavix_pat_a"}},
           {"token given empty", {"--token="}, true, "", false, "", {}},
           {"device", {"--device"}, false, "", true, "", {}},
           {"device off", {"--device=false"}, false, "", false, "", {}},
           {"callback host", {"--callback-host", " 10.0.0.2 "}, false, "", false, " 10.0.0.2 ", {}},
           {"callback host blank", {"--callback-host="}, false, "", false, "", {}},
           {"all together", {"--device", "--callback-host=h", "--token", "w"}, true, "prompt", true, "h", {"w"}},
       }) {
    SCOPED_TRACE(c.name);
    auto o = parseVerb(&newLoginCmd, c.args);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->tokenGiven, c.tokenGiven);
    EXPECT_EQ(o->token, c.token);
    EXPECT_EQ(o->device, c.device);
    EXPECT_EQ(o->callbackHost, c.callbackHost);
    EXPECT_EQ(o->args, c.positional);
    EXPECT_FALSE(o->daemonStartFollows);
  }
  // One positional token at most.
  EXPECT_FALSE(parseVerb(&newLoginCmd, {"a", "b"}));
}

}  // namespace
}  // namespace tavix::cmd
