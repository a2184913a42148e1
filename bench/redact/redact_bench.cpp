// Redaction throughput on a 1 MiB agent transcript: JSON lines of assistant text,
// tool calls and tool results, with paths under the user's home directory and a few
// credentials of the kinds the redactor knows.
#include <benchmark/benchmark.h>

#include <string>

#include "redact/redact.h"

namespace {

constexpr std::size_t kTranscriptBytes = 1 << 20;
const tavix::redact::Identity kIdentity{"/home/benchuser", "benchuser"};

const char* const kClean[] = {
    R"({"type":"assistant","text":"I'll look at the failing test first, then check how the parser handles empty input."})",
    R"({"type":"tool_use","name":"Read","input":{"file_path":"/home/benchuser/src/app/internal/parser/parser.go"}})",
    R"({"type":"tool_result","content":"package parser\n\nimport (\n\t\"errors\"\n\t\"strings\"\n)\n\n// Parse reads one record.\nfunc Parse(s string) (Record, error) {\n\tif strings.TrimSpace(s) == \"\" {\n\t\treturn Record{}, errors.New(\"empty\")\n\t}\n"})",
    R"({"type":"tool_use","name":"Bash","input":{"command":"cd /home/benchuser/src/app && go test ./internal/parser/... -run TestParse -count=1"}})",
    R"({"type":"tool_result","content":"--- FAIL: TestParseEmpty (0.00s)\n    parser_test.go:42: got <nil>, want error\nFAIL\nexit status 1\nFAIL\tgithub.example/app/internal/parser\t0.012s"})",
    R"({"type":"tool_use","name":"Edit","input":{"file_path":"/home/benchuser/src/app/internal/parser/parser.go","old_string":"if s == \"\" {","new_string":"if strings.TrimSpace(s) == \"\" {"}})",
    R"({"type":"assistant","text":"The check compared the raw string; it now trims white space first. Re-running the package tests."})",
    R"({"type":"tool_result","content":"ok  \tgithub.example/app/internal/parser\t0.009s\nok  \tgithub.example/app/internal/lexer\t0.004s"})",
};

const char* const kSecrets[] = {
    R"({"type":"tool_result","content":"[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"})",
    R"({"type":"tool_use","name":"Bash","input":{"command":"curl -H 'Authorization: Bearer abcdef0123456789abcdef' https://api.example.test/v1/items"}})",
    R"({"type":"tool_result","content":"DATABASE_URL=postgres://app:s3cr3t-pw@db.internal:5432/app\nGITHUB_TOKEN=ghp_0123456789abcdefghijABCDEFGHIJ012345\n"})",
    R"({"type":"assistant","text":"The config uses sk-proj-AbCdEfGhIjKlMnOpQrStUvWx and a session token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U."})",
};

// Mostly clean lines; with `secrets`, one line in about sixty carries a credential.
std::string Transcript(bool secrets) {
  std::string out;
  out.reserve(kTranscriptBytes + 1024);
  std::size_t i = 0;
  while (out.size() < kTranscriptBytes) {
    if (secrets && i % 61 == 60) {
      out += kSecrets[(i / 61) % std::size(kSecrets)];
    } else {
      out += kClean[i % std::size(kClean)];
    }
    out += '\n';
    ++i;
  }
  out.resize(kTranscriptBytes);
  return out;
}

void Run(benchmark::State& state, bool secrets) {
  const std::string text = Transcript(secrets);
  const tavix::redact::Redactor redactor(kIdentity);
  for (auto _ : state) {
    std::string out = redactor.Text(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_RedactTranscript(benchmark::State& state) { Run(state, true); }
void BM_RedactTranscriptNoSecrets(benchmark::State& state) { Run(state, false); }

}  // namespace

BENCHMARK(BM_RedactTranscript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactTranscriptNoSecrets)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
