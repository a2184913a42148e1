/*
 * Runs the attachment verbs and their Markdown link helpers against scripted server replies, then
 * checks the printed text, the error messages and the requests that were sent. A test scripts a
 * route with server.On, calls a run function with env() and reads out and err, which hold the text
 * of the latest run only. Scripting a route again replaces its reply, while the request log keeps
 * growing through a test, so a count checked after a later run includes the earlier ones.
 * ReplaceTest adds an upload endpoint and an old attachment to the issue that AttachmentTest sets
 * up.
 */
#include "cmd/attachment/manage.h"
#include "cmd/issue/attachment.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "base/fs.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testing::kIssueUUID;
using testing::kOtherUUID;
using testsupport::Reply;

// Backslashes, brackets and parentheses each gain one backslash. In the second case the input a\(b
// becomes a\\\(b: two backslashes for the one already there, then one for the parenthesis.
// Escaping in separate passes could double a backslash that an earlier pass had added.
TEST(MarkdownLabel, EscapesOnceInOnePass) {
  EXPECT_EQ(escapeMarkdownLabel("shot (2) [final].png"), "shot \\(2\\) \\[final\\].png");
  EXPECT_EQ(escapeMarkdownLabel("a\\(b"), "a\\\\\\(b");
  EXPECT_EQ(escapeMarkdownLabel("plain.txt"), "plain.txt");
}

// A link counts when its target is exactly the old URL, and then the target is always replaced.
// Its label changes only if it is the old name, so "see here" survives in the first case while
// both links are counted.
TEST(AttachmentLinks, RewriteTable) {
  const std::string oldURL = "https://f/old";
  struct Case {
    std::string desc, oldName, newName, want;
    int count;
  };
  const Case cases[] = {
      {"![shot.png](https://f/old) and [see here](https://f/old)", "shot.png", "shot-new.png",
       "![shot-new.png](https://f/new) and [see here](https://f/new)", 2},
      {"!file[shot.png](https://f/old)", "shot.png", "shot.png", "!file[shot.png](https://f/new)", 1},
      // The new name is a label: brackets in it must not end the link early.
      {"[a.txt](https://f/old)", "a.txt", "b ](x).txt", "[b \\]\\(x\\).txt](https://f/new)", 1},
      // A label that holds the escaped old name is the old name too.
      {"[c\\(1\\).txt](https://f/old)", "c(1).txt", "d.txt", "[d.txt](https://f/new)", 1},
      {"see https://f/old and [x](https://f/older)", "a", "b",
       "see https://f/old and [x](https://f/older)", 0},
      {"[two\nlines](https://f/old)!", "a", "b", "[two\nlines](https://f/new)!", 1},
      {"[outer [inner](https://f/old)", "a", "b", "[outer [inner](https://f/new)", 1},
      {"[a] [b](https://f/old)", "b", "c", "[a] [c](https://f/new)", 1},
  };
  for (const Case& c : cases) {
    rewrittenDesc r = rewriteAttachmentURLInDesc(c.desc, oldURL, c.oldName, "https://f/new", c.newName);
    EXPECT_EQ(r.text, c.want) << c.desc;
    EXPECT_EQ(r.count, c.count) << c.desc;
    // The yes-or-no check has to agree with the rewrite on what a reference is: true where the
    // count is 1 or 2, false where it is 0.
    EXPECT_EQ(attachmentURLReferencedInDesc(c.desc, oldURL), c.count > 0) << c.desc;
  }
}

class AttachmentTest : public IssueKit {
 protected:
  void SetUp() override {
    // The entries get sparser on purpose: a2 has no content type or creation time, and a3 has no
    // size either, so the table's empty cells are covered.
    server.On("GET", issue + "/attachments",
              Reply::JSON(200, Json::array({{{"id", "a1"}, {"filename", "big.bin"}, {"content_type", "application/octet-stream"},
                                             {"size_bytes", 2097152}, {"created_at", "2024-05-01T09:30:59Z"}},
                                            {{"id", "a2"}, {"filename", "small.txt"}, {"size_bytes", 4096}},
                                            {{"id", "a3"}, {"filename", "c.txt"}}})));
    // Lets the error messages name the other issue by its key, PEL-2, instead of its UUID.
    server.On("GET", std::string("/api/issues/") + kOtherUUID,
              Reply::JSON(200, {{"id", kOtherUUID}, {"identifier", "PEL-2"}}));
  }
  // The tests pass the key PEL-1, but requests about the issue go to the path with its UUID. As a
  // member initializer this is set before SetUp runs and uses it.
  const std::string issue = std::string("/api/issues/") + kIssueUUID;
};

