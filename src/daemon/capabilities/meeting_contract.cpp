// The meeting-processing contract's records, validation and Chinese conversion.
#include "daemon/capabilities/meeting_contract.h"

#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/shared_library.h"

namespace tavix::daemon::meetingprocessing {
namespace {

// The Traditional-to-Simplified converter's C calls, from its library opened at the
// first conversion: only meeting tasks convert, so no other command loads it (and the
// library it needs in turn) at start. Made once per process; a failure is remembered.
struct openccCalls {
  using Handle = void*;  // opencc_t; (Handle)-1 is its failure
  // These signatures must match the library's C functions: symbols are looked up by name, which
  // cannot reveal a wrong parameter or return type.
  Handle (*opencc_open)(const char* config) = nullptr;
  char* (*opencc_convert_utf8)(Handle converter, const char* input, std::size_t length) = nullptr;
  void (*opencc_convert_utf8_free)(char* text) = nullptr;
  // Starts as the failure value, so a missing library, a missing symbol and a failed open all look
  // the same to simplifyChinese, which tests only this field.
  Handle converter = reinterpret_cast<Handle>(-1);
};

// The converter's configuration for Traditional to Simplified Chinese.
constexpr const char* kTraditionalToSimplified = "t2s.json";

openccCalls loadOpenCC() {
  openccCalls c;
  auto lib = SharedLibrary::Open("OpenCC", {"libopencc.so.1.1", "libopencc.so.1", "libopencc.so"});
  if (!lib || lib->Resolve("opencc_open", &c.opencc_open) ||
      lib->Resolve("opencc_convert_utf8", &c.opencc_convert_utf8) ||
      lib->Resolve("opencc_convert_utf8_free", &c.opencc_convert_utf8_free)) {
    // A fresh record drops any pointers already resolved, so a partly loaded library is never
    // called.
    return {};
  }
  // May itself return the failure value; it is stored unchecked and tested by simplifyChinese.
  c.converter = c.opencc_open(kTraditionalToSimplified);
  return c;
}

// 10 * 1024 * 1024 bytes, measured by Validate on the marshalled JSON, so keys and escaping count
// as well as text.
constexpr std::size_t kMaxResultBytes = 10485760;
constexpr std::size_t kMaxSegments = 100000;
// Counts bytes, not characters: at three UTF-8 bytes for a common Chinese character this is about
// 33,000 of them. It applies to each segment's text and to the summary.
constexpr std::size_t kMaxTextBytes = 100000;
// Applies to chapters, decisions and actions separately, not to their sum.
constexpr std::size_t kMaxEntries = 10000;

// Keeps an unset list apart from an empty one: the first is written as null, the second as [].
// listJSON does the same for lists of records.
OrderedJson idsJSON(const idList& ids) { return ids ? OrderedJson(*ids) : OrderedJson(nullptr); }

template <class T, class F>
OrderedJson listJSON(const std::optional<std::vector<T>>& list, F one) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const T& v : *list) out.push_back(one(v));
  return out;
}

// Absent and null both leave out untouched, so it stays unset rather than becoming an empty list.
// The ids are read into a local first, so a failed read does not change out either.
Error readIDs(const Json& j, std::string_view key, idList& out) {
  const Json* v = FindKey(j, key);
  if (v == nullptr || v->is_null()) return {};
  std::vector<std::string> ids;
  if (Error err = ReadField(j, key, ids)) return err;
  out = std::move(ids);
  return {};
}

// A list member of objects: null or absent leaves nullopt.
template <class T, class F>
Error readList(const Json& j, std::string_view key, std::optional<std::vector<T>>& out, F one) {
  const Json* v = FindKey(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Errorf("json: cannot unmarshal into field \"{}\"", key);
  std::vector<T> items;
  for (const Json& e : *v) {
    T item{};
    // A null element becomes a default item instead of an error or a gap: "chapters": [null]
    // yields one chapter with an empty title, which Validate later refuses. Any other element that
    // is not an object fails the whole list.
    if (!e.is_null()) {
      if (!e.is_object()) return Errorf("json: cannot unmarshal into field \"{}\"", key);
      if (Error err = one(e, item)) return err;
    }
    items.push_back(std::move(item));
  }
  // Assigned only after the last element has decoded, so an error midway leaves out as it was.
  out = std::move(items);
  return {};
}

// Requires at least one source, each naming a known segment that was processed successfully. With
// s1 ok and s2 failed, ["s1", "s2"] is refused: a failed segment has no text that could support a
// statement. Repeated ids are accepted.
bool validSources(const idList& sources, const std::unordered_map<std::string, bool>& okByID) {
  if (!sources || sources->empty()) return false;
  for (const std::string& id : *sources) {
    auto it = okByID.find(id);
    if (it == okByID.end() || !it->second) return false;
  }
  return true;
}

}  // namespace

