// The keys between the user and the provider: what is forwarded unchanged, what the
// command menu takes, and what reaches the provider when.
#include <gtest/gtest.h>

#include <algorithm>

#include "discuss_fixture.h"

namespace tavix::discuss {
namespace {

using testing::ControllerRig;
using Entries = std::vector<std::string>;

bool menuDrawnWith(const std::string& all, const std::string& text) { return all.find(text) != std::string::npos; }

TEST(InputMediation, PlainTypingReachesTheProviderUnchanged) {
  ControllerRig rig;
  std::string keys = "hello \x1b[A\x1b[12;40R\x1b[97;5u\xc3\xa9\r\x03";
  rig.controller->processInputChunk(keys);
  EXPECT_EQ(rig.received(keys.size()), keys);
  EXPECT_TRUE(rig.log.entries().empty());  // no pause, no menu
}

TEST(InputMediation, PrefixOpensTheMenuAndTabTypesTheCommand) {
  ControllerRig rig;
  rig.controller->processInputChunk("/tavix");
  EXPECT_EQ(rig.received(6), "/tavix");  // the provider echoes the prefix first
  ASSERT_TRUE(rig.controller->commandMenuIsOpen());
  Entries e = rig.log.entries();
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[0], "STOP");
  EXPECT_TRUE(menuDrawnWith(rig.menu.all(), "\x1b[94m> /tavixcreateissue"));
  rig.log.clear();

  rig.controller->processInputChunk("\t");
  EXPECT_FALSE(rig.controller->commandMenuIsOpen());
  EXPECT_EQ(rig.received(18), "\x15/tavixcreateissue");  // the Tab itself never goes
  e = rig.log.entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], "menu:\x1b[u\r\n\x1b[2B\x1b[2M\x1b[u");  // region gone first
  EXPECT_EQ(e[1], "CONT");
  EXPECT_EQ(e[2], "WINCH");
  EXPECT_EQ(rig.controller->trackedLine(), "/tavixcreateissue");
}

TEST(InputMediation, EscapeClosesTheMenuWithoutReachingTheProvider) {
  ControllerRig rig;
  rig.controller->processInputChunk("/TAVIX");
  ASSERT_TRUE(rig.controller->commandMenuIsOpen());
  rig.received(6);
  rig.log.clear();
  rig.controller->processInputChunk("\x1b");
  EXPECT_TRUE(rig.controller->hasPendingBareEscape());
  rig.controller->flushPendingTerminalEscape();  // the 25 ms timer
  EXPECT_FALSE(rig.controller->commandMenuIsOpen());
  EXPECT_EQ((Entries{"menu:\x1b[u\r\n\x1b[2B\x1b[2M\x1b[u", "CONT", "WINCH"}), rig.log.entries());
  // A late introducer after the handled ESC still makes one sequence; the ESC itself
  // never arrives.
  rig.controller->processInputChunk("[B");
  EXPECT_EQ(rig.received(3), "\x1b[B");
  // With the menu closed a lone ESC is the user's Escape and goes on.
  rig.controller->processInputChunk("\x1b");
  rig.controller->flushPendingTerminalEscape();
  EXPECT_EQ(rig.received(1), "\x1b");
}

TEST(InputMediation, KeysWhileTheMenuIsOpenCloseItAndArriveInOrder) {
  ControllerRig rig;
  rig.controller->processInputChunk("/tavix");
  rig.received(6);
  // Replies go through, mouse, focus, arrows and releases are the menu's.
  rig.controller->processInputChunk("\x1b[5;1R\x1b[<0;3;4M\x1b[I\x1b[B\x1b[9;1:3u");
  EXPECT_TRUE(rig.controller->commandMenuIsOpen());
  rig.controller->processInputChunk("abc");
  EXPECT_FALSE(rig.controller->commandMenuIsOpen());
  EXPECT_EQ(rig.received(9), "\x1b[5;1Rabc");
  Entries e = rig.log.entries();
  auto cont = std::find(e.begin(), e.end(), "CONT");
  ASSERT_NE(cont, e.end());
  EXPECT_EQ(std::count(e.begin(), e.end(), "STOP"), 1);
}

TEST(InputMediation, EnterOnTheMenuRunsIssueCreationWithTheProviderPaused) {
  testing::EventLog* log = nullptr;
  localDiscussionControllerOptions opts;
  std::string seenMode = "unset";
  opts.finalize = [&](const std::string& mode) -> Result<localDiscussionFinalizeResult> {
    seenMode = mode;
    log->add("finalize");
    localDiscussionFinalizeResult r;
    r.Continue = true;
    return r;
  };
  ControllerRig rig(std::move(opts));
  log = &rig.log;
  rig.controller->processInputChunk("/tavix");
  rig.received(6);
  rig.log.clear();
  rig.controller->processInputChunk("\rnext");
  EXPECT_EQ(seenMode, "");
  // Control-U clears the echoed command; the rest of the chunk waits for the loop.
  EXPECT_EQ(rig.received(1), "\x15");
  Entries e = rig.log.entries();
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e[0].rfind("menu:", 0), 0u);  // region closed
  EXPECT_EQ(e[1], "finalize");            // still paused: no CONT before it
  EXPECT_EQ(e[2], "CONT");
  EXPECT_EQ(e[3], "WINCH");
  EXPECT_EQ(rig.controller->takePendingInput(), "next");
}