// The sizes are printed as JSON numbers in general float form, so 2097152 shows as 2.097152e+06
// while 4096 stays plain. The time is cut to the minute, not rounded: 09:30:59 shows as 09:30.
// Missing values are padded to the column width, which is why the expected rows end in spaces.
TEST_F(AttachmentTest, List) {
  ASSERT_FALSE(runIssueAttachmentList(env(), {"PEL-1", "table"}));
  EXPECT_EQ(out.str(), "ID  FILENAME   CONTENT TYPE              SIZE          CREATED\n"
                       "a1  big.bin    application/octet-stream  2.097152e+06  2024-05-01T09:30\n"
                       "a2  small.txt                            4096          \n"
                       "a3  c.txt                                              \n");
  ASSERT_FALSE(runIssueAttachmentList(env(), {"PEL-1", "json"}));
  EXPECT_THAT(out.str(), StartsWith("[\n  {\n    \"content_type\""));
  EXPECT_THAT(runIssueAttachmentList(env(), {"nope", "json"}).Message(), StartsWith("resolve issue: "));
}

// Ids in the issue's own list are deleted directly; others are looked up to say why they are
// refused. Here a1 succeeds, a3 is tried but the server fails, elsewhere belongs to PEL-2, chat
// has no issue, and missing cannot be fetched. That makes 4 of 5, and one failure does not stop
// the ids after it.
TEST_F(AttachmentTest, RemoveOnlyTheIssuesOwnAttachments) {
  server.On("DELETE", "/api/attachments/a1", Reply::Status(204));
  server.On("DELETE", "/api/attachments/a3", Reply::Status(500, "storage down"));
  server.On("GET", "/api/attachments/elsewhere", Reply::JSON(200, {{"id", "elsewhere"}, {"issue_id", kOtherUUID}}));
  server.On("GET", "/api/attachments/chat", Reply::JSON(200, {{"id", "chat"}}));
  Error e = runIssueAttachmentRemove(env(), {"PEL-1", {"elsewhere", "a1", "chat", "a3", "missing"}});
  ASSERT_TRUE(e);
  // Each failure is said once, as it happens; the command's error counts them.
  EXPECT_EQ(e.Message(), "4 of 5 attachments were not removed");
  std::string log = err.str();
  EXPECT_THAT(log, HasSubstr("error: remove attachment elsewhere: attachment elsewhere belongs to issue PEL-2, not PEL-1; not removed\n"));
  EXPECT_THAT(log, HasSubstr("Removed attachment a1 from issue PEL-1.\n"));
  EXPECT_THAT(log, HasSubstr("error: remove attachment chat: attachment chat is not attached to issue PEL-1; not removed\n"));
  EXPECT_THAT(log, HasSubstr("error: remove attachment a3: "));
  EXPECT_THAT(log, HasSubstr("error: remove attachment missing: get attachment: "));
  EXPECT_TRUE(requests("DELETE", "/api/attachments/elsewhere").empty());
  EXPECT_TRUE(requests("DELETE", "/api/attachments/chat").empty());
  // The failed delete was sent once and not repeated.
  EXPECT_EQ(requests("DELETE", "/api/attachments/a3").size(), 1u);

  // One id that fails is the command's error alone, not also a line of its own.
  e = runIssueAttachmentRemove(env(), {"PEL-1", {"chat"}});
  EXPECT_EQ(e.Message(), "attachment chat is not attached to issue PEL-1; not removed");
  EXPECT_EQ(err.str(), "");

  // Without the issue's list nothing can be checked, so nothing is deleted.
  server.On("GET", issue + "/attachments", Reply::Status(500, "down"));
  EXPECT_THAT(runIssueAttachmentRemove(env(), {"PEL-1", {"a1"}}).Message(), StartsWith("list attachments: "));
  // This one request is from the first run; a second would mean the failed listing had not stopped
  // the delete.
  EXPECT_EQ(requests("DELETE", "/api/attachments/a1").size(), 1u);
}

