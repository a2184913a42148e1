/*
 * Runs the upload functions against a fake API server and a fake storage, then reads back the
 * requests each of them recorded. A file takes one of three routes: a direct upload (initiate, one
 * PUT to storage, complete), a multipart session (initiate, then sign and PUT for each part, then
 * complete or abort), or a single form post. The fixture scripts the server's side of each route,
 * and a test overrides single answers to force a failure or a change of route. Recorded requests
 * pile up over a whole test, so tests with several cases compare against counts taken before each
 * call.
 */
#include "cli/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/errors.h"
#include "support/fake_server.h"
#include "support/fake_storage.h"
#include "support/multipart.h"

namespace tavix::cli {
namespace {

// Files at the multipart threshold (64 MiB) take longer than the upload's own deadlines
// to copy under ThreadSanitizer on a busy machine; the other builds run these tests.
#if defined(__SANITIZE_THREAD__)
#define SKIP_THRESHOLD_SIZED_UNDER_TSAN() \
  GTEST_SKIP() << "a 64 MiB upload outlasts its deadlines under ThreadSanitizer"
#else
// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on. The empty form still expands to an
// expression, so the call with its semicolon stays a valid statement.
#define SKIP_THRESHOLD_SIZED_UNDER_TSAN() static_cast<void>(0)
#endif

using testing::HasSubstr;
using testsupport::FakeServer;
using testsupport::FakeStorage;
using testsupport::RecordedRequest;
using testsupport::Reply;

constexpr std::string_view kInitiate = "/api/attachments/upload/initiate";
constexpr std::string_view kComplete = "/api/attachments/upload/complete";
constexpr std::string_view kMPInitiate = "/api/attachments/upload/multipart/initiate";
constexpr std::string_view kMPSign = "/api/attachments/upload/multipart/sign-parts";
constexpr std::string_view kMPComplete = "/api/attachments/upload/multipart/complete";
constexpr std::string_view kMPAbort = "/api/attachments/upload/multipart/abort";
constexpr std::string_view kForm = "/api/upload-file";
// 16 MiB, the part size in most of the plans offered below. A file of exactly 64 MiB divides into
// four such parts; one byte more needs a fifth part of a single byte.
constexpr std::int64_t kMiB16 = 16'777'216;

// Clients are built with this empty list instead of the environment of the test process, so a
// variable set on the machine cannot change a result.
const Env kNoEnv = Env::FromList({});

// Bytes that include NUL, CR and LF and repeat only every 65,521 bytes (a prime, so
// no part boundary lines up with the repetition): a part cut at the wrong offset or a
// body mangled in transit does not compare equal.
std::string pattern(std::size_t size) {
  // 16,777,216 is 256 * 65,521 + 3,840, so part 2 starts 3,840 bytes into the block, part 3 starts
  // 7,680 bytes in, and so on. Parts that were swapped or sent twice therefore differ in content.
  // A block length that divides 16 MiB would make full parts identical and hide such a mistake.
  constexpr std::size_t kPeriod = 65'521;
  std::string block(kPeriod, '\0');
  // The start value must not be zero: shifts and exclusive-ors of zero give zero again, and the
  // whole block would be NUL bytes. Being fixed, it yields the same bytes on each call, so a
  // failure can be repeated.
  std::uint32_t x = 2'463'534'242u;
  for (char& ch : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x & 0xff);
  }
  // Whole blocks are appended and the last one is cut to fit: 100,000 bytes are one block of
  // 65,521 and then 34,479 more. A size of 0 gives an empty string.
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(block, 0, std::min(kPeriod, size - out.size()));
  return out;
}

// An attachment record as the server answers it. An empty id or url leaves the key out altogether
// instead of sending an empty string, which is how the tests get answers with a missing field. The
// size of 5 is deliberately unrelated to what is uploaded.
Json attachment(std::string id, std::string url) {
  Json j = {{"filename", "report.PDF"},
            {"content_type", "application/pdf"},
            {"size_bytes", 5},
            {"created_at", "2026-01-02T03:04:05Z"}};
  if (!id.empty()) j["id"] = id;
  if (!url.empty()) j["url"] = url;
  return j;
}

// True if a request carries the bearer token or one of the client's identifying headers. Storage
// URLs are already signed for one upload, so such headers must not reach them. Names are
// lower-cased first because HTTP header names ignore case.
bool sentClientHeaders(const RecordedRequest& rec) {
  for (const auto& [name, value] : rec.headers) {
    std::string lower = ToLower(name);
    if (lower == "authorization" || HasPrefix(lower, "x-client-") ||
        lower == "x-workspace-id" || lower == "x-agent-id" || lower == "x-task-id") {
      return true;
    }
  }
  return false;
}

class UploadTest : public testing::Test {
 public:  // the case tables script the fixture from lambdas
  // The workspace decides the route: with an empty one the client goes straight to the form
  // upload, which the "no workspace" case of the fallback test relies on.
  std::shared_ptr<APIClient> client(std::string workspace = "ws-1") {
    return NewAPIClient(server.URL(), std::move(workspace), "tok-1", kNoEnv);
  }

