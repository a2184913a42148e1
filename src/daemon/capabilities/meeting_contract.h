// The "meeting-processing-v1" contract of meeting minutes: the result (a transcript in
// fixed chunks with chunk timings, and minutes that cite only transcribed chunks), the
// progress record posted while a run goes on, the run's input, the validation every
// result passes before it leaves the daemon, and the Traditional-to-Simplified
// conversion of result texts for the "zh-Hans" locale.
//
// Lists that were never filled are written as JSON null (std::nullopt); a list the
// model returned empty stays an empty array.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::daemon::meetingprocessing {

inline constexpr std::string_view kContract = "meeting-processing-v1";

using idList = std::optional<std::vector<std::string>>;

struct Segment {
  std::string ID;
  double Start = 0;
  double End = 0;
  std::string Text;
  bool OK = false;
};
struct Chapter {
  std::string Title;
  std::string Summary;
  idList Sources;
};
struct Decision {
  std::string Text;
  idList Sources;
};
struct Action {
  std::string ID;
  std::string Text;
  std::string Owner;
  std::string Due;
  idList Sources;
};
struct Minutes {
  std::string Summary;
  std::optional<std::vector<Chapter>> Chapters;
  std::optional<std::vector<Decision>> Decisions;
  std::optional<std::vector<Action>> Actions;
};
struct Result {
  std::string Contract = std::string(kContract);
  double Duration = 0;
  std::string TimingPrecision = "chunk";
  std::optional<std::vector<Segment>> Segments;
  meetingprocessing::Minutes Minutes;
  bool Partial = false;
  bool NoSpeech = false;  // omitted when false
};
struct Progress {
  std::string Stage;  // "preparing", "transcribing" or "summarizing"
  int Current = 0;
  int Total = 0;
  double Duration = 0;
  std::vector<Segment> Segments;  // omitted when empty
};
struct Input {
  std::string MeetingID;
  std::string MediaID;
  std::string RunID;
  std::string Locale;
};

void to_json(OrderedJson& j, const Segment& v);
void to_json(OrderedJson& j, const Minutes& v);
void to_json(OrderedJson& j, const Result& v);
void to_json(OrderedJson& j, const Progress& v);
// Go-style decoding: unknown keys ignored, a wrong type fails.
Error FromJSON(const Json& j, Segment& out);
Error FromJSON(const Json& j, Minutes& out);
Error FromJSON(const Json& j, Input& out);
// The compact JSON text (Go's encoder).
std::string Marshal(const Result& r);
std::string Marshal(const Progress& p);
std::string Marshal(const std::vector<Segment>& segments);
std::string Marshal(const Minutes& m);
std::string Marshal(const Segment& s);

// nil or "invalid_segments".
Error ValidateSegments(const std::vector<Segment>& segments, double duration);
// nil or the first failing reason word ("invalid_contract", "result_too_large",
// "invalid_segments", "invalid_partial_status", "invalid_no_speech", "invalid_minutes",
// "invalid_chapter_reference", "invalid_decision_reference", "invalid_action_reference").
Error Validate(const Result& r);

// The text in Simplified characters for the locale "zh-Hans" (exactly), else unchanged;
// "meeting_processing_failed" when the converter cannot be made or fails.
tavix::Result<std::string> simplifyChinese(const std::string& text, const std::string& locale);
// simplifyChinese over every text of the minutes but ids and sources.
Error simplifyMinutes(Minutes& m, const std::string& locale);

}  // namespace tavix::daemon::meetingprocessing
