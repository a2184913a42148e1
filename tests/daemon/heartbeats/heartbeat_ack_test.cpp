// What one heartbeat acknowledgement makes the daemon do besides its jobs: keep the
// profile's update source in step with the server, apply the server's flag snapshot,
// and start the code-wiki sync of the runtime's workspace.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "base/file_lock.h"
#include "base/fs.h"
#include "heartbeats_fixture.h"
#include "support/guard.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// Drives the heartbeats through updateCLIConfig and handleHeartbeatActions and checks what is left
// in the CLI configuration file, in the log and in a fake code-wiki sync. The configuration tests
// seed the file in the temporary home first and then compare the stored URL, the token or the raw
// bytes. The sync tests register a callback, map runtimes to workspaces with Watch and send
// acknowledgements. Those callbacks run on other threads, so the tests guard their records with a
// mutex and call JoinAsync before the final counts.
class HeartbeatAck : public HeartbeatsFixture {
 protected:
  // A path that cannot be worked out marks the test failed but does not stop it; the caller then
  // gets an empty string.
  std::string ConfigPath() {
    auto p = cli::CLIConfigPathForInstance(home.env, "", "");
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : std::string();
  }
  std::string ConfigBytes() {
    auto text = ReadFile(ConfigPath());
    return text ? *text : std::string();
  }
  std::string StoredManifestURL() {
    auto c = cli::LoadCLIConfigForInstance(home.env, "", "");
    EXPECT_TRUE(c) << c.error().Message();
    return c ? c->UpdateManifestURL : std::string();
  }
  // Only the server address that the update rules look at changes. Make still points the REST
  // client at the fake API, so the made-up hosts are not contacted through it.
  Heartbeats& MakeFor(std::string serverURL) { return Make(std::chrono::seconds(15), std::move(serverURL)); }
};