  // A server that offers direct uploads to `storagePath` of the fake storage.
  void offerDirect(const std::string& storagePath) {
    // The headers in this answer belong on the PUT to storage, and the token belongs in the body
    // of the complete request. The tests look for both there.
    server.On("POST", std::string(kInitiate),
              Reply::JSON(200, {{"attachment_id", "att-1"},
                                {"object_key", "ws-1/att-1"},
                                {"upload_url", storage.URL() + storagePath},
                                {"headers", {{"Content-Type", "application/pdf"},
                                             {"X-Storage-Meta", "m1"}}},
                                {"upload_token", "up-tok"},
                                {"expires_at", "2026-01-01T00:00:00Z"}}));
    server.On("POST", std::string(kComplete), Reply::JSON(200, attachment("att-1", "/files/att-1")));
  }

  // A server that opens a multipart session with the given plan and signs each
  // part for "/parts/<n>" of the fake storage.
  void offerMultipart(std::int64_t partSize, std::int64_t partCount) {
    server.On("POST", std::string(kMPInitiate),
              Reply::JSON(200, {{"session_id", "sess-1"},
                                {"attachment_id", "att-9"},
                                {"upload_id", "u-1"},
                                {"part_size_bytes", partSize},
                                {"part_count", partCount}}));
    // The answer depends on the request, so this is a handler and not a fixed reply. It signs only
    // the first number asked for, which is enough because the client asks for one part at a time.
    // The X-Part header lets a test see that a part went out with the headers signed for it.
    server.OnHandler("POST", std::string(kMPSign), [this](const net::ServerRequest& req) {
      auto body = ParseJSON(req.body);
      // A body that does not parse gives part 0, whose path "/parts/0" matches no part the tests
      // expect.
      int n = body ? (*body)["part_numbers"][0].get<int>() : 0;
      Json part = {{"part_number", n},
                   {"upload_url", storage.URL() + "/parts/" + std::to_string(n)},
                   {"headers", {{"X-Part", std::to_string(n)}}}};
      return testsupport::Answer(Reply::JSON(200, {{"parts", Json::array({part})}}), req);
    });
    server.On("POST", std::string(kMPComplete), Reply::JSON(200, attachment("att-9", "/files/att-9")));
    server.On("POST", std::string(kMPAbort), Reply::JSON(200, Json::object()));
  }

  void offerForm() {
    server.On("POST", std::string(kForm), Reply::JSON(200, attachment("att-f", "/files/att-f")));
  }

  // POST requests to a path since the fixture was made, not since the last call. A loop over cases
  // has to subtract the value from before its own upload.
  std::size_t count(std::string_view path) { return server.RequestsTo("POST", path).size(); }

