// `issue list --output json` reads the answer's text instead of decoding it into a
// tree; what it prints must stay what decoding and printing the listing object gave.
#include "cli/listing_json.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "cli/api_client.h"
#include "cli/errors.h"
#include "cli/issue_kit.h"
#include "cmd/issue/read.h"
#include "cli/json_text.h"
#include "cli/output.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using testing::IssueKit;
using testsupport::Reply;

// What the command printed before it read the text itself: the answer decoded, the
// listing object built from it and printed. Errors as "list issues: " and the cause.
struct Printed {
  // Holds the printed document on success and stays empty when error is set.
  std::string out;
  std::string error;
};

// Gives the reference result for a body: decode it, pick out the list and the total, build the
// listing object and print it. The tests compare the real command with this, so the two must agree
// on limit and offset.
Printed decodedListing(const std::string& body, long long limit, long long offset) {
  Json answer;
  if (Error err = decodeJSONBody(body, &answer)) return {"", "list issues: " + err.Message()};
  const Json* issues = arrayField(answer, "issues");
  long long total = 0;
  if (const Json* v = FindKey(answer, "total"); v && v->is_number()) {
    long long whole = 0;
    if (wholeNumber(*v, whole)) {
      // A number that wholeNumber refuses is clamped before the cast, because converting a double
      // outside the range of long long is undefined. A total of 1e30 becomes 9.2e18, just under
      // the maximum of about 9.22e18.
      total = whole;
    } else if (double d = v->get<double>(); std::isfinite(d)) {
      total = static_cast<long long>(std::clamp(d, -9.2e18, 9.2e18));
    }
  }
  // An answer without a list counts as zero issues received and prints null for the list. has_more
  // compares the end of this page with the total: with no issues, offset 100 and total 120, 100 <
  // 120 gives true.
  long long received = issues ? static_cast<long long>(issues->size()) : 0;
  Json listing = {{"issues", issues ? *issues : Json(nullptr)},
                  {"total", total},
                  {"limit", limit},
                  {"offset", offset},
                  {"has_more", received + offset < total}};
  std::ostringstream out;
  // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_FALSE(PrintJSON(out, listing));
  return {out.str(), ""};
}

// Builds valid JSON of the given depth, with objects at even levels and arrays at odd ones. The
// second loop runs backwards so that the closers match the openers: nested(3) gives
// {"k":[{"k":1}]}.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 ? "[" : "{\"k\":";
  s += "1";
  for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "]" : "}";
  return s;
}

class ListingJSONTest : public IssueKit {
 protected:
  // Serves the body as raw text, byte for byte, and runs the real command on it. Output and error
  // are both returned, so a caller can notice a partial document printed alongside an error.
  Printed run(const std::string& body, long long limit = 50, long long offset = 0) {
    server.On("GET", "/api/issues", Reply::Text(200, body));
    IssueListOptions o;
    o.Output = "json";
    o.Limit = limit;
    o.Offset = offset;
    Error e = runIssueList(env(), o);
    return {out.str(), e ? e.Message() : ""};
  }
};

