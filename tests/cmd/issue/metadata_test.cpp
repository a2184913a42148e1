/*
 * Checks how metadata values are typed, filtered and displayed, then runs the set, get, list and
 * delete commands against a small in-memory server. The value tests call the helper functions
 * directly and need no server. The command tests share one stored JSON object: PUT and DELETE
 * change it, and the reply to a request carries the whole object. State therefore carries over
 * from one command to the next within a test, and the order of the calls matters there.
 */
#include "cmd/issue/metadata.h"

#include <gmock/gmock.h>

#include <mutex>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::Reply;

TEST(MetadataValueTest, Typing) {
  struct Case {
    const char* raw;
    const char* kind;
    const char* want;  // the JSON sent, or the error after "!"
  };
  // With no type given, numbers, lowercase true and false, and quoted strings are read as JSON,
  // and other text stays a string, even null and [1,2]. A type forces the reading: 42 as string is
  // sent as "42". Numbers must follow JSON's grammar, so .5 and 0x10 are refused. Nothing is
  // trimmed or case-folded, which is why " true" and the type "Number" fail.
  const Case cases[] = {
      {"42", "", "42"},
      {"\"42\"", "", "\"42\""},
      {"42", "string", "\"42\""},
      {"true", "", "true"},
      {"TRUE", "", "\"TRUE\""},
      {"null", "", "\"null\""},
      {"[1,2]", "", "\"[1,2]\""},
      {"waiting", "", "\"waiting\""},
      {"3.14", "number", "3.14"},
      {"false", "bool", "false"},
      {"yes", "bool", "!value \"yes\" is not a valid bool (expected true or false)"},
      {" true", "bool", "!value \" true\" is not a valid bool (expected true or false)"},
      {"NaN", "number", "!value \"NaN\" is not a valid number"},
      {".5", "number", "!value \".5\" is not a valid number"},
      {"0x10", "number", "!value \"0x10\" is not a valid number"},
      {"1", "Number", "!unknown --type \"Number\" (expected string, number, or bool)"},
  };
  for (const Case& c : cases) {
    auto got = parseMetadataValue(c.raw, c.kind);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.raw << " " << c.kind;
      // Adding 1 skips the "!" that marks an expected error.
      EXPECT_EQ(got.error().Message(), c.want + 1);
    } else {
      ASSERT_TRUE(got) << c.raw << " " << c.kind;
      // Comparing the serialized text shows the type as well as the value, since the number 42 and
      // the string "42" differ in their quotes.
      EXPECT_EQ(MarshalGo(*got), c.want) << c.raw << " " << c.kind;
    }
  }
}