  FakeServer server;
  FakeStorage storage;
  Context ctx = Context::Background();
};

// Only the last extension of the last path component counts: "archive.tar.gz" goes by "gz", and
// the dot in the directory "release.v2" gives README no type. An unknown extension falls back to
// the general binary type, as does none at all.
TEST(UploadContentTypeTest, LooksUpTheLowerCasedExtension) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"docs/report.PDF", "application/pdf"},
      {"shot.png", "image/png"},
      {"archive.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"},
      {"release.v2/README", "application/octet-stream"},
      {"data.unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadContentType(c.name), c.want) << c.name;
}

TEST_F(UploadTest, DirectUploadSendsTheFileToStorageAndConfirmsIt) {
  struct Case {
    std::string fileName;
    std::string issueID;
    // Compared as raw text, so the order of the keys matters, as does writing an absent issue as
    // null instead of leaving it out. The filename is the last path component only.
    std::string wantInitiate;
  } cases[] = {
      {"docs/report.PDF", "iss-1",
       R"({"filename":"report.PDF","content_type":"application/pdf","size_bytes":1000,)"
       R"("issue_id":"iss-1","comment_id":null,"chat_session_id":null})"},
      {"notes", "",
       R"({"filename":"notes","content_type":"application/octet-stream","size_bytes":1000,)"
       R"("issue_id":null,"comment_id":null,"chat_session_id":null})"},
  };
  offerDirect("/bucket/obj");
  auto cl = client();
  const std::string data = pattern(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    auto before = server.Requests().size();
    auto att = UploadFileToIssueWithResponse(*cl, ctx, data, c.fileName, c.issueID);
    ASSERT_TRUE(att) << att.error().Message();
    EXPECT_EQ(att->ID, "att-1");
    EXPECT_EQ(att->URL, "/files/att-1");
    // 5 comes from the server's record while 1000 bytes were sent, so the result is built from the
    // complete answer and not from the local file.
    EXPECT_EQ(att->SizeBytes, 5);
    EXPECT_EQ(att->CreatedAt, "2026-01-02T03:04:05Z");

    // Exactly two API requests are allowed per upload, and "before" is the index of the first of
    // them: initiate at that place, complete right after it.
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size() - before, 2u);
    EXPECT_EQ(reqs[before].path, kInitiate);
    EXPECT_EQ(reqs[before].body, c.wantInitiate);
    EXPECT_EQ(reqs[before].Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[before + 1].path, kComplete);
    EXPECT_EQ(reqs[before + 1].body, R"({"upload_token":"up-tok"})");

    RecordedRequest put = storage.Received().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/bucket/obj");
    EXPECT_EQ(put.body, data);
    // This holds for "notes" as well, whose own type is application/octet-stream. The header must
    // be the one the initiate answer gave, not one the client works out from the name.
    EXPECT_EQ(put.Header("Content-Type"), "application/pdf");
    EXPECT_EQ(put.Header("X-Storage-Meta"), "m1");
    EXPECT_FALSE(sentClientHeaders(put)) << "the client's own headers went to storage";
  }
  EXPECT_EQ(storage.Received().size(), 2u);
}

