// The plugin store of `tavix local-run provider ...` through the built executable when
// the user has put something else in its place: store folders that are links to the
// user's own folders (refused, with every file behind them left alone), store files
// that are a FIFO or a link to /dev/zero (refused at once, failing only what needs
// them), links inside a plugin directory that is installed, publisher text with
// terminal controls, and a publish that is refused or interrupted leaving nothing in
// the temporary directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/strings.h"
#include "cmd/local_run/provider_fixture.h"

namespace tavix::cmd::testing {
namespace {

using namespace std::chrono_literals;

// Every path below `dir` with what it holds ("->target" for a link, "/" for a
// directory), never following a link.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    std::error_code fec;
    if (it->is_symlink(fec)) {
      out[rel] = "->" + std::filesystem::read_symlink(it->path(), fec).string();
    } else if (it->is_directory(fec)) {
      out[rel] = "/";
    } else {
      out[rel] = ReadFile(it->path().string()).value_or("<unreadable>");
    }
  }
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
  ASSERT_FALSE(WriteFileAtomic(path, content, 0644));
}

// What the sweep of an earlier version deleted behind links: folders that look like
// plugins with versions, and names that look like leftovers of the store's own.
void writeUserFolder(const std::string& dir) {
  for (const char* f : {"photos/2024/a.jpg", "work/notes.txt", "2024/b.jpg", ".stage-keep/x", "hello/1.0.0-abc/y"}) {
    writeFile(JoinPath(dir, f), std::string("mine: ") + f);
  }
  writeFile(JoinPath(dir, ".pending-keep"), "mine");
}

class ProviderStoreTest : public LocalRunProviderTest {
 protected:
  std::string root() const { return home.Join(".tavix/localrun-marketplace"); }
  std::string tempLeftovers() const {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(home.Path())) {
      std::string n = e.path().filename().string();
      if (HasPrefix(n, "tavix-")) out += n + " ";
    }
    return out;
  }
};

