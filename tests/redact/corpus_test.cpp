// Redaction of a fixed corpus against golden outputs recorded from the whole-text
// redactor (every rule over the whole text, pass after pass). Any change to how the
// rules are applied must leave every byte of these outputs as it was.
//
// The texts are generated here from a fixed seed: secret-free and secret-dense
// transcripts, secrets at line starts and ends, assignments and bearer tokens and key
// blocks broken across lines, rules overlapping each other, CRLF, very long lines,
// UTF-8 and invalid bytes, and a random mix of fragments and separators that puts
// every rule next to every other. To record the outputs anew (only when a rule itself
// changes), run with TAVIX_REDACT_RECORD=1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "redact/redact.h"
#include "test_paths.h"

namespace tavix::redact {
namespace {

// A small generator of its own, so that the corpus is the same on every standard library.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::size_t Below(std::size_t n) { return Next() % n; }

 private:
  std::uint64_t state_;
};

const Identity kIdentity{"/home/corpususer", "corpususer"};

std::string Rep(char c, std::size_t n) { return std::string(n, c); }

const std::string kAWSSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kJWT =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kGoogle = "AIza" + Rep('B', 20) + "c-d_e" + Rep('9', 10);
const std::string kPEMBody = "MIIEpAIBAAKCAQEA7\nQ2x/+abc==\n";

const std::vector<std::string>& CleanLines() {
  static const std::vector<std::string> lines{
      R"({"type":"assistant","text":"I'll look at the failing test first, then check how the parser handles empty input."})",
      R"({"type":"tool_use","name":"Read","input":{"file_path":"/home/corpususer/src/app/internal/parser/parser.go"}})",
      R"({"type":"tool_result","content":"package parser\n\nimport (\n\t\"errors\"\n)\n"})",
      "ok  \tgithub.example/app/internal/parser\t0.009s",
      "The key to this is the secret sauce: a token bucket, not a password.",
      "Stack: main.go:42 +0x1f, key: value, token count 12, bearing bad news",
      "    return errors.New(\"empty\")",
      "",
      "\t",
      "A line that ends in a keyword like secret",
  };
  return lines;
}

const std::vector<std::string>& SecretFragments() {
  static const std::vector<std::string> frags{
      "AKIAIOSFODNN7EXAMPLE",
      "AKIAIOSFODNN7EXAMPLEX",
      "aws_secret_access_key = " + kAWSSecret,
      "Secret_AccessKey:" + kAWSSecret + "XYZ",
      "-----BEGIN RSA PRIVATE KEY-----\n" + kPEMBody + "-----END RSA PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY-----",
      "-----END PRIVATE KEY-----",
      "-----END AKIAABCDEFGHIJKLMNOP PRIVATE KEY-----",
      "ghp_" + Rep('a', 36),
      "gho_" + Rep('a', 35),
      "github_pat_11AB" + Rep('x', 20),
      "sk-proj-" + Rep('Z', 24),
      "xoxb-123456789012-abcdefABCDEF",
      "xapp-1-A0123456789-99",
      "glpat-" + Rep('q', 20),
      kGoogle,
      kGoogle + "x",
      "sk_live_" + Rep('4', 24),
      "rk_live_" + Rep('m', 16),
      kJWT,
      "Authorization: Bearer " + kJWT,
      "Authorization: bearer abc.DEF-123~x",
      "Bearer dGVzdA==",
      "postgresql://admin:s3cr3t@db.internal:5432/app",
      "REDIS://u:p@cache:6379",
      "export API_KEY=abc123",
      "TOKEN: abc123",
      "password = hunter2",
      "max_token: 5",
      "AKIAIOSFODNN7EXAMPLETOKEN=x",
      "TOKEN=ab\xff" "cd",
      "DB_PASSWORD=pw /home/corpususer",
      "/home/corpususer/.env",
  };
  return frags;
}