class ReplaceTest : public AttachmentTest {
 protected:
  void SetUp() override {
    AttachmentTest::SetUp();
    // Uploads are numbered within a test: the first run that uploads gets att-1, the next att-2,
    // and so on. The ids expected below therefore depend on the order of the runs.
    serveUploads();
    server.On("GET", "/api/attachments/old", Reply::JSON(200, {{"id", "old"}, {"url", oldURL}, {"filename", "shot.png"}}));
    server.On("DELETE", "/api/attachments/old", Reply::Status(204));
    server.On("PUT", issue, Reply::JSON(200, {{"id", kIssueUUID}}));
    writeWorkFile("img/shot-new.png", "PNG!");
  }
  // Sets the description that replace reads. Each test calls it before its first run, and whether
  // the text links to oldURL decides if the description is rewritten.
  void describe(const std::string& desc) {
    server.On("GET", issue, Reply::JSON(200, {{"id", kIssueUUID}, {"identifier", "PEL-1"}, {"description", desc}}));
  }
  IssueAttachmentReplaceOptions opts(std::string output = "json") {
    return {"PEL-1", "old", "img/shot-new.png", std::move(output)};
  }
  const std::string oldURL = "https://files.example/old";
};

// The description holds the old URL only as bare text, not as a link, so no PUT is sent and the
// old attachment is deleted right after the upload.
TEST_F(ReplaceTest, UnreferencedTakesTheSimplePath) {
  describe("bare link " + oldURL + " only");
  ASSERT_FALSE(runIssueAttachmentReplace(env(), opts()));
  EXPECT_EQ(out.str(), "{\n  \"issue_id\": \"" + std::string(kIssueUUID) +
                           "\",\n  \"issue_key\": \"PEL-1\",\n  \"new_attachment\": \"att-1\",\n"
                           "  \"old_attachment\": \"old\",\n  \"file\": \"img/shot-new.png\",\n"
                           "  \"desc_rewritten\": false\n}\n");
  EXPECT_EQ(err.str(), "Uploaded img/shot-new.png (new attachment ID: att-1)\n"
                       "Removed old attachment old from issue PEL-1.\n");
  EXPECT_TRUE(requests("PUT", issue).empty());
  EXPECT_EQ(requests("DELETE", "/api/attachments/old").size(), 1u);

  // By the time this delete is refused the new file is already uploaded, so the error has to give
  // both ids for the user to finish by hand.
  server.On("DELETE", "/api/attachments/old", Reply::Status(403, "not yours"));
  Error e = runIssueAttachmentReplace(env(), opts("table"));
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), StartsWith("new file uploaded (attachment att-2) but failed to remove old attachment old: "));
  EXPECT_THAT(e.Message(), HasSubstr("\nAction required: manually remove attachment old or it will remain on issue PEL-1."));
}

// The order is upload, update the description, delete the old attachment. Deleting before the
// update could leave the description linking to a file that is gone.
TEST_F(ReplaceTest, ReferencedRewritesTheDescriptionFirst) {
  describe("![shot.png](" + oldURL + ")\nsee [see here](" + oldURL + ")");
  ASSERT_FALSE(runIssueAttachmentReplace(env(), opts("table")));
  auto put = requests("PUT", issue);
  ASSERT_EQ(put.size(), 1u);
  // Both targets change, but only the label equal to the old filename is renamed, and it takes the
  // base name of img/shot-new.png.
  EXPECT_EQ(put[0].JSONBody()["description"],
            "![shot-new.png](https://files.example/att-1)\nsee [see here](https://files.example/att-1)");
  EXPECT_EQ(out.str(), "ISSUE  OLD ATTACHMENT  NEW ATTACHMENT  FILE              DESC REWRITTEN\n"
                       "PEL-1  old             att-1           img/shot-new.png  yes (2 ref)\n");
  EXPECT_THAT(err.str(), HasSubstr("Rewrote 2 reference(s) in issue description.\nUpdated issue PEL-1 description.\n"));

  // The description update fails: the old attachment stays.
  server.On("PUT", issue, Reply::Status(500, "db down"));
  Error e = runIssueAttachmentReplace(env(), opts());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), StartsWith("new file uploaded (attachment att-2) but failed to update issue description: "));
  EXPECT_THAT(e.Message(), HasSubstr("\nOld attachment old was NOT deleted. Retry description update then remove old attachment manually."));
  // Still the first run's delete: the run whose update failed sent none.
  EXPECT_EQ(requests("DELETE", "/api/attachments/old").size(), 1u);

  // The scripted description does not change when a PUT succeeds, so it still links to the old URL
  // and this third run, with att-3, goes through the rewrite again before its delete is refused.
  server.On("PUT", issue, Reply::JSON(200, {{"id", kIssueUUID}}));
  server.On("DELETE", "/api/attachments/old", Reply::Status(403, "not yours"));
  e = runIssueAttachmentReplace(env(), opts());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), StartsWith("new file uploaded (att-3) and description updated, but failed to remove old attachment old: "));
  EXPECT_THAT(e.Message(), HasSubstr("\nAction required: manually remove attachment old from issue PEL-1."));
}

