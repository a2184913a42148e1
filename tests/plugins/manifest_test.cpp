/*
 * Checks the rules for plugin names, versions, paths and whole manifests, and how manifests travel
 * to and from JSON. The small tables call ValidName, ValidVersion, CompareVersions and SafePath
 * directly. The manifest tests start from goodManifest() and damage the copy they get, so a wrong
 * result points at the rule that was touched. An Error converts to true on failure, which is why
 * EXPECT_FALSE around Validate or FromJSON means success. Error texts are compared whole, so
 * rewording a message in the validator means changing the tables here too.
 */
#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::plugins {
namespace {

// The lengths sit on both sides of the limit: 80 letters pass and 81 fail. Hyphens may only join
// two parts, so a leading, trailing or doubled one is refused, as are capitals, underscores and a
// leading digit. Some well-formed names, such as "claude" and "codex", fail because they are
// reserved.
TEST(PluginName, Table) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"my-tool2", true},   {"a", true},        {"a1-b2-c3", true},  {std::string(80, 'a'), true},
      {std::string(81, 'a'), false}, {"claude", false}, {"codex", false}, {"cursor-agent", false},
      {"kiro-cli", false},  {"antigravity", false}, {"-x", false}, {"x-", false}, {"a--b", false},
      {"Ab", false},        {"1a", false},      {"", false},          {"../x", false}, {"a/b", false},
      {"a.b", false},       {"a b", false},     {"a_b", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
}

// A leading zero matters only in a purely numeric pre-release identifier or in the three main
// numbers: "01" and "007" fail, while "0a" is alphanumeric and passes, and build metadata may be
// "01". The length limit counts the whole string: "1.0.0-" takes 6 bytes, so 122 more reach the
// allowed 128 and 123 go over.
TEST(PluginVersion, ValidityTable) {
  struct Case {
    std::string version;
    bool valid;
  } cases[] = {
      {"1.0.0", true},          {"1.0.0-alpha.0", true},   {"1.0.0-0a", true},     {"1.2.3-rc.1+build.5", true},
      {"1.0.0+01", true},       {"1.0.0-01", false},       {"1.0.0-alpha.007", false}, {"v1.0.0", false},
      {"1.0", false},           {"01.2.3", false},         {"1.2.3-", false},      {"1.2.3+", false},
      {"1.0.0-" + std::string(123, 'a'), false},  // 129 bytes
      {"1.0.0-" + std::string(122, 'a'), true},   // 128 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(ValidVersion(c.version), c.valid) << c.version;
}

TEST(PluginVersion, OrderFollowsSemver) {
  // Each strictly before the next.
  std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                    "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                    "1.9.9",        "1.10.0",        "2.0.0",            "10.0.0"};
  // Compares all 144 ordered pairs of the 12 versions, not just neighbours. This also proves that
  // swapping the arguments flips the sign and that each version equals itself.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      int c = CompareVersions(chain[i], chain[j]);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      // Reduces the result to its sign, because only the sign is part of the contract here: a
      // result of 5 becomes 1 - 0 = 1, and -5 becomes 0 - 1 = -1.
      EXPECT_EQ((c > 0) - (c < 0), want) << chain[i] << " vs " << chain[j];
    }
  }
  // Comparison is more lenient than ValidVersion, which refuses "v1.0.0", "1.0" and "01.2.3". Here
  // a missing part counts as 0, a v prefix and leading zeros are dropped, and build metadata and a
  // fourth number have no influence.
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"1.2", "1.2.0"}, {"v1.2.3", "1.2.3"}, {"1.0.0+a", "1.0.0+b"}, {"1.02.0", "1.2.0"}, {"1.2.3.9", "1.2.3"}}) {
    EXPECT_EQ(CompareVersions(a, b), 0) << a << " vs " << b;
  }
  // A numeric pre-release identifier orders before an alphanumeric one; numbers of any
  // length compare as numbers.
  EXPECT_LT(CompareVersions("1.0.0-9", "1.0.0-a"), 0);
  // Both numbers are too large for 64 bits, so converting them to an integer would overflow.
  // Comparing them as text would also go wrong, since "1" sorts before "9" although the first
  // number has 21 digits and the second 20.
  EXPECT_GT(CompareVersions("1.0.0-100000000000000000000", "1.0.0-99999999999999999999"), 0);
  // Everything after the first hyphen is the pre-release part, so "5-gabc" is one alphanumeric
  // identifier, and a version with a pre-release orders before the same version without one.
  EXPECT_LT(CompareVersions("1.2.0-5-gabc", "1.2.0"), 0);
}