// Every place a direct path can answer 501 sends the whole file again as a form.
TEST_F(UploadTest, NotImplementedFallsBackToTheFormUpload) {
  struct Case {
    std::string name;
    std::string workspace;
    std::function<void(UploadTest&)> script;
    // PUTs expected at storage before the fallback. It is 1 when the 501 comes from the PUT or
    // from the complete request, since the bytes have gone out once by then.
    std::size_t wantStoragePuts;
  } cases[] = {
      {"no workspace", "", [](UploadTest& t) { t.offerDirect("/o"); }, 0},
      {"initiate",
       "ws-1",
       [](UploadTest& t) { t.server.On("POST", std::string(kInitiate), Reply::Text(501, "no")); },
       0},
      {"storage put",
       "ws-1",
       [](UploadTest& t) {
         t.offerDirect("/o");
         t.storage.Script("/o", {Reply::Status(501, "nope")});
       },
       1},
      {"complete",
       "ws-1",
       [](UploadTest& t) {
         t.offerDirect("/o");
         t.server.On("POST", std::string(kComplete), Reply::Text(501, "no"));
       },
       1},
  };
  const std::string data = pattern(1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.Script("/o", {});  // back to plain success
    // Routes scripted by an earlier row stay on the server. The later rows call offerDirect first,
    // which replaces the 501 that the "initiate" row left on that path; without it they would fall
    // back before reaching storage.
    c.script(*this);
    offerForm();
    auto initiatesBefore = count(kInitiate);
    auto putsBefore = storage.ReceivedAt("/o").size();
    auto formsBefore = count(kForm);
    auto cl = client(c.workspace);
    auto id = UploadFile(*cl, ctx, data, "dir/a.bin", "iss-7");
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(*id, "att-f");
    if (c.workspace.empty()) {
      EXPECT_EQ(count(kInitiate), initiatesBefore);
    }
    EXPECT_EQ(storage.ReceivedAt("/o").size() - putsBefore, c.wantStoragePuts);

    // The form must hold the entire file even when storage took the bytes already, and then the
    // issue, in that order. The part count of 2 also rules out stray fields.
    auto forms = server.RequestsTo("POST", kForm);
    ASSERT_EQ(forms.size(), formsBefore + 1);
    const RecordedRequest& form = forms.back();
    EXPECT_EQ(form.Header("Authorization"), "Bearer tok-1");
    auto parts = testsupport::ParseMultipartForm(form.Header("Content-Type"), form.body);
    ASSERT_TRUE(parts) << parts.error().Message();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "file");
    EXPECT_EQ((*parts)[0].filename, "a.bin");
    EXPECT_EQ((*parts)[0].content_type, "application/octet-stream");
    EXPECT_EQ((*parts)[0].data, data);
    EXPECT_EQ((*parts)[1].name, "issue_id");
    EXPECT_EQ((*parts)[1].data, "iss-7");
  }
}

// Only a 501 may change the route. Any other failure is returned as it is, with no form request; a
// fallback here would hide the real error and send the file a second time.
TEST_F(UploadTest, OtherFailuresDoNotFallBack) {
  server.On("POST", std::string(kInitiate), Reply::JSON(500, {{"error", "boom"}}));
  offerForm();
  auto cl = client();
  auto id = UploadFile(*cl, ctx, "abc", "a.txt", "");
  ASSERT_FALSE(id);
  const HTTPError* h = As<HTTPError>(id.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->StatusCode, 500);
  EXPECT_EQ(ExitCodeFor(id.error()), ExitGeneric);
  EXPECT_EQ(count(kForm), 0u);

  // A storage failure names the whole URL it was sent to.
  offerDirect("/o");
  storage.Script("/o", {Reply::Text(403, "denied")});
  // The same client is used again, now with a working initiate, so the upload gets as far as
  // storage. The error has to be looked up anew because id holds a different one.
  id = UploadFile(*cl, ctx, "abc", "a.txt", "");
  ASSERT_FALSE(id);
  h = As<HTTPError>(id.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Method, "PUT");
  EXPECT_EQ(h->Path, storage.URL() + "/o");
  EXPECT_EQ(count(kForm), 0u);
  // A PUT that storage refused must not be confirmed, or the server would record an attachment
  // with no content behind it.
  EXPECT_EQ(count(kComplete), 0u);
}

