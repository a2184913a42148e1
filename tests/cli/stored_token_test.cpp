// The stored token's server: which URLs name the same server, and how a change of the
// configuration keeps the token and its server together.
#include "cli/stored_token.h"

#include <gtest/gtest.h>

namespace tavix::cli {
namespace {

// Letter case in the host, a default port, a trailing slash, a query and the wss form with its /ws
// path make no difference. Any other path does, since two tenants may share one host.
TEST(StoredToken, SameServerIgnoresOnlyWhatDoesNotChangeTheServer) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"http://a.test:1", "http://a.test:1/", true},
      {"https://A.test", "https://a.test:443", true},
      {"wss://a.test/ws", "https://a.test", true},
      {"http://a.test:1?x=1", "http://a.test:1", true},
      {"http://a.test:1", "http://a.test:2", false},
      {"http://a.test", "https://a.test", false},
      {"http://a.test", "http://b.test", false},
      {"https://a.test/tenant-1", "https://a.test/tenant-2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameServer(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(StoredToken, AChangeKeepsTheTokenWithItsServer) {
  CLIConfig legacy;  // stored before the token's server was kept
  legacy.ServerURL = "http://a.test";
  legacy.Token = "tok-a";
  struct Case {
    const char* name;
    void (*change)(CLIConfig&);
    std::string wantTokenServer;
  } cases[] = {
      {"server_url moves", [](CLIConfig& c) { c.ServerURL = "http://b.test"; }, "http://a.test"},
      {"a new token with a new server", [](CLIConfig& c) {
         c.ServerURL = "http://b.test";
         c.Token = "tok-b";
       }, "http://b.test"},
      {"signed out", [](CLIConfig& c) { c.Token.clear(); }, ""},
      {"another setting", [](CLIConfig& c) { c.DeviceName = "box"; }, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, because keepTokenWithServer compares the state before a
    // change with the state after it and fills in the second. When only the server moves, the
    // token is tied to the old server; an unrelated change leaves the field empty.
    CLIConfig after = legacy;
    c.change(after);
    keepTokenWithServer(legacy, after);
    EXPECT_EQ(after.TokenServerURL, c.wantTokenServer) << c.name;
  }
  CLIConfig moved = legacy;
  // The configuration now points at b while the token belongs to a, so asking for b gives nothing.
  // Asking for a works even with a trailing slash.
  moved.ServerURL = "http://b.test";
  keepTokenWithServer(legacy, moved);
  EXPECT_EQ(storedTokenFor(moved, "http://b.test"), "");
  EXPECT_EQ(storedTokenFor(moved, "http://a.test/"), "tok-a");
}

}  // namespace
}  // namespace tavix::cli