// A path must be relative and already in its simplest form: no empty, "." or ".." segment
// anywhere, which also rules out a trailing slash. A backslash and a drive prefix are refused on
// every system. A segment that merely starts with a dot, as in ".hidden/x", is fine.
TEST(PluginPath, Table) {
  struct Case {
    // Must be a std::string so that a row can hold a NUL byte. That row passes the length 3
    // explicitly; without it the string would end at "a", which is a valid path.
    std::string path;
    bool safe;
  } cases[] = {
      {"bin/tool", true}, {"tool", true},    {".hidden/x", true}, {"./bin/tool", false}, {"bin//tool", false},
      {"bin/", false},    {"a/../b", false}, {"/bin/tool", false}, {"..", false},       {"../x", false},
      {".", false},       {"", false},       {"a\\b", false},     {"C:x", false},       {std::string("a\0b", 3), false},
      {"a/./b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SafePath(c.path), c.safe) << c.path;
}

// A manifest that passes the full check; each case below breaks one rule.
Manifest goodManifest() {
  Manifest m;
  m.SchemaVersion = 1;
  m.Name = "my-tool";
  m.Version = "1.0.0";
  m.Command = "./adapter";
  m.Protocol = std::string(kProtocolV1);
  Distribution d;
  d.Summary = "A tool";
  // One exact architecture and one wildcard. The Supports test relies on this mix, and the
  // darwin/arm64 recipe below is covered by the darwin entry.
  d.Platforms = {{"linux", "amd64"}, {"darwin", "any"}};
  Dependency dep;
  dep.Name = "helper";
  dep.Command = "helper";
  Recipe r;
  r.OS = "darwin";
  r.Arch = "arm64";
  r.Executable = "bin/helper";
  // A step either runs a command or downloads a file. This one downloads, so it leaves Command
  // empty and fills the URL, digest and target.
  Step s;
  s.URL = "https://example.test/helper.tar.gz";
  // A SHA-256 digest is 64 hex digits, and "a" is one of them. The table later breaks the length
  // with 63 characters and the alphabet with "g".
  s.SHA256 = std::string(64, 'a');
  s.Target = "bin";
  s.Extract = true;
  // The parts are copied into their parents, so they are filled from the inside out: step, recipe,
  // dependency, distribution. A change to s after this line would not reach the manifest.
  r.Steps = {s};
  dep.Install = {r};
  d.Dependencies = {dep};
  m.Distribution = d;
  return m;
}

// The texts show the order of the checks. Rows with two faults fix which one is reported, so
// reordering the validator breaks them even if it still refuses the same manifests. The oversized
// texts are one byte past 500 bytes, 256 KiB and 64 KiB.
TEST(PluginManifest, ValidationOrderTable) {
  using Change = void (*)(Manifest&);
  // Download steps are checked in two stages with different messages. A 63-character digest or an
  // http URL fails the first; 64 characters that are not hex, a URL with user info or one without
  // a host get through it and fail the second. In "after self" a dependency names itself, which
  // does not count as an earlier one. Reserved plugin names remain usable for dependencies.
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and each row
    // depends on its argument alone.
    Change change;
    // An empty message means the changed manifest must still pass.
    std::string message;
  } cases[] = {
      {"good", [](Manifest&) {}, ""},
      {"schema", [](Manifest& m) { m.SchemaVersion = 2; }, "invalid plugin schema or reserved/invalid name"},
      // The first rule wins: a bad schema with a bad version reports the schema.
      {"schema before version", [](Manifest& m) { m.SchemaVersion = 0; m.Version = "v1"; },
       "invalid plugin schema or reserved/invalid name"},
      {"reserved", [](Manifest& m) { m.Name = "claude"; }, "invalid plugin schema or reserved/invalid name"},
      {"traversal name", [](Manifest& m) { m.Name = "../x"; }, "invalid plugin schema or reserved/invalid name"},
      {"version", [](Manifest& m) { m.Version = "v1.0.0"; }, "version must be SemVer without a v prefix"},
      {"empty version", [](Manifest& m) { m.Version = ""; }, "version must be SemVer without a v prefix"},
      {"version before protocol", [](Manifest& m) { m.Version = "1"; m.Protocol = "x"; },
       "version must be SemVer without a v prefix"},
      {"protocol", [](Manifest& m) { m.Protocol = "pellumo-localrun-provider.v1"; }, "unsupported provider protocol"},
      {"command no dot", [](Manifest& m) { m.Command = "adapter"; },
       "command must be a package-relative path beginning with ./"},
      {"command bare", [](Manifest& m) { m.Command = "./"; }, "command must be a package-relative path beginning with ./"},
      {"command up", [](Manifest& m) { m.Command = "./../x"; },
       "command must be a package-relative path beginning with ./"},
      {"command doubled", [](Manifest& m) { m.Command = "./a//b"; },
       "command must be a package-relative path beginning with ./"},
      {"no distribution", [](Manifest& m) { m.Distribution.reset(); },
       "distribution summary and platforms are required; documentation must fit size limits"},
      {"blank summary", [](Manifest& m) { m.Distribution->Summary = " \t"; },
       "distribution summary and platforms are required; documentation must fit size limits"},
      {"long summary", [](Manifest& m) { m.Distribution->Summary = std::string(501, 'x'); },
       "distribution summary and platforms are required; documentation must fit size limits"},
      {"long readme", [](Manifest& m) { m.Distribution->Readme = std::string(262145, 'x'); },
       "distribution summary and platforms are required; documentation must fit size limits"},
      {"long changelog", [](Manifest& m) { m.Distribution->Changelog = std::string(65537, 'x'); },
       "distribution summary and platforms are required; documentation must fit size limits"},
      {"no platform", [](Manifest& m) { m.Distribution->Platforms.clear(); },
       "distribution summary and platforms are required; documentation must fit size limits"},
      {"min cli", [](Manifest& m) { m.Distribution->MinCLIVersion = "v2"; }, "invalid min_cli_version"},
      {"duplicate platform", [](Manifest& m) { m.Distribution->Platforms.push_back({"linux", "amd64"}); },
       "invalid or duplicate platform"},
      {"platform case", [](Manifest& m) { m.Distribution->Platforms.push_back({"Darwin", "amd64"}); },
       "invalid or duplicate platform"},
      {"too many deps",
       [](Manifest& m) {
         // Drops the stock helper so that the total is exactly 33.
         m.Distribution->Dependencies.clear();
         for (int i = 0; i < 33; ++i) {
           // The numbered names d0 to d32 are distinct, so the duplicate rule cannot be what
           // refuses this list. The values go by position and must follow the order of the fields
           // in Dependency.
           m.Distribution->Dependencies.push_back({"d" + std::to_string(i), "c", {}, 0, {}, {}, {}, {}, {}});
         }
       },
       "too many dependencies"},
      {"probe timeout", [](Manifest& m) { m.Distribution->Dependencies[0].VersionTimeoutSeconds = 61; },
       "version probe timeout must be 0 to 60 seconds"},
      {"dep name", [](Manifest& m) { m.Distribution->Dependencies[0].Name = "Helper"; },
       "invalid dependency name or command"},
      {"dep command slash", [](Manifest& m) { m.Distribution->Dependencies[0].Command = "bin/helper"; },
       "invalid dependency name or command"},
      {"dep duplicate", [](Manifest& m) { m.Distribution->Dependencies.push_back(m.Distribution->Dependencies[0]); },
       "invalid dependency name or command"},
      {"dep reserved name allowed", [](Manifest& m) { m.Distribution->Dependencies[0].Name = "claude"; }, ""},
      {"after self", [](Manifest& m) { m.Distribution->Dependencies[0].After = {"helper"}; },
       "dependency helper must follow prerequisite helper"},
      {"dep version", [](Manifest& m) { m.Distribution->Dependencies[0].MaxVersion = "2"; },
       "invalid dependency version"},
      {"bundled", [](Manifest& m) { m.Distribution->Dependencies[0].Bundled = "/usr/bin/x"; },
       "invalid bundled dependency path"},
      {"recipe platform", [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].OS = "windows"; },
       "invalid dependency recipe"},
      {"recipe any not served",
       [](Manifest& m) {
         // Narrows the platforms to one architecture first. With the stock darwin/any entry, a
         // recipe for any architecture would match what the plugin declares, as linux/any does in
         // the JSON test.
         m.Distribution->Platforms = {{"darwin", "arm64"}};
         m.Distribution->Dependencies[0].Install[0].Arch = "any";
       },
       "invalid dependency recipe"},
      {"recipe executable", [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Executable = "../x"; },
       "invalid dependency recipe"},
      {"recipe no steps", [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Steps.clear(); },
       "invalid dependency recipe"},
      {"step both", [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Steps[0].Command = {"sh"}; },
       "step must contain command or download"},
      {"step http", [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Steps[0].URL = "http://x/y"; },
       "downloads require HTTPS, SHA-256 and relative target"},
      {"step short digest",
       [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Steps[0].SHA256 = std::string(63, 'a'); },
       "downloads require HTTPS, SHA-256 and relative target"},
      {"step target", [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Steps[0].Target = "/bin"; },
       "downloads require HTTPS, SHA-256 and relative target"},
      {"step user info",
       [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Steps[0].URL = "https://u:p@example.test/x"; },
       "invalid dependency download URL or digest"},
      {"step no host", [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Steps[0].URL = "https:///x"; },
       "invalid dependency download URL or digest"},
      {"step digest hex",
       [](Manifest& m) { m.Distribution->Dependencies[0].Install[0].Steps[0].SHA256 = std::string(64, 'g'); },
       "invalid dependency download URL or digest"},
      {"empty executable",
       [](Manifest& m) {
         Step& s = m.Distribution->Dependencies[0].Install[0].Steps[0];
         // Clears the download fields before setting a command; otherwise the step would have both
         // and fail with the message of the "step both" row. The list is not empty, only its first
         // element is, so the check on the executable is the one reached.
         s = Step{};
         s.Command = {"", "x"};
       },
       "empty executable"},
  };
  for (const Case& c : cases) {
    // A fresh manifest for each row keeps one change from leaking into the next.
    Manifest m = goodManifest();
    c.change(m);
    Error err = m.Validate(true);
    EXPECT_EQ(err ? err.Message() : "", c.message) << c.what;
  }
}