TEST_F(UploadTest, TheAnswerMustCarryWhatTheCallerNeeds) {
  struct Case {
    std::string name;
    Json answer;
    // Gives the three upload functions one signature for the table. UploadFile yields only an id,
    // so its rows wrap it with an empty URL, yet it still refuses an answer without a url.
    // UploadFileWithURL is the other way round: it accepts a missing id but not a missing url.
    std::function<Result<UploadedFile>(const APIClient&, const Context&)> call;
    std::string wantErr;
    UploadedFile want;
  } cases[] = {
      {"UploadFile without url", attachment("att-1", ""),
       [](const APIClient& c, const Context& x) -> Result<UploadedFile> {
         auto id = UploadFile(c, x, "abc", "a", "");
         if (!id) return Fail(id.error());
         return UploadedFile{*id, ""};
       },
       "upload response missing attachment url", {}},
      {"UploadFile without id", attachment("", "/u"),
       [](const APIClient& c, const Context& x) -> Result<UploadedFile> {
         auto id = UploadFile(c, x, "abc", "a", "");
         if (!id) return Fail(id.error());
         return UploadedFile{*id, ""};
       },
       "upload response missing attachment id", {}},
      {"UploadFileToIssue without id", attachment("", "/u"),
       [](const APIClient& c, const Context& x) { return UploadFileToIssue(c, x, "abc", "a", "i"); },
       "upload response missing attachment id", {}},
      {"UploadFileToIssue", attachment("att-2", "/u2"),
       [](const APIClient& c, const Context& x) { return UploadFileToIssue(c, x, "abc", "a", "i"); },
       "", {"att-2", "/u2"}},
      {"UploadFileWithURL without id", attachment("", "/avatar"),
       [](const APIClient& c, const Context& x) { return UploadFileWithURL(c, x, "abc", "a.png"); },
       "", {"", "/avatar"}},
      {"UploadFileWithURL without url", attachment("att-3", ""),
       [](const APIClient& c, const Context& x) { return UploadFileWithURL(c, x, "abc", "a.png"); },
       "upload response missing attachment url", {}},
  };
  offerDirect("/o");
  auto cl = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("POST", std::string(kComplete), Reply::JSON(200, c.answer));
    auto got = c.call(*cl, ctx);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ID, c.want.ID);
    EXPECT_EQ(got->URL, c.want.URL);
  }
}

TEST_F(UploadTest, TheThresholdChoosesThePath) {
  SKIP_THRESHOLD_SIZED_UNDER_TSAN();
  offerDirect("/whole");
  offerMultipart(2 * kMiB16, 2);
  auto cl = client();
  // One byte under the threshold still goes out as one PUT. The push_back below brings the size to
  // exactly 64 MiB, which must already take the multipart route, so the limit itself is included.
  // The plan of two 32 MiB parts covers that size exactly.
  std::string data = pattern(static_cast<std::size_t>(multipartUploadThresholdBytes) - 1);
  auto below = UploadFile(*cl, ctx, data, "big.bin", "");
  ASSERT_TRUE(below) << below.error().Message();
  EXPECT_EQ(*below, "att-1");
  EXPECT_EQ(count(kMPInitiate), 0u);
  ASSERT_EQ(storage.ReceivedAt("/whole").size(), 1u);
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would try to print both bodies of
  // almost 64 MiB when they differ.
  EXPECT_TRUE(storage.ReceivedAt("/whole")[0].body == data);

  data.push_back('\x7f');
  auto at = UploadFile(*cl, ctx, data, "big.bin", "");
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(*at, "att-9");
  // Still 1, the request of the first upload: the second one did not try the direct route first.
  EXPECT_EQ(count(kInitiate), 1u);
  EXPECT_EQ(count(kMPInitiate), 1u);
}