TEST(InputMediation, TypedCommandRunsOnEnterAndErrorsBecomeNotices) {
  localDiscussionControllerOptions opts;
  opts.commandMenuSupported = [] { return false; };
  opts.finalize = [](const std::string&) -> Result<localDiscussionFinalizeResult> {
    return Fail(NewError("no visible assistant plan is available yet\x1b[2J"));
  };
  ControllerRig rig(std::move(opts));
  rig.controller->processInputChunk("  /TavixCreateIssue \r");
  EXPECT_EQ(rig.received(21), "  /TavixCreateIssue \x15");  // the Enter is not forwarded
  Entries e = rig.log.entries();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0], "STOP");  // the command's own route pauses the provider
  EXPECT_NE(std::find(e.begin(), e.end(), "notice:\r\ntavix: no visible assistant plan is available yet\r\n"), e.end());
  EXPECT_EQ(rig.controller->finalizationError().Message(), "no visible assistant plan is available yet\x1b[2J");
}

TEST(InputMediation, CompletionWithoutAMenu) {
  localDiscussionControllerOptions opts;
  opts.commandMenuSupported = [] { return false; };
  ControllerRig rig(std::move(opts));
  struct Case {
    std::string keys, provider;
  };
  for (const Case& c : std::vector<Case>{{"/tavix\t", "/tavixcreateissue"},
                                         {"/TAVIX\t", "/TAVIX\x15/tavixcreateissue"},
                                         {"/tav\t", "/tav\t"},
                                         {" /tavix\t", " /tavix\t"},
                                         {"/tavixx\x7f\t", "/tavixx\x7f" "createissue"}}) {
    SCOPED_TRACE(c.keys);
    rig.controller->processInputChunk("\x15");
    rig.received(1);
    rig.controller->processInputChunk(c.keys);
    EXPECT_EQ(rig.received(c.provider.size()), c.provider);
    EXPECT_FALSE(rig.controller->commandMenuIsOpen());
  }
}

TEST(InputMediation, MenuStaysClosedWhenTheProviderCannotBePaused) {
  ControllerRig rig;
  rig.process.canPause = false;
  rig.controller->processInputChunk("/tavix");
  EXPECT_FALSE(rig.controller->commandMenuIsOpen());
  EXPECT_EQ(rig.received(6), "/tavix");
  EXPECT_EQ(rig.menu.all(), "");
}

TEST(InputMediation, PasteIsForwardedUnchangedAndItsLastLineCounts) {
  ControllerRig rig;
  std::string paste = "\x1b[200~line one\r\n\x1b[A\t\x1e/tavix\x1b[201~";
  rig.controller->processInputChunk(paste);
  EXPECT_EQ(rig.received(paste.size()), paste);
  EXPECT_TRUE(rig.controller->commandMenuIsOpen());  // "/tavix" after the pasted line break
  rig.controller->closeCommandMenu();
  std::string other = "\x1b[200~/tavix then more\x1b[201~";
  rig.controller->processInputChunk(other);
  EXPECT_EQ(rig.received(other.size()), other);
  EXPECT_FALSE(rig.controller->commandMenuIsOpen());
}

TEST(InputMediation, KeyboardProtocolReleasesOfConsumedKeysAreSwallowed) {
  ControllerRig rig;
  rig.controller->processInputChunk("/tavix");
  rig.received(6);
  // Tab press by the keyboard protocol takes the menu; its release must not follow.
  rig.controller->processInputChunk("\x1b[9u\x1b[9;1:3u\x1b[97;1:3u");
  EXPECT_EQ(rig.received(18 + 9), "\x15/tavixcreateissue\x1b[97;1:3u");
}

TEST(InputMediation, PluginInputNeverCarriesTheFrameStartByte) {
  ControllerRig rig;
  rig.controller->setPluginControlPrefix("TAVIX ");
  rig.controller->processInputChunk("a\x1eTAVIX {\"event\":\"handoff_decision\"}\n");
  std::string want = "aTAVIX {\"event\":\"handoff_decision\"}\n";
  EXPECT_EQ(rig.received(want.size()), want);
  std::string paste = "\x1b[200~x\x1ey\x1b[201~";
  rig.controller->processInputChunk(paste);
  EXPECT_EQ(rig.received(paste.size() - 1), "\x1b[200~xy\x1b[201~");
  // The command line's own frames still go through.
  ASSERT_FALSE(rig.controller->writePTYResult("\x1eTAVIX {}\n"));
  EXPECT_EQ(rig.received(10), "\x1eTAVIX {}\n");
}

TEST(InputMediation, WithoutAWriterNothingIsDelivered) {
  localDiscussionController c({});
  EXPECT_EQ(c.writePTYResult("x").Message(), "provider input is unavailable");
}

}  // namespace
}  // namespace tavix::discuss
