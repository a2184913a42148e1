// The fixture of the `tavix local-run provider ...` tests through the built
// executable: a temporary HOME with a work directory and the fixture plugin acme at
// src/acme, the fake server, and helpers for the listing, the marketplace's offer and
// what a refused install leaves in the store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/built_binary.h"
#include "plugins/archive.h"
#include "support/fake_server.h"
#include "support/plugin_fixture.h"
#include "support/temp_home.h"

namespace tavix::cmd::testing {

using testsupport::Reply;

const std::string kMarket = "/api/capabilities/plugin-marketplace";

constexpr const char* kEvents =
    R"({"type":"text","content":"hello from acme","session_id":"s-1"})" "\n"
    R"({"event":"plan","content":"1. do it"})" "\n"
    R"({"usage":{"provider":"acme","model":"acme-1","input_tokens":11,"output_tokens":4}})";

class LocalRunProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = home.Join("work");
    ASSERT_FALSE(MkdirAll(work, 0700));
    src = home.Join("src/acme");
    testsupport::writeFixturePlugin(src, "acme", "1.0.0", kEvents,
                                    R"([{"name":"acme-login","command":"acme-login","bundled":"bin/acme-login"}])");
  }

  cmd::testing::RunResult tavix(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.args = std::move(args);
    spec.dir = work;
    spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=/usr/bin:/bin",
                                        "TAVIX_SERVER_URL=" + (serverURL.empty() ? server.URL() : serverURL),
                                        "TAVIX_TOKEN=tavix_pat_test", "TAVIX_WORKSPACE_ID=ws-1", "LANG=C",
                                        "TMPDIR=" + home.Path()};
    spec.env->insert(spec.env->end(), extraEnv.begin(), extraEnv.end());
    spec.timeout = std::chrono::seconds(90);
    return cmd::testing::runBuiltTavix(std::move(spec));
  }

  Json listJSON() {
    auto r = tavix({"local-run", "provider", "list", "--output", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = ParseJSON(r.out);
    return j ? *j : Json();
  }
  // The plugin items of the listing as "name:enabled:version".
  std::vector<std::string> plugins() {
    std::vector<std::string> out;
    for (const auto& item : listJSON()) {
      if (item.value("kind", "") != "plugin") continue;
      out.push_back(item.value("name", "") + ":" + (item.value("enabled", false) ? "on" : "off") + ":" +
                    item.value("version", "") + item.value("error", ""));
    }
    return out;
  }

  // The marketplace offers the fixture as release rel-1 with artifact art-1.
  void publishFixture() {
    auto pkg = tavix({"local-run", "provider", "pack", src, "-o", home.Join("acme.tgz")});
    ASSERT_EQ(pkg.code, 0) << pkg.err;
    auto bytes = ReadFile(home.Join("acme.tgz"));
    ASSERT_TRUE(bytes);
    auto manifest = ParseJSON(*ReadFile(JoinPath(src, "provider.json")));
    Json release = {{"id", "rel-1"}, {"name", "acme"}, {"version", "1.0.0"}, {"status", "published"},
                    {"artifacts", Json::array({{{"id", "art-1"}, {"sha256", plugins::Digest(*bytes)},
                                                 {"package", {{"manifest", *manifest},
                                                              {"files", {"provider.json"}}}}}})}};
    server.On("GET", kMarket + "/plugins/acme", Reply::JSON(200, Json::array({release})));
    server.On("GET", kMarket + "/artifacts/art-1/download", Reply::Status(200, *bytes));
  }

  // The files of the plugin store other than its lock and inventory, acme's package
  // folder (empty or not), and whether the inventory names acme: what a refused
  // install must not have left.
  std::vector<std::string> storeLeftovers() {
    std::vector<std::string> out;
    std::string root = home.Join(".tavix/localrun-marketplace");
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = std::filesystem::relative(it->path(), root).string();
      if (rel.rfind(".stage-", 0) == 0 || rel == "packages/acme" ||
          (!it->is_directory() && rel != "install.lock" && rel != "installed.json")) {
        out.push_back(rel);
      }
    }
    if (auto inventory = ReadFile(JoinPath(root, "installed.json")); inventory) {
      auto j = ParseJSON(*inventory);
      if (!j || j->contains("acme")) out.push_back("installed.json names acme");
    }
    return out;
  }

  testsupport::TempHome home;
  testsupport::FakeServer server;
  std::string work, src;
  // The server the executable talks to when not the fake server, and what else its
  // environment holds.
  std::string serverURL;
  std::vector<std::string> extraEnv;
};

}  // namespace tavix::cmd::testing
