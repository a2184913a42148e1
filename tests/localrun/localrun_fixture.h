// What the local-run tests share: the fake server with a REST client pointed at it, a
// temporary home with a spool below it, and helpers to read what the server received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/api_client.h"
#include "localrun/message.h"
#include "localrun/spool.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::localrun::testing {

inline localCLIMessage textMessage(std::string content, std::string key = {}) {
  localCLIMessage m;
  m.Type = "text";
  m.Content = std::move(content);
  m.SourceKey = std::move(key);
  return m;
}

class LocalRunTest : public ::testing::Test {
 protected:
  LocalRunTest()
      : client(cli::NewAPIClient(server.URL(), "ws-1", "tavix_pat_test", home.env)),
        verbs(std::make_shared<apiClientVerbs>(client)),
        spool(std::make_shared<localRunMessageSpool>(home.Join(".tavix/local-run-spool"))) {
    spool->SetWarningHandler([this](std::string_view w) {
      std::lock_guard lk(warnMu);
      warnings.emplace_back(w);
    });
  }

  std::vector<std::string> Warnings() {
    std::lock_guard lk(warnMu);
    return warnings;
  }

  // The source keys of the messages POSTed to `path`, in the order they arrived.
  std::vector<std::string> postedKeys(const std::string& path) const {
    std::vector<std::string> keys;
    for (const auto& r : server.RequestsTo("POST", path)) keys.push_back(r.JSONBody().value("source_key", ""));
    return keys;
  }

  testsupport::TempHome home;
  testsupport::FakeServer server;
  std::shared_ptr<cli::APIClient> client;
  std::shared_ptr<apiClientVerbs> verbs;
  std::shared_ptr<localRunMessageSpool> spool;
  std::mutex warnMu;
  std::vector<std::string> warnings;  // warnMu; what the spool warned of
};

}  // namespace tavix::localrun::testing
