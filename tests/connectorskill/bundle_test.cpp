/*
 * Exercises a bundle of skill files from its checksum through decoding and validation to its JSON
 * form, and the version comparison beside it. Most tests start from one small valid bundle and
 * alter it. Those expecting a verdict on anything but the checksum seal the bundle last, because
 * the digest covers the other fields and a later change would make it stale. Errors are compared
 * by value, so the tests also fix which refusal is reported when more than one could apply.
 */
#include "connectorskill/bundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"

namespace tavix::connectorskill {
namespace {

// Once sealed this passes Validate: it has one skill directory with a text SKILL.md and a
// three-part MinCLI.
Bundle example() {
  Bundle b;
  b.Connector = "feishu";
  b.Revision = 1;
  b.Version = "1.0.0";
  b.MinCLI = "1.0.0";
  b.Files = {{"lark-doc/SKILL.md", "x"}};
  return b;
}

// Works on a copy, so the caller's bundle stays unsealed and can be changed and sealed again.
Bundle sealed(Bundle b) {
  b.SHA256 = b.Digest();
  return b;
}

TEST(DigestTest, MatchesTheServersChecksumOfTheWorkedExample) {
  Bundle b = example();
  EXPECT_EQ(b.Digest(), "632165dbfb71c83575994791e4c66c467834e0eb234756dec555125d4dacc47e");
  // Spells out the hashed text: the sha256 key stays in place with an empty value, and
  // binary_files is absent when there are none.
  EXPECT_EQ(Sha256Hex(
                R"({"connector":"feishu","revision":1,"version":"1.0.0","min_cli":"1.0.0","sha256":"","files":{"lark-doc/SKILL.md":"x"}})"),
            b.Digest());
  b.SHA256 = "anything";  // the stored checksum is not part of what it covers
  EXPECT_EQ(b.Digest(), "632165dbfb71c83575994791e4c66c467834e0eb234756dec555125d4dacc47e");
}

TEST(DigestTest, CanonicalFormEscapesAndSortsAsTheServerDoes) {
  Bundle b = example();
  b.Revision = 12;
  b.Files = {{"lark-z/SKILL.md", "a<b>&\"\\\n\r\t\b\f\x01\x7f\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9"},
             {"lark-a/SKILL.md", ""}};
  b.BinaryFiles = {{"lark-a/logo.png", "AAE="}};
  // The raw pieces hold backslashes as literal text, while the \x7f and \xc3\xa9 pieces are
  // ordinary literals so that the real bytes enter the expected string.
  std::string want =
      R"({"connector":"feishu","revision":12,"version":"1.0.0","min_cli":"1.0.0","sha256":"",)"
      R"("files":{"lark-a/SKILL.md":"","lark-z/SKILL.md":"a\u003cb\u003e\u0026\"\\\n\r\t\b\f\u0001)"
      "\x7f"
      R"(\u2028\u2029\ufffd)"
      "\xc3\xa9"
      R"("},"binary_files":{"lark-a/logo.png":"AAE="}})";
  EXPECT_EQ(b.Digest(), Sha256Hex(want));
}

TEST(MaterializeTest, DecodesNonTextFilesNextToTheTextFiles) {
  Bundle b = example();
  // Spaces and line breaks around or inside the base64 are ignored: aGVs and bG8= join across the
  // CRLF to give hello.
  b.BinaryFiles = {{"lark-doc/a.bin", "  AAE=\n"}, {"lark-doc/b.bin", "aGVs\r\nbG8="}};
  Result<FileMap> files = b.Materialize();
  ASSERT_TRUE(files) << files.error().Message();
  // The two-byte string needs its explicit length, since its first byte is NUL and would otherwise
  // end it.
  EXPECT_EQ(*files, (FileMap{{"lark-doc/SKILL.md", "x"},
                             {"lark-doc/a.bin", std::string("\x00\x01", 2)},
                             {"lark-doc/b.bin", "hello"}}));
  // An empty bundle decodes to an empty map without error; it is Validate that insists on a text
  // file.
  EXPECT_EQ(*Bundle{}.Materialize(), FileMap{});
}

