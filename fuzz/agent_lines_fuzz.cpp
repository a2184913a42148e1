// The agent programs' output lines, read the fast way and the general way. The first
// byte picks the reader (Claude's line decoder, the Codex client, the ACP client); the
// rest is its lines. Each fast reading takes a line only where it gives exactly what
// the general one gives, so any difference between the two is a fault, and so is
// anything the sanitizers see in either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/acp/acp.h"
#include "agent/claude/claude.h"
#include "agent/codex/codex.h"
#include "agent/pipe_io.h"
#include "base/log.h"
#include "fuzz_check.h"

namespace {

using namespace tavix;
using namespace tavix::agent;

constexpr std::size_t kMaxLines = 64;

// Whether the fast readings get their lines where a line reader leaves them (padded)
// or as copies of their own; the general readings always get copies.
bool gPadded = false;

// The input's lines as the readers get them: trimmed, the empty ones left out.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string scratch;
  while (!text.empty() && lines.size() < kMaxLines) {
    std::size_t end = text.find('\n');
    std::string_view line = trimmedStreamLine(text.substr(0, end), scratch);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Where a line reader's line lies: followed by its padding, here bytes that would
// change the document if a parser took them as part of it.
struct paddedLine {
  std::string bytes;
  std::string_view line;
};
paddedLine padded(const std::string& line) {
  paddedLine p;
  p.bytes = line + std::string(16, '"') + "1,\"x\":[{" + std::string(64, '}');
  p.line = std::string_view(p.bytes.data(), line.size());
  return p;
}

// Gives each line to `client`: to a general reading as a copy, to a fast one as
// gPadded says.
template <class Client>
void feed(Client& client, const std::vector<std::string>& lines, bool general) {
  for (const std::string& l : lines) {
    if (general || !gPadded) {
      client.handleLine(l, false);
    } else {
      const paddedLine p = padded(l);
      client.handleLine(p.line, true);
    }
  }
}

std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Message& m) {
  return m.Type + "|" + m.Content + "|" + m.Tool + "|" + m.CallID + "|" + dumped(m.Input.Doc()) + "|" + m.Output +
         "|" + m.Status + "|" + m.Level + "|" + m.SessionID;
}

// --- Claude -----------------------------------------------------------------------------

void sameAsGeneral(std::string_view line, const claudeLineEvent& fast) {
  auto parsed = ParseJSON(line);
  FUZZ_CHECK(parsed.has_value(), "the decoder took a line the general decoding refuses");
  claudeSDKMessage ev;
  FUZZ_CHECK(!decodeClaudeSDKMessage(*parsed, ev), "the decoder took a line whose message does not decode");
  FUZZ_CHECK(fast.type == ev.type, "type differs");
  claudeMessageContent mc;
  FUZZ_CHECK(!decodeClaudeMessageContent(std::move(ev.message), mc), "the decoder took content that does not decode");
  const claudeMessageContent& f = fast.message;
  FUZZ_CHECK(f.role == mc.role && f.model == mc.model, "role or model differs");
  FUZZ_CHECK(f.usage.has_value() == mc.usage.has_value(), "usage present on one side only");
  if (mc.usage) {
    FUZZ_CHECK(f.usage->input_tokens == mc.usage->input_tokens && f.usage->output_tokens == mc.usage->output_tokens &&
                   f.usage->cache_read_input_tokens == mc.usage->cache_read_input_tokens &&
                   f.usage->cache_creation_input_tokens == mc.usage->cache_creation_input_tokens,
               "usage differs");
  }
  FUZZ_CHECK(f.content.size() == mc.content.size(), "block count differs");
  for (std::size_t i = 0; i < mc.content.size(); ++i) {
    const claudeContentBlock &a = f.content[i], &b = mc.content[i];
    FUZZ_CHECK(a.type == b.type && a.text == b.text && a.id == b.id && a.name == b.name &&
                   a.tool_use_id == b.tool_use_id,
               "block " + std::to_string(i) + " differs");
    Json input = a.input;
    if (!a.inputText.empty()) {
      FUZZ_CHECK(a.input.is_null(), "input held both as text and as a document");
      auto back = ParseJSON(a.inputText);
      FUZZ_CHECK(back.has_value(), "an input text that does not parse: " + a.inputText);
      input = *back;
      FUZZ_CHECK(a.inputHasCommand == !claudeCommandInput(b.input).empty(), "input's command differs");
    }
    FUZZ_CHECK(input == b.input && dumped(input) == dumped(b.input), "input differs: " + dumped(input));
    FUZZ_CHECK(MarshalGo(OrderedJson(input)) == MarshalGo(OrderedJson(b.input)), "input's report text differs");
    FUZZ_CHECK(claudeToolResultHasAsyncLaunch(a.content) == claudeToolResultHasAsyncLaunch(b.content),
               "background launch read differently");
    if (b.type != "tool_result" || !a.content.is_null()) {
      FUZZ_CHECK(a.content == b.content && dumped(a.content) == dumped(b.content), "block content differs");
    }
  }
  FUZZ_CHECK(fast.toolResultTexts == claudeToolResultTexts(line), "tool result texts differ");
}

void claudeLines(const std::vector<std::string>& lines) {
  static claudeLineDecoder decoder;
  for (const std::string& line : lines) {
    claudeLineEvent ev;
    const bool taken = decoder.Decode(line, ev);
    if (taken) sameAsGeneral(line, ev);
    // Read where it lies, followed by bytes that would change the document if they
    // were taken as part of it.
    std::string lying(line);
    lying += std::string(claudeLineDecoder::kDecodeSlack / 4, '"') + "1,\"x\":[{" +
             std::string(claudeLineDecoder::kDecodeSlack, '}');
    claudeLineEvent inPlace;
    FUZZ_CHECK(decoder.DecodeInPlace(std::string_view(lying.data(), line.size()), inPlace) == taken,
               "the line read in place is taken differently");
    if (taken) sameAsGeneral(line, inPlace);
  }
}

// --- Codex ------------------------------------------------------------------------------

struct codexRecord {
  std::vector<std::string> messages, activity, trace;
  std::vector<bool> turnsDone;
  std::string turnError;
};

codexRecord codexRead(const std::vector<std::string>& lines, bool general) {
  codexRecord rec;
  codexClientOptions o;
  o.log = Logger();
  o.write = [](std::string_view) { return tavix::Error(); };
  o.runCtx = Context::Background();
  o.generalReadingOnly = general;
  o.trace = [&rec](const std::string& ch, const std::string& content, const std::string& raw) {
    rec.trace.push_back(ch + "|" + content + "|" + raw);
  };
  o.hooks.onMessage = [&rec](Message m) { rec.messages.push_back(describe(m)); };
  o.hooks.onSemanticActivity = [&rec](const std::string& d) { rec.activity.push_back(d); };
  o.hooks.onTurnDone = [&rec](bool aborted) { rec.turnsDone.push_back(aborted); };
  codexClient client(std::move(o));
  client.setThreadID("th-b");
  feed(client, lines, general);
  rec.turnError = client.getTurnError();
  return rec;
}

void codexLines(const std::vector<std::string>& lines) {
  const codexRecord fast = codexRead(lines, false);
  const codexRecord general = codexRead(lines, true);
  FUZZ_CHECK(fast.messages == general.messages, "the Codex messages differ");
  FUZZ_CHECK(fast.activity == general.activity, "the Codex activity differs");
  FUZZ_CHECK(fast.trace == general.trace, "the Codex trace differs");
  FUZZ_CHECK(fast.turnsDone == general.turnsDone && fast.turnError == general.turnError,
             "the Codex turn's end differs");
}

// --- ACP --------------------------------------------------------------------------------

struct acpRecord {
  std::vector<std::string> messages, gated, written, prompts;
  int activity = 0;
};

acpRecord acpRead(const std::vector<std::string>& lines, bool general) {
  acpRecord rec;
  hermesClient client(Logger(), [&rec](std::string_view line) {
    rec.written.emplace_back(line);
    return tavix::Error();
  });
  client.generalReadingOnly = general;
  client.onMessage = [&rec](Message m) { rec.messages.push_back(describe(m)); };
  client.onPromptDone = [&rec](hermesPromptResult r) {
    rec.prompts.push_back(r.stopReason + "|" + std::to_string(r.usage.InputTokens) + "|" +
                          std::to_string(r.usage.OutputTokens));
  };
  client.onActivity = [&rec] { ++rec.activity; };
  // The gate refuses one kind, so that a refused update is seen to do nothing.
  client.acceptNotification = [&rec](std::string_view kind) {
    rec.gated.emplace_back(kind);
    return kind != "usage_update";
  };
  feed(client, lines, general);
  return rec;
}

void acpLines(const std::vector<std::string>& lines) {
  const acpRecord fast = acpRead(lines, false);
  const acpRecord general = acpRead(lines, true);
  FUZZ_CHECK(fast.messages == general.messages, "the ACP messages differ");
  FUZZ_CHECK(fast.gated == general.gated, "the ACP gate was asked differently");
  FUZZ_CHECK(fast.written == general.written, "the ACP client wrote differently");
  FUZZ_CHECK(fast.prompts == general.prompts && fast.activity == general.activity,
             "the ACP prompt results or activity differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> lines =
      splitLines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  gPadded = (data[0] / 3) % 2 == 1;
  switch (data[0] % 3) {
    case 0:
      claudeLines(lines);
      break;
    case 1:
      codexLines(lines);
      break;
    default:
      acpLines(lines);
      break;
  }
  return 0;
}
