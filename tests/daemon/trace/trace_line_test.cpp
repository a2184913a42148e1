/*
 * Pins the text form of a trace line and the format of run ids. Encoding is compared with literal
 * JSON, so a change in key order or escaping fails; decoding is checked by feeding encoded text
 * back and by texts it must refuse.
 */
#include "daemon/trace/trace_line.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix::trace {
namespace {

SysTime At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : SysTime{};
}

// Every field set, so every key is written.
TraceLine FullLine() {
  TraceLine l;
  l.Seq = 7;
  l.TaskID = "task-1";
  l.RunID = "20260314T090502.012345678Z";
  l.Provider = "claude";
  l.Channel = "normalized";
  l.Content = "if a < b && c > d";
  l.RawPayload = "{\"x\":1}";
  // Encoding drops trailing zeros of the fraction: .012345600 is written as .0123456.
  l.Timestamp = At("2026-03-14T09:05:02.012345600Z");
  l.Truncated = true;
  l.Redacted = true;
  return l;
}

TEST(TraceLineEncoding, KeysInOrderWithoutHTMLEscaping) {
  const TraceLine l = FullLine();
  EXPECT_EQ(EncodeTraceLine(l),
            R"({"seq":7,"task_id":"task-1","run_id":"20260314T090502.012345678Z",)"
            R"("provider":"claude","channel":"normalized","content":"if a < b && c > d",)"
            R"("raw_payload":"{\"x\":1}","timestamp":"2026-03-14T09:05:02.0123456Z",)"
            R"("truncated":true,"redacted":true})");
}

TEST(TraceLineEncoding, EmptyFieldsLeftOutButChannelAlwaysWritten) {
  TraceLine l;
  l.Seq = 1;
  l.TaskID = "t";
  l.RunID = "r";
  l.Timestamp = At("2026-03-14T09:05:02Z");
  EXPECT_EQ(
      EncodeTraceLine(l),
      R"({"seq":1,"task_id":"t","run_id":"r","channel":"","timestamp":"2026-03-14T09:05:02Z"})");
}

TEST(TraceLineDecoding, RoundTripsAndIgnoresUnknownKeys) {
  TraceLine l = FullLine();
  l.Content = "line\nwith \"quotes\"";
  // A false flag is left out of the text, so this checks that a missing key decodes as false.
  l.Redacted = false;
  std::string text = EncodeTraceLine(l);
  // The last character is the closing brace, so the extra key lands inside the object.
  text.insert(text.size() - 1, R"(,"future_key":[1,2])");

  auto got = DecodeTraceLine(text);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Seq, 7);
  EXPECT_EQ(got->TaskID, l.TaskID);
  EXPECT_EQ(got->RunID, l.RunID);
  EXPECT_EQ(got->Provider, "claude");
  EXPECT_EQ(got->Channel, "normalized");
  EXPECT_EQ(got->Content, l.Content);
  EXPECT_EQ(got->RawPayload, l.RawPayload);
  EXPECT_EQ(got->Timestamp, l.Timestamp);
  EXPECT_TRUE(got->Truncated);
  EXPECT_FALSE(got->Redacted);
}

TEST(TraceLineDecoding, RejectsWhatIsNotATraceLine) {
  // These cover incomplete or non-JSON text, JSON that is not an object, values of the wrong type,
  // an unparsable time, and a second object after a complete one.
  for (const char* text :
       {"", "{\"seq\":1,\"task_id\":\"t\"", "garbage", "[1,2]", "\"text\"", R"({"seq":"one"})",
        R"({"timestamp":"yesterday"})", R"({"truncated":"yes"})", R"({"seq":1} {"seq":2})"}) {
    EXPECT_FALSE(DecodeTraceLine(text)) << text;
  }
}

TEST(RunID, UTCWithNineFractionDigits) {
  EXPECT_EQ(FormatRunID(At("2026-03-14T09:05:02.012345678Z")), "20260314T090502.012345678Z");
  // 10:05:02 at +01:00 is 09:05:02 UTC, and the missing fraction is padded to nine zeros. The
  // fixed width lets ids sort as text in time order.
  EXPECT_EQ(FormatRunID(At("2026-03-14T10:05:02+01:00")), "20260314T090502.000000000Z");
  EXPECT_EQ(FormatRunID(At("1999-12-31T23:59:59.9Z")), "19991231T235959.900000000Z");
}

}  // namespace
}  // namespace tavix::trace