TEST_F(HeartbeatAck, UpdateSourceFollowsTheServerWithinItsRules) {
  constexpr std::string_view kSelfHosted = "https://tavix.corp.example";
  constexpr std::string_view kOfficial = "https://api.tavix.app";
  struct Case {
    std::string name;
    std::string server;
    std::string url;
    std::string envURL;         // TAVIX_UPDATE_MANIFEST_URL; "" leaves it unset
    std::string before;         // update_manifest_url already stored
    // Empty means the URL is turned down: the stored source stays as it was in before, and the
    // file keeps its bytes.
    std::string want;           // stored afterwards
    std::string logged;         // a line that must be there; "" for none
  } cases[] = {
      {"https from a self-hosted server", std::string(kSelfHosted), "https://dl.corp.example/m.json", "", "",
       "https://dl.corp.example/m.json", "CLI config update_manifest_url updated from heartbeat"},
      {"a stored source is replaced", std::string(kSelfHosted), "https://dl.corp.example/v2.json", "",
       "https://dl.corp.example/m.json", "https://dl.corp.example/v2.json",
       "old=https://dl.corp.example/m.json new=https://dl.corp.example/v2.json"},
      {"plain http is refused", std::string(kSelfHosted), "http://dl.corp.example/m.json", "", "", "",
       "WRN heartbeat: refusing update manifest URL that is not https"},
      {"the scheme alone is refused", std::string(kSelfHosted), "https://", "", "", "",
       "refusing update manifest URL that is not https"},
      {"official source from a self-hosted server", std::string(kSelfHosted), "https://releases.tavix.app/m.json",
       "", "", "", "WRN heartbeat: refusing official update manifest URL from non-official server"},
      {"official host in other letter case", std::string(kSelfHosted), "HTTPS://Releases.TAVIX.app/m.json", "", "",
       "", "refusing official update manifest URL from non-official server"},
      {"the official server may send the official source", "https://API.tavix.app",
       "https://releases.tavix.app/m.json", "", "", "https://releases.tavix.app/m.json", "updated from heartbeat"},
      {"the official server may send any https source", std::string(kOfficial), "https://mirror.example/m.json",
       "", "", "https://mirror.example/m.json", "updated from heartbeat"},
      {"the environment's source wins", std::string(kSelfHosted), "https://dl.corp.example/m.json",
       "  https://mine.example/m.json ", "", "",
       "heartbeat: TAVIX_UPDATE_MANIFEST_URL set, skipping update source sync"},
      {"a blank environment value counts as unset", std::string(kSelfHosted), "https://dl.corp.example/m.json",
       " \t", "", "https://dl.corp.example/m.json", "updated from heartbeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli::CLIConfig seed;
    // The token stands for the settings that a sync must carry over when it rewrites the file.
    seed.Token = "tok-123";
    seed.UpdateManifestURL = c.before;
    ASSERT_FALSE(cli::SaveCLIConfigForProfile(home.env, "", seed));
    const std::string bytesBefore = ConfigBytes();
    // The environment lives across the cases, so a value from the preceding one has to be removed.
    // This comes before MakeFor, which hands the environment to the heartbeats.
    if (c.envURL.empty()) {
      home.env.Unset("TAVIX_UPDATE_MANIFEST_URL");
    } else {
      home.env.Set("TAVIX_UPDATE_MANIFEST_URL", c.envURL);
    }
    // Starts an empty log, so that a line from an earlier case cannot satisfy this one. It must
    // come before MakeFor, which passes on the log's logger.
    log = {};
    Heartbeats& d = MakeFor(c.server);

    // A refused or skipped source is no error either; only the file and the log tell the outcomes
    // apart.
    EXPECT_FALSE(d.updateCLIConfig(c.url));

    EXPECT_EQ(StoredManifestURL(), c.want.empty() ? c.before : c.want);
    if (c.want.empty()) {
      EXPECT_EQ(ConfigBytes(), bytesBefore) << "the file must not be written";
    }
    EXPECT_TRUE(LogHas(c.logged)) << c.logged;
    if (!c.want.empty()) {
      auto kept = cli::LoadCLIConfigForInstance(home.env, "", "");
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->Token, "tok-123") << "the rest of the configuration stays";
    }
    // Ends these heartbeats before the next case replaces the log they were given.
    heartbeats.reset();
  }
}

TEST_F(HeartbeatAck, AnUnchangedOrEmptySourceWritesNothing) {
  cli::CLIConfig seed;
  seed.Token = "tok-123";
  seed.UpdateManifestURL = "https://dl.corp.example/m.json";
  ASSERT_FALSE(cli::SaveCLIConfigForProfile(home.env, "", seed));
  // A directory where the lock file belongs makes every write fail, so a success
  // shows that nothing was written.
  (void)::unlink((ConfigPath() + ".lock").c_str());
  // The unlink comes first because a directory cannot be made where a plain lock file lies. The
  // seed is saved earlier still, while writes work.
  ASSERT_FALSE(MkdirAll(ConfigPath() + ".lock", 0700));
  Heartbeats& d = MakeFor("https://tavix.corp.example");
  EXPECT_FALSE(d.updateCLIConfig("https://dl.corp.example/m.json"));
  EXPECT_FALSE(d.updateCLIConfig(""));
  // The counter-check: a new URL does need a write and fails, which proves that the directory
  // blocks writes and gives the two successes above their meaning.
  Error changed = d.updateCLIConfig("https://dl.corp.example/v2.json");
  ASSERT_TRUE(changed) << "a write must fail while the lock cannot be taken";
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(changed.Message().rfind("save CLI config: ", 0), 0u) << changed.Message();
  EXPECT_FALSE(LogHas("new=https://dl.corp.example/m.json")) << "the unchanged source is no update";
}