// Pieces that only form a secret with their neighbours.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces{
      "TOKEN", "SECRET", "api_key", "DATABASE_URL", "Bearer", "bearer", "aws_secret_access_key",
      "=", ":", " = ", kAWSSecret, "abc123", "AKIA", "IOSFODNN7EXAMPLE", "-----BEGIN", "RSA", "PRIVATE KEY-----",
      "-----END", "PRIVATE", "KEY-----", "ey", "JhbGciOiJIUzI1NiJ9", ".", "postgres://", "u:p@h", "sk-",
      Rep('Q', 22), "AIza", Rep('C', 35), "ghp_", Rep('b', 40), "/home/corpususer", "corpususer", "\xc3\xa9",
      "\xe2\x82\xac", "\xff", "\xf0\x9f\x94\x91", "[REDACTED", "]", "@", "-", "_", "/", "+",
  };
  return pieces;
}

const char* const kSeparators[] = {" ", " ", "\n", "\r\n", "\t", "", "", "\n\n", " \n ", "=", ":", "-", "/", ",", "\n\t"};

std::string RandomMix(std::uint64_t seed, std::size_t count) {
  Lcg rng(seed);
  std::string out;
  const auto& frags = SecretFragments();
  const auto& pieces = Pieces();
  const auto& clean = CleanLines();
  for (std::size_t i = 0; i < count; ++i) {
    switch (rng.Below(4)) {
      case 0: out += frags[rng.Below(frags.size())]; break;
      case 1: out += clean[rng.Below(clean.size())]; break;
      default: out += pieces[rng.Below(pieces.size())]; break;
    }
    out += kSeparators[rng.Below(std::size(kSeparators))];
  }
  return out;
}

// Transcript lines; with a non-zero `every`, one line in `every` carries a secret,
// placed at the start, in the middle or at the end of its line.
std::string Transcript(std::uint64_t seed, std::size_t lines, std::size_t every, const char* eol) {
  Lcg rng(seed);
  std::string out;
  const auto& frags = SecretFragments();
  const auto& clean = CleanLines();
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string& base = clean[rng.Below(clean.size())];
    if (every != 0 && i % every == every - 1) {
      const std::string& s = frags[rng.Below(frags.size())];
      switch (rng.Below(3)) {
        case 0: out += s + " " + base; break;
        case 1: out += base.substr(0, base.size() / 2) + " " + s + " " + base.substr(base.size() / 2); break;
        default: out += base + " " + s; break;
      }
    } else {
      out += base;
    }
    out += eol;
  }
  return out;
}

std::string CrossLine() {
  std::string out;
  const char* const heads[] = {"TOKEN", "api_secret", "Bearer", "aws_secret_access_key", "DB_URL"};
  const char* const gaps[] = {"\n",         "\r\n",      " \n\n  ", "\n=\n",   ":\n",  " =\r\n",
                              "\n\t:\t\n", "\n\n\n",     "\n\n=\n\n", ":\n\n\n", " =\n \n\t\n"};
  const std::string values[] = {"value42", kAWSSecret, kJWT, "abc.def", "[x]", "-----BEGIN"};
  // Each also behind another secret on the same line, so that the assignment is not
  // the first thing found on its line.
  for (const char* before : {"prefix ", "AKIAIOSFODNN7EXAMPLE ", "sk-proj-AbCdEfGhIjKlMnOpQrStUvWx and "}) {
    for (const char* h : heads) {
      for (const char* g : gaps) {
        for (const std::string& v : values) {
          // A line without secrets after each, so that no case shares a window with the next.
          out += std::string(before) + h + g + v + " suffix\nplain line\n";
        }
      }
    }
  }
  // Key blocks: split headers, nested and unterminated blocks, a block whose first end
  // marker is itself a secret, blocks behind an assignment.
  out += "\n-----BEGIN\nRSA PRIVATE KEY-----\n" + kPEMBody + "-----END RSA\nPRIVATE KEY-----\n";
  out += "-----BEGIN EC PRIVATE KEY-----\n-----BEGIN EC PRIVATE KEY-----\n" + kPEMBody + "-----END EC PRIVATE KEY-----\nplain\n";
  out += "-----BEGIN RSA PRIVATE KEY-----\n" + kPEMBody + "-----END AKIAABCDEFGHIJKLMNOP PRIVATE KEY-----\nmiddle\n" +
         kPEMBody + "-----END RSA PRIVATE KEY-----\nplain\n";
  out += "SECRET=-----BEGIN RSA PRIVATE KEY-----\n" + kPEMBody + "-----END RSA PRIVATE KEY-----\n";
  out += "SECRET=-----BEGIN RSA PRIVATE KEY-----\n" + kPEMBody + "-----END AKIA RSA PRIVATE KEY-----\nplain\n";
  out += "TOKEN=x -----BEGIN RSA PRIVATE KEY-----\n" + kPEMBody + "-----END\nRSA PRIVATE KEY-----\nplain\n";
  out += "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  out += "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n";  // never ended
  for (int i = 0; i < 30; ++i) out += "filler line " + std::to_string(i) + " with nothing in it\n";
  out += "-----END OPENSSH PRIVATE KEY----- far below its start\n";
  return out;
}

