/*
 * Runs small shell scripts as plugins and checks what they receive, what the run passes on and how
 * it ends. The fixture writes the script into a temporary home, and run() starts it through
 * runLocalRunPluginProvider with sinks that append to the messages and usage members. Those
 * members last for the whole test, so a test with several runs has to clear them or expect them to
 * stay empty.
 */
#include "plugins/plugin_run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "support/temp_home.h"

namespace tavix::plugins {
namespace {

class PluginRunTest : public ::testing::Test {
 protected:
  // A plugin whose program is the shell script `body`.
  localRunPluginProvider plugin(const std::string& body, const std::string& protocol = "tavix-localrun-provider.v1") {
    // The directory is the same on each call, so a second plugin in one test replaces the script
    // of the first.
    std::string dir = home.Join("plugin");
    EXPECT_FALSE(MkdirAll(dir, 0755));
    std::string script = JoinPath(dir, "adapter");
    // The temporary stream closes at the end of the statement. The script must not be open for
    // writing when it is started, or the system may refuse to execute it.
    std::ofstream(script) << "#!/bin/sh\n" << body;
    ::chmod(script.c_str(), 0755);
    localRunPluginProvider p;
    p.manifest.SchemaVersion = 1;
    // The spaces and the capital are deliberate: the tests expect "acme" in the environment and in
    // error texts, so the run has to trim and lowercase the name. The protocol below is padded for
    // the same reason.
    p.manifest.Name = " Acme ";
    p.manifest.Command = "./adapter";
    p.manifest.Protocol = " " + protocol + " ";
    p.manifestPath = JoinPath(dir, "provider.json");
    p.dir = dir;
    p.commandPath = script;
    return p;
  }

  PluginRunResult run(const localRunPluginProvider& p, std::vector<std::string> args,
                      std::vector<std::string> runEnv = {}) {
    PluginRunOptions o;
    o.args = std::move(args);
    o.cwd = home.Path();
    o.runEnv = runEnv.empty() ? std::vector<std::string>{"PATH=/usr/bin:/bin"} : std::move(runEnv);
    o.stdinFd = devNull;
    // Short, so that scripts which ignore SIGTERM do not slow the tests down.
    o.stopGrace = std::chrono::milliseconds(300);
    o.sinks.message = [this](localRunPluginMessage m) { messages.push_back(m.Type + ":" + m.Content); };
    o.sinks.usage = [this](const localRunPluginUsage& u) { usage.push_back(u); };
    return runLocalRunPluginProvider(p, o);
  }

  std::string read(const std::string& rel) {
    // A file that is missing reads as empty, so a script that never wrote it fails the comparison
    // in the test.
    auto data = ReadFile(home.Join(rel));
    return data ? *data : "";
  }