TEST_F(HeartbeatAck, AWriteByAnotherProcessDuringTheSyncIsKept) {
  const std::string path = ConfigPath();
  auto held = FileLock::TryAcquire(path + ".lock");  // another process is writing the file
  ASSERT_TRUE(held) << held.error().Message();
  // The daemon's first touch of the lock file tells that it waits for the lock.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added after the test took the lock, so its own open is not reported, and before the sync
  // starts, so the daemon's open cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch, (path + ".lock").c_str(), IN_OPEN), 0);

  Heartbeats& d = MakeFor("https://tavix.corp.example");
  // Runs on its own thread because the call is expected to block until the lock is released below.
  auto synced = std::async(std::launch::async, [&d] { return d.updateCLIConfig("https://dl.corp.example/m.json"); });
  pollfd pfd{watch, POLLIN, 0};
  // poll returns 1 once the open is reported and 0 after 10 seconds without one.
  const bool waiting = ::poll(&pfd, 1, 10000) == 1;
  ::close(watch);
  cli::CLIConfig other;
  other.Token = "tok-new";  // say, a new login
  if (waiting) {
    // Writes the file directly, as the test itself holds the lock. The new content has another
    // token and no update source.
    EXPECT_FALSE(WriteFileAtomic(path, cli::EncodeCLIConfig(other), 0600));
  }
  // Must come before the assertion: a failed one returns from the test, and the destructor of the
  // future would then wait for a sync still blocked on the lock.
  held->Release();
  ASSERT_TRUE(waiting) << "the daemon never came to the lock";
  EXPECT_FALSE(synced.get());

  auto now = cli::LoadCLIConfigForInstance(home.env, "", "");
  ASSERT_TRUE(now) << now.error().Message();
  // The token from SetUp was tok-123. Finding tok-new beside the new URL shows that the sync
  // merged its change into the file as it stood after the wait, not into an earlier copy.
  EXPECT_EQ(now->Token, "tok-new");
  EXPECT_EQ(now->UpdateManifestURL, "https://dl.corp.example/m.json");
}

TEST_F(HeartbeatAck, AnAcknowledgementStoresItsSourceAndAFailureOnlyWarns) {
  Heartbeats& d = MakeFor("https://tavix.corp.example");
  DaemonHeartbeatAckPayload ack;
  ack.RuntimeID = "r1";
  ack.UpdateManifestURL = "https://dl.corp.example/m.json";
  d.handleHeartbeatActions(Context::Background(), "r1", &ack);
  EXPECT_EQ(StoredManifestURL(), "https://dl.corp.example/m.json");

  // A configuration that does not load is never replaced; the acknowledgement goes on.
  ASSERT_FALSE(WriteFileAtomic(ConfigPath(), "{not json", 0600));
  ack.UpdateManifestURL = "https://dl.corp.example/v2.json";
  // Differs from the fixture's 1.2.3, so handling it leaves a log line that shows the
  // acknowledgement went on after the failed store.
  ack.LatestCLIVersion = "9.9.9";
  d.handleHeartbeatActions(Context::Background(), "r1", &ack);
  EXPECT_EQ(ConfigBytes(), "{not json");
  bool warned = false;
  for (const std::string& l : log.Lines()) {
    // The three pieces must stand on one line, so that unrelated warnings cannot add up to a
    // match.
    warned |= l.find("WRN heartbeat: failed to update CLI config") != std::string::npos &&
              l.find("runtime_id=r1") != std::string::npos && l.find("load CLI config: ") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(LogHas("heartbeat: server latest CLI version"));
}

TEST_F(HeartbeatAck, EveryAcknowledgementStartsTheCodeWikiSyncOfItsRuntimesWorkspace) {
  struct Synced {
    std::string workspaceID;
    bool ctxDone = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Synced> synced;
  Heartbeats& d = Make();
  d.setCodeWikiSync([&](const Context& ctx, const std::string& workspaceID) {
    std::lock_guard lk(mu);
    // Records whether the context had already ended when the sync ran. The test cancels the
    // acknowledgement's context beforehand, so a sync that inherited it would store true here.
    synced.push_back({workspaceID, ctx.Done()});
    cv.notify_all();
  });
  Watch("w1", {"r1"});
  Watch("w2", {"r2", "r3"});

  // The acknowledgement's own context may end at once; the sync does not end with it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  DaemonHeartbeatAckPayload ack;
  ack.RuntimeID = "r3";
  d.handleHeartbeatActions(ctx, "unknown", &ack);  // in no workspace: nothing to sync
  d.handleHeartbeatActions(ctx, "r3", &ack);
  d.handleHeartbeatActions(ctx, "r1", nullptr);  // even without a record
  {
    std::unique_lock lk(mu);
    // Two of the three acknowledgements name a watched runtime: r3 belongs to w2 and r1 to w1. The
    // lock is dropped before the join, since a callback needs it to finish.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return synced.size() >= 2; }));
  }
  // Waits for stragglers as well, so a surplus sync would show in the comparison; after that the
  // list can be read without the lock.
  JoinAsync();
  // The syncs may finish in either order, but a duplicate must still count, hence a multiset.
  std::multiset<std::string> got;
  for (const Synced& s : synced) {
    got.insert(s.workspaceID);
    EXPECT_FALSE(s.ctxDone) << s.workspaceID;
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"w1", "w2"}));
}

