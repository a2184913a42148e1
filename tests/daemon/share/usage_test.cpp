#include "daemon/share/usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavix::shareendpoint {
namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

Usage U(std::int64_t in, std::int64_t out, std::int64_t cache) { return Usage{in, out, cache}; }

TEST(UsageTest, JSONAnswers) {
  struct Case {
    std::string body;
    Usage want;
  };
  const std::vector<Case> cases = {
      {R"({"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3,"input_tokens_details":{"cached_tokens":7}}})", U(10, 5, 7)},
      {R"({"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":9,"input_tokens_details":{"cached_tokens":7}}})", U(10, 5, 9)},
      {R"({"id":"x","usage":{"output_tokens":4}})", U(0, 4, 0)},
      {R"({"id":"x"})", U(0, 0, 0)},
      {R"({"input_tokens":12})", U(0, 0, 0)},  // a count-tokens answer names no usage
      {"not json at all", U(0, 0, 0)},
      {"[1,2]", U(0, 0, 0)},
      // Counts past what the meter holds stay at its bound rather than wrap below zero.
      {R"({"usage":{"input_tokens":1.5e116,"output_tokens":18446744073709551615,"cache_read_input_tokens":-1e300}})",
       U(kMaxCount, kMaxCount, std::numeric_limits<std::int64_t>::min())},
      {R"({"usage":{"input_tokens":12.9,"output_tokens":-3.9}})", U(12, -3, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseUsageJSON(c.body), c.want);
  }
}

TEST(UsageTest, SumsHoldAtTheTypesBound) {
  Usage u = U(kMaxCount, 2, 3);
  EXPECT_EQ(u.Total(), kMaxCount);
  u.Add(U(1, kMaxCount, -4));
  EXPECT_EQ(u, U(kMaxCount, kMaxCount, -1));
  EXPECT_EQ(U(std::numeric_limits<std::int64_t>::min(), -1, 0).Total(), std::numeric_limits<std::int64_t>::min());
}

// The events of one streamed answer, with its usage spread over a start and two
// deltas (running values), and the lines that count nothing.
std::vector<std::string> MessagesStream() {
  return {
      "event: message_start",
      R"(data: {"type":"message_start","message":{"id":"m","usage":{"input_tokens":20,"output_tokens":1,"cache_read_input_tokens":4}}})",
      "",
      "event: content_block_delta",
      R"(data: {"type":"content_block_delta","delta":{"text":"a \"usage\" word"}})",
      "",
      "data: [DONE]",
      "",
      "data: {not json \"usage\"",
      "",
      R"(data:{"type":"message_delta","usage":{"output_tokens":30}})",
      "",
      R"(data: {"type":"message_delta","usage":{"input_tokens":20,"output_tokens":50}})",
      "",
  };
}

std::string Join(const std::vector<std::string>& lines, const std::string& eol) {
  std::string out;
  for (const std::string& l : lines) out += l + eol;
  return out;
}

// Each counter's largest value over the stream, whichever line ending separates the
// events, and however the stream is cut into pieces.
TEST(UsageTest, StreamsCountEachCountersMaximumWithEveryLineEnding) {
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(eol == "\n" ? "LF" : eol == "\r\n" ? "CRLF" : "CR");
    const std::string stream = Join(MessagesStream(), eol);
    EXPECT_EQ(ParseUsageSSE(stream), U(20, 50, 4));
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
      SCOPED_TRACE(piece);
      UsageMeter meter;
      for (std::size_t i = 0; i < stream.size(); i += piece) meter.Write(std::string_view(stream).substr(i, piece));
      meter.Finish();
      EXPECT_EQ(meter.Counted(), U(20, 50, 4));
      EXPECT_TRUE(meter.Seen());
    }
    // Two pieces cut at every byte: the lines that name no usage are passed over in
    // one search, which must neither lose a line end nor count half a line.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      UsageMeter meter;
      meter.Write(std::string_view(stream).substr(0, cut));
      meter.Write(std::string_view(stream).substr(cut));
      meter.Finish();
      ASSERT_EQ(meter.Counted(), U(20, 50, 4)) << "cut at " << cut;
    }
  }
}