// The light check tolerates a missing distribution and an empty version, but whatever is present
// must still be well formed.
TEST(PluginManifest, LightCheckWithoutDistribution) {
  Manifest m = goodManifest();
  m.Distribution.reset();
  m.Version.clear();
  EXPECT_FALSE(m.Validate(false));
  // The distribution is missing as well, yet the version is reported because its check comes
  // first.
  EXPECT_EQ(m.Validate(true).Message(), "version must be SemVer without a v prefix");
  m.Version = "1.0";
  EXPECT_EQ(m.Validate(false).Message(), "version must be SemVer without a v prefix");
  // With a distribution block the light check still checks it.
  m = goodManifest();
  m.Distribution->Summary.clear();
  // True means that an error came back: the emptied summary is refused even by the light check.
  EXPECT_TRUE(m.Validate(false));
}

TEST(PluginManifest, SupportsMatchesOsExactlyAndArchWithWildcard) {
  Manifest m = goodManifest();
  EXPECT_TRUE(m.Supports("linux", "amd64"));
  EXPECT_FALSE(m.Supports("linux", "arm64"));
  EXPECT_TRUE(m.Supports("darwin", "arm64"));
  EXPECT_FALSE(m.Supports("Darwin", "arm64"));
  // With no distribution there are no platforms to match, so the answer is false rather than "runs
  // everywhere".
  m.Distribution.reset();
  EXPECT_FALSE(m.Supports("linux", "amd64"));
}

