/*
 * Follows a local media link from its URI to an uploaded attachment: parsing the URI, collecting
 * the files a comment body links to, and uploading them while rewriting the body. Collection
 * yields media entries that hold a file's bytes and the link spellings that led to it, and both
 * the masking and the upload step take that list along with the same body. The fixture builds a
 * real output directory under a temporary home, so symlinks, pipes and sizes are those of the file
 * system.
 */
#include "cli/media_bridge.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

TEST(NestvaultURITest, Parsing) {
  struct Case {
    const char* target;
    bool nestvault;
    const char* path;  // or the error after "!"
  };
  // Parsing trims the target, ignores the case of scheme and host, then decodes and cleans the
  // path: "/a/../b%20c.png" becomes "/b c.png". A malformed escape such as %zz is no error but is
  // reported as not being a nestvault link, like any ordinary URL.
  const Case cases[] = {
      {"nestvault://local/Users/me/.ziverer/outputs/a.png", true, "/Users/me/.ziverer/outputs/a.png"},
      {" NESTVAULT://LOCAL/a/../b%20c.png ", true, "/b c.png"},
      {"https://x.io/a.png", false, ""},
      {"./a.png", false, ""},
      {"nestvault://local/%zz", false, ""},
      {"nestvault://remote/x.png", false,
       "!unsupported nestvault URI \"nestvault://remote/x.png\": only nestvault://local/... can be "
       "uploaded"},
      {"nestvault://local/x.png?v=1", false,
       "!unsupported nestvault URI \"nestvault://local/x.png?v=1\": query, fragment, and user info "
       "are not allowed"},
      {"nestvault://me@local/x.png", false, "!query, fragment, and user info are not allowed"},
      {"nestvault://local/x.png#top", false, "!query, fragment, and user info are not allowed"},
      {"nestvault://local", false,
       "!invalid nestvault URI \"nestvault://local\": expected an absolute local path"},
  };
  for (const Case& c : cases) {
    auto got = parseZiverERNestvaultLocalPath(c.target);
    // A leading "!" marks an expected error, and c.path + 1 skips the mark. The check is for a
    // substring, so a case may give just the part of the message that matters.
    if (c.path[0] == '!') {
      ASSERT_FALSE(got) << c.target;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.path + 1)) << c.target;
      continue;
    }
    ASSERT_TRUE(got) << c.target << ": " << got.error().Message();
    EXPECT_EQ(got->isNestvault, c.nestvault) << c.target;
    EXPECT_EQ(got->path, c.path) << c.target;
  }
}

// Runs as an agent by default, with root as the outputs directory that collection accepts; a test
// that needs a person's context sets agent to false before calling env().
class MediaBridgeTest : public IssueKit {
 protected:
  MediaBridgeTest() {
    agent = true;
    root = home.Join(".ziverer/outputs");
    MkdirAll(root, 0755);
  }
  std::string output(const std::string& name, std::size_t size, char fill = 'x') {
    std::string path = JoinPath(root, name);
    // Creates the parent of the full path, so a name may contain subdirectories.
    MkdirAll(PathDir(path), 0755);
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path;
  }
  // A file of `size` bytes that takes no room: only its size is looked at.
  std::string sparse(const std::string& name, std::size_t size) {
    std::string path = output(name, 0);
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }
  // The path must be absolute: its leading slash is what ends the host "local". A relative one
  // would run into the host name.
  static std::string link(const std::string& path) { return "nestvault://local" + path; }
  std::string root;
};

TEST_F(MediaBridgeTest, CollectsOncePerRealFileAndOnlyInAgentContexts) {
  std::string a = output("a.png", 10);
  // A second name for the same file. Collection has to compare resolved files, not link texts, or
  // the picture would be uploaded twice.
  ASSERT_EQ(::symlink(a.c_str(), JoinPath(root, "alias.png").c_str()), 0);
  std::string body = "![a](" + link(a) + ") ![b](" + link(JoinPath(root, "alias.png")) + ") ![c](" +
                     link(a) + ")";
  auto media = collectZiverERNestvaultMedia(env(), body);
  ASSERT_TRUE(media) << media.error().Message();
  ASSERT_EQ(media->size(), 1u);
  EXPECT_EQ((*media)[0].data, std::string(10, 'x'));
  // Three links, two spellings, one file: targets holds each spelling once, in order of first use.
  // The rewrite needs them all, because it looks for the link text and not for the file.
  EXPECT_EQ((*media)[0].targets,
            (std::vector<std::string>{link(a), link(JoinPath(root, "alias.png"))}));
  // The number in the placeholder is the medium's index in the list, so both spellings of the one
  // file become 0.
  EXPECT_EQ(maskZiverERNestvaultTargets(body, *media),
            "![a](https://ziverer-media.invalid/0) ![b](https://ziverer-media.invalid/0) "
            "![c](https://ziverer-media.invalid/0)");

  // Outside an agent context the same body gives an empty list and no error, so a person's links
  // are neither read nor refused.
  agent = false;
  auto person = collectZiverERNestvaultMedia(env(), body);
  ASSERT_TRUE(person);
  EXPECT_TRUE(person->empty());
}