TEST(MaterializeTest, RefusesDuplicatesAndBadBase64) {
  Bundle dup = example();
  // This decodes to x, the same content as the text file, so the clash of paths alone is refused.
  dup.BinaryFiles = {{"lark-doc/SKILL.md", "eA=="}};
  EXPECT_EQ(dup.Materialize().error(), ErrDuplicateFile);
  // Covers missing, short and excess padding, data after padding, two padded groups in a row, a
  // character outside the alphabet, and a trailing control byte, which is not skipped as line
  // breaks are.
  for (const char* bad : {"eA", "eA=", "e===", "eA=A", "eA==eA==", "e$A=", "eA==\x01"}) {
    Bundle b = example();
    b.BinaryFiles = {{"lark-doc/x.bin", bad}};
    ASSERT_FALSE(b.Materialize()) << bad;
    EXPECT_EQ(b.Materialize().error(), ErrInvalidBinaryResource) << bad;
  }
}

TEST(ValidateTest, AcceptsASealedBundle) {
  EXPECT_FALSE(sealed(example()).Validate());
  Bundle b = example();
  b.Files["lark-doc/references/api.md"] = "see";
  b.Files["lark-sheet/SKILL.md"] = "y";
  b.BinaryFiles = {{"lark-sheet/icon.png", "AAE="}};
  Error err = sealed(b).Validate();
  EXPECT_FALSE(err) << err.Message();
}

TEST(ValidateTest, ChecksumOverTheFilledInFieldDoesNotValidate) {
  Bundle b = example();
  // Hashes the JSON with the checksum field filled in instead of emptied, so the result differs
  // from Digest() and must be refused.
  b.SHA256 = "0000000000000000000000000000000000000000000000000000000000000000";
  OrderedJson j = b;
  b.SHA256 = Sha256Hex(MarshalGo(j));
  EXPECT_EQ(b.Validate(), ErrChecksumMismatch);
  EXPECT_EQ(sealed(example()).Validate(), Error());
}

TEST(ValidateTest, RefusalTable) {
  struct Case {
    const char* what;
    std::function<void(Bundle&)> change;
    Error want;
  };
  std::vector<Case> cases = {
      {"other connector", [](Bundle& b) { b.Connector = "dingtalk"; }, ErrInvalidBundle},
      {"revision 0", [](Bundle& b) { b.Revision = 0; }, ErrInvalidBundle},
      {"empty version", [](Bundle& b) { b.Version = ""; }, ErrInvalidBundle},
      {"min_cli 1.2", [](Bundle& b) { b.MinCLI = "1.2"; }, ErrInvalidBundle},
      {"min_cli pre-release", [](Bundle& b) { b.MinCLI = "1.2.3-beta"; }, ErrInvalidBundle},
      {"no text files",
       [](Bundle& b) {
         // The only file is a binary SKILL.md, yet the answer is ErrInvalidBundle and not
         // ErrMissingSkillEntry: having no text files is reported first.
         b.Files.clear();
         b.BinaryFiles = {{"lark-doc/SKILL.md", "eA=="}};
       },
       ErrInvalidBundle},
      {"too many files",
       [](Bundle& b) {
         // Together with the example's own file this makes 2001 text files.
         for (int i = 0; i < 2000; ++i) b.Files["lark-doc/f" + std::to_string(i)] = "";
       },
       ErrInvalidBundle},
      {"duplicate", [](Bundle& b) { b.BinaryFiles = {{"lark-doc/SKILL.md", "eA=="}}; },
       ErrDuplicateFile},
      {"bad base64", [](Bundle& b) { b.BinaryFiles = {{"lark-doc/i.png", "!"}}; },
       ErrInvalidBinaryResource},
      {"top level file", [](Bundle& b) { b.Files["lark-doc.md"] = ""; }, ErrInvalidSkillPath},
      {"not lark-", [](Bundle& b) { b.Files["docs/SKILL.md"] = ""; }, ErrInvalidSkillPath},
      {"climbs out", [](Bundle& b) { b.Files["lark-doc/../x"] = ""; }, ErrInvalidSkillPath},
      {"dot element", [](Bundle& b) { b.Files["lark-doc/./x"] = ""; }, ErrInvalidSkillPath},
      {"empty element", [](Bundle& b) { b.Files["lark-doc//x"] = ""; }, ErrInvalidSkillPath},
      {"trailing slash", [](Bundle& b) { b.Files["lark-doc/x/"] = ""; }, ErrInvalidSkillPath},
      {"absolute", [](Bundle& b) { b.Files["/lark-doc/x"] = ""; }, ErrInvalidSkillPath},
      {"backslash", [](Bundle& b) { b.Files["lark-doc/a\\b"] = ""; }, ErrInvalidSkillPath},
      {"colon", [](Bundle& b) { b.Files["lark-doc/a:b"] = ""; }, ErrInvalidSkillPath},
      {"nul", [](Bundle& b) { b.Files[std::string("lark-doc/a\0b", 12)] = ""; }, ErrInvalidSkillPath},
      {"binary path", [](Bundle& b) { b.BinaryFiles = {{"lark-doc/../../x", "eA=="}}; },
       ErrInvalidSkillPath},
      {"no SKILL.md", [](Bundle& b) { b.Files["lark-sheet/ref.md"] = ""; }, ErrMissingSkillEntry},
      {"SKILL.md only binary",
       [](Bundle& b) { b.BinaryFiles = {{"lark-sheet/SKILL.md", "eA=="}}; },
       ErrMissingSkillEntry},
  };
  for (const Case& c : cases) {
    Bundle b = example();
    c.change(b);
    // Sealing after the change keeps the checksum right, so the refusal comes from the change
    // itself.
    Error got = sealed(b).Validate();
    EXPECT_EQ(got, c.want) << c.what << ": " << got.Message();
  }
}