TEST_F(UploadTest, MultipartSendsEveryPartInOrderAndCompletes) {
  SKIP_THRESHOLD_SIZED_UNDER_TSAN();
  offerMultipart(kMiB16, 5);
  auto cl = client();
  // 67,108,865 bytes: four full parts and a fifth of one byte, which checks that a short last part
  // is sent at its real size and not padded.
  const std::string data = pattern(static_cast<std::size_t>(multipartUploadThresholdBytes) + 1);
  auto att = UploadFileToIssueWithResponse(*cl, ctx, data, "video/clip.mp4", "iss-3");
  ASSERT_TRUE(att) << att.error().Message();
  EXPECT_EQ(att->ID, "att-9");

  auto init = server.RequestsTo("POST", kMPInitiate);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].body,
            R"({"filename":"clip.mp4","content_type":"video/mp4","size_bytes":67108865,)"
            R"("issue_id":"iss-3","comment_id":null,"chat_session_id":null,)"
            R"("part_size_bytes":16777216})");

  auto signs = server.RequestsTo("POST", kMPSign);
  ASSERT_EQ(signs.size(), 5u);
  Json wantParts = Json::array();
  auto puts = storage.Received();
  ASSERT_EQ(puts.size(), 5u);
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(signs[n - 1].body,
              R"({"session_id":"sess-1","part_numbers":[)" + std::to_string(n) + "]}");
    // Indexing by n - 1 checks the order as well: the parts must reach storage as 1 to 5, one
    // after the other.
    const RecordedRequest& put = puts[n - 1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/parts/" + std::to_string(n));
    EXPECT_EQ(put.Header("X-Part"), std::to_string(n));
    EXPECT_FALSE(sentClientHeaders(put));
    std::size_t want = n < 5 ? static_cast<std::size_t>(kMiB16) : 1;
    ASSERT_EQ(put.body.size(), want);
    EXPECT_TRUE(put.body == data.substr(static_cast<std::size_t>((n - 1) * kMiB16), want))
        << "part bytes differ";
    // The complete request must list each part with the ETag storage returned for its PUT and the
    // size really sent, 1 for the last.
    wantParts.push_back({{"part_number", n},
                         {"etag", FakeStorage::DefaultETag(put.path)},
                         {"size_bytes", want}});
  }
  auto complete = server.RequestsTo("POST", kMPComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].JSONBody(), (Json{{"session_id", "sess-1"}, {"parts", wantParts}}));
  EXPECT_EQ(count(kMPAbort), 0u);
}

// A part is tried three times; what it finally fails with ends the session.
TEST_F(UploadTest, AFailingPartAbortsTheSession) {
  SKIP_THRESHOLD_SIZED_UNDER_TSAN();
  struct Case {
    std::string name;
    std::vector<Reply> part2;
    std::string wantErr;  // empty: the upload succeeds
    bool network;
    // A non-empty value marks the row that succeeds, and the loop branches on this field. The
    // transport row leaves wantErr empty too, but it fails and is recognised by its network flag.
    std::string wantETag;
  } cases[] = {
      {"server error", {Reply::Text(503, " busy \n")}, "multipart upload part returned 503: busy",
       false, ""},
      {"no etag", {Reply::Status(200)}, "multipart upload part missing ETag", false, ""},
      {"transport", {Reply::Drop()}, "", true, ""},
      {"recovers on the third attempt",
       {Reply::Status(503), Reply::Status(503), Reply::Status(200).WithHeader("etag", "\"abc\"")},
       "", false, "\"abc\""},
  };
  const std::string data = pattern(static_cast<std::size_t>(multipartUploadThresholdBytes));
  offerMultipart(kMiB16, 4);
  offerForm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The storage and server are shared by all rows. Counts are taken after this reset and before
    // the upload, so that each row measures only its own requests.
    storage.Clear();
    storage.Script("/parts/2", c.part2);
    auto part2Before = storage.ReceivedAt("/parts/2").size();
    auto part3Before = storage.ReceivedAt("/parts/3").size();
    auto abortsBefore = count(kMPAbort);
    auto completesBefore = count(kMPComplete);
    auto cl = client();
    auto att = UploadFileToIssueWithResponse(*cl, ctx, data, "x.bin", "");

    auto attempts = storage.ReceivedAt("/parts/2");
    if (c.network) {
      // The HTTP stack may itself resend once on a reused connection it finds closed.
      ASSERT_GE(attempts.size() - part2Before, 3u);
    } else {
      ASSERT_EQ(attempts.size() - part2Before, 3u);
    }
    // Each retry must send the whole of part 2 again from its own start, bytes 16,777,216 up to
    // 33,554,432. A retry that went on from where the last attempt stopped reading would fail
    // here.
    for (std::size_t i = part2Before; i < attempts.size(); ++i) {
      EXPECT_TRUE(attempts[i].body == data.substr(kMiB16, kMiB16)) << "attempt " << i;
    }
    EXPECT_EQ(count(kForm), 0u) << "a part failure never leads to the form upload";
    if (!c.wantETag.empty()) {
      ASSERT_TRUE(att) << att.error().Message();
      auto complete = server.RequestsTo("POST", kMPComplete);
      ASSERT_EQ(complete.size(), completesBefore + 1);
      // Index 1 is part 2, as the array counts from zero. The ETag is passed on with its quotation
      // marks, exactly as storage sent it.
      EXPECT_EQ(complete.back().JSONBody()["parts"][1]["etag"], c.wantETag);
      EXPECT_EQ(count(kMPAbort), abortsBefore);
      continue;
    }
    ASSERT_FALSE(att);
    if (c.network) {
      EXPECT_NE(As<NetworkError>(att.error()), nullptr) << att.error().Message();
      EXPECT_EQ(ExitCodeFor(att.error()), ExitNetwork);
    } else {
      EXPECT_EQ(att.error().Message(), c.wantErr);
    }
    EXPECT_EQ(storage.ReceivedAt("/parts/3").size(), part3Before)
        << "parts after the failing one were sent";
    EXPECT_EQ(count(kMPComplete), completesBefore);
    auto aborts = server.RequestsTo("POST", kMPAbort);
    ASSERT_EQ(aborts.size(), abortsBefore + 1);
    EXPECT_EQ(aborts.back().body, R"({"session_id":"sess-1"})");
  }
}