TEST(PluginManifest, JsonRoundTripKeepsFieldsAndRefusesWrongTypes) {
  // The input also carries an unknown key, which must be ignored, and a capabilities object of
  // free form, which must survive with its nested array.
  auto parsed = ParseJSON(R"({"schema_version":1,"name":"x","version":"1.0.0","command":"./a",
    "protocol":"tavix-localrun-provider.v2","capabilities":{"usage":true,"z":[1]},"unknown":5,
    "distribution":{"summary":"s","platforms":[{"os":"linux","arch":"any"}],
      "dependencies":[{"name":"d","command":"d","version_timeout_seconds":3,"install":[{"os":"linux","arch":"any",
        "executable":"bin/d","steps":[{"command":["sh","{package}/i.sh"]}]}]}]}})");
  ASSERT_TRUE(parsed);
  Manifest m;
  ASSERT_FALSE(FromJSON(*parsed, m));
  EXPECT_FALSE(m.Validate(true));
  EXPECT_EQ((*m.Capabilities)["z"][0], 1);
  ASSERT_EQ(m.Distribution->Dependencies.size(), 1u);
  EXPECT_EQ(m.Distribution->Dependencies[0].VersionTimeoutSeconds, 3);
  EXPECT_EQ(m.Distribution->Dependencies[0].Install[0].Steps[0].Command[1], "{package}/i.sh");
  Manifest again;
  ASSERT_FALSE(FromJSON(Json::parse(ToJSON(m).dump()), again));
  // Equal dumps show that reading back loses nothing ToJSON writes. They cannot show a field that
  // ToJSON leaves out, so the checks above look at single fields.
  EXPECT_EQ(ToJSON(again).dump(), ToJSON(m).dump());

  Manifest bad;
  // Both texts are well-formed JSON, so the refusal comes from the field types: the string "1" is
  // not converted to a number, and an object is not accepted as a list of platforms.
  EXPECT_TRUE(FromJSON(Json::parse(R"({"schema_version":"1"})"), bad));
  EXPECT_TRUE(FromJSON(Json::parse(R"({"distribution":{"platforms":{}}})"), bad));
}

}  // namespace
}  // namespace tavix::plugins