// A sync that still runs (a large snapshot downloading, say) is not started again by
// the next acknowledgements of its workspace; it runs under the daemon's root context,
// so the daemon's stop ends it.
TEST_F(HeartbeatAck, AWorkspaceHasOneCodeWikiSyncAtATimeUnderTheRootContext) {
  auto [root, stop] = WithCancel(Context::Background());
  // Set before the first acknowledgement, so the syncs started below get a context that stop() can
  // end.
  services.setRootContext(root);
  std::mutex syncMu;
  std::condition_variable cv;
  std::map<std::string, int> started;
  int ended = 0;
  Heartbeats& d = Make();
  d.setCodeWikiSync([&](const Context& ctx, const std::string& workspaceID) {
    {
      // Held in its own block and released before the wait; otherwise a sync of the other
      // workspace could not count itself and the test could not read the counts.
      std::lock_guard lk(syncMu);
      ++started[workspaceID];
      cv.notify_all();
    }
    // Held until the daemon stops.
    ctx.Wait();
    std::lock_guard lk(syncMu);
    ++ended;
    cv.notify_all();
  });
  Watch("w1", {"r1", "r2"});
  Watch("w2", {"r3"});
  DaemonHeartbeatAckPayload ack;
  d.handleHeartbeatActions(Context::Background(), "r1", &ack);
  {
    std::unique_lock lk(syncMu);
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Guard(30s), [&] { return started["w1"] == 1; }));
  }
  // r1 and r2 share w1, whose sync is still held. r3 comes last, so once w2 has started, the three
  // repeated acknowledgements for w1 have been handled.
  for (const char* runtime : {"r1", "r2", "r1", "r3"}) d.handleHeartbeatActions(Context::Background(), runtime, &ack);
  {
    std::unique_lock lk(syncMu);
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Guard(30s), [&] { return started["w2"] == 1; }));
    EXPECT_EQ(started["w1"], 1) << "a second sync of w1 started while the first ran";
  }
  stop();
  {
    std::unique_lock lk(syncMu);
    // One sync each of w1 and w2 was waiting on the root context, so two must end.
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Guard(30s), [&] { return ended == 2; }))
        << "the daemon's stop did not end the syncs";
  }
  // The callback counts itself as ended before it returns. The join waits until the task around it
  // is over too, so the next acknowledgement does not meet a sync still marked as running.
  JoinAsync();
  // Once a sync has ended, the next acknowledgement starts the workspace's next one.
  d.handleHeartbeatActions(Context::Background(), "r2", &ack);
  // Does not hang, because the root context has already ended and the new callback's wait returns
  // at once.
  JoinAsync();
  std::lock_guard lk(syncMu);
  // One sync before the stop and one after it; the acknowledgements in between added none.
  EXPECT_EQ(started["w1"], 2);
}

}  // namespace
}  // namespace tavix::daemon