TEST(ValidateTest, SizeLimitCountsDecodedBytesAndReportsAChecksumMismatch) {
  constexpr std::size_t kQuanta = 1000;  // "AAAA" decodes to three bytes
  Bundle b = example();
  // 4000 characters decode to 3000 bytes, and the text file below takes the limit less 3000, so
  // the decoded total is exactly the limit.
  b.BinaryFiles = {{"lark-doc/big.bin", std::string(4 * kQuanta, 'A')}};
  b.Files["lark-doc/SKILL.md"] = std::string(kMaxBundleBytes - 3 * kQuanta, 'a');
  EXPECT_FALSE(sealed(b).Validate());  // exactly at the limit
  b.Files["lark-doc/SKILL.md"] += "a";
  // The checksum is correct here; one byte over the limit is reported with the same error as a
  // mismatch.
  EXPECT_EQ(sealed(b).Validate(), ErrChecksumMismatch);
}

TEST(BundleJSONTest, DecodesWhatItEncodes) {
  // Connector is capitalised and an extra key is present: decoding accepts the first and ignores
  // the second, and encoding writes neither back.
  Result<Json> j = ParseJSON(
      R"({"Connector":"feishu","revision":1,"version":"1.0.0","min_cli":"1.0.0",)"
      R"("sha256":"632165dbfb71c83575994791e4c66c467834e0eb234756dec555125d4dacc47e",)"
      R"("files":{"lark-doc/SKILL.md":"x"},"unknown":1})");
  ASSERT_TRUE(j);
  Bundle b;
  ASSERT_FALSE(FromJSON(*j, b));
  EXPECT_FALSE(b.Validate());
  EXPECT_EQ(MarshalGo(OrderedJson(b)),
            R"({"connector":"feishu","revision":1,"version":"1.0.0","min_cli":"1.0.0",)"
            R"("sha256":"632165dbfb71c83575994791e4c66c467834e0eb234756dec555125d4dacc47e",)"
            R"("files":{"lark-doc/SKILL.md":"x"}})");

  Bundle bad;
  // Wrong types are errors, not conversions: a number as file content, a string as the revision,
  // an array as the whole bundle.
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"files":{"a":1}})"), bad));
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"revision":"1"})"), bad));
  EXPECT_TRUE(FromJSON(*ParseJSON("[]"), bad));
}

TEST(VersionAtLeastTest, Table) {
  struct Case {
    const char* actual;
    const char* minimum;
    bool want;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.9.9. A single leading v or a plus sign is
  // accepted, but a malformed version on either side gives false, even against 0.0.0.
  for (const Case& c : std::vector<Case>{
           {"1.10.0", "1.9.9", true},
           {"1.9.9", "1.10.0", false},
           {"v2.0.0", "2.0.0", true},
           {"2.0.0", "v2.0.0", true},
           {"1.2.3", "1.2.3", true},
           {"1.2.3", "1.2.4", false},
           {"2.0.0", "1.99.99", true},
           {"+1.2.3", "1.2.3", true},
           {"1.2", "0.0.0", false},
           {"1.2.3", "1.2", false},
           {"1.2.3-beta", "1.0.0", false},
           {"vv1.2.3", "1.0.0", false},
           {"1.-1.0", "0.0.0", false},
           {"1. 2.3", "0.0.0", false},
           {"", "0.0.0", false},
       }) {
    EXPECT_EQ(VersionAtLeast(c.actual, c.minimum), c.want) << c.actual << " >= " << c.minimum;
  }
}

}  // namespace
}  // namespace tavix::connectorskill