TEST(MetadataValueTest, Filters) {
  struct Case {
    std::vector<std::string> pairs;
    const char* want;  // the filter, or the error after "!"
  };
  // A pair splits at its first "=", so k=v=w means key k with value v=w. Values are typed as
  // above: 1e3 becomes 1000 and 3.10 becomes 3.1, while 007 stays a string because JSON allows no
  // leading zeros. Keys come out sorted, and no pairs give an empty string rather than {}.
  const Case cases[] = {
      {{}, ""},
      {{"k=v=w"}, R"({"k":"v=w"})"},
      {{"flag=true", "n=007", "b=3.10", "a=1e3"}, R"({"a":1000,"b":3.1,"flag":true,"n":"007"})"},
      {{"=x"}, "!--metadata \"=x\" must be in key=value form"},
      {{"x"}, "!--metadata \"x\" must be in key=value form"},
      {{"k=1", "k=2"}, "!--metadata key \"k\" given more than once; combine into a single filter"},
  };
  for (const Case& c : cases) {
    auto got = buildMetadataFilterQueryParam(c.pairs);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want + 1);
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MetadataValueTest, Display) {
  struct Case {
    Json value;
    const char* want;
  };
  // Floats with no fraction print like integers, and no exponent is used: 1e20 is written out in
  // full and 1e-7 as 0.0000001. Strings appear without quotes, arrays and objects as compact JSON.
  const Case cases[] = {
      {true, "true"},
      {3.0, "3"},
      {2097152, "2097152"},
      {2097152.0, "2097152"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {0.0000001, "0.0000001"},
      {-2.5, "-2.5"},
      {"waiting", "waiting"},
      {nullptr, "null"},
      {Json::array({1, 2}), "[1,2]"},
      {{{"a", 1}}, R"({"a":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMetadataValue(c.value), c.want) << c.value.dump();
  EXPECT_EQ(metadataValueType(Json(nullptr)), "unknown");
  EXPECT_EQ(metadataValueType(Json(1.5)), "number");
}

// A server that keeps one issue's metadata in memory.
class MetadataServerTest : public IssueKit {
 protected:
  void SetUp() override {
    std::string base = std::string("/api/issues/") + kIssueUUID + "/metadata";
    // One handler serves both the bare metadata path and the keys below it, and tells the methods
    // apart itself. Methods other than PUT and DELETE leave the store as it is.
    server.OnHandler("", base + "*", [this, base](const net::ServerRequest& req) {
      // Held for the whole request, so the reply shows the store exactly as this request left it.
      std::lock_guard<std::mutex> lock(mu);
      net::ServerResponse resp;
      resp.status = 200;
      resp.headers.Set("Content-Type", "application/json");
      // The extra 1 stands for the slash after the base path. The bare path has nothing behind it
      // and gives an empty key.
      std::string key = req.path.size() > base.size() + 1 ? req.path.substr(base.size() + 1) : "";
      if (req.method == "PUT") {
        auto body = ParseJSON(req.body);
        stored[key] = (*body)["value"];
      } else if (req.method == "DELETE") {
        stored.erase(key);
      }
      resp.body = MarshalGo(Json{{"metadata", stored}});
      return resp;
    });
  }
  // The value is optional so that "not given" and "given but empty" stay distinct: set stores an
  // empty string but refuses a missing value.
  IssueMetadataOptions opts(std::string output, std::string key = "",
                            std::optional<std::string> value = std::nullopt, std::string type = "") {
    return {"PEL-1", std::move(output), std::move(key), std::move(value), std::move(type)};
  }
  std::mutex mu;
  // Starts as an object, not null, so that an empty store is sent as {}.
  Json stored = Json::object();
};

TEST_F(MetadataServerTest, SetGetListDelete) {
  ASSERT_FALSE(runIssueMetadataSet(env(), opts("table", "k", "42")));
  EXPECT_EQ(out.str(), "KEY  VALUE  TYPE\nk    42     number\n");
  ASSERT_FALSE(runIssueMetadataSet(env(), opts("json", "note", "", "")));
  EXPECT_EQ(out.str(), "{\n  \"k\": 42,\n  \"note\": \"\"\n}\n");
  ASSERT_FALSE(runIssueMetadataGet(env(), opts("json", "k")));
  EXPECT_EQ(out.str(), "42\n");
  // Untyped null is stored as a string, which is why get prints it with quotes.
  ASSERT_FALSE(runIssueMetadataSet(env(), opts("table", "gone", "null", "")));
  ASSERT_FALSE(runIssueMetadataGet(env(), opts("json", "gone")));
  EXPECT_EQ(out.str(), "\"null\"\n");
  ASSERT_FALSE(runIssueMetadataList(env(), opts("table")));
  EXPECT_EQ(out.str(), "KEY   VALUE  TYPE\ngone  null   string\nk     42     number\nnote         string\n");
  ASSERT_FALSE(runIssueMetadataDelete(env(), opts("table", "gone")));
  EXPECT_EQ(out.str(), "KEY   VALUE  TYPE\nk     42     number\nnote         string\n");

  // The server answers 200 with the remaining keys, so it is the command that has to notice the
  // missing one.
  Error missing = runIssueMetadataGet(env(), opts("json", "gone"));
  EXPECT_EQ(missing.Message(), "key \"gone\" not found on issue");
}

TEST_F(MetadataServerTest, NullValueAndAwkwardKeys) {
  // Written straight into the store, because set would turn an untyped null into the string
  // "null".
  stored["n"] = nullptr;
  ASSERT_FALSE(runIssueMetadataGet(env(), opts("json", "n")));
  EXPECT_EQ(out.str(), "null\n");
  ASSERT_FALSE(runIssueMetadataGet(env(), opts("table", "n")));
  EXPECT_EQ(out.str(), "KEY  VALUE  TYPE\nn    null   unknown\n");
  ASSERT_FALSE(runIssueMetadataSet(env(), opts("table", "a/b?c", "1")));
  auto puts = server.Requests();
  EXPECT_EQ(puts.back().method, "PUT");
  // The slash and the question mark must be escaped, or the key would split into two path segments
  // and start a query.
  EXPECT_EQ(puts.back().target, std::string("/api/issues/") + kIssueUUID + "/metadata/a%2Fb%3Fc");
}

TEST_F(MetadataServerTest, ChecksComeBeforeAnyRequest) {
  struct Case {
    IssueMetadataOptions o;
    Error (*run)(const CommandEnv&, const IssueMetadataOptions&);
    const char* want;
  };
  const Case cases[] = {
      {opts("json"), runIssueMetadataGet, "--key is required"},
      {opts("table", "k"), runIssueMetadataSet, "--value is required"},
      {opts("table", "k", "yes", "bool"), runIssueMetadataSet,
       "value \"yes\" is not a valid bool (expected true or false)"},
      {opts("table"), runIssueMetadataDelete, "--key is required"},
  };
  // An unchanged count shows that the flags are checked even before the issue is looked up.
  std::size_t before = server.Requests().size();
  for (const Case& c : cases) EXPECT_EQ(c.run(env(), c.o).Message(), c.want);
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(MetadataServerTest, MissingEndpointListsEmptyAndFailedReReadStillSucceeds) {
  // Replaces the in-memory answer for this GET alone; DELETE still reaches the handler.
  server.On("GET", std::string("/api/issues/") + kIssueUUID + "/metadata", Reply::Status(404, "nope"));
  ASSERT_FALSE(runIssueMetadataList(env(), opts("json")));
  EXPECT_EQ(out.str(), "{}\n");
  ASSERT_FALSE(runIssueMetadataList(env(), opts("table")));
  EXPECT_EQ(out.str(), "KEY  VALUE  TYPE\n");
  // get has no such exception.
  EXPECT_THAT(runIssueMetadataGet(env(), opts("json", "k")).Message(), HasSubstr("get metadata: "));
  // The key was never stored, and erasing it changes nothing. The read that follows gets the 404,
  // so the command prints a confirmation in place of the table.
  ASSERT_FALSE(runIssueMetadataDelete(env(), opts("table", "k")));
  EXPECT_EQ(out.str(), "Key deleted.\n");
  ASSERT_FALSE(runIssueMetadataDelete(env(), opts("json", "k")));
  EXPECT_EQ(out.str(), "{\n  \"deleted\": true\n}\n");
}

}  // namespace
}  // namespace tavix::cli
