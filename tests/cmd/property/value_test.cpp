/*
 * Exercises listing, setting and unsetting property values on an issue through the command
 * functions and a stubbed server. Setting a value looks up the definition by name or id, encodes
 * the typed text by the definition's type and sends it under the property's id. The reply holds
 * all values of the issue, which are then rendered through the same definitions. Since the stub's
 * reply is fixed, what was sent is checked with `lastPut` and what was shown is checked
 * separately.
 */
#include "cmd/property/value.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::Reply;

Json option(const char* id, const char* name) { return {{"id", id}, {"name", name}, {"color", "#000"}}; }

// Covers the five types used in the tests. The order matters: table rows, JSON rows and the names
// in the `available` message all follow it.
Json definitions() {
  return Json::array({
      {{"id", "p-env"}, {"name", "Env"}, {"type", "select"},
       {"config", {{"options", {option("o-stg", "Staging"), option("o-prd", "Prod")}}}}},
      {{"id", "p-os"}, {"name", "OS"}, {"type", "multi_select"},
       {"config", {{"options", {option("o-ios", "iOS"), option("o-and", "Android")}}}}},
      {{"id", "p-ok"}, {"name", "Done"}, {"type", "checkbox"}, {"archived", true}},
      {{"id", "p-n"}, {"name", "Points"}, {"type", "number"}},
      {{"id", "p-t"}, {"name", "Note"}, {"type", "text"}},
  });
}

// The wildcard routes accept any property id, so a wrong id would still get a successful reply and
// has to be caught by comparing the request path.
class PropertyValueTest : public IssueKit {
 protected:
  PropertyValueTest() {
    server.On("GET", "/api/properties", Reply::JSON(200, {{"properties", definitions()}}));
    server.On("PUT", issuePath + "/properties/*", Reply::JSON(200, {{"properties", bag()}}));
    server.On("DELETE", issuePath + "/properties/*", Reply::Status(204));
  }
  // Holds awkward entries as well: `o-gone` matches no option, 7 is not a text, and `p-deleted`
  // has no definition.
  static Json bag() {
    return {{"p-t", "hi"}, {"p-n", 3.5}, {"p-ok", false}, {"p-os", {"o-and", "o-gone", 7}},
            {"p-env", "o-prd"}, {"p-deleted", "x"}};
  }
  // The `true` says that a value was given. That is how an empty text can be set on purpose, while
  // the same text with `false` is refused as missing.
  IssuePropertySetOptions set(std::string name, std::string value) {
    return {"PEL-1", std::move(name), std::move(value), true, "table"};
  }
  // Searches from the newest request backwards, skipping other methods, and joins target and body
  // so that one comparison covers both the property id and the encoded value.
  std::string lastPut() {
    auto all = server.Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->method == "PUT") return it->target + " " + it->body;
    }
    return "<none>";
  }
  const std::string issuePath = std::string("/api/issues/") + kIssueUUID;
};

TEST_F(PropertyValueTest, ListFollowsTheDefinitionOrder) {
  // Registered under the issue's UUID although the test types `PEL-1`, as the values are read from
  // the resolved issue.
  server.On("GET", issuePath, Reply::JSON(200, {{"id", kIssueUUID}, {"identifier", "PEL-1"}, {"properties", bag()}}));
  ASSERT_FALSE(runIssuePropertyList(env(), {"PEL-1", "table"}));
  // Rows follow the definitions, not the order of the bag, and `p-deleted` gets none. In the
  // multi-select, `o-and` becomes Android, the unmatched `o-gone` is shown as its id and the 7 is
  // skipped. A checkbox holding `false` still gets a row, marked ✗.
  EXPECT_EQ(out.str(),
            "NAME    VALUE            TYPE\n"
            "Env     Prod             select\n"
            "OS      Android, o-gone  multi_select\n"
            "Done    ✗                checkbox\n"
            "Points  3.5              number\n"
            "Note    hi               text\n");
  ASSERT_FALSE(runIssuePropertyList(env(), {"PEL-1", "json"}));
  Json rows = Json::parse(out.str());
  ASSERT_EQ(rows.size(), 5u);
  // `value` keeps the raw `false` next to the display text. The `archived` key is present when
  // true and left out otherwise, as the check on the first row shows.
  EXPECT_EQ(rows[2], (Json{{"property_id", "p-ok"}, {"name", "Done"}, {"type", "checkbox"},
                           {"value", false}, {"display", "✗"}, {"archived", true}}));
  EXPECT_FALSE(rows[0].contains("archived"));

  // An issue without a `properties` key gives an empty array, so a script can loop over the result
  // without a special case.
  server.On("GET", issuePath, Reply::JSON(200, {{"id", kIssueUUID}, {"identifier", "PEL-1"}}));
  ASSERT_FALSE(runIssuePropertyList(env(), {"PEL-1", "json"}));
  EXPECT_EQ(out.str(), "[]\n");
}

