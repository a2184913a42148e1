#include "cli/listing_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>

#include "base/json_go_text.h"
#include "base/strings.h"
#include "cli/output.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

constexpr std::size_t kFlushBytes = 64 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void newLine(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

// Reads JSON text the way the general decoder (nlohmann's parser behind
// DecodeFirstJSON) reads it, in two kinds of pass: `skip...` checks a value and
// declines (false) whatever that decoder would refuse or this reading does not take;
// `write...` then writes a checked value as MarshalGo with indent writes the decoded
// value: object members sorted by key (a repeated key keeping its later value),
// strings escaped again, numbers in the form their decoded value prints in.
class Recoder {
 public:
  explicit Recoder(std::string_view text) : t_(text) { frames_.resize(ListingAnswer::kMaxDepth + 2); }

  void skipSpace(std::size_t& i) const {
    while (i < t_.size() && isSpace(t_[i])) ++i;
  }

  // ---- checking ----

  bool skipValue(std::size_t& i, std::size_t depth, std::size_t* elements = nullptr) {
    skipSpace(i);
    if (i >= t_.size()) return false;
    switch (t_[i]) {
      case '{':
        return skipObject(i, depth);
      case '[':
        return skipArray(i, depth, elements);
      case '"':
        return skipString(i);
      case 't':
        return skipLiteral(i, "true");
      case 'f':
        return skipLiteral(i, "false");
      case 'n':
        return skipLiteral(i, "null");
      default:
        return skipNumber(i);
    }
  }

  // At the opening quote; past the closing one.
  bool skipString(std::size_t& i) const {
    ++i;
    while (i < t_.size()) {
      i = PlainJSONRun<false>(t_, i);
      if (i >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // An invalid byte reads as U+FFFD; only its width matters here.
        i += std::max<std::size_t>(1, DecodeRuneInString(t_.substr(i)).width);
        continue;
      }
      // A backslash.
      if (i + 1 >= t_.size()) return false;
      const char e = t_[i + 1];
      if (e != 'u') {
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        i += 2;
        continue;
      }
      int unit = hexUnit(i);
      if (unit < 0) return false;
      i += 6;
      // A surrogate that is not half of a pair reads as U+FFFD, as the decoder reads it.
      if (unit >= 0xD800 && unit <= 0xDBFF && lowSurrogateAt(i)) i += 6;
    }
    return false;
  }

  // ---- writing (of text the checks took) ----

  // The decoded text of the string at `i` appended to `out`; `i` ends past it.
  void decodeString(std::size_t& i, std::string& out) const {
    ++i;
    while (true) {
      std::size_t from = i;
      i = PlainJSONRun<false>(t_, i);
      out.append(t_.substr(from, i - from));
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == '"') {
        ++i;
        return;
      }
      if (c >= 0x80) {
        DecodedRune d = DecodeRuneInString(t_.substr(i));
        if (d.rune == kRuneError && d.width == 1) {
          AppendRune(out, kRuneError);
          ++i;
        } else {
          out.append(t_.substr(i, d.width));
          i += d.width;
        }
        continue;
      }
      // A backslash: the checks left no other byte here.
      const char e = t_[i + 1];
      if (e != 'u') {
        out.push_back(e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
        i += 2;
        continue;
      }
      char32_t rune = static_cast<char32_t>(hexUnit(i));
      i += 6;
      if (rune >= 0xD800 && rune <= 0xDBFF && lowSurrogateAt(i)) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(hexUnit(i)) - 0xDC00);
        i += 6;
      } else if (rune >= 0xD800 && rune <= 0xDFFF) {
        rune = kRuneError;
      }
      AppendRune(out, rune);
    }
  }

  void writeValue(std::size_t& i, std::size_t depth, std::string& out) {
    skipSpace(i);
    switch (t_[i]) {
      case '{':
        return writeObject(i, depth, out);
      case '[':
        return writeArray(i, depth, out);
      case '"':
        return writeString(i, out);
      case 't':
        out.append("true");
        i += 4;
        return;
      case 'f':
        out.append("false");
        i += 5;
        return;
      case 'n':
        out.append("null");
        i += 4;
        return;
      default:
        return writeNumber(i, out);
    }
  }

  // Where the pieces of an array at `flushDepth` go once they grow past kFlushBytes.
  void flushTo(std::ostream* sink, std::size_t flushDepth) {
    sink_ = sink;
    flushDepth_ = flushDepth;
  }

 private:
  // Whether a \uXXXX escape of a low surrogate starts at `i`.
  bool lowSurrogateAt(std::size_t i) const {
    if (i + 1 >= t_.size() || t_[i] != '\\' || t_[i + 1] != 'u') return false;
    int low = hexUnit(i);
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  // The code unit of the \uXXXX escape at `i`, or -1.
  int hexUnit(std::size_t i) const {
    if (i + 6 > t_.size()) return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      int h = hexValue(t_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool skipLiteral(std::size_t& i, std::string_view word) const {
    if (t_.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  bool skipNumber(std::size_t& i) const {
    std::size_t j = i;
    if (j < t_.size() && t_[j] == '-') ++j;
    if (j >= t_.size() || !IsASCIIDigit(t_[j])) return false;
    if (t_[j] == '0') {
      ++j;
    } else {
      while (j < t_.size() && IsASCIIDigit(t_[j])) ++j;
    }
    if (j < t_.size() && t_[j] == '.') {
      ++j;
      if (j >= t_.size() || !IsASCIIDigit(t_[j])) return false;
      while (j < t_.size() && IsASCIIDigit(t_[j])) ++j;
    }
    bool exponent = false;
    if (j < t_.size() && (t_[j] == 'e' || t_[j] == 'E')) {
      exponent = true;
      ++j;
      if (j < t_.size() && (t_[j] == '+' || t_[j] == '-')) ++j;
      if (j >= t_.size() || !IsASCIIDigit(t_[j])) return false;
      while (j < t_.size() && IsASCIIDigit(t_[j])) ++j;
    }
    // The decoder refuses a number past the range of a double (1e400); only one with
    // an exponent or hundreds of digits can be.
    if ((exponent || j - i > 300) && !std::isfinite(numberValue(i, j))) return false;
    i = j;
    return true;
  }

  // The double the decoder reads from the number text [from, to): strtod's.
  double numberValue(std::size_t from, std::size_t to) const {
    const char* b = t_.data() + from;
    const char* e = t_.data() + to;
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc() || r.ptr != e) d = std::strtod(std::string(b, e).c_str(), nullptr);
    return d;
  }

  // After a member or an element: past the comma (true, more follow) or the closing
  // bracket (true, `closed` set); false for anything else.
  bool afterItem(std::size_t& i, char close, bool& closed) const {
    skipSpace(i);
    if (i >= t_.size()) return false;
    if (t_[i] == ',') {
      ++i;
      return true;
    }
    if (t_[i] != close) return false;
    ++i;
    closed = true;
    return true;
  }

  bool skipObject(std::size_t& i, std::size_t depth) {
    if (depth >= ListingAnswer::kMaxDepth) return false;
    ++i;
    skipSpace(i);
    if (i < t_.size() && t_[i] == '}') {
      ++i;
      return true;
    }
    for (bool closed = false; !closed;) {
      skipSpace(i);
      if (i >= t_.size() || t_[i] != '"' || !skipString(i)) return false;
      skipSpace(i);
      if (i >= t_.size() || t_[i] != ':') return false;
      ++i;
      if (!skipValue(i, depth + 1) || !afterItem(i, '}', closed)) return false;
    }
    return true;
  }

  bool skipArray(std::size_t& i, std::size_t depth, std::size_t* elements) {
    if (depth >= ListingAnswer::kMaxDepth) return false;
    ++i;
    skipSpace(i);
    if (i < t_.size() && t_[i] == ']') {
      ++i;
      return true;
    }
    std::size_t count = 0;
    for (bool closed = false; !closed; ++count) {
      if (!skipValue(i, depth + 1) || !afterItem(i, ']', closed)) return false;
    }
    if (elements) *elements = count;
    return true;
  }

  void writeString(std::size_t& i, std::string& out) {
    // Most strings need no escape: their text is copied with its quotes.
    std::size_t j = i + 1;
    while (true) {
      j = PlainJSONRun<true>(t_, j);
      const auto c = static_cast<unsigned char>(t_[j]);
      if (c == '"') {
        out.append(t_.substr(i, j + 1 - i));
        i = j + 1;
        return;
      }
      if (c < 0x80) break;
      DecodedRune d = DecodeRuneInString(t_.substr(j));
      if ((d.rune == kRuneError && d.width == 1) || d.rune == 0x2028 || d.rune == 0x2029) break;
      j += d.width;
    }
    scratch_.clear();
    decodeString(i, scratch_);
    AppendGoJSONString(out, scratch_, true);
  }

  void writeNumber(std::size_t& i, std::string& out) {
    const std::size_t from = i;
    skipNumber(i);
    const char* b = t_.data() + from;
    const char* e = t_.data() + i;
    const bool negative = *b == '-';
    if (std::find_if(b, e, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == e) {
      // An integer within 64 bits prints as its digits; "-0" reads as the integer 0.
      const std::size_t digitCount = static_cast<std::size_t>(e - b) - (negative ? 1 : 0);
      if (digitCount <= 18) {
        if (negative && digitCount == 1 && b[1] == '0') {
          out.push_back('0');
        } else {
          out.append(b, e);
        }
        return;
      }
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          out.append(std::to_string(v));
          return;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          out.append(std::to_string(v));
          return;
        }
      }
    }
    // A float, or an integer past 64 bits, reads as a double.
    out.append(GoJSONFloat(numberValue(from, i)));
  }

  struct Member {
    std::size_t keyAt, keyLen, valueAt, valueLen;
    bool plainKey;  // its text needs no escape: written as it is
  };
  // The members of the object being written at one depth: decoded keys and written
  // values, each in one buffer, kept between objects so that their room is reused.
  struct Frame {
    std::string keys;
    std::string values;
    std::vector<Member> members;
    std::vector<std::size_t> order;
    // The keys of the last object at this depth that had to be sorted, and the order
    // worked out for them: the objects of a list mostly share their keys and the order
    // they come in, and sorting each one again was a tenth of writing a listing.
    std::string lastKeys;
    std::vector<std::size_t> lastKeyLengths;
    std::vector<std::size_t> lastOrder;
  };

  // Whether the object just read at `f` has the keys of f's last sorted object, in the
  // same order.
  static bool sameKeysAsLast(const Frame& f) {
    if (f.members.size() != f.lastKeyLengths.size() || f.keys != f.lastKeys) return false;
    for (std::size_t k = 0; k < f.members.size(); ++k) {
      if (f.members[k].keyLen != f.lastKeyLengths[k]) return false;
    }
    return true;
  }

  // Past the opening bracket at `i`: whether the container is empty, written whole
  // ("{}", "[]") with `i` past its end.
  bool openedEmpty(std::size_t& i, char close, std::string& out) {
    const char open = t_[i++];
    skipSpace(i);
    if (t_[i] != close) return false;
    ++i;
    out.push_back(open);
    out.push_back(close);
    return true;
  }

  void writeObject(std::size_t& i, std::size_t depth, std::string& out) {
    if (openedEmpty(i, '}', out)) return;
    Frame& f = frames_[depth];
    f.keys.clear();
    f.values.clear();
    f.members.clear();
    bool sorted = true;
    while (true) {
      skipSpace(i);
      const std::size_t keyAt = f.keys.size();
      // A key that needs no escape either way (the usual one) is its own text, and
      // is written back as it came.
      const std::size_t keyEnd = PlainJSONRun<true>(t_, i + 1);
      const bool plainKey = t_[keyEnd] == '"';
      if (plainKey) {
        f.keys.append(t_.substr(i + 1, keyEnd - i - 1));
        i = keyEnd + 1;
      } else {
        decodeString(i, f.keys);
      }
      skipSpace(i);
      ++i;  // the colon
      const std::size_t valueAt = f.values.size();
      writeValue(i, depth + 1, f.values);
      f.members.push_back(
          {keyAt, f.keys.size() - keyAt, valueAt, f.values.size() - valueAt, plainKey});
      if (sorted && f.members.size() > 1 && !(keyOf(f, f.members.size() - 2) < keyOf(f, f.members.size() - 1))) {
        sorted = false;
      }
      skipSpace(i);
      if (t_[i++] == '}') break;
    }
    if (!sorted && sameKeysAsLast(f)) {
      f.order = f.lastOrder;
    } else {
      f.order.resize(f.members.size());
      for (std::size_t k = 0; k < f.order.size(); ++k) f.order[k] = k;
      if (!sorted) {
        std::stable_sort(f.order.begin(), f.order.end(), [&f, this](std::size_t a, std::size_t b) {
          return keyOf(f, a) < keyOf(f, b);
        });
        // Of equal keys the later value stands, as the decoder keeps it.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < f.order.size(); ++k) {
          if (k + 1 < f.order.size() && keyOf(f, f.order[k]) == keyOf(f, f.order[k + 1])) continue;
          f.order[kept++] = f.order[k];
        }
        f.order.resize(kept);
        f.lastKeys = f.keys;
        f.lastKeyLengths.resize(f.members.size());
        for (std::size_t k = 0; k < f.members.size(); ++k)
          f.lastKeyLengths[k] = f.members[k].keyLen;
        f.lastOrder = f.order;
      }
    }
    out.push_back('{');
    for (std::size_t k = 0; k < f.order.size(); ++k) {
      const Member& m = f.members[f.order[k]];
      if (k > 0) out.push_back(',');
      newLine(out, depth + 1);
      if (m.plainKey) {
        out.push_back('"');
        out.append(keyOf(f, f.order[k]));
        out.push_back('"');
      } else {
        AppendGoJSONString(out, keyOf(f, f.order[k]), true);
      }
      out.append(": ");
      out.append(f.values, m.valueAt, m.valueLen);
    }
    newLine(out, depth);
    out.push_back('}');
  }

  std::string_view keyOf(const Frame& f, std::size_t member) const {
    const Member& m = f.members[member];
    return std::string_view(f.keys).substr(m.keyAt, m.keyLen);
  }

  void writeArray(std::size_t& i, std::size_t depth, std::string& out) {
    if (openedEmpty(i, ']', out)) return;
    out.push_back('[');
    for (bool first = true;; first = false) {
      if (!first) out.push_back(',');
      newLine(out, depth + 1);
      writeValue(i, depth + 1, out);
      if (sink_ && depth == flushDepth_ && out.size() >= kFlushBytes) {
        sink_->write(out.data(), static_cast<std::streamsize>(out.size()));
        out.clear();
      }
      skipSpace(i);
      if (t_[i++] == ']') break;
    }
    newLine(out, depth);
    out.push_back(']');
  }

  std::string_view t_;
  std::vector<Frame> frames_;
  std::string scratch_;
  std::ostream* sink_ = nullptr;
  std::size_t flushDepth_ = 0;
};

}  // namespace