// The JSON library finds the to_json overloads by argument type, which is how the nested segments
// and minutes of a Result are converted. The order in which keys are added here is the order in
// the output.
void to_json(OrderedJson& j, const Segment& v) {
  j = OrderedJson{{"id", v.ID}, {"start", v.Start}, {"end", v.End}, {"text", v.Text}, {"ok", v.OK}};
}

void to_json(OrderedJson& j, const Minutes& v) {
  j = OrderedJson::object();
  j["summary"] = v.Summary;
  j["chapters"] = listJSON(v.Chapters, [](const Chapter& c) {
    return OrderedJson{{"title", c.Title}, {"summary", c.Summary}, {"sources", idsJSON(c.Sources)}};
  });
  j["decisions"] = listJSON(v.Decisions, [](const Decision& d) {
    return OrderedJson{{"text", d.Text}, {"sources", idsJSON(d.Sources)}};
  });
  j["actions"] = listJSON(v.Actions, [](const Action& a) {
    return OrderedJson{{"id", a.ID}, {"text", a.Text}, {"owner", a.Owner}, {"due", a.Due}, {"sources", idsJSON(a.Sources)}};
  });
}

void to_json(OrderedJson& j, const Result& v) {
  j = OrderedJson::object();
  j["contract"] = v.Contract;
  j["duration"] = v.Duration;
  j["timing_precision"] = v.TimingPrecision;
  j["segments"] = v.Segments ? OrderedJson(*v.Segments) : OrderedJson(nullptr);
  j["minutes"] = v.Minutes;
  j["partial"] = v.Partial;
  // Written only when true, whereas partial is always present; a reader has to take a missing
  // no_speech as false.
  if (v.NoSpeech) j["no_speech"] = true;
}

void to_json(OrderedJson& j, const Progress& v) {
  j = OrderedJson{{"stage", v.Stage}, {"current", v.Current}, {"total", v.Total}, {"duration", v.Duration}};
  // Left out when empty, unlike in a Result, where an unset segment list is written as null.
  if (!v.Segments.empty()) j["segments"] = v.Segments;
}

// The FromJSON overloads fill a local and move it to out at the end, so on any error the caller's
// value is unchanged. They check JSON types only; ranges, duplicates and references are left to
// Validate and ValidateSegments.
Error FromJSON(const Json& j, Segment& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal into Segment");
  Segment s;
  if (Error err = ReadField(j, "id", s.ID)) return err;
  if (Error err = ReadField(j, "start", s.Start)) return err;
  if (Error err = ReadField(j, "end", s.End)) return err;
  if (Error err = ReadField(j, "text", s.Text)) return err;
  if (Error err = ReadField(j, "ok", s.OK)) return err;
  out = std::move(s);
  return {};
}

Error FromJSON(const Json& j, Minutes& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal into Minutes");
  Minutes m;
  if (Error err = ReadField(j, "summary", m.Summary)) return err;
  // Each lambda decodes one element that readList has already found to be an object, and its error
  // ends the whole decode.
  if (Error err = readList(j, "chapters", m.Chapters, [](const Json& e, Chapter& c) -> Error {
        if (Error err = ReadField(e, "title", c.Title)) return err;
        if (Error err = ReadField(e, "summary", c.Summary)) return err;
        return readIDs(e, "sources", c.Sources);
      })) {
    return err;
  }
  if (Error err = readList(j, "decisions", m.Decisions, [](const Json& e, Decision& d) -> Error {
        if (Error err = ReadField(e, "text", d.Text)) return err;
        return readIDs(e, "sources", d.Sources);
      })) {
    return err;
  }
  if (Error err = readList(j, "actions", m.Actions, [](const Json& e, Action& a) -> Error {
        if (Error err = ReadField(e, "id", a.ID)) return err;
        if (Error err = ReadField(e, "text", a.Text)) return err;
        if (Error err = ReadField(e, "owner", a.Owner)) return err;
        if (Error err = ReadField(e, "due", a.Due)) return err;
        return readIDs(e, "sources", a.Sources);
      })) {
    return err;
  }
  out = std::move(m);
  return {};
}

