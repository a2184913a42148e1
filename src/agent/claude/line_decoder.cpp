// The one-pass reading of the usual "assistant" and "user" lines (see claude.h). It
// takes a line only when every member the general decoder would look at is present
// under its exact name, once, with the type that decoder wants; anything else (other
// event types, a null or mistyped member, a key that matches a member only without
// regard to case, a non-ASCII key, which Go-style matching may fold onto an ASCII
// one, a document simdjson refuses) is declined, and the caller decodes the line the
// general way. simdjson refuses everything nlohmann refuses in strict mode (invalid
// UTF-8, lone surrogates, control characters, numbers out of range), so a taken line
// is one both decoders read the same way.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "agent/claude/claude.h"
#include "agent/json_fast.h"

namespace tavix::agent {

namespace {

namespace dom = simdjson::dom;
using fastjson::appendDump;
using fastjson::appendQuoted;
using fastjson::forMembers;
using fastjson::readString;
using fastjson::toJson;

bool readInt(dom::element v, std::int64_t& out) {
  if (v.type() != dom::element_type::INT64) return false;
  out = int64_t(v);
  return true;
}

constexpr std::array<std::string_view, 14> kEventMembers = {
    "type",        "message",   "subtype", "session_id", "model", "result",     "is_error",
    "duration_ms", "num_turns", "usage",   "modelUsage", "log",   "request_id", "request"};
constexpr std::array<std::string_view, 4> kMessageMembers = {"role", "model", "usage", "content"};
constexpr std::array<std::string_view, 4> kUsageMembers = {
    "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};
constexpr std::array<std::string_view, 7> kBlockMembers = {"type",        "text",  "id",     "name",
                                                           "tool_use_id", "input", "content"};

bool readUsage(dom::element v, claudeUsage& u) {
  dom::object obj;
  if (v.get(obj)) return false;
  std::int64_t* fields[] = {&u.input_tokens, &u.output_tokens, &u.cache_read_input_tokens,
                            &u.cache_creation_input_tokens};
  return forMembers(obj, kUsageMembers,
                    [&](int i, dom::element f) { return readInt(f, *fields[i]); });
}

bool hasMember(dom::element v, std::string_view name) {
  dom::object obj;
  if (v.get(obj)) return false;
  for (dom::key_value_pair kv : obj) {
    if (kv.key == name) return true;
  }
  return false;
}

// Whether claudeToolResultHasAsyncLaunch could hold for the document of `content`: a
// wider test (any "status" member where that check looks, or an object's "content"),
// so that what it rules out is surely no launch.
bool mayReportLaunch(dom::element content) {
  if (content.is_object()) return hasMember(content, "status") || hasMember(content, "content");
  dom::array items;
  if (content.get(items)) return false;
  for (dom::element e : items) {
    if (hasMember(e, "status")) return true;
  }
  return false;
}

// claudeCommandInput(input) is non-empty, for an object without repeated keys.
bool hasCommand(dom::element input) {
  for (std::string_view key : kClaudeCommandKeys) {
    for (dom::key_value_pair kv : dom::object(input)) {
      std::string_view v;
      if (kv.key == key && !kv.value.get(v) && claudeIsNonBlank(v)) return true;
    }
  }
  return false;
}

// `scratch`: the decoder's writing room, kept from line to line, so that each text
// written from the document is allocated once at its size rather than grown into.
bool readBlock(dom::element v, claudeContentBlock& b, std::optional<std::string>& resultText,
               std::string& scratch) {
  dom::object obj;
  if (v.get(obj)) return false;
  std::optional<dom::element> content;
  bool ok = forMembers(obj, kBlockMembers, [&](int i, dom::element f) {
    switch (i) {
      case 0:
        return readString(f, b.type);
      case 1:
        return readString(f, b.text);
      case 2:
        return readString(f, b.id);
      case 3:
        return readString(f, b.name);
      case 4:
        return readString(f, b.tool_use_id);
      case 5:
        if (f.is_null()) return false;
        scratch.clear();
        if (f.is_object() && appendDump(f, scratch)) {
          b.inputText.assign(scratch);
          b.inputHasCommand = hasCommand(f);
          return true;
        }
        b.input = toJson<Json>(f);
        return true;
      default:
        if (f.is_null()) return false;
        content = f;
        return true;
    }
  });
  if (!ok) return false;
  if (b.type == "tool_result") {
    // The text the general decoder dumps from its ordered copy of the line; the
    // document form only where the result's checks look into it (a string is never
    // a background launch).
    if (!content) {
      resultText = std::string();
    } else if (std::string_view str; !content->get(str)) {
      scratch.clear();
      appendQuoted(str, scratch);
      resultText = scratch;
    } else {
      scratch.clear();
      if (appendDump(*content, scratch)) {
        resultText = scratch;
      } else {
        resultText = toJson<OrderedJson>(*content).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
      }
    }
    // The document is kept only where the launch check could find something in it:
    // the result's text above is what the message carries.
    if (content && mayReportLaunch(*content)) b.content = toJson<Json>(*content);
  } else if (content) {
    b.content = toJson<Json>(*content);
  }
  return true;
}

bool readMessage(dom::element v, claudeLineEvent& out, std::string& scratch) {
  dom::object obj;
  if (v.get(obj)) return false;
  claudeMessageContent& mc = out.message;
  return forMembers(obj, kMessageMembers, [&](int i, dom::element f) {
    switch (i) {
      case 0:
        return readString(f, mc.role);
      case 1:
        return readString(f, mc.model);
      case 2: {
        claudeUsage u;
        if (!readUsage(f, u)) return false;
        mc.usage = u;
        return true;
      }
      default: {
        dom::array blocks;
        if (f.get(blocks)) return false;
        for (dom::element e : blocks) {
          // Read in place: a declined block declines the whole line, which is reset.
          claudeContentBlock& b = mc.content.emplace_back();
          std::optional<std::string> text;
          if (!readBlock(e, b, text, scratch)) return false;
          if (text) out.toolResultTexts.push_back(std::move(*text));
        }
        return true;
      }
    }
  });
}

// Empties the event, keeping its vectors' room for the next line.
void reset(claudeLineEvent& ev) {
  ev.type.clear();
  ev.message.role.clear();
  ev.message.model.clear();
  ev.message.usage.reset();
  ev.message.content.clear();
  ev.toolResultTexts.clear();
}

}  // namespace

struct claudeLineDecoder::Impl {
  dom::parser parser;
  // The line with the zeroed padding simdjson reads past its end; grown, never shrunk.
  std::unique_ptr<char[]> padded;
  std::size_t cap = 0;
  std::string scratch;  // see readBlock
};

claudeLineDecoder::claudeLineDecoder() : impl_(std::make_unique<Impl>()) {}
claudeLineDecoder::~claudeLineDecoder() = default;

static_assert(claudeLineDecoder::kDecodeSlack >= simdjson::SIMDJSON_PADDING);

bool claudeLineDecoder::Decode(std::string_view line, claudeLineEvent& out) {
  Impl& im = *impl_;
  if (im.cap < line.size() + simdjson::SIMDJSON_PADDING) {
    im.cap = std::max(line.size() + simdjson::SIMDJSON_PADDING, 2 * im.cap);
    im.padded = std::make_unique_for_overwrite<char[]>(im.cap);
  }
  std::memcpy(im.padded.get(), line.data(), line.size());
  std::memset(im.padded.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
  return DecodeInPlace(std::string_view(im.padded.get(), line.size()), out);
}

bool claudeLineDecoder::DecodeInPlace(std::string_view line, claudeLineEvent& out) {
  reset(out);
  dom::element doc;
  Impl& im = *impl_;
  // The padding simdjson reads past the end only for its own look-ahead: what those
  // bytes hold does not change the result.
  if (im.parser.parse(line.data(), line.size(), false).get(doc)) return false;
  dom::object obj;
  if (doc.get(obj)) return false;
  bool sawMessage = false;
  bool ok = forMembers(obj, kEventMembers, [&](int i, dom::element f) {
    switch (i) {
      case 0:
        return readString(f, out.type);
      case 1:
        sawMessage = true;
        return readMessage(f, out, im.scratch);
      case 2:
      case 3:
      case 4:
        return f.is_string();
      default:
        // Members of other events: those lines take the general way.
        return false;
    }
  });
  if (!ok || !sawMessage || (out.type != "assistant" && out.type != "user")) {
    reset(out);
    return false;
  }
  return true;
}

}  // namespace tavix::agent