Error getJSONText(const APIClient& client, const Context& ctx, std::string_view path, std::string* body) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = net::JoinURLPath(client.BaseURL, path);
  req.body_limit = kMaxJSONResponseBytes;
  client.setHeaders(req.headers);
  auto resp = client.send(ctx, client.HTTPClient, req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return client.httpError(req.method, path, *resp);
  // As GetJSON: a cut answer could still parse (a long number, say) and be silently wrong.
  if (resp->body_truncated) return Errorf("decode response: body exceeds {} MiB", kMaxJSONResponseBytes >> 20);
  *body = std::move(resp->body);
  return {};
}

std::optional<ListingAnswer> ListingAnswer::Read(std::string_view body, std::string_view listKey) {
  Recoder r(body);
  std::size_t i = 0;
  r.skipSpace(i);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  ListingAnswer answer(body);
  ++i;
  r.skipSpace(i);
  if (i < body.size() && body[i] == '}') return answer;
  while (true) {
    r.skipSpace(i);
    std::size_t keyAt = i;
    if (i >= body.size() || body[i] != '"' || !r.skipString(i)) return std::nullopt;
    MemberText m;
    r.decodeString(keyAt, m.key);
    r.skipSpace(i);
    if (i >= body.size() || body[i] != ':') return std::nullopt;
    ++i;
    r.skipSpace(i);
    m.begin = i;
    if (!r.skipValue(i, 1, &m.elements)) return std::nullopt;
    m.end = i;
    if (m.key == listKey) answer.list_ = body[m.begin] == '[' ? answer.members_.size() : kNone;
    answer.members_.push_back(std::move(m));
    r.skipSpace(i);
    if (i >= body.size()) return std::nullopt;
    const char c = body[i++];
    if (c == '}') break;
    if (c != ',') return std::nullopt;
  }
  if (answer.list_ != kNone) answer.listSize_ = answer.members_[answer.list_].elements;
  return answer;
}

Json ListingAnswer::Member(std::string_view key) const {
  // The members as the decoded object holds them: sorted, the later of equal keys kept.
  std::map<std::string_view, std::size_t> byKey;
  for (std::size_t k = 0; k < members_.size(); ++k) byKey[members_[k].key] = k;
  auto found = byKey.find(key);
  if (found == byKey.end()) {
    found = std::find_if(byKey.begin(), byKey.end(), [key](const auto& kv) { return EqualFold(kv.first, key); });
  }
  if (found == byKey.end()) return nullptr;
  const MemberText& m = members_[found->second];
  auto value = DecodeFirstJSON(body_.substr(m.begin, m.end - m.begin));
  return value ? std::move(*value) : Json(nullptr);
}

Error ListingAnswer::WriteList(std::ostream& out) const {
  if (list_ == kNone) return {};
  Recoder r(body_);
  std::string buf;
  buf.reserve(2 * kFlushBytes);
  r.flushTo(&out, 1);
  std::size_t i = members_[list_].begin;
  r.writeValue(i, 1, buf);
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (!out) return Wrap(ErrOutputStream, "write JSON output");
  return {};
}

}  // namespace tavix::cli