std::string LongLines() {
  Lcg rng(7);
  std::string out;
  const auto& frags = SecretFragments();
  for (int line = 0; line < 4; ++line) {
    for (int i = 0; i < 3000; ++i) {
      out += "word" + std::to_string(rng.Below(1000)) + ' ';
      if (line % 2 == 0 && i % 700 == 699) out += frags[rng.Below(frags.size())] + ' ';
    }
    out += frags[rng.Below(frags.size())];
    out += '\n';
  }
  out += "TOKEN=" + Rep('v', 200000);  // no line end at all
  return out;
}

std::string Utf8() {
  std::string out;
  const char* const around[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91", "\xff\xfe", "\xe6\x97\xa5\xe6\x9c\xac"};
  for (const char* a : around) {
    for (const std::string& s : SecretFragments()) {
      out += std::string(a) + s + a + " " + a + "TOKEN=" + a + "x" + a + "\n";
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Corpus() {
  return {
      {"secret_free", Transcript(1, 800, 0, "\n")},
      {"secret_sparse", Transcript(2, 1500, 61, "\n")},
      {"secret_dense", Transcript(3, 1000, 1, "\n")},
      {"crlf", Transcript(4, 800, 3, "\r\n")},
      {"cross_line", CrossLine()},
      // The only end marker holds "AKIA" (too short to be a key id): the block ends there.
      {"key_block_last", "x\nSECRET=-----BEGIN RSA PRIVATE KEY-----\n" + kPEMBody +
                             "plain\n-----END AKIA RSA PRIVATE KEY-----\nplain\n"},
      {"long_lines", LongLines()},
      {"utf8", Utf8()},
      {"mix_a", RandomMix(11, 4000)},
      {"mix_b", RandomMix(12, 4000)},
      {"mix_c", RandomMix(13, 4000)},
  };
}

std::string GoldenPath(const std::string& name) { return std::string(TAVIX_REDACT_FIXTURES) + "/" + name + ".golden"; }

TEST(RedactCorpusTest, OutputsAreByteIdenticalToTheRecordedOnes) {
  const Redactor r(kIdentity);
  const bool record = std::getenv("TAVIX_REDACT_RECORD") != nullptr;
  for (const auto& [name, text] : Corpus()) {
    SCOPED_TRACE(name);
    const std::string got = r.Text(text);
    if (record) {
      std::ofstream(GoldenPath(name), std::ios::binary) << got;
      continue;
    }
    std::ifstream in(GoldenPath(name), std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << GoldenPath(name);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got != want) {
      std::size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      const std::size_t from = at < 60 ? 0 : at - 60;
      ADD_FAILURE() << "first difference at byte " << at << "\n got: " << got.substr(from, 160)
                    << "\nwant: " << want.substr(from, 160);
    }
    EXPECT_EQ(r.Text(got), got) << "redacting twice differs from redacting once";
  }
}

}  // namespace
}  // namespace tavix::redact