// Every check that can refuse a replacement has to come before the upload, or a refused command
// would leave a stray new file behind.
TEST_F(ReplaceTest, RefusesBeforeUploading) {
  describe("x");
  server.On("GET", "/api/attachments/nourl", Reply::JSON(200, {{"id", "nourl"}}));
  server.On("GET", "/api/attachments/foreign",
            Reply::JSON(200, {{"id", "foreign"}, {"url", oldURL}, {"issue_id", kOtherUUID}}));
  struct Case {
    IssueAttachmentReplaceOptions o;
    const char* want;
  };
  // Each case breaks one thing and leaves the other values good. The id "gone" has no scripted
  // reply, so fetching its metadata fails, whereas "nourl" is found but lacks the URL needed to
  // look for links.
  const Case cases[] = {
      {{"PEL-1", "old", "https://example.com/x.png", "json"}, "--file must be a local file path, not a URL"},
      {{"PEL-1", "old", "missing.png", "json"}, "read file missing.png: "},
      {{"PEL-1", "nourl", "img/shot-new.png", "json"}, "old attachment nourl has no URL in server response"},
      {{"PEL-1", "gone", "img/shot-new.png", "json"}, "fetch old attachment metadata: "},
      {{"PEL-1", "foreign", "img/shot-new.png", "json"}, "attachment foreign belongs to issue PEL-2, not PEL-1; not replaced"},
      {{"bad", "old", "img/shot-new.png", "json"}, "resolve issue: "},
  };
  for (const Case& c : cases) {
    Error e = runIssueAttachmentReplace(env(), c.o);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.Message(), StartsWith(c.want));
  }
  // The key still resolves here; it is reading the description that fails, and that too must stop
  // the command before it uploads.
  server.On("GET", issue, Reply::Status(500, "down"));
  EXPECT_THAT(runIssueAttachmentReplace(env(), opts()).Message(), StartsWith("fetch issue description: "));
  // Covers the six cases and the failed description fetch together.
  EXPECT_EQ(uploads.load(), 0);
  EXPECT_TRUE(requests("DELETE", "/api/attachments/foreign").empty());
}

// The server's filename is reduced to its last path component: "../../x.txt" gives "x.txt" and
// "dir/" gives "dir". When nothing usable is left, as with an empty name, ".." or null, the
// attachment id is the name.
TEST_F(AttachmentTest, DownloadWritesOnlyTheBaseName) {
  std::string dir = home.Join("out");
  MkdirAll(dir, 0755);
  server.On("GET", "/files/1", Reply::Text(200, "hello"));
  struct Case {
    Json filename;
    std::string written;
  };
  const Case cases[] = {{"../../x.txt", "x.txt"}, {"", "att-1"}, {"..", "att-1"}, {nullptr, "att-1"}, {"dir/", "dir"}};
  for (const Case& c : cases) {
    server.On("GET", "/api/attachments/att-1",
              Reply::JSON(200, {{"id", "att-1"}, {"download_url", "/files/1"}, {"filename", c.filename}, {"size_bytes", 5}}));
    ASSERT_FALSE(runAttachmentDownload(env(), {"att-1", dir}));
    std::string path = JoinPath(dir, c.written);
    EXPECT_EQ(*ReadFile(path), "hello") << c.written;
    EXPECT_EQ(err.str(), "Downloaded: " + path + "\n");
    EXPECT_EQ(out.str(), "{\n  \"filename\": \"" + c.written + "\",\n  \"id\": \"att-1\",\n  \"path\": \"" + path +
                             "\",\n  \"size\": 5\n}\n");
    // Several cases write att-1, so the file is removed to make the next read show what its own
    // run wrote.
    std::filesystem::remove(path);
  }
  EXPECT_FALSE(PathExists(home.Join("x.txt")));
}