// A plan that would leave bytes out, or point past the end, is refused before any
// part is signed or sent.
TEST_F(UploadTest, APlanThatDoesNotCoverTheFileIsAbortedBeforeSending) {
  struct Case {
    std::int64_t partSize;
    // For 64 MiB + 1 byte, five parts of 16 MiB are right. Four leave the last byte out, and the
    // sixth of six would start at 80 MiB, past the end. A zero or negative size or a count of zero
    // can cover nothing.
    std::int64_t partCount;
  } cases[] = {{kMiB16, 4}, {kMiB16, 6}, {0, 5}, {-kMiB16, 5}, {kMiB16, 0}, {1, 0}};
  const std::string data = pattern(static_cast<std::size_t>(multipartUploadThresholdBytes) + 1);
  auto cl = client();
  offerForm();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.partSize) + " x " + std::to_string(c.partCount));
    auto abortsBefore = count(kMPAbort);
    offerMultipart(c.partSize, c.partCount);
    auto att = UploadFileToIssueWithResponse(*cl, ctx, data, "x.bin", "");
    ASSERT_FALSE(att);
    EXPECT_THAT(att.error().Message(), HasSubstr("does not cover the file"));
    // The session is already open on the server when the plan is judged, so refusing the plan
    // still has to abort it.
    EXPECT_EQ(count(kMPAbort), abortsBefore + 1);
  }
  EXPECT_EQ(count(kMPSign), 0u);
  EXPECT_EQ(count(kMPComplete), 0u);
  EXPECT_EQ(count(kForm), 0u);
  EXPECT_TRUE(storage.Received().empty());
}

