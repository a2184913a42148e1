// Stand-ins for what the sign-in flows reach outside: a clock that moves only when the
// flow sleeps, a browser that records what it was asked to open, a fixed host name,
// and a fake server answering the current user and the workspace list.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/auth/login_flows.h"
#include "support/fake_server.h"

namespace tavix::cmd::testing {

// What one sign-in run printed and how it ended.
struct LoginRun {
  int code;
  std::string out, err;
};

struct FakeLoginWorld {
  FakeLoginWorld() {
    services.now = [this] { return clock; };
    services.sleep = [this](const Context& ctx, Duration d) -> Error {
      if (Error e = ctx.Err()) return e;
      // A flow that never reaches its deadline fails here instead of hanging.
      if (sleeps.size() > 1000) return NewError("test: too many sleeps");
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      clock += d;
      return {};
    };
    services.hostname = [] { return std::string("testhost"); };
    services.openBrowser = [this](const std::string& url, const Env&) -> Error {
      opened.push_back(url);
      return onBrowser ? onBrowser(url) : NewError("no browser in tests");
    };
    // Never reached unless a test points it at the fake server.
    services.defaultCloudServerURL = "http://127.0.0.1:1";
    server.On("GET", "/api/me",
              testsupport::Reply::JSON(200, {{"id", "u1"}, {"name", "Ann"}, {"email", "ann@example.test"}}));
    server.On("GET", "/api/workspaces",
              testsupport::Reply::JSON(200, Json::array({{{"id", "w1"}, {"name", "One"}},
                                                         {{"id", "w2"}, {"name", "Two"}}})));
  }

  testsupport::FakeServer server;
  LoginServices services = LoginServices::System();
  std::chrono::steady_clock::time_point clock{};
  std::vector<long long> sleeps;
  std::vector<std::string> opened;
  std::function<Error(const std::string&)> onBrowser;
};

}  // namespace tavix::cmd::testing
