// The document connectors on a fake machine: a temporary HOME, the vendor programs'
// stand-in installed under their names when a test says so, a fake daemon API for the
// skill bundle, a manual clock for the setup watchdog, and the results the connectors
// post, recorded by request id.
#pragma once

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/owned_threads.h"
#include "daemon/connectors/connectors.h"
#include "daemon/daemon_services_fake.h"
#include "platform/sysinfo.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::daemon::connectors::testing {

using namespace std::chrono_literals;

// The names in a directory, sorted; none when it cannot be read.
inline std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ConnectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.Join("bin");
    scenarios = home.Join("scenarios");
    ASSERT_FALSE(MkdirAll(bin, 0755));
    ASSERT_FALSE(MkdirAll(scenarios, 0755));
    home.env.Set("PATH", bin + ":/usr/bin:/bin");
    home.env.Set("FAKE_CONNECTOR_DIR", scenarios);
    home.env.Set("SHELL", "");
  }
  void TearDown() override {
    cancelRoot();
    (void)async.JoinWithin(30s);
  }

  // The stand-in as `name` ("dws", "lark-cli") on PATH.
  void installProgram(const std::string& name) {
    testsupport::MakeSymlink(testsupport::FakeAgentBinary("fake-connector-cli"), JoinPath(bin, name));
  }
  // The rules the stand-in answers `name` with.
  void scenario(const std::string& name, const Json& rules) {
    testsupport::WriteTestFile(JoinPath(scenarios, name + ".json"), Json{{"rules", rules.is_array() ? rules : Json::array({rules})}}.dump());
  }
  static Json rule(const std::string& args, const std::string& out, int exit = 0) {
    return Json{{"args", args}, {"stdout", out}, {"exit", exit}};
  }
  // The command lines the stand-in ran as `name`, joined by blanks.
  std::vector<std::string> callsOf(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(JoinPath(scenarios, name + ".calls"));
    for (std::string line; std::getline(in, line);) {
      const Json call = Json::parse(line);
      std::string joined;
      for (const Json& a : call["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
  void touch(const std::string& state) const { testsupport::WriteTestFile(JoinPath(scenarios, state), ""); }

  void start(std::function<void(DocumentConnectorsDeps&)> edit = {}) {
    DocumentConnectorsDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    deps.logger = log.logger;
    deps.client = NewClient(api.URL());
    deps.report = [this](const Context&, std::string_view kind, const std::string& runtimeID,
                         const std::string& requestID, const OrderedJson& result) {
      std::lock_guard lk(mu);
      results[requestID].push_back(Json::parse(result.dump()));
      kinds[requestID] = std::string(kind) + "@" + runtimeID;
      posted.notify_all();
    };
    services.setRootContext(root);
    deps.services = &services;
    deps.shellLookup = [](const Env&, const std::string&) { return std::optional<std::string>(); };
    if (edit) edit(deps);
    connectors = std::make_unique<DocumentConnectors>(std::move(deps));
  }

  // Hands one request to the connector and returns what it posted for it.
  Json ask(Vendor vendor, const std::string& id, const std::string& kind, const std::string& node = "",
           const std::string& runtimeID = "rt-1") {
    DaemonHeartbeatPendingDocs req{id, kind, node};
    Runtime rt;
    rt.ID = runtimeID;
    rt.Provider = "claude";
    {
      std::lock_guard lk(mu);
      results.erase(id);
    }
    if (vendor == Vendor::DingTalk) {
      connectors->handleDingtalkDocs(root, req, rt);
    } else {
      connectors->handleFeishuDocs(root, req, rt);
    }
    std::lock_guard lk(mu);
    auto it = results.find(id);
    if (it == results.end() || it->second.size() != 1) {
      ADD_FAILURE() << "request " << id << " got " << (it == results.end() ? 0 : it->second.size()) << " results";
      return Json();
    }
    return it->second[0];
  }

  // Asks "check" as `runtimeID` until the posted setup state satisfies `done`.
  Json checkUntil(Vendor vendor, const std::function<bool(const Json&)>& done, const std::string& runtimeID = "rt-1") {
    Json last;
    for (int i = 0; i < 1500; ++i) {
      last = ask(vendor, "chk-" + std::to_string(i), "check", "", runtimeID);
      if (done(last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the setup never got there; last answer " << last.dump() << "\n" << logText();
    return last;
  }
  static std::string osName() { return tavix::platform::OSName(); }
  static std::string stageOf(const Json& answer) {
    return answer.value("environment", Json::object()).value("setup", Json::object()).value("stage", "");
  }

  std::string logText() const {
    std::string out;
    for (const std::string& l : log.Lines()) out += l + "\n";
    return out;
  }

  testsupport::TempHome home;
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  std::string bin, scenarios;
  std::mutex mu;
  std::condition_variable posted;
  std::map<std::string, std::vector<Json>> results;
  std::map<std::string, std::string> kinds;
  std::pair<Context, CancelFunc> rootAndCancel = WithCancel(Context::Background());
  const Context root = rootAndCancel.first;
  const CancelFunc cancelRoot = rootAndCancel.second;
  // The daemon's short tasks on `async` and its root context above.
  fakeDaemonServices services{&async};
  std::unique_ptr<DocumentConnectors> connectors;
  OwnedThreads async;  // last: joined before anything its tasks use goes
};

}  // namespace tavix::daemon::connectors::testing