TEST_F(ListingJSONTest, PrintsWhatDecodingPrinted) {
  struct Case {
    const char* name;
    std::string body;
    bool read;  // the text reading takes it (else the general decoder does)
    long long limit = 50, offset = 0;
  };
  // Builds 3000 issues with characters and number forms that can change on printing, such as <, &
  // and 7.50. Since 3000 + 0 < 5000, has_more must come out true.
  std::string many = "{\"total\": 5000, \"issues\": [";
  for (int i = 0; i < 3000; ++i) {
    // Puts the comma before each issue but the first, so that no trailing comma makes the body
    // invalid.
    if (i) many += ",";
    many += "{\"title\":\"Issue <" + std::to_string(i) + "> & co\",\"id\":\"" + std::to_string(i) +
            "\",\"n\":" + std::to_string(i) + ".50,\"labels\":[],\"meta\":{}}";
  }
  many += "]}";
  // Each body must print the same as the reference, whichever reader takes it. In the case with
  // members in mixed case there are 8 issues, so a total of 7 or of 9 changes has_more too. Depth
  // 60 is read as text and depth 70 is left to the decoder, so the depth limit lies between them.
  const Case cases[] = {
      {"numbers",
       R"({"total": 3, "issues": [{"n": [12345678901234567890123, 18446744073709551615, 18446744073709551616,
         -9223372036854775808, -9223372036854775809, 123456789012345678, -123456789012345678, 1e-400, -1e-400, -0, 0, -0.0, 1.50, 1E+2, 2.5e-7, 0.000001, 1e21, 4.9e-324, 1.7976931348623157e308,
         100000000000000000000000.0]}]})",
       true},
      {"an integer of 306 digits",
       "{\"issues\": [1" + std::string(305, '0') + ", -9" + std::string(305, '9') + "]}", true},
      {"strings",
       "{\"issues\": [{\"s\": "
       "\"\\u00e9\\u2028\\u2029\\ud83d\\ude00\\u0000\\u001f\\\"\\\\\\/\\b\\f\\n\\r\\t\","
       " \"html\": \"<a href=\\\"x\\\">&amp;</a>\", \"raw\": \"\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 "
       "\xef\xbf\xbd\","
       " \"bad\": \"a\xff b\xe2\x82 c\xc0\xaf d\xed\xa0\x80 e\x80\", \"\xff\": 1, \"plain\": "
       "\"\\u0041bc\"}]}",
       true},
      {"keys: order, repeats, escapes",
       R"({"issues": [{"z": 1, "a": {"y": [1, {"q": 2, "p": 3, "q": 4}], "x": {}}, "\u0062": "b", "a": "later",
         "c": [], "B": 0, "é": 1, "e\u0301": 2, "": null}]})",
       true},
      {"objects that share their keys, or only seem to",
       R"({"issues": [{"b": 1, "ca": 2, "a": 3}, {"b": 4, "ca": 5, "a": 6}, {"bc": 1, "a": 2, "a": 3},
         {"bc": 4, "a": 5, "a": 6}, {"b": 1, "ca": 2, "a": 3}, {"a": 1, "b": 2}, {"ca": 7, "b": 8, "a": 9},
         {"b": 1, "ca": {"z": 1, "y": 2}, "a": [{"z": 3, "y": 4}, {"y": 5, "z": 6}, {"z": 7, "y": 8}]}]})",
       true},
      {"the answer's own members",
       " \t\r\n{\"issues\": [1], \"Total\": 7, \"issues\": [\"x\", null, true, false, [], {}, "
       "[[]], 2.0],"
       " \"other\": {\"deep\": [1, 2]}, \"TOTAL\": 9} trailing \xff garbage",
       true, 3, 0},
      {"total as a float", R"({"issues": [], "total": 120.0})", true, 1, 100},
      {"total text", R"({"issues": [{}], "total": "many"})", true},
      {"total huge", R"({"issues": [{}], "total": 1e30})", true, 1, 5},
      {"total negative, case-folded key", R"({"issues": [{}], "toTal": -4.5})", true},
      {"no list", R"({"issues": {"a": 1}, "total": 2})", true},
      {"list under another case", R"({"Issues": [1, 2], "total": 2})", true},
      {"empty answer object", "{}", true},
      {"list then not a list", R"({"issues": [1], "issues": "none", "total": 1})", true},
      {"deep but taken", "{\"issues\": [" + nested(60) + "]}", true},
      {"a long list, written in pieces", many, true, 3000, 0},
      {"deeper than the text reading goes", "{\"issues\": [" + nested(70) + "], \"total\": 1}",
       false},
      {"byte-order mark", "\xef\xbb\xbf{\"issues\": [1], \"total\": 1}", false},
      {"not an object", R"([{"issues": [1]}])", false},
      // A surrogate that is not half of a pair is U+FFFD, as the server's own readers
      // take it: one odd title does not fail the whole listing.
      {"lone low surrogate", R"({"issues": [{"title": "\udc00"}], "total": 1})", true},
      {"lone high surrogate", R"({"issues": [{"title": "a\ud800x"}], "total": 1})", true},
      {"high then another escape", R"({"issues": [{"title": "\ud800\u0041\ud83d\ude00"}], "total": 1})", true},
      {"escaped backslash before u", R"({"issues": [{"title": "\\ud800"}], "total": 1})", true},
  };
  for (const Case& c : cases) {
    // Pins down which reader takes the body. Without this, a case could slip to the general
    // decoder and still pass, because the reference is made by decoding too.
    EXPECT_EQ(ListingAnswer::Read(c.body, "issues").has_value(), c.read) << c.name;
    Printed want = decodedListing(c.body, c.limit, c.offset);
    // Both errors must be empty, or two failures with no output would compare as equal.
    EXPECT_EQ(want.error, "") << c.name;
    Printed got = run(c.body, c.limit, c.offset);
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_EQ(got.out, want.out) << c.name;
  }
}

