// The frame of the tests that run the published Codex program: it is installed at a
// pinned version from the npm registry into the build's package cache, and every test
// that uses it runs again, alone, in a private network
// namespace (unshare -n) whose only interface is loopback, so nothing the program
// tries leaves the machine. A test is skipped, with the reason, when npm, unshare or
// the package is not to be had here.
//
//   TEST(X, Y) {
//     if (const char* program = codexInteropProgramInside()) return innerRun(program);
//     codexInteropRunInside("X.Y");
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/npm_interop.h"
#include "test_paths.h"

namespace tavix::agent::interop {

inline constexpr const char* kCodexPackage = "@openai/codex@0.177.3";
inline constexpr const char* kCodexInnerVar = "TAVIX_CODEX_INTEROP_PROGRAM";

// Inside the namespace: the installed program's path, with loopback up. Outside: null.
inline const char* codexInteropProgramInside() { return testsupport::InsidePrivateNetwork(kCodexInnerVar); }

// The program's path once installed (into the build's package cache, see
// support/npm_interop.h), or why it is not to be had.
struct installedCodex {
  std::string program;
  std::string skip;  // empty when the program is there
};

inline const installedCodex& installCodexOnce() {
  static const installedCodex installed = [] {
    testsupport::NpmPackages pkgs = testsupport::InstallNpmPackages(TAVIX_NPM_CACHE, "codex", {kCodexPackage});
    std::string program = pkgs.Require("codex");
    return installedCodex{program, pkgs.skip};
  }();
  return installed;
}

// Codex makes its sandbox helper only for a home outside the system's temporary
// directory; without it no sandboxed command runs. The build's own folder serves, unless
// the build itself lies in the temporary directory (a clone made there).
inline std::string codexScratchBase() {
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  const std::string base = JoinPath(TAVIX_NPM_CACHE, "_scratch");
  if (HasPrefix(CleanPath(base) + "/", CleanPath(tmp) + "/")) return "/var/tmp";
  return base;
}

// The loopback stand-in of the model API that the program is pointed at: one streamed
// answer of the responses API, an "event:"/"data:" pair per event. A message item is
// streamed as one delta of `delta`.
inline std::string modelResponse(const std::string& id, const Json& item, const Json& tokens,
                                 const std::string& delta) {
  std::vector<Json> events = {
      {{"type", "response.created"}, {"response", {{"id", id}}}},
      {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}},
  };
  if (item["type"] == "message") {
    events.push_back({{"type", "response.output_text.delta"},
                      {"item_id", item["id"]},
                      {"output_index", 0},
                      {"content_index", 0},
                      {"delta", delta}});
  }
  events.push_back({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  events.push_back({{"type", "response.completed"}, {"response", {{"id", id}, {"usage", tokens}}}});
  std::string out;
  for (const Json& e : events)
    out += "event: " + e.value("type", "") + "\ndata: " + e.dump() + "\n\n";
  return out;
}

// The usage block of a stand-in answer.
inline Json modelUsage(int input, int cached, int output) {
  return Json{{"input_tokens", input},
              {"input_tokens_details", {{"cached_tokens", cached}}},
              {"output_tokens", output},
              {"output_tokens_details", {{"reasoning_tokens", 0}}},
              {"total_tokens", input + output}};
}

// An assistant message item of a stand-in answer.
inline Json modelMessage(const std::string& id, const std::string& text) {
  return Json{
      {"type", "message"},
      {"id", id},
      {"role", "assistant"},
      {"content",
       Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
}

// Runs the test `fullName` of this program again inside a private network namespace
// and expects it to pass there; skips when the program cannot be had.
inline void codexInteropRunInside(const std::string& fullName,
                                  Duration timeout = std::chrono::seconds(90)) {
  const installedCodex& codex = installCodexOnce();
  if (!codex.skip.empty()) GTEST_SKIP() << codex.skip;
  testsupport::RunInsidePrivateNetwork(
      fullName, {std::string(kCodexInnerVar) + "=" + codex.program}, timeout);
}

}  // namespace tavix::agent::interop