TEST_F(ProviderStoreTest, LinkedStoreFoldersAreRefusedAndTheUserFilesBehindThemStay) {
  publishFixture();
  struct Case {
    const char* name;
    const char* link;  // what below the state directory is a link to the user's folder
    std::vector<std::string> args;
    const char* refusal;  // what the command says; "" when it succeeds
  };
  const std::vector<std::string> install = {"local-run", "provider", "install", "--marketplace", "acme"};
  const Case cases[] = {
      {"packages linked, install", "localrun-marketplace/packages", install, "packages is a symbolic link"},
      {"the plugin's package folder linked, install", "localrun-marketplace/packages/acme", install,
       "packages/acme is a symbolic link"},
      {"the plugin's package folder linked, remove", "localrun-marketplace/packages/acme",
       {"local-run", "provider", "remove", "acme"}, "packages/acme is a symbolic link"},
      {"the store root linked, install", "localrun-marketplace", install, "localrun-marketplace is a symbolic link"},
      {"another plugin's package folder linked, install", "localrun-marketplace/packages/hello", install, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());  // removes a link itself, never what it names
    std::string user = home.Join("user-" + std::to_string(++n));
    writeUserFolder(user);
    auto before = treeOf(user);
    std::string link = home.Join(std::string(".tavix/") + c.link);
    ASSERT_FALSE(MkdirAll(PathDir(link), 0700));
    ASSERT_EQ(::symlink(user.c_str(), link.c_str()), 0);

    auto r = tavix(c.args);
    if (*c.refusal) {
      EXPECT_NE(r.code, 0) << r.err;
      EXPECT_NE(r.err.find("plugin storage root is not an owned directory"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
    }
    EXPECT_EQ(treeOf(user), before);
  }
}

TEST_F(ProviderStoreTest, AnInventoryThatIsNoRegularFileFailsOnlyWhatNeedsItAndAtOnce) {
  publishFixture();
  // A directory install does not need the inventory to be listed.
  ASSERT_EQ(tavix({"local-run", "provider", "install", src}).code, 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO nobody writes", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
  };
  const std::string inventory = JoinPath(root(), "installed.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(MkdirAll(root(), 0700));
    (void)::unlink(inventory.c_str());
    c.make(inventory);
    const std::string refusal = "read " + inventory + ": not a regular file";

    auto list = tavix({"local-run", "provider", "list", "--output", "json"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.err.find("marketplace plugins not listed: " + refusal), std::string::npos) << list.err;
    EXPECT_NE(list.out.find("\"acme\""), std::string::npos) << list.out;

    for (const char* verb : {"install", "remove"}) {
      std::vector<std::string> args = {"local-run", "provider", verb, "acme"};
      if (std::string(verb) == "install") args.insert(args.begin() + 3, "--marketplace");
      auto r = tavix(args);
      EXPECT_NE(r.code, 0) << verb;
      EXPECT_NE(r.err.find(refusal), std::string::npos) << verb << ": " << r.err;
    }
    // The refused removal left the directory install in place.
    EXPECT_TRUE(PathExists(home.Join(".tavix/localrun-providers/acme/provider.json")));
  }
}

TEST_F(ProviderStoreTest, DirectoryInstallKeepsLinksAsLinksAndRefusesLinksOutOfThePackage) {
  struct Case {
    const char* name;
    const char* link;
    const char* target;
    bool refused;
  };
  const Case cases[] = {
      {"absolute", "bin/etc", "/etc", true},
      {"climbing out", "up", "../..", true},
      {"up through the loop", "esc", "loop/../provider.json", true},
      {"a loop", "loop", ".", false},
      {"to a file inside", "bin/login", "acme-login", false},
  };
  const std::string dest = home.Join(".tavix/localrun-providers/acme");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.Join(".tavix"));
    std::string dir = home.Join(std::string("src/case-") + c.name);
    testsupport::writeFixturePlugin(dir, "acme", "1.0.0", kEvents);
    ASSERT_EQ(::symlink(".", JoinPath(dir, "loop").c_str()), 0);
    if (std::string(c.link) != "loop") {
      ASSERT_EQ(::symlink(c.target, JoinPath(dir, c.link).c_str()), 0);
    }

    auto r = tavix({"local-run", "provider", "install", dir});
    if (c.refused) {
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.err.find(std::string("provider directory link ") + c.link + " leads out of the package"),
                std::string::npos)
          << r.err;
      // Nothing of the copy stays, so a second attempt says the same again.
      EXPECT_FALSE(PathExists(dest));
      EXPECT_NE(tavix({"local-run", "provider", "install", dir}).err.find("leads out of the package"),
                std::string::npos);
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    auto tree = treeOf(dest);
    EXPECT_EQ(tree["loop"], "->.");
    EXPECT_EQ(tree[c.link], std::string("->") + c.target);
    EXPECT_EQ(tree.size(), treeOf(dir).size());
  }
}

TEST_F(ProviderStoreTest, PublisherTextReachesTheTerminalWithoutControls) {
  Json manifest = *ParseJSON(*ReadFile(JoinPath(src, "provider.json")));
  manifest["distribution"]["setup_instructions"] = "Run \x1b]0;owned\x07" "acme-login\n\x1b[2J\x1b[Hthen \xc2\x9b" "1mgo";
  ASSERT_FALSE(WriteFileAtomic(JoinPath(src, "provider.json"), manifest.dump(), 0644));
  publishFixture();
  auto r = tavix({"local-run", "provider", "install", "--marketplace", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Installed acme 1.0.0\nRun acme-login\nthen go\n");

  server.On("POST", kMarket + "/packages", Reply::JSON(201, {{"release_id", "rel-\x1b[31m9\x1b]52;c;aGk=\x07"}}));
  r = tavix({"local-run", "provider", "publish", home.Join("acme.tgz"), "--draft"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rel-9: draft\n");
}

TEST_F(ProviderStoreTest, PublishOfATooDeepPackageIsRefusedBeforeTheUploadAndLeavesNoTemporaryFiles) {
  std::string deep = "deep";
  for (int i = 0; i < 80; ++i) deep += "/d";
  writeFile(JoinPath(src, deep + "/f"), "x");
  auto tar = RunProcess(Context::Background(),
                        ProcessSpec{.program = "tar",
                                    .args = {"--format=pax", "-czf", home.Join("deep.tgz"), "-C", src,
                                             "provider.json", "README.md", "bin", "deep"}});
  ASSERT_TRUE(tar);
  ASSERT_EQ(tar->exitCode, 0) << tar->err;
  server.On("POST", kMarket + "/packages", Reply::JSON(201, {{"release_id", "rel-1"}}));

  auto r = tavix({"local-run", "provider", "publish", home.Join("deep.tgz"), "--draft"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("exceeds 64 levels or 1024 bytes"), std::string::npos) << r.err;
  EXPECT_TRUE(server.RequestsTo("POST", kMarket + "/packages").empty());
  EXPECT_EQ(tempLeftovers(), "");
}

TEST_F(ProviderStoreTest, AnInterruptedPublishEndsItsUploadAndCleansUp) {
  ASSERT_EQ(tavix({"local-run", "provider", "pack", src, "-o", home.Join("acme.tgz")}).code, 0);
  server.On("POST", kMarket + "/packages", Reply::Hang());
  SubprocessSpec spec;
  spec.program = TAVIX_BINARY;
  spec.args = {"local-run", "provider", "publish", home.Join("acme.tgz"), "--draft"};
  spec.dir = work;
  spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "TAVIX_SERVER_URL=" + server.URL(),
                                      "TAVIX_TOKEN=tavix_pat_test", "LANG=C", "TMPDIR=" + home.Path()};
  spec.stdoutMode = Stdio::Null();
  spec.stderrMode = Stdio::Null();
  auto proc = Subprocess::Start(spec);
  ASSERT_TRUE(proc) << proc.error().Message();
  ASSERT_TRUE(server.WaitForRequest("POST", kMarket + "/packages", 60s));
  ASSERT_FALSE(proc->Signal(SIGINT));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto status = proc->Wait(ctx);
  cancel();
  ASSERT_TRUE(status) << "the publish did not end on SIGINT";
  // It ended by its own hand, having cleaned up, not by the signal.
  EXPECT_EQ(status->termSignal, 0);
  EXPECT_NE(status->exitCode, 0);
  EXPECT_EQ(tempLeftovers(), "");
}

}  // namespace
}  // namespace tavix::cmd::testing
