// The meeting-processing contract: segment timing rules, the result's validation in
// its order, the JSON form (null for lists never filled) and the Simplified-Chinese
// conversion.
#include <gtest/gtest.h>

#include "daemon/capabilities/meeting_contract.h"

namespace tavix::daemon::meetingprocessing {
namespace {

// Tests the meeting contract by starting from data that passes and breaking one rule at a time.
// seg() shortens the building of a segment: by default it is a successful one with the text "hi",
// so a case spells out only what it is about. goodResult() joins such segments with minutes that
// cite them, each table row changes a fresh copy, and Validate must name the first rule that is
// broken. The later tests pin the JSON text and the conversion to Simplified Chinese, where a list
// that was never set stays distinct from an empty one.
Segment seg(const std::string& id, double start, double end, const std::string& text = "hi", bool ok = true) {
  return Segment{id, start, end, text, ok};
}

// Two good segments and minutes that cite the first.
Result goodResult() {
  // Contract, TimingPrecision, Partial and NoSpeech keep their defaults, and the first row of the
  // table below proves that these defaults pass validation.
  Result r;
  r.Duration = 60;
  r.Segments = std::vector<Segment>{seg("s000000", 0, 30), seg("s000001", 30, 60)};
  r.Minutes.Summary = "sum";
  r.Minutes.Chapters = std::vector<Chapter>{{"Intro", "about", std::vector<std::string>{"s000000"}}};
  r.Minutes.Decisions = std::vector<Decision>{{"ship", std::vector<std::string>{"s000001"}}};
  // Owner and due date are empty on purpose: an action is valid without them, but not without
  // sources.
  r.Minutes.Actions = std::vector<Action>{{"a1", "do it", "", "", std::vector<std::string>{"s000000"}}};
  return r;
}

TEST(MeetingSegmentsTest, TimingRules) {
  struct Case {
    std::vector<Segment> segments;
    double duration;
    bool ok;
  };
  // Besides the overlap, the rows pin these limits: the end may pass the duration by 0.1 s (60.1
  // passes, 60.11 does not), a failed segment must have no text, ids must be present and unique,
  // and a segment needs a length above zero. An empty list, a NaN time and a zero or infinite
  // duration are refused as well.
  const Case cases[] = {
      {{seg("a", 0, 30), seg("b", 29.96, 60)}, 60, true},   // 0.04 s overlap allowed
      {{seg("a", 0, 30), seg("b", 29.94, 60)}, 60, false},  // 0.06 s is not
      {{seg("a", 0, 60.1)}, 60, true},
      {{seg("a", 0, 60.11)}, 60, false},
      {{seg("a", 0, 30, "", false)}, 60, true},
      {{seg("a", 0, 30, "text", false)}, 60, false},
      {{seg("a", 0, 30), seg("a", 30, 60)}, 60, false},
      {{seg("", 0, 30)}, 60, false},
      {{seg("a", 5, 5)}, 60, false},
      {{seg("a", -1, 5)}, 60, false},
      {{seg("a", 0, std::nan(""))}, 60, false},
      {{}, 60, false},
      {{seg("a", 0, 1)}, 0, false},
      {{seg("a", 0, 1)}, std::numeric_limits<double>::infinity(), false},
      {{seg("a", 0, 1, std::string(100001, 'x'))}, 60, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // ValidateSegments returns an error, so it is negated to compare with ok. The index is the
    // only label of a row and shifts when a row is inserted above it.
    EXPECT_EQ(!ValidateSegments(cases[i].segments, cases[i].duration), cases[i].ok) << "case " << i;
  }
}

TEST(MeetingValidateTest, ReasonsInOrder) {
  // A change made to a good result and the reason it must lead to.
  struct Case {
    std::function<void(Result&)> change;
    const char* want;  // "" valid
  };
  // The rows follow the order of the checks. The oversized summary is 10 * 1024 * 1024 + 1 bytes,
  // and a start of 29 overlaps the first segment by a full second, far beyond the tolerance.
  const Case cases[] = {
      {[](Result&) {}, ""},
      {[](Result& r) { r.Contract = "v2"; }, "invalid_contract"},
      {[](Result& r) { r.TimingPrecision = "word"; }, "invalid_contract"},
      {[](Result& r) { r.Minutes.Summary = std::string(10485761, 'x'); }, "result_too_large"},
      {[](Result& r) { (*r.Segments)[1].Start = 29; }, "invalid_segments"},
      {[](Result& r) { r.Partial = true; }, "invalid_partial_status"},
      {[](Result& r) { (*r.Segments)[1] = seg("s000001", 30, 60, "", false); }, "invalid_partial_status"},
      {[](Result& r) { r.Minutes.Summary.clear(); }, "invalid_minutes"},
      {[](Result& r) { (*r.Minutes.Chapters)[0].Sources = std::vector<std::string>{"s000009"}; },
       "invalid_chapter_reference"},
      {[](Result& r) {
         (*r.Segments)[1] = seg("s000001", 30, 60, "", false);
         // Needed because the second segment now fails: without it the validation would stop at
         // invalid_partial_status. The decision is moved to the good segment for a similar reason,
         // so the chapter is the one reference left to blame.
         r.Partial = true;
         (*r.Minutes.Decisions)[0].Sources = std::vector<std::string>{"s000000"};
         (*r.Minutes.Chapters)[0].Sources = std::vector<std::string>{"s000001"};
       },
       "invalid_chapter_reference"},  // citing a failed segment
      {[](Result& r) { (*r.Minutes.Decisions)[0].Text.clear(); }, "invalid_decision_reference"},
      {[](Result& r) { (*r.Minutes.Actions)[0].Sources = std::vector<std::string>{}; }, "invalid_action_reference"},
      {[](Result& r) { r.Minutes.Actions->push_back((*r.Minutes.Actions)[0]); }, "invalid_action_reference"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh copy per row, so that no change leaks into the next one.
    Result r = goodResult();
    cases[i].change(r);
    Error err = Validate(r);
    EXPECT_EQ(err ? err.Message() : "", cases[i].want) << "case " << i;
  }
}

TEST(MeetingValidateTest, NoSpeech) {
  Result r;
  r.Duration = 60;
  // Both segments succeeded and are empty, which is what sets silence apart from failure.
  r.Segments = std::vector<Segment>{seg("s000000", 0, 30, ""), seg("s000001", 30, 60, "")};
  r.NoSpeech = true;
  // The empty summary is accepted here, while the table above refuses it for a meeting with
  // speech.
  EXPECT_FALSE(Validate(r));
  EXPECT_EQ(Marshal(r),
            R"({"contract":"meeting-processing-v1","duration":60,"timing_precision":"chunk","segments":[)"
            R"({"id":"s000000","start":0,"end":30,"text":"","ok":true},{"id":"s000001","start":30,"end":60,"text":"","ok":true}],)"
            R"("minutes":{"summary":"","chapters":null,"decisions":null,"actions":null},"partial":false,"no_speech":true})");
  (*r.Segments)[1].OK = false;
  // Two rules are broken now, and the partial status is the one reported first.
  EXPECT_EQ(Validate(r).Message(), "invalid_partial_status");
  r.Partial = true;
  // With the partial flag corrected the next rule shows: a failed segment may have held speech, so
  // the result cannot claim that there was none.
  EXPECT_EQ(Validate(r).Message(), "invalid_no_speech");
}

TEST(MeetingJSONTest, ProgressOmitsEmptySegmentsAndMinutesDecodeTypesStrictly) {
  EXPECT_EQ(Marshal(Progress{"preparing", 0, 0, 0, {}}), R"({"stage":"preparing","current":0,"total":0,"duration":0})");
  Minutes m;
  // Chapters given as [] stay an empty list, the missing decisions stay null, and a missing owner
  // or due date becomes an empty string. The marshalled text below shows all three.
  ASSERT_FALSE(FromJSON(Json::parse(R"({"summary":"s","chapters":[],"actions":[{"id":"x","text":"t","sources":["a"]}]})"), m));
  EXPECT_EQ(Marshal(m), R"({"summary":"s","chapters":[],"decisions":null,"actions":[{"id":"x","text":"t","owner":"","due":"","sources":["a"]}]})");
  EXPECT_TRUE(FromJSON(Json::parse(R"({"summary":3})"), m));
  EXPECT_TRUE(FromJSON(Json::parse(R"({"summary":"s","chapters":{}})"), m));
}

TEST(MeetingChineseTest, OnlyTheExactLocaleConverts) {
  const std::string traditional = "會議記錄";
  // A failed conversion would become "" through value_or and so miss the expected text.
  EXPECT_EQ(simplifyChinese(traditional, "zh-Hans").value_or(""), "会议记录");
  EXPECT_EQ(simplifyChinese(traditional, "zh-Hant").value_or(""), traditional);
  EXPECT_EQ(simplifyChinese(traditional, "zh-hans").value_or(""), traditional);
  // The fallback is "x" here, since with "" a failure would look like the right answer.
  EXPECT_EQ(simplifyChinese("", "zh-Hans").value_or("x"), "");

  Minutes m;
  m.Summary = "討論";
  m.Chapters = std::vector<Chapter>{{"開始", "說明", std::vector<std::string>{"s000000"}}};
  // The id holds a traditional character, so a conversion that touched ids would be noticed.
  m.Actions = std::vector<Action>{{"id-體", "寫報告", "張三", "週五", std::vector<std::string>{"s000000"}}};
  ASSERT_FALSE(simplifyMinutes(m, "zh-Hans"));
  EXPECT_EQ(m.Summary, "讨论");
  EXPECT_EQ((*m.Chapters)[0].Title, "开始");
  EXPECT_EQ((*m.Chapters)[0].Summary, "说明");
  const Action& a = (*m.Actions)[0];
  EXPECT_EQ(a.ID, "id-體") << "ids are left alone";
  EXPECT_EQ(a.Text, "写报告");
  EXPECT_EQ(a.Owner, "张三");
  EXPECT_EQ(a.Due, "周五");
}

}  // namespace
}  // namespace tavix::daemon::meetingprocessing
