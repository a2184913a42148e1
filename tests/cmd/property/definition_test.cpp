/*
 * Checks how custom property definitions are listed, looked up, created, changed and archived, by
 * calling the command functions against a stubbed server. The fixture serves two definitions whose
 * texts collide on purpose-built data, so lookups by id and by name can be told apart. Commands
 * that take a reference first fetch the listing and match it locally, then send a PATCH to the id
 * they found. Tests compare that body as exact text and the output with what the stub returned.
 */
#include "cmd/property/definition.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

constexpr const char* kSeverity = "5e000000-0000-0000-0000-000000000001";
constexpr const char* kArchived = "a0000000-0000-0000-0000-000000000002";

// A definition with nearly all fields filled. The extra `unknown` key has no place in the record
// that the JSON output prints, so it must not show up after `updated_at`.
Json severity() {
  return {{"id", kSeverity}, {"name", "Severity"}, {"type", "select"}, {"icon", "flag"},
          {"config", {{"options", {{{"id", "o-high"}, {"name", "High"}, {"color", "#f00"}},
                                   {{"id", "o-low"}, {"name", "Low"}, {"color", "#0f0"}}}}}},
          {"position", 1.5}, {"usage_count", 4}, {"created_at", "c"}, {"updated_at", "u"},
          {"unknown", true}};
}

class PropertyTest : public IssueKit {
 protected:
  PropertyTest() {
    // Its name is the id of the other definition, so one text fits both entries and the lookup has
    // to choose. The config, position and usage count are absent, which exercises the defaults in
    // the output.
    Json archived = {{"id", kArchived}, {"name", kSeverity}, {"type", "text"}, {"archived", true}};
    server.On("GET", "/api/properties", Reply::JSON(200, {{"properties", {severity(), archived}}}));
    server.On("PATCH", std::string("/api/properties/") + kSeverity, Reply::JSON(200, severity()));
    server.On("POST", "/api/properties", Reply::JSON(201, severity()));
  }
  // The marker makes a request that was never sent fail as a plain text mismatch.
  std::string lastBody(const char* method, const std::string& path) {
    auto sent = requests(method, path);
    return sent.empty() ? "<none>" : sent.back().body;
  }
  const std::string severityPath = std::string("/api/properties/") + kSeverity;
};

TEST_F(PropertyTest, ListTableAndRecordJSON) {
  // Without the flag the query is left out entirely. The stub returns the archived entry all the
  // same, and the command prints it without filtering on its own side.
  ASSERT_FALSE(runPropertyList(env(), {"table", false}));
  EXPECT_EQ(requests("GET", "/api/properties").back().target, "/api/properties");
  EXPECT_EQ(out.str(),
            "ID                                    ICON  NAME                                  TYPE    OPTIONS    USED  ARCHIVED\n"
            "5e000000-0000-0000-0000-000000000001  flag  Severity                              select  High, Low  4     \n"
            "a0000000-0000-0000-0000-000000000002        5e000000-0000-0000-0000-000000000001  text               0     yes\n");
  // JSON output is a fixed record, not the server's object: the keys follow a set order, and a
  // missing description or archived state is written as `""` or `false`.
  ASSERT_FALSE(runPropertyList(env(), {"json", true}));
  EXPECT_EQ(requests("GET", "/api/properties").back().target, "/api/properties?include_archived=true");
  EXPECT_THAT(out.str(), StartsWith("[\n  {\n    \"id\": \"5e000000-0000-0000-0000-000000000001\",\n"
                                    "    \"name\": \"Severity\",\n    \"type\": \"select\",\n"
                                    "    \"description\": \"\",\n    \"icon\": \"flag\",\n"
                                    "    \"config\": {\n      \"options\": [\n        {\n"
                                    "          \"id\": \"o-high\",\n          \"name\": \"High\",\n"
                                    "          \"color\": \"#f00\"\n"));
  EXPECT_THAT(out.str(), HasSubstr("\"position\": 1.5,\n    \"archived\": false,\n    \"usage_count\": 4,\n"
                                   "    \"created_at\": \"c\",\n    \"updated_at\": \"u\"\n  },"));
  // The archived definition came without a config, yet the record still holds one, with `null`
  // options instead of an empty array.
  EXPECT_THAT(out.str(), HasSubstr("\"config\": {\n      \"options\": null\n    }"));
}

TEST_F(PropertyTest, ReferenceMatching) {
  // The listing is fetched once and the matching then works on that list in memory, so the cases
  // below need no further requests.
  auto defs = fetchProperties(Context::Background(), *client());
  ASSERT_TRUE(defs);
  struct Case {
    std::string ref, wantID;
  };
  // Names are trimmed and compared without regard to case, as `  sEVERITY ` shows.
  const Case cases[] = {
      {"  sEVERITY ", kSeverity},
      // An id comes before a name, even the name of another definition.
      {kSeverity, kSeverity},
      {kArchived, kArchived},
  };
  for (const Case& c : cases) {
    auto d = resolvePropertyRef(*defs, c.ref);
    ASSERT_TRUE(d) << c.ref;
    EXPECT_EQ(d->ID, c.wantID);
  }
  // Ids, unlike names, must match in case: this differs from the archived id by its capital `A`
  // alone. The message then lists the names of the definitions, and the second one happens to look
  // like an id.
  auto upper = resolvePropertyRef(*defs, "A0000000-0000-0000-0000-000000000002");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(),
            "property \"A0000000-0000-0000-0000-000000000002\" not found; available: Severity, "
            "5e000000-0000-0000-0000-000000000001");
}