  void SetUp() override { devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  void TearDown() override { ::close(devNull); }

  testsupport::TempHome home;
  int devNull = -1;
  std::vector<std::string> messages;
  std::vector<localRunPluginUsage> usage;
};

// The first argument is the command as the user typed it. The script does not get it in "$@", only
// through the ORIGINAL_ variables. Its relative output files land in the home because the run's
// cwd, not the plugin directory, is the working directory.
TEST_F(PluginRunTest, PluginSeesItsArgumentsEnvironmentAndDirectory) {
  auto p = plugin("pwd > out.cwd\nprintf '%s\\n' \"$@\" > out.args\nenv > out.env\n"
                  "echo '{\"type\":\"text\",\"content\":\"hello\"}'\n");
  // The package's install record puts its search path in front of PATH.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(p.dir, ".tavix-install.json"),
                               R"({"name":"acme","environment":["PATH=/pkg/bin"],"dependencies":[]})", 0600));
  // The run's child environment as the local-run code builds it: no token variable
  // at all when the run has none.
  auto r = run(p, {"Acme.exe", "--flag", "two words"},
               {"PATH=/usr/bin:/bin", "TAVIX_RUN_ID=run-1", "PELLUMO_RUN_ID=run-1", "OTHER=kept"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(messages, std::vector<std::string>{"text:hello"});
  EXPECT_EQ(TrimSpace(read("out.cwd")), home.Path());
  EXPECT_EQ(read("out.args"), "--flag\ntwo words\n");
  std::string env = read("out.env");
  // Each expected entry ends in a newline, so the value must match to its end. PATH shows the
  // order: /pkg/bin from the install record, then the run's own /usr/bin:/bin.
  for (const char* want : {"TAVIX_LOCALRUN_PROVIDER_NAME=acme\n", "PELLUMO_LOCALRUN_PROVIDER_NAME=acme\n",
                           "TAVIX_LOCALRUN_PROVIDER_PROTOCOL=tavix-localrun-provider.v1\n",
                           "PELLUMO_LOCALRUN_PROVIDER_PROTOCOL=tavix-localrun-provider.v1\n",
                           "TAVIX_LOCALRUN_PROVIDER_ORIGINAL_COMMAND=Acme.exe\n",
                           "TAVIX_LOCALRUN_PROVIDER_ORIGINAL_ARGS=[\"Acme.exe\",\"--flag\",\"two words\"]\n",
                           "PELLUMO_LOCALRUN_PROVIDER_ORIGINAL_ARGS=[\"Acme.exe\",\"--flag\",\"two words\"]\n",
                           "TAVIX_RUN_ID=run-1\n", "OTHER=kept\n", "PATH=/pkg/bin:/usr/bin:/bin\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << "\n" << env;
  }
  EXPECT_EQ(env.find("TAVIX_TOKEN"), std::string::npos) << env;
}

TEST_F(PluginRunTest, ExitStatusBecomesTheExitCode) {
  struct Case {
    const char* body;
    int code;
  };
  // A plugin that fails is not an error of the run: err stays empty and only the code tells. Death
  // by a signal gives -1, not the shell's 128 plus the signal number.
  const Case cases[] = {{"exit 0\n", 0}, {"exit 3\n", 3}, {"kill -KILL $$\n", -1}};
  for (const Case& c : cases) {
    auto r = run(plugin(c.body), {"acme"});
    EXPECT_FALSE(r.err) << c.body << r.err.Message();
    EXPECT_EQ(r.exitCode, c.code) << c.body;
  }
}

TEST_F(PluginRunTest, UsageAndMessagesOfOneRun) {
  auto p = plugin(
      "echo '{\"usage\":{\"provider\":\"acme\",\"model\":\"m\",\"input_tokens\":1,\"output_tokens\":1}}'\n"
      "echo '{\"event\":\"plan\",\"content\":\"do it\",\"usage\":{\"provider\":\"acme\",\"model\":\"m\",\"input_tokens\":7,\"output_tokens\":3}}'\n");
  auto r = run(p, {"acme"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The first event has usage but no content, so it yields no message. The second yields both, and
  // its usage arrives as a record of its own, not merged with the first.
  EXPECT_EQ(messages, std::vector<std::string>{"text:do it"});
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].Tokens.InputTokens, 7);
}

// A plugin that goes on writing after its events stopped being read must not hold the
// run: it is ended, with SIGKILL when it ignores SIGTERM.
TEST_F(PluginRunTest, PluginThatKeepsWritingAfterABadLineIsEnded) {
  // The first script can be ended by SIGTERM. The other two ignore it, and the last stays silent
  // too; ignored signals remain ignored across exec, so its sleep has to be killed.
  const char* bodies[] = {
      "echo 'Starting acme'\nwhile :; do echo '{\"type\":\"text\",\"content\":\"more\"}'; done\n",
      "trap '' TERM PIPE\necho 'Starting acme'\nwhile :; do echo '{\"type\":\"text\"}' 2>/dev/null; done\n",
      "trap '' TERM PIPE\necho 'Starting acme'\nexec sleep 600\n",
  };
  for (const char* body : bodies) {
    auto started = std::chrono::steady_clock::now();
    auto r = run(plugin(body), {"acme"});
    EXPECT_EQ(r.exitCode, 1) << body;
    ASSERT_TRUE(r.err) << body;
    EXPECT_EQ(r.err.Message().rfind("parse localrun plugin event: ", 0), 0u) << r.err.Message();
    // Reading stops at the bad line, so the valid events after it are not delivered.
    EXPECT_TRUE(messages.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << body;
  }
}

// A plugin that ends but leaves a child holding its output does not keep the run open
// until that child ends: what the plugin wrote is all read, and the run ends a short
// grace after the plugin, with the plugin's exit status.
TEST_F(PluginRunTest, AChildLeftHoldingTheOutputDoesNotKeepTheRunOpen) {
  struct Case {
    const char* what;
    const char* child;
  };
  const Case cases[] = {
      {"a child that sleeps", "exec sleep 600\n"},
      {"a child that keeps writing", "while :; do echo '{\"type\":\"text\",\"content\":\"child\"}'; done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left its messages in the fixture.
    messages.clear();
    ASSERT_FALSE(WriteFileAtomic(home.Join("child.sh"), std::string("#!/bin/sh\n") + c.child, 0755));
    auto p = plugin(
        "echo '{\"type\":\"text\",\"content\":\"first\"}'\n\"$PWD/child.sh\" &\necho $! > child.pid\n"
        "echo '{\"type\":\"text\",\"content\":\"last\"}'\nexit 4\n");
    std::promise<PluginRunResult> done;
    auto result = done.get_future();
    // Runs on its own thread so that the test can stop waiting after 60 seconds.
    std::jthread runner([&] { done.set_value(run(p, {"acme"})); });
    bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The child goes either way; a run still waiting on it ends with it.
    auto pid = Atoi(TrimSpace(read("child.pid")));
    // Killing the child closes its end of the output, which lets a stuck run finish and the join
    // below return. The check for a positive pid matters because kill with 0 or -1 would signal
    // whole groups of processes.
    if (pid && *pid > 0) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    runner.join();
    EXPECT_TRUE(ended) << "the run waited for the plugin's child";
    PluginRunResult r = result.get();
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.exitCode, 4);
    // The writing child may add any number of messages of its own. "first" was written before the
    // child started and so leads, while "last" can be anywhere after it.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "text:first");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "text:last"), messages.end());
  }
}

// In all three cases the script never starts: no arguments, no command path, then a path to a file
// that does not exist.
TEST_F(PluginRunTest, FailuresBeforeTheStart) {
  auto p = plugin("exit 0\n");
  auto r = run(p, {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.Message(), "missing localrun plugin command");
  p.commandPath.clear();
  r = run(p, {"acme"});
  EXPECT_EQ(r.err.Message(), "localrun provider \"acme\" has no resolved command");
  p.commandPath = home.Join("nowhere");
  r = run(p, {"acme"});
  EXPECT_EQ(r.exitCode, 1);
  // Only the beginning is compared, since the rest is the reason the start failed.
  EXPECT_EQ(r.err.Message().rfind("start localrun provider \"acme\": ", 0), 0u) << r.err.Message();
}

}  // namespace
}  // namespace tavix::plugins