Error FromJSON(const Json& j, Input& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal into Input");
  Input in;
  if (Error err = ReadField(j, "meeting_id", in.MeetingID)) return err;
  if (Error err = ReadField(j, "media_id", in.MediaID)) return err;
  if (Error err = ReadField(j, "run_id", in.RunID)) return err;
  if (Error err = ReadField(j, "locale", in.Locale)) return err;
  out = std::move(in);
  return {};
}

std::string Marshal(const Result& r) { return MarshalGo(OrderedJson(r)); }
std::string Marshal(const Progress& p) { return MarshalGo(OrderedJson(p)); }
std::string Marshal(const std::vector<Segment>& segments) { return MarshalGo(OrderedJson(segments)); }
std::string Marshal(const Minutes& m) { return MarshalGo(OrderedJson(m)); }
std::string Marshal(const Segment& s) { return MarshalGo(OrderedJson(s)); }

// Checks the list in one pass, in the given order: segments have to arrive sorted by time. Gaps
// between them are allowed.
Error ValidateSegments(const std::vector<Segment>& segments, double duration) {
  const Error invalid = NewError("invalid_segments");
  // Written as a negation so that NaN, for which every comparison is false, is refused too;
  // isfinite then catches infinity.
  if (!(duration > 0) || !std::isfinite(duration)) return invalid;
  // An empty list is invalid even for a recording without speech, which therefore needs at least
  // one segment with empty text.
  if (segments.empty() || segments.size() > kMaxSegments) return invalid;
  std::set<std::string> seen;
  double prevEnd = 0;
  for (const Segment& s : segments) {
    // insert reports false for an id seen before. Unique ids matter to Validate, whose map from id
    // to status would otherwise let a later segment overwrite an earlier one.
    if (s.ID.empty() || !seen.insert(s.ID).second) return invalid;
    if (!std::isfinite(s.Start) || !std::isfinite(s.End)) return invalid;
    // Allows small timing errors: after a segment ending at 10.00, a start of 9.96 passes and 9.90
    // does not; with a duration of 60, an end of 60.08 passes and 60.20 does not. A segment of
    // zero or negative length is refused.
    if (s.Start < 0 || s.Start < prevEnd - 0.05 || !(s.Start < s.End) || s.End > duration + 0.1) return invalid;
    if (s.Text.size() > kMaxTextBytes) return invalid;
    // A failed segment must have no text, while a successful one may be empty, which stands for
    // silence.
    if (!s.OK && !s.Text.empty()) return invalid;
    prevEnd = s.End;
  }
  return {};
}

