// The one-pass reading of the usual "assistant" and "user" lines (see claude.h). It
// takes a line only when every member the general decoder would look at is present
// under its exact name, once, with the type that decoder wants; anything else (other
// event types, a null or mistyped member, a key that matches a member only without
// regard to case, a non-ASCII key, which Go-style matching may fold onto an ASCII
// one, a document simdjson refuses) is declined, and the caller decodes the line the
// general way. simdjson refuses everything nlohmann refuses in strict mode (invalid
// UTF-8, lone surrogates, control characters, numbers out of range), so a taken line
// is one both decoders read the same way.
#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "agent/claude/claude.h"
#include "base/ascii_fold.h"

namespace tavix::agent {

namespace {

namespace dom = simdjson::dom;

// A value as nlohmann reads the same text: integers without a sign are unsigned, a
// repeated key keeps the later value.
template <class J>
J toJson(dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      J o = J::object();
      if constexpr (std::is_same_v<J, Json>) {
        // A repeated key keeps the later value, as operator[] would, without first
        // making a null for it.
        auto& members = o.template get_ref<Json::object_t&>();
        for (dom::key_value_pair kv : dom::object(e)) members.insert_or_assign(std::string(kv.key), toJson<J>(kv.value));
      } else {
        for (dom::key_value_pair kv : dom::object(e)) o[std::string(kv.key)] = toJson<J>(kv.value);
      }
      return o;
    }
    case dom::element_type::ARRAY: {
      J a = J::array();
      for (dom::element v : dom::array(e)) a.push_back(toJson<J>(v));
      return a;
    }
    case dom::element_type::STRING:
      return J(std::string(std::string_view(e)));
    case dom::element_type::INT64: {
      std::int64_t v = int64_t(e);
      if (v >= 0) return J(static_cast<std::uint64_t>(v));
      return J(v);
    }
    case dom::element_type::UINT64:
      return J(std::uint64_t(e));
    case dom::element_type::DOUBLE:
      return J(double(e));
    case dom::element_type::BOOL:
      return J(bool(e));
    case dom::element_type::NULL_VALUE:
      break;
  }
  return J();
}

// A string's JSON text as nlohmann's dump writes it without ASCII escaping (the two
// short escapes it knows, \u00XX for the other control characters, everything else
// as it is), for text simdjson has already checked to be valid UTF-8.
// Whether any of the eight bytes at `p` is a control character, a quote or a
// backslash (the bytes a JSON string escapes), tested together in one word.
bool needsEscape8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zeroByte = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return (below20 | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'))) != 0;
}

// From `i` on, past the bytes that surely need no escape: to the first one that does
// where the wide test finds it, else to where fewer than eight bytes are left.
std::size_t skipPlain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen at a time: a quote, a backslash, or a byte at most 0x1F (unsigned).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lastControl = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  // Eight bytes at a time past the run that needs no escape.
  while (i + 8 <= n && !needsEscape8(p + i)) i += 8;
  return i;
}

void appendQuoted(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    i = skipPlain(s.data(), i, s.size());
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + from, s.size() - from);
  out.push_back('"');
}

// Appends the text that nlohmann's dump (compact, no ASCII escaping) gives for the
// ordered copy of `e`, members in the line's order, written straight from the
// document. False where that copy would not read as the line does, which then takes
// the general way: a double (its shortest form is nlohmann's own), an object with a
// repeated key (kept once, at its first place, with its last value) or one with more
// members than are checked for repeats.
bool appendDump(dom::element e, std::string& out) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      constexpr std::size_t kMaxMembers = 32;
      std::array<std::string_view, kMaxMembers> keys;
      std::size_t n = 0;
      out.push_back('{');
      for (dom::key_value_pair kv : dom::object(e)) {
        if (n == kMaxMembers) return false;
        for (std::size_t i = 0; i < n; ++i) {
          if (keys[i] == kv.key) return false;
        }
        if (n > 0) out.push_back(',');
        keys[n++] = kv.key;
        appendQuoted(kv.key, out);
        out.push_back(':');
        if (!appendDump(kv.value, out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element v : dom::array(e)) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendDump(v, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case dom::element_type::STRING:
      appendQuoted(std::string_view(e), out);
      return true;
    case dom::element_type::INT64:
    case dom::element_type::UINT64: {
      char digits[24];
      auto r = e.type() == dom::element_type::INT64
                   ? std::to_chars(digits, digits + sizeof digits, int64_t(e))
                   : std::to_chars(digits, digits + sizeof digits, std::uint64_t(e));
      out.append(digits, r.ptr);
      return true;
    }
    case dom::element_type::BOOL:
      out += bool(e) ? "true" : "false";
      return true;
    case dom::element_type::NULL_VALUE:
      out += "null";
      return true;
    default:
      return false;
  }
}

bool hasNonASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Which of `names` (the members the general decoder reads from this object) `key` is:
// its index; kOther for a key the decoder never looks at; kDecline for one that it
// would only find by folding case, or that may fold.
constexpr int kOther = -1, kDecline = -2;
template <std::size_t N>
int memberIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    // Length and first byte first: most keys differ there, and it spares the call.
    const std::string_view n = names[i];
    if (key.size() == n.size() && !key.empty() && key[0] == n[0] &&
        std::memcmp(key.data(), n.data(), n.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  if (hasNonASCII(key)) return kDecline;
  for (std::string_view n : names) {
    if (EqualFoldASCII(key, n)) return kDecline;
  }
  return kOther;
}

// Visits each member of `obj` that is one of `names`, at most once each; false (the
// line is declined) on a repeated or case-folded member or when `visit` declines.
template <std::size_t N, class Visit>
bool forMembers(dom::object obj, const std::array<std::string_view, N>& names, Visit visit) {
  std::uint32_t seen = 0;
  for (dom::key_value_pair kv : obj) {
    int i = memberIndex(kv.key, names);
    if (i == kOther) continue;
    if (i == kDecline || (seen & (1u << i))) return false;
    seen |= 1u << i;
    if (!visit(i, kv.value)) return false;
  }
  return true;
}

bool readString(dom::element v, std::string& out) {
  std::string_view s;
  if (v.get(s)) return false;
  out.assign(s);
  return true;
}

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