TEST_F(MediaBridgeTest, RefusesWhatLiesOutsideOrIsNoRegularFile) {
  std::string outside = home.Join("secret.txt");
  std::ofstream(outside) << "secret";
  ASSERT_EQ(::symlink(outside.c_str(), JoinPath(root, "escape.png").c_str()), 0);
  MkdirAll(JoinPath(root, "dir"), 0755);
  // A blocking open of a pipe waits for a writer, and none comes here, so the file type has to be
  // settled before any such open or this test would hang.
  ASSERT_EQ(::mkfifo(JoinPath(root, "pipe").c_str(), 0600), 0);
  struct Case {
    std::string target;
    std::string error;
  };
  // The first link lies in root by name and leaves it through the symlink; the third climbs two
  // levels, from .ziverer/outputs back to home, and reaches the same secret.txt. Both files exist,
  // so the refusal comes from where they resolve and not from a failed lookup.
  const Case cases[] = {
      {link(JoinPath(root, "escape.png")),
       "resolve ZiverER media \"" + link(JoinPath(root, "escape.png")) +
           "\": path resolves outside the allowed ZiverER outputs root"},
      {link(outside), "path resolves outside the allowed ZiverER outputs root"},
      {link(root + "/../../secret.txt"), "path resolves outside"},
      {link(JoinPath(root, "dir")), "path is not a regular file"},
      {link(JoinPath(root, "pipe")), "path is not a regular file"},
      {link(JoinPath(root, "missing.png")), "no such file or directory"},
      {"nestvault://remote/x.png", "only nestvault://local/... can be uploaded"},
  };
  for (const Case& c : cases) {
    auto got = collectZiverERNestvaultMedia(env(), "[x](" + c.target + ")");
    ASSERT_FALSE(got) << c.target;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.target;
  }
}

TEST_F(MediaBridgeTest, CountAndSizeLimits) {
  // Fills both limits exactly: 16 files of 2 MB each make 32 MB. Reaching a limit is allowed, and
  // only going past it fails.
  constexpr std::size_t kEach = kMaxNestvaultMediaBytes / kMaxNestvaultMediaFiles;
  std::string body;
  for (std::size_t i = 0; i < kMaxNestvaultMediaFiles; ++i) {
    body += "![](" + link(output("f" + std::to_string(i) + ".bin", kEach)) + ")\n";
  }
  auto full = collectZiverERNestvaultMedia(env(), body);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->size(), kMaxNestvaultMediaFiles);

  // This body breaks both limits, with a 17th file and one byte too many, and the error must be
  // the one about the count.
  auto more = collectZiverERNestvaultMedia(env(), body + "![](" + link(output("extra.bin", 1)) + ")");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Message(),
            "comment references more than 16 ZiverER output files; split the delivery into "
            "multiple comments");

  // Two files are far below the count limit, but 1 byte plus the full size limit is one byte over.
  // The limit applies to the sum, not to each file.
  auto big = collectZiverERNestvaultMedia(
      env(), "![](" + link(output("a.bin", 1)) + ") ![](" + link(sparse("b.bin", kMaxNestvaultMediaBytes)) + ")");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "ZiverER output files exceed the 32 MB automatic upload limit");
}

TEST_F(MediaBridgeTest, UploadsAndRewritesOnlyLinkDestinations) {
  serveUploads();
  std::string a = output("a.png", 3);
  // This path begins with the first file's path, so a careless text replacement would turn its
  // link into the first file's URL followed by ".bak".
  std::string b = output("a.png.bak", 4);
  std::string body = "![a](" + link(a) + ") ![b](" + link(b) + ") `" + link(a) + "`";
  auto media = collectZiverERNestvaultMedia(env(), body);
  ASSERT_TRUE(media) << media.error().Message();
  auto c = client();
  auto sent = uploadAndRewriteZiverERNestvaultMedia(env(), Context::Background(), *c, "issue-1",
                                                    body, *media);
  ASSERT_TRUE(sent) << sent.error().Message();
  // The same link inside a code span keeps its local path, since it is text and not a destination.
  EXPECT_EQ(sent->body, "![a](https://files.example/md/att-1) ![b](https://files.example/md/att-2) `" +
                            link(a) + "`");
  EXPECT_EQ(sent->attachmentIDs, (std::vector<std::string>{"att-1", "att-2"}));
  EXPECT_EQ(err.str(), "Uploaded ZiverER media " + a + "\nUploaded ZiverER media " + b + "\n");

  // Replaces the upload answer with one whose markdown_url is blank. A lone space counts as
  // missing, and the plain url field is not taken in its place.
  server.On("POST", "/api/upload-file",
            Reply::JSON(200, {{"id", "att-9"}, {"url", "https://files.example/att-9"}, {"markdown_url", " "}}));
  auto noURL = uploadAndRewriteZiverERNestvaultMedia(env(), Context::Background(), *c, "issue-1",
                                                     body, *media);
  ASSERT_FALSE(noURL);
  EXPECT_EQ(noURL.error().Message(),
            "upload ZiverER media " + a + ": server response missing durable markdown_url");
}

}  // namespace
}  // namespace tavix::cli