// Returns the code of the first rule broken, so the order decides which one is reported. The
// segments are checked before anything that refers to them.
Error Validate(const Result& r) {
  if (r.Contract != kContract || r.TimingPrecision != "chunk") return NewError("invalid_contract");
  if (Marshal(r).size() > kMaxResultBytes) return NewError("result_too_large");
  // Lets an unset list be treated as an empty one, which ValidateSegments refuses. It is static so
  // that the reference below stays valid.
  static const std::vector<Segment> kNone;
  const std::vector<Segment>& segments = r.Segments ? *r.Segments : kNone;
  if (Error err = ValidateSegments(segments, r.Duration)) return err;
  bool anyFailed = false;
  std::unordered_map<std::string, bool> okByID;
  for (const Segment& s : segments) {
    anyFailed = anyFailed || !s.OK;
    okByID[s.ID] = s.OK;
  }
  // Has to agree in both directions: one failed segment among three requires partial to be true,
  // and partial without a failed segment is refused as well.
  if (r.Partial != anyFailed) return NewError("invalid_partial_status");
  const Minutes& m = r.Minutes;
  auto size = [](const auto& list) { return list ? list->size() : std::size_t{0}; };
  // Decided completely in this branch, because the checks below demand a summary that a silent
  // recording must not have. Every segment has to be ok with empty text, and each list unset or
  // empty.
  if (r.NoSpeech) {
    bool silent = !r.Partial && m.Summary.empty() && size(m.Chapters) == 0 && size(m.Decisions) == 0 &&
                  size(m.Actions) == 0;
    for (const Segment& s : segments) silent = silent && s.OK && s.Text.empty();
    return silent ? Error{} : NewError("invalid_no_speech");
  }
  if (m.Summary.empty() || m.Summary.size() > kMaxTextBytes || size(m.Chapters) > kMaxEntries ||
      size(m.Actions) > kMaxEntries || size(m.Decisions) > kMaxEntries) {
    return NewError("invalid_minutes");
  }
  if (m.Chapters) {
    for (const Chapter& c : *m.Chapters) {
      if (c.Title.empty() || c.Summary.empty() || !validSources(c.Sources, okByID)) {
        return NewError("invalid_chapter_reference");
      }
    }
  }
  if (m.Decisions) {
    for (const Decision& d : *m.Decisions) {
      if (d.Text.empty() || !validSources(d.Sources, okByID)) return NewError("invalid_decision_reference");
    }
  }
  if (m.Actions) {
    // Action ids need to be unique only among the actions; they are not compared with segment ids.
    std::set<std::string> ids;
    for (const Action& a : *m.Actions) {
      if (a.ID.empty() || !ids.insert(a.ID).second || a.Text.empty() || !validSources(a.Sources, okByID)) {
        return NewError("invalid_action_reference");
      }
    }
  }
  return {};
}

// The qualified tavix::Result is needed because plain Result in this namespace is the contract's
// record.
tavix::Result<std::string> simplifyChinese(const std::string& text, const std::string& locale) {
  // Any other locale gets its text back unchanged and never triggers the loading of the library.
  if (locale != "zh-Hans" || text.empty()) return text;
  // A function-local static is initialised once even when threads arrive together, so after a
  // failed load every later call fails at the next check without trying again.
  static const openccCalls cc = loadOpenCC();
  if (cc.converter == reinterpret_cast<openccCalls::Handle>(-1)) return Fail(NewError("meeting_processing_failed"));
  // One conversion at a time: the converter is not documented as safe to share.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  char* out = cc.opencc_convert_utf8(cc.converter, text.data(), text.size());
  if (out == nullptr) return Fail(NewError("meeting_processing_failed"));
  // The returned buffer belongs to the library, so it is copied before being handed back to the
  // library's own free function.
  std::string converted(out);
  cc.opencc_convert_utf8_free(out);
  return converted;
}

// Converts in place and stops at the first failure, when earlier fields are already converted;
// after an error the minutes may be a mixture. Action ids and source ids are left alone, so
// references to segments still match.
Error simplifyMinutes(Minutes& m, const std::string& locale) {
  if (locale != "zh-Hans") return {};
  auto conv = [&locale](std::string& s) -> Error {
    tavix::Result<std::string> r = simplifyChinese(s, locale);
    if (!r) return r.error();
    s = std::move(*r);
    return {};
  };
  if (Error err = conv(m.Summary)) return err;
  if (m.Chapters) {
    for (Chapter& c : *m.Chapters) {
      if (Error err = conv(c.Title)) return err;
      if (Error err = conv(c.Summary)) return err;
    }
  }
  if (m.Decisions) {
    for (Decision& d : *m.Decisions) {
      if (Error err = conv(d.Text)) return err;
    }
  }
  if (m.Actions) {
    for (Action& a : *m.Actions) {
      // Pointers, so that conv rewrites the action's own fields rather than copies. Empty owners
      // and due texts come back unchanged from simplifyChinese.
      for (std::string* s : {&a.Text, &a.Owner, &a.Due}) {
        if (Error err = conv(*s)) return err;
      }
    }
  }
  return {};
}

}  // namespace tavix::daemon::meetingprocessing