// An answer that is no JSON fails as it did, and nothing is printed: no half document
// goes out with the error, and none goes out as a success.
TEST_F(ListingJSONTest, InvalidAnswersFailWithNothingPrinted) {
  // Covers cut-off documents, misplaced commas, malformed numbers, raw control characters and bad
  // bytes. The numbers 1e400, -1.8e309 and 400 nines exceed the range of a double, whereas the
  // integers of 306 digits in the test above still fit. Depth 10001 is too much even for the
  // decoder that takes depth 70.
  const std::string bodies[] = {
      "",
      " \n",
      R"({"issues": [{"id": "a"}, {"id": "b"})",
      R"({"issues": [{"id": "a"}], "total": 2)",
      R"({"issues": [1,], "total": 1})",
      "{\"issues\": [\"tab\there\"]}",
      R"({"issues": [01]})",
      R"({"issues": [1.]})",
      R"({"issues": [tru]})",
      R"({"issues": [{"n": 1e400}]})",
      R"({"issues": [], "total": -1.8e309})",
      "{\"issues\": [" + std::string(400, '9') + "]}",
      R"({"issues": [1] "total": 1})",
      "{\"issues\": [1], \xff: 1}",
      "{\"issues\": [" + nested(10001) + "]}",
  };
  for (const std::string& body : bodies) {
    EXPECT_FALSE(ListingAnswer::Read(body, "issues")) << body.substr(0, 60);
    // Limit 50 and offset 0 repeat the defaults of run, which is called without them below.
    Printed want = decodedListing(body, 50, 0);
    // Stops if the decoder accepts the body, since there would then be no error to hold the
    // command to.
    ASSERT_NE(want.error, "") << body.substr(0, 60);
    Printed got = run(body);
    EXPECT_EQ(got.error, want.error) << body.substr(0, 60);
    EXPECT_EQ(got.out, "") << body.substr(0, 60);
  }
}

// A transfer that fails after part of the answer arrived, or a server error, ends the
// command with the error and prints nothing, though what arrived is a whole document.
TEST_F(ListingJSONTest, FailedTransfersPrintNothing) {
  server.OnHandler("GET", "/api/issues", [](const net::ServerRequest&) {
    net::ServerResponse r;
    // Sends the status and a complete document before the connection is dropped. The client
    // therefore holds text that would parse, and only the failed transfer tells it that the answer
    // must not be used.
    r.deferred = [](net::ResponseWriter& w) {
      w.Begin(200, net::HttpHeaders{});
      w.Write(R"({"issues": [{"id": "a"}], "total": 1})");
      net::ServerResponse cut;
      cut.drop_connection = true;
      return cut;
    };
    return r;
  });
  IssueListOptions o;
  o.Output = "json";
  Error e = runIssueList(env(), o);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), ::testing::StartsWith("list issues: "));
  // The cause's type must survive the "list issues: " prefix, because As looks for it in the
  // returned error.
  EXPECT_TRUE(As<NetworkError>(e)) << e.Message();
  EXPECT_EQ(out.str(), "");

  // The body is again a valid listing, so the status alone has to make the command fail.
  server.On("GET", "/api/issues", Reply::Text(500, R"({"issues": [{"id": "a"}], "total": 1})"));
  e = runIssueList(env(), o);
  ASSERT_TRUE(e);
  EXPECT_TRUE(As<HTTPError>(e)) << e.Message();
  EXPECT_EQ(out.str(), "");
}

TEST_F(ListingJSONTest, AFailedWriteIsAnError) {
  server.On("GET", "/api/issues", Reply::Text(200, R"({"issues": [{"id": "a"}], "total": 1})"));
  IssueListOptions o;
  o.Output = "json";
  // The environment is made before the stream is broken, so nothing env() does to the streams can
  // undo the bad state.
  CommandEnv e = env();
  out.setstate(std::ios::badbit);
  // The message lacks the "list issues: " prefix, which sets a failure to write apart from a
  // failure to fetch.
  EXPECT_EQ(runIssueList(e, o).Message(), "write JSON output: stream error");
}

}  // namespace
}  // namespace tavix::cli