// The download has 64 bytes against a limit of 16, so it fails. The existing r.txt must keep its
// content, and the single directory entry shows that no temporary file stays behind.
TEST_F(AttachmentTest, DownloadNeverLeavesAPartialFile) {
  std::string dir = home.Join("out");
  MkdirAll(dir, 0755);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // download runs.
  std::ofstream(JoinPath(dir, "r.txt")) << "previous";
  server.On("GET", "/api/attachments/r", Reply::JSON(200, {{"id", "r"}, {"download_url", "/files/r"}, {"filename", "r.txt"}}));
  server.On("GET", "/files/r", Reply::Text(200, std::string(64, 'z')));
  AttachmentDownloadOptions o{"r", dir, 16, /*Clobber=*/true};
  EXPECT_THAT(runAttachmentDownload(env(), o).Message(), StartsWith("download file: "));
  EXPECT_EQ(*ReadFile(JoinPath(dir, "r.txt")), "previous");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // The limit is inclusive: 64 bytes with a limit of 64 succeeds, and with Clobber set the old
  // file is replaced.
  o.MaxBytes = 64;
  ASSERT_FALSE(runAttachmentDownload(env(), o));
  EXPECT_EQ(*ReadFile(JoinPath(dir, "r.txt")), std::string(64, 'z'));

  EXPECT_THAT(runAttachmentDownload(env(), {"r", home.Join("no-such-dir")}).Message(),
              StartsWith("output directory \"" + home.Join("no-such-dir") + "\" does not exist"));
  // A directory that cannot be written is named, not the partial file the download
  // would have started (sysfs refuses new files even to root).
  EXPECT_EQ(runAttachmentDownload(env(), {"r", "/sys"}).Message(), "output directory \"/sys\" cannot be written: permission denied");
  server.On("GET", "/api/attachments/r", Reply::JSON(200, {{"id", "r"}, {"filename", "r.txt"}}));
  EXPECT_EQ(runAttachmentDownload(env(), o).Message(), "attachment has no download URL");
  EXPECT_THAT(runAttachmentDownload(env(), {"nothing", dir}).Message(), StartsWith("get attachment: "));
}

// An image becomes an inline picture and other types a "!file" link, both pointing at markdown_url
// and not at url. The label for "chart (1).png" gets one backslash before each parenthesis, and
// the JSON output doubles it, while the filename field stays unescaped.
TEST_F(AttachmentTest, UploadToTheChatTask) {
  writeWorkFile("chart (1).png", "PNG");
  writeWorkFile("notes.pdf", "PDF");
  struct Case {
    std::string path, contentType, snippet, filename;
  };
  const Case cases[] = {
      {"chart (1).png", "image/png", "![chart \\\\(1\\\\).png](https://f/md/u1)", "chart (1).png"},
      {"notes.pdf", "application/pdf", "!file[notes.pdf](https://f/md/u1)", "notes.pdf"},
  };
  for (const Case& c : cases) {
    // The reply carries no filename, so the name printed comes from the local path.
    server.On("POST", "/api/upload-file",
              Reply::JSON(200, {{"id", "u1"}, {"url", "https://f/u1"}, {"markdown_url", "https://f/md/u1"},
                                {"content_type", c.contentType}}));
    ASSERT_FALSE(runAttachmentUpload(env(), {c.path, "task-7"}));
    EXPECT_THAT(out.str(), HasSubstr("\"markdown\": \"" + c.snippet + "\""));
    EXPECT_THAT(out.str(), HasSubstr("\"filename\": \"" + c.filename + "\""));
    EXPECT_EQ(err.str(), "Uploaded: " + c.filename + "\n");
    EXPECT_THAT(requests("POST", "/api/upload-file").back().body, HasSubstr("task-7"));
  }
  // With no task id there is nothing to attach the file to, so the command refuses even though
  // notes.pdf exists.
  EXPECT_EQ(runAttachmentUpload(env(), {"notes.pdf", ""}).Message(),
            "no chat task in context: run inside a chat task (TAVIX_TASK_ID set) or pass --task <id>");
  EXPECT_EQ(runAttachmentUpload(env(), {"https://x/y.png", "t"}).Message(),
            "upload accepts a local file path, not a URL: https://x/y.png");
  EXPECT_THAT(runAttachmentUpload(env(), {"none.png", "t"}).Message(), StartsWith("read file none.png: "));
}

}  // namespace
}  // namespace tavix::cli
