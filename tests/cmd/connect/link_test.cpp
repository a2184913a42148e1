// The pieces of `connect` that stand alone: the link rules, the daemon's executable
// copy and the environment the daemon is started with.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/connect/connect.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

const std::string kTicket = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst";  // 52

std::string linkWith(const std::string& query) { return "tavix-connect://connect?" + query; }

TEST(ConnectionLinkTest, AcceptsOnlyTheExactForm) {
  ASSERT_EQ(kTicket.size(), 52u);
  struct Case {
    std::string link;
    std::string server;  // expected on success
    std::string error;   // expected on failure
  };
  const std::string okQuery = "server=https%3A%2F%2Fapi.example.test%2F&ticket=" + kTicket;
  const std::vector<Case> cases = {
      {linkWith(okQuery), "https://api.example.test", ""},
      {linkWith("ticket=" + kTicket + "&server=https://api.example.test/base/"), "https://api.example.test/base", ""},
      {linkWith("server=http://localhost:8080&ticket=" + kTicket), "http://localhost:8080", ""},
      {linkWith("server=http://127.0.0.1:9&ticket=" + kTicket), "http://127.0.0.1:9", ""},
      {linkWith("server=http://[::1]:9&ticket=" + kTicket), "http://[::1]:9", ""},
      // The link itself.
      {"https://connect?" + okQuery, "", "invalid connection link"},
      {"TAVIX-CONNECT://connect?" + okQuery, "", "invalid connection link"},
      {"tavix-connect://other?" + okQuery, "", "invalid connection link"},
      {"tavix-connect://connect:1?" + okQuery, "", "invalid connection link"},
      {"tavix-connect://connect/x?" + okQuery, "", "invalid connection link"},
      {"tavix-connect://u@connect?" + okQuery, "", "invalid connection link"},
      {"tavix-connect://connect?" + okQuery + "#f", "", "invalid connection link"},
      {"tavix-connect:connect?" + okQuery, "", "invalid connection link"},
      {"tavix-connect://conn ect?" + okQuery, "", "invalid connection link"},
      // The query.
      {linkWith(okQuery + "&extra=1"), "", "invalid connection parameters"},
      {linkWith(okQuery + "&server=https://api.example.test"), "", "invalid connection parameters"},
      {linkWith("server=https://api.example.test"), "", "invalid connection parameters"},
      {linkWith(okQuery + "&bad=%zz"), "", "invalid connection parameters"},
      {linkWith("server=https://a.test;x&ticket=" + kTicket), "", "invalid connection parameters"},
      // The server.
      {linkWith("server=http://api.example.test&ticket=" + kTicket), "", "connection requires HTTPS"},
      {linkWith("server=http://127.0.0.2&ticket=" + kTicket), "", "connection requires HTTPS"},
      {linkWith("server=ftp://api.example.test&ticket=" + kTicket), "", "invalid server URL"},
      {linkWith("server=https://&ticket=" + kTicket), "", "invalid server URL"},
      {linkWith("server=https://u:p@api.example.test&ticket=" + kTicket), "", "invalid server URL"},
      {linkWith("server=https://api.example.test/%3Fq=1&ticket=" + kTicket), "", "invalid server URL"},
      {linkWith("server=https://api.example.test?q=1&ticket=" + kTicket), "", "invalid server URL"},
      {linkWith("server=https://api.example.test%23f&ticket=" + kTicket), "", "invalid server URL"},
      {linkWith("server=https://api.example.test/a%5Cb&ticket=" + kTicket), "", "invalid server URL"},
      {linkWith("server=https://api.example.test/a%0Ab&ticket=" + kTicket), "", "invalid server URL"},
      {linkWith("server=api.example.test&ticket=" + kTicket), "", "invalid server URL"},
      // The ticket.
      {linkWith("server=https://a.test&ticket="), "", "invalid connection ticket"},
      {linkWith("server=https://a.test&ticket=" + kTicket.substr(1)), "", "invalid connection ticket"},
      {linkWith("server=https://a.test&ticket=" + kTicket + "a"), "", "invalid connection ticket"},
      {linkWith("server=https://a.test&ticket=A" + kTicket.substr(1)), "", "invalid connection ticket"},
      {linkWith("server=https://a.test&ticket=1" + kTicket.substr(1)), "", "invalid connection ticket"},
      {linkWith("server=https://a.test&ticket=8" + kTicket.substr(1)), "", "invalid connection ticket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = parseConnectionLink(c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      if (!c.server.empty()) {
        EXPECT_EQ(got->server, c.server);
      }
      EXPECT_EQ(got->ticket, kTicket);
    } else {
      ASSERT_FALSE(got) << got->server;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ConnectionLinkTest, SameServerIgnoresOnlyTrailingSlashes) {
  EXPECT_TRUE(sameConnectionServer("https://a.test/", "https://a.test"));
  EXPECT_TRUE(sameConnectionServer("https://a.test/api//", "https://a.test/api"));
  EXPECT_FALSE(sameConnectionServer("https://A.test", "https://a.test"));
  EXPECT_FALSE(sameConnectionServer("http://a.test", "https://a.test"));
}

TEST(ConnectDaemonExecutableTest, CopiedOnceThenReusedAndNeverThroughALink) {
  testsupport::TempHome home;
  const std::string installed = home.Join("installed-tavix");
  ASSERT_FALSE(WriteFileAtomic(installed, "#!/bin/sh\necho one\n", 0700));
  const std::string config = home.Join("inst/config.json");

  auto copy = prepareConnectionDaemonExecutable(home.env, "", config, installed);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(*copy, home.Join("inst/connector-daemon/tavix"));
  EXPECT_EQ(*ReadFile(*copy), "#!/bin/sh\necho one\n");
  struct stat st {};
  ASSERT_EQ(::stat(copy->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(home.Join("inst/connector-daemon").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An installed program that changed later does not replace the copy.
  ASSERT_FALSE(WriteFileAtomic(installed, "#!/bin/sh\necho two\n", 0700));
  auto again = prepareConnectionDaemonExecutable(home.env, "", config, installed);
  ASSERT_TRUE(again);
  EXPECT_EQ(*ReadFile(*again), "#!/bin/sh\necho one\n");

  // A link at the copy's name is refused, not followed.
  const std::string other = home.Join("other/config.json");
  ASSERT_FALSE(MkdirAll(home.Join("other/connector-daemon"), 0700));
  ASSERT_EQ(::symlink(installed.c_str(), home.Join("other/connector-daemon/tavix").c_str()), 0);
  auto linked = prepareConnectionDaemonExecutable(home.env, "", other, installed);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "daemon executable is not a regular file");

  // A missing installed program leaves no temporary file behind.
  const std::string third = home.Join("third/config.json");
  EXPECT_FALSE(prepareConnectionDaemonExecutable(home.env, "", third, home.Join("missing")));
  EXPECT_FALSE(PathExists(home.Join("third/connector-daemon/tavix")));
}

TEST(ConnectDaemonExecutableTest, TheDaemonEnvironmentKeepsNoProductSettings) {
  EXPECT_EQ(connectionEnvironment({"HOME=/h", "TAVIX_SERVER_URL=x", "PELLUMO_TOKEN=y", "MY_TAVIX_X=1", "PATH=/bin",
                                   "TAVIX_=z", "PELLUMO=kept"}),
            (std::vector<std::string>{"HOME=/h", "MY_TAVIX_X=1", "PATH=/bin", "PELLUMO=kept"}));
}

TEST(ConnectDaemonExecutableTest, OnlyNoSuchProcessMeansGone) {
  EXPECT_TRUE(connectionProcessExists(::getpid()));
  // pid 1 exists and may refuse the signal: still alive.
  EXPECT_TRUE(connectionProcessExists(1));
  EXPECT_FALSE(connectionProcessExists(4194304 + 7));
}

}  // namespace
}  // namespace tavix::cmd
