// What the issue command tests share: a fake server, a temporary home and working
// directory, and a CommandEnv with captured streams whose client points at the fake
// server, so a run function is driven exactly as the command line drives it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/fs.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::cli::testing {

using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

inline constexpr const char* kIssueUUID = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kOtherUUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class IssueKit : public ::testing::Test {
 protected:
  IssueKit() {
    work = home.Join("work");
    MkdirAll(work, 0755);
    // The issue every test names as PEL-1.
    server.On("GET", "/api/issues/PEL-1",
              Reply::JSON(200, {{"id", kIssueUUID}, {"identifier", "PEL-1"}, {"title", "First"}}));
    server.On("GET", std::string("/api/issues/") + kIssueUUID,
              Reply::JSON(200, {{"id", kIssueUUID}, {"identifier", "PEL-1"}, {"title", "First"}}));
  }

  // A fresh environment for one run: empty streams, the workspace "ws-1".
  CommandEnv env(std::string workspace = "ws-1") {
    out.str("");
    err.str("");
    CommandEnv e;
    e.io.in = &in;
    e.io.out = &out;
    e.io.err = &err;
    e.env = home.env;
    e.workDir = work;
    e.agentContext = agent;
    std::string url = server.URL();
    tavix::Env clientEnv = home.env;
    e.newClient = [url, workspace, clientEnv]() -> Result<std::shared_ptr<APIClient>> {
      return NewAPIClient(url, workspace, "tvt_task_token", clientEnv);
    };
    e.retrySleep = [this](const Context&, Duration d) {
      sleeps.push_back(d);
      return false;
    };
    return e;
  }

  std::shared_ptr<APIClient> client(std::string workspace = "ws-1") {
    return NewAPIClient(server.URL(), std::move(workspace), "tvt_task_token", home.env);
  }

  // Requests with this method and path that arrived after the first `mark` ones.
  std::vector<RecordedRequest> since(std::size_t mark, std::string_view method,
                                     std::string_view path) {
    std::vector<RecordedRequest> all = server.Requests(), out;
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].method == method && all[i].path == path) out.push_back(all[i]);
    }
    return out;
  }

  void setStdin(const std::string& text) {
    in.clear();
    in.str(text);
  }

  // Writes `data` to `relative` below the working directory and returns the full path.
  std::string writeWorkFile(const std::string& relative, const std::string& data) {
    std::string path = JoinPath(work, relative);
    MkdirAll(PathDir(path), 0755);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // The form upload answers; direct uploads are refused so the client falls back.
  void serveUploads() {
    server.On("POST", "/api/attachments/upload/initiate", Reply::Status(501));
    server.OnHandler("POST", "/api/upload-file", [this](const net::ServerRequest&) {
      int n = ++uploads;
      std::string id = "att-" + std::to_string(n);
      net::ServerResponse resp;
      resp.status = 200;
      resp.headers.Set("Content-Type", "application/json");
      resp.body = MarshalGo(Json{{"id", id},
                                 {"url", "https://files.example/" + id},
                                 {"markdown_url", "https://files.example/md/" + id}});
      return resp;
    });
  }

  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) {
    return server.RequestsTo(method, path);
  }

  testsupport::TempHome home;
  std::string work;
  FakeServer server;
  bool agent = false;
  std::istringstream in;
  std::ostringstream out, err;
  std::vector<Duration> sleeps;
  std::atomic<int> uploads{0};
};

}  // namespace tavix::cli::testing
