// The Issue wizard's input reader on a controller whose keys come through a pipe:
// what it hands out and in which order, how a read that waits ends, and that a key
// the reader did not take still reaches the provider.
#include "discuss/wizard_input.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "discuss/controller.h"
#include "discuss_fixture.h"

namespace tavix::discuss {
namespace {

using namespace std::chrono_literals;
using testing::ControllerRig;

// The system call a thread of this process waits in, by its kernel thread id: -1
// while it runs, nullopt where the kernel does not tell.
std::optional<long> waitingSyscall(pid_t tid) {
  auto text = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!text) return std::nullopt;
  if (text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) return -1;
  return std::stol(*text);
}

// Waiting in poll, or nothing to tell it by.
bool inPollOrUnknown(pid_t tid) {
  auto nr = waitingSyscall(tid);
  if (!nr) return true;
#ifdef SYS_poll
  if (*nr == SYS_poll) return true;
#endif
  return *nr == SYS_ppoll;
}

TEST(WizardInputReader, PendingBytesFirstThenTheTerminalInPiecesThatFitTheBuffer) {
  ControllerRig rig;
  localDiscussionInputReader reader(rig.controller.get());
  EXPECT_EQ(reader.Read(nullptr, 0), 0u);
  EXPECT_FALSE(reader.SawEOF()) << "an empty buffer reads nothing";
  char buf[4];
  EXPECT_EQ(reader.Read(buf, sizeof buf, 0ms), 0u);
  EXPECT_FALSE(reader.SawEOF()) << "a limit that passed is not the end";

  rig.controller->prependPendingInput("after Enter");
  rig.type("typed keys");
  std::string got;
  while (got.size() < 21) {
    std::size_t n = reader.Read(buf, sizeof buf, 20s);
    ASSERT_GT(n, 0u) << got;
    got.append(buf, n);
  }
  EXPECT_EQ(got, "after Entertyped keys");
  reader.unread("again");
  EXPECT_EQ(reader.next(0ms), std::optional<std::string>("again"));

  rig.endKeys();
  EXPECT_EQ(reader.next(20s), std::nullopt);
  EXPECT_TRUE(reader.SawEOF());
  EXPECT_TRUE(rig.received().empty()) << "nothing of it went to the provider";
}

// A read that waits (in poll, never in read) ends promptly with the end of input for
// each way the wizard's input can end; keys typed after a Close stay for the input
// loop, which gives them to the provider.
TEST(WizardInputReader, AWaitingReadEndsPromptlyAndLeavesLaterKeysToTheProvider) {
  struct Case {
    const char* name;
    std::function<void(ControllerRig&, localDiscussionInputReader&)> end;
    bool laterKeysReachTheProvider;
  } cases[] = {
      {"Close", [](ControllerRig&, localDiscussionInputReader& r) { (void)r.Close(); }, true},
      {"Close twice", [](ControllerRig&, localDiscussionInputReader& r) { (void)r.Close(); (void)r.Close(); }, true},
      {"end of the discussion", [](ControllerRig& rig, localDiscussionInputReader&) { rig.controller->detachPTY(); },
       false},
      {"end of the keys", [](ControllerRig& rig, localDiscussionInputReader&) { rig.endKeys(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    localDiscussionInputReader reader(rig.controller.get());
    std::promise<pid_t> tid;
    auto done = std::async(std::launch::async, [&] {
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      char buf[64];
      return reader.Read(buf, sizeof buf);
    });
    pid_t waiter = tid.get_future().get();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!inPollOrUnknown(waiter) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(inPollOrUnknown(waiter)) << "the read waits in poll, not in read()";

    c.end(rig, reader);
    bool ended = done.wait_for(20s) == std::future_status::ready;
    if (!ended) {  // free it, or the future would wait for ever
      (void)reader.Close();
      rig.controller->detachPTY();
    }
    ASSERT_TRUE(ended) << "the read did not end";
    EXPECT_EQ(done.get(), 0u);
    EXPECT_TRUE(reader.SawEOF());
    if (!c.laterKeysReachTheProvider) continue;

    rig.type("typed after Close");
    char buf[8];
    EXPECT_EQ(reader.Read(buf, sizeof buf, 20s), 0u) << "a closed reader takes nothing";
    std::jthread loop([&] { rig.controller->pumpInput(""); });
    EXPECT_EQ(rig.received(17), "typed after Close");
    rig.controller->detachPTY();
  }
}

// One wizard screen over the reader: an answer typed ahead with more keys behind it
// leaves those keys to the discussion; the end of input answers "continue", or
// "cancel_native" after a native hand-off.
TEST(WizardScreen, UnusedKeysGoBackAndTheEndOfInputLeavesTheWizard) {
  struct Case {
    const char* name;
    std::string nativeMode;
    std::string keys;
    bool closeInput;
    std::string action;
    std::string left;
  } cases[] = {
      {"answered, keys behind", "", "1\rhello agent\r", false, "create", "hello agent\r"},
      {"input ends", "", "", true, "continue", ""},
      {"input ends in a native hand-off", "current_context", "", true, "cancel_native", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    localDiscussionIssueForm form;
    form.Screen = "submit_error";
    form.ErrorMessage = "title taken";
    form.NativeMode = c.nativeMode;
    rig.type(c.keys);
    if (c.closeInput) rig.endKeys();
    testing::EventLog log;
    testing::LogWriter out(log, "");
    auto action = runLocalDiscussionWizardScreen(rig.controller.get(), form, &out, true);
    ASSERT_TRUE(action) << action.error().Message();
    EXPECT_EQ(*action, c.action) << out.all();
    EXPECT_EQ(rig.controller->takePendingInput(), c.left);
  }
}

}  // namespace
}  // namespace tavix::discuss