TEST_F(UploadTest, SigningWithoutAURLAbortsTheSession) {
  offerMultipart(kMiB16, 4);
  // Replaces the signing handler that offerMultipart installed, so it has to come after that call.
  // The answer is a valid 200 whose list of parts is empty.
  server.On("POST", std::string(kMPSign), Reply::JSON(200, {{"parts", Json::array()}}));
  auto cl = client();
  auto att = UploadFileToIssueWithResponse(
      *cl, ctx, pattern(static_cast<std::size_t>(multipartUploadThresholdBytes)), "x.bin", "");
  ASSERT_FALSE(att);
  EXPECT_EQ(att.error().Message(), "multipart upload signing returned no part URL");
  EXPECT_EQ(count(kMPAbort), 1u);
  EXPECT_TRUE(storage.Received().empty());
}

// A 501 inside a session ends the session before the file goes out as a form. The
// fake server refuses a form this large with 413, which shows the form was sent.
TEST_F(UploadTest, NotImplementedDuringASessionAbortsItBeforeTheFormUpload) {
  offerMultipart(kMiB16, 4);
  server.On("POST", std::string(kMPSign), Reply::Text(501, "not here"));
  auto cl = client();
  auto att = UploadFileToIssueWithResponse(
      *cl, ctx, pattern(static_cast<std::size_t>(multipartUploadThresholdBytes)), "x.bin", "");
  ASSERT_FALSE(att);
  EXPECT_EQ(count(kMPAbort), 1u);
  const HTTPError* h = As<HTTPError>(att.error());
  ASSERT_NE(h, nullptr) << att.error().Message();
  // The path shows which request the final error belongs to: the form post, not the signing
  // request that answered 501.
  EXPECT_EQ(h->Path, kForm);
  EXPECT_TRUE(storage.Received().empty());
}

// Chat attachments go out as a form even with a workspace set, so no initiate request may appear.
// A 201 is accepted like a 200, and a missing url is no error, unlike in the issue uploads. An
// empty task leaves the task_id field out instead of sending it empty.
TEST_F(UploadTest, ChatAttachmentIsAFormWithTheTask) {
  struct Case {
    std::string taskID;
    std::size_t wantParts;
  } cases[] = {{"", 1}, {"task-9", 2}};
  server.On("POST", std::string(kForm), Reply::JSON(201, attachment("att-c", "")));
  auto cl = client();
  const std::string data = pattern(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taskID);
    auto att = UploadChatAttachment(*cl, ctx, data, "out/log.txt", c.taskID);
    ASSERT_TRUE(att) << att.error().Message();
    EXPECT_EQ(att->ID, "att-c");
    EXPECT_EQ(att->URL, "");
    RecordedRequest rec = server.RequestsTo("POST", kForm).back();
    EXPECT_EQ(rec.Header("X-Workspace-ID"), "ws-1");
    auto parts = testsupport::ParseMultipartForm(rec.Header("Content-Type"), rec.body);
    ASSERT_TRUE(parts) << parts.error().Message();
    ASSERT_EQ(parts->size(), c.wantParts);
    EXPECT_EQ((*parts)[0].filename, "log.txt");
    EXPECT_EQ((*parts)[0].content_type, "application/octet-stream");
    EXPECT_EQ((*parts)[0].data, data);
    if (c.wantParts == 2) {
      EXPECT_EQ((*parts)[1].name, "task_id");
      EXPECT_EQ((*parts)[1].data, "task-9");
    }
  }
  EXPECT_EQ(count(kInitiate), 0u);

  struct Failure {
    Reply reply;
    // Matched as a substring, since the decode error goes on with the parser's own wording after
    // this prefix.
    std::string wantErr;
  } failures[] = {
      {Reply::JSON(200, attachment("", "/u")), "upload response missing attachment id"},
      {Reply::Text(200, "<html>"), "decode upload response: "},
      {Reply::Text(413, "too large"), "POST /api/upload-file returned 413: too large"},
  };
  for (const auto& f : failures) {
    server.On("POST", std::string(kForm), f.reply);
    auto att = UploadChatAttachment(*cl, ctx, data, "a", "");
    ASSERT_FALSE(att);
    EXPECT_THAT(att.error().Message(), HasSubstr(f.wantErr));
  }
}

}  // namespace
}  // namespace tavix::cli