TEST(UsageTest, ResponsesStreamsCountTheCompletedResponse) {
  EXPECT_EQ(ParseUsageSSE("event: response.completed\ndata: {\"type\":\"response.completed\",\"usage\":{\"input_tokens\":9}}\n\n"),
            U(0, 0, 0));
  EXPECT_EQ(ParseUsageSSE("data: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
                          "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":9,"
                          "\"output_tokens\":3,\"input_tokens_details\":{\"cached_tokens\":2}}}}\n\n"),
            U(9, 3, 2));
}

// The last block counts without a separator after it, also when the stream was cut off
// there; a line cut in the middle counts nothing.
TEST(UsageTest, TheLastBlockCountsAndACutLineDoesNot) {
  const std::string start =
      R"(data: {"type":"message_start","message":{"usage":{"input_tokens":7,"output_tokens":1}}})";
  const std::string delta = R"(data: {"type":"message_delta","usage":{"output_tokens":12}})";
  EXPECT_EQ(ParseUsageSSE(start + "\n\n" + delta), U(7, 12, 0));
  EXPECT_EQ(ParseUsageSSE(start + "\n\n" + delta + "\n"), U(7, 12, 0));
  EXPECT_EQ(ParseUsageSSE(start + "\r\n\r\n" + delta.substr(0, delta.size() - 4)), U(7, 1, 0));

  UsageMeter meter;
  meter.Write(start + "\n\n");
  EXPECT_EQ(meter.Counted(), U(7, 1, 0));  // counted as soon as its line ends
  meter.Write(delta);
  EXPECT_EQ(meter.Counted(), U(7, 1, 0));  // not before its end, or the stream's
  meter.Finish();
  EXPECT_EQ(meter.Counted(), U(7, 12, 0));
  EXPECT_FALSE(UsageMeter().Seen());
}

// The key is found wherever it lies in a piece, behind near misses ("u" and "g" three
// apart, a key cut short) and lines that count nothing, whatever their length.
TEST(UsageTest, TheUsageKeyIsFoundAtEveryOffset) {
  const std::string decoys = "uxxg usage: ugly u__g usag ";
  for (std::size_t pad = 0; pad < 100; ++pad) {
    SCOPED_TRACE(pad);
    std::string filler;
    while (filler.size() < pad) filler += decoys;
    filler.resize(pad);
    const std::string quiet = "data: {\"type\":\"content_block_delta\",\"text\":\"" + filler + "\"}\n\n";
    const std::string counted =
        "data: {\"type\":\"message_delta\",\"pad\":\"" + filler + "\",\"usage\":{\"output_tokens\":" +
        std::to_string(pad + 1) + "}}\n\n";
    EXPECT_EQ(ParseUsageSSE(counted), U(0, static_cast<std::int64_t>(pad) + 1, 0));
    EXPECT_EQ(ParseUsageSSE(quiet + quiet + counted + quiet), U(0, static_cast<std::int64_t>(pad) + 1, 0));
    EXPECT_EQ(ParseUsageSSE(quiet + "data: {\"type\":\"message_delta\",\"usag\":{\"output_tokens\":9}}\n\n"),
              U(0, 0, 0));
  }
}

// An event split across relay pieces of 32 KiB counts once, when its line is whole; a
// line past the bound is skipped without losing the events after it.
TEST(UsageTest, LongLinesAcrossPieces) {
  const std::string pad(40000, 'x');
  const std::string big = R"(data: {"type":"message_delta","pad":")" + pad + R"(","usage":{"output_tokens":77}})";
  UsageMeter meter;
  meter.Write(big.substr(0, 32768));
  EXPECT_EQ(meter.Counted(), U(0, 0, 0));
  meter.Write(big.substr(32768) + "\n\n");
  EXPECT_EQ(meter.Counted(), U(0, 77, 0));

  const std::string huge = R"(data: {"type":"message_delta","usage":{"output_tokens":999},"pad":")" +
                           std::string(UsageMeter::kMaxLine, 'y') + "\"}";
  UsageMeter bounded;
  bounded.Write(huge.substr(0, 1000));
  bounded.Write(huge.substr(1000));
  bounded.Write("\n\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\n\n");
  bounded.Finish();
  EXPECT_EQ(bounded.Counted(), U(0, 5, 0));
}

}  // namespace
}  // namespace tavix::shareendpoint