TEST_F(PropertyValueTest, SetEncodesByType) {
  struct Case {
    std::string name, value, sent;
  };
  // Select input is trimmed and matched by name or id, but text is sent with its spaces. `iOS,
  // ,Android,ios` drops the blank part and keeps the repeat, giving three ids. Numbers are sent as
  // typed: `3.50` keeps its zero, and the long decimal keeps digits that a double would round
  // away.
  const Case cases[] = {
      {"env", "staging", R"(p-env {"value":"o-stg"})"},
      {"Env", " o-prd ", R"(p-env {"value":"o-prd"})"},
      {"OS", "iOS, ,Android,ios", R"(p-os {"value":["o-ios","o-and","o-ios"]})"},
      {"Done", "true", R"(p-ok {"value":true})"},
      {"Points", "3.50", R"(p-n {"value":3.50})"},
      {"Points", "1e3", R"(p-n {"value":1e3})"},
      {"Points", "123456789012345678901.25", R"(p-n {"value":123456789012345678901.25})"},
      {"Note", "", R"(p-t {"value":""})"},
      {"p-t", " x ", R"(p-t {"value":" x "})"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(runIssuePropertySet(env(), set(c.name, c.value))) << c.value;
    EXPECT_EQ(lastPut(), issuePath + "/properties/" + c.sent);
  }
  // The output shows every value the issue holds after the change.
  EXPECT_THAT(out.str(), StartsWith("NAME    VALUE            TYPE\nEnv     Prod"));
}

TEST_F(PropertyValueTest, SetRefusalsSendNothing) {
  struct Case {
    IssuePropertySetOptions o;
    std::string error;
  };
  // Numbers pass two checks. ` 3`, `abc` and the overflowing `1e999` fail the first, while `NaN`,
  // `+1` and `007` get through it and are stopped when the JSON is written, which explains their
  // `set property` prefix. A list of blanks such as ` , ` leaves no option and is refused, and
  // `True` fails because the checkbox values are case-sensitive.
  const Case cases[] = {
      {{"PEL-1", "", "x", true, "table"}, "--name is required"},
      {{"PEL-1", "Note", "", false, "table"}, "--value is required"},
      {{"PEL-1", "Note", "x", true, "yaml"}, "unsupported output format \"yaml\" (expected table or json)"},
      {set("Env", "Dev"), "option \"Dev\" not found on property \"Env\"; valid options: Staging, Prod"},
      {set("OS", " , "), "--value must list at least one option; valid options: iOS, Android"},
      {set("Done", "True"), "value \"True\" is not a valid bool (expected true or false)"},
      {set("Points", " 3"), "value \" 3\" is not a valid number"},
      {set("Points", "abc"), "value \"abc\" is not a valid number"},
      {set("Points", "NaN"), "set property: json: invalid number literal \"NaN\""},
      {set("Points", "+1"), "set property: json: invalid number literal \"+1\""},
      {set("Points", "007"), "set property: json: invalid number literal \"007\""},
      {set("Points", "1e999"), "value \"1e999\" is not a valid number"},
      {set("Size", "1"), "property \"Size\" not found; available: Env, OS, Done, Points, Note"},
      {{"1234", "Note", "x", true, "table"}, "resolve issue: issue ref \"1234\" looks like a short UUID prefix"},
  };
  for (const Case& c : cases) {
    Error e = runIssuePropertySet(env(), c.o);
    ASSERT_TRUE(e) << c.error;
    EXPECT_THAT(e.Message(), StartsWith(c.error));
  }
  // Some refusals come after the definitions or the issue were read, so the rule checked here is
  // that no PUT was sent.
  EXPECT_EQ(lastPut(), "<none>");
}

TEST_F(PropertyValueTest, UnsetSendsTheDeleteWhateverTheIssueHolds) {
  // The message uses the definition's spelling, `Note`, although `note` was typed. The issue's
  // current values play no part in this.
  ASSERT_FALSE(runIssuePropertyUnset(env(), {"PEL-1", "note", "table"}));
  EXPECT_EQ(out.str(), "Property \"Note\" unset.\n");
  ASSERT_FALSE(runIssuePropertyUnset(env(), {"PEL-1", "Points", "json"}));
  EXPECT_EQ(out.str(), "{\n  \"deleted\": true\n}\n");
  EXPECT_EQ(requests("DELETE", issuePath + "/properties/p-n").size(), 1u);
  // A 404 on the delete is reported as an error and not taken to mean that the value was already
  // unset.
  server.On("DELETE", issuePath + "/properties/*", Reply::JSON(404, {{"error", "gone"}}));
  EXPECT_THAT(runIssuePropertyUnset(env(), {"PEL-1", "Points", "json"}).Message(), StartsWith("unset property: DELETE"));
}

}  // namespace
}  // namespace tavix::cli