TEST_F(PropertyTest, OptionParsing) {
  std::vector<propertyOptionDTO> existing = {{"o-high", "High", "#f00"}};
  // The text splits at the last colon, so `a:#b:#c` becomes the name `a:#b` with colour `#c`. With
  // nothing before the colon, `:#abc` is a name as a whole and gets the default `#6b7280`. ` high
  // ` is trimmed and matches the existing High regardless of case, so it takes over the id
  // `o-high`, but keeps the typed spelling and does not inherit `#f00`.
  OrderedJson got = parseOptionFlags({"Critical:#ef4444", " high ", ":#abc", "a:#b:#c", "x,y"}, existing);
  EXPECT_EQ(MarshalGo(got),
            R"([{"name":"Critical","color":"#ef4444"},{"name":"high","color":"#6b7280","id":"o-high"},)"
            R"({"name":":#abc","color":"#6b7280"},{"name":"a:#b","color":"#c"},{"name":"x,y","color":"#6b7280"}])");
}

TEST_F(PropertyTest, CreateUpdateArchive) {
  PropertyCreateOptions c;
  c.Name = "Severity";
  // The type is not checked locally. `bogus` goes out unchanged and its options go with it, so
  // judging them is left to the server.
  c.Type = "bogus";
  c.Options = {"High:#f00"};
  ASSERT_FALSE(runPropertyCreate(env(), c));
  EXPECT_EQ(lastBody("POST", "/api/properties"),
            R"({"name":"Severity","type":"bogus","description":"","icon":"","config":{"options":[{"name":"High","color":"#f00"}]}})");
  EXPECT_THAT(out.str(), StartsWith("Property \"Severity\" created.\nID "));

  // Fields left unset stay out of the body, while the empty icon is sent and so clears it. The
  // options form a complete new list: `HIGH` keeps the identity of the stored option through its
  // id, Medium is new and has none, and Low, which was not named, is not added back.
  PropertyUpdateOptions u;
  u.Ref = "severity";
  u.Icon = "";
  u.Options = std::vector<std::string>{"HIGH", "Medium:#ff0"};
  u.Output = "json";
  ASSERT_FALSE(runPropertyUpdate(env(), u));
  EXPECT_EQ(lastBody("PATCH", severityPath),
            R"({"icon":"","config":{"options":[{"name":"HIGH","color":"#6b7280","id":"o-high"},{"name":"Medium","color":"#ff0"}]}})");
  EXPECT_THAT(out.str(), StartsWith("{\n  \"id\""));

  // The last argument is the state to send, so `false` restores. The stub's reply has no archived
  // field in either call, which means the wording comes from the argument and not from the
  // response.
  ASSERT_FALSE(runPropertyArchive(env(), {"Severity", "table"}, false));
  EXPECT_EQ(lastBody("PATCH", severityPath), R"({"archived":false})");
  EXPECT_EQ(out.str(), "Property \"Severity\" restored.\n");
  ASSERT_FALSE(runPropertyArchive(env(), {"Severity", "table"}, true));
  EXPECT_EQ(out.str(), "Property \"Severity\" archived.\n");
}

TEST_F(PropertyTest, Refusals) {
  // Counted before the refusals, so that the later comparison shows that none of them sent a
  // PATCH.
  std::size_t patches = requests("PATCH", severityPath).size();
  PropertyCreateOptions noName;
  noName.Type = "text";
  PropertyCreateOptions noType;
  noType.Name = "n";
  CommandEnv offline = env();
  // With no client to be had, these two messages can appear just if the required flags are checked
  // first.
  offline.newClient = []() -> Result<std::shared_ptr<APIClient>> { return Fail(NewError("no server")); };
  EXPECT_EQ(runPropertyCreate(offline, noName).Message(), "--name is required");
  EXPECT_EQ(runPropertyCreate(offline, noType).Message(), "--type is required");
  // The four `{}` are unset fields. An empty string would count as a change, as the cleared icon
  // in the update test does.
  EXPECT_EQ(runPropertyUpdate(env(), {"Severity", {}, {}, {}, {}, "table"}).Message(),
            "nothing to update; pass --name, --description, --icon, or --option");
  EXPECT_THAT(runPropertyGet(env(), {"nope", "json"}).Message(), StartsWith("property \"nope\" not found"));
  EXPECT_EQ(runPropertyArchive(env(), {"Severity", "yaml"}, true).Message(),
            "unsupported output format \"yaml\" (expected table or json)");
  EXPECT_EQ(requests("PATCH", severityPath).size(), patches);
  // Comes after the count was compared, because this call does send a PATCH and would raise it.
  server.On("PATCH", severityPath, Reply::JSON(403, {{"error", "admins only"}}));
  EXPECT_THAT(runPropertyArchive(env(), {"Severity", "table"}, true).Message(),
              StartsWith("archive property: PATCH"));
  // A numeric id does not fit the record's text field. The decoding error surfaces under the `list
  // properties` prefix even for a get, since that command starts by fetching the listing.
  server.On("GET", "/api/properties", Reply::JSON(200, {{"properties", {{{"id", 5}}}}}));
  EXPECT_THAT(runPropertyGet(env(), {"x", "json"}).Message(), StartsWith("list properties: json: cannot unmarshal"));
}

}  // namespace
}  // namespace tavix::cli
