// The Claude reader's stages on a scripted source: every line comes back once, in
// order, decoded as a decoder of its own would decode it, whoever decoded it and
// however the source cut the bytes; the read-ahead stays within its budget; an error
// or a line too long ends the stream after every line before it; and destroying the
// stages while they hold batches, wait for room or wait for output leaves nothing
// running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/claude/line_pipeline.h"
#include "base/error.h"
#include "support/pinned_thread.h"

namespace tavix::agent {
namespace {

// Gives `data` in pieces of the sizes in `cuts` (repeated), then end of input or `end`.
class ScriptedSource {
 public:
  ScriptedSource(std::string data, std::vector<std::size_t> cuts, tavix::Error end = {})
      : data_(std::move(data)), cuts_(std::move(cuts)), end_(std::move(end)) {}

  LineReader::Source source() {
    return [this](char* b, std::size_t n) -> tavix::Result<std::size_t> {
      std::lock_guard lk(mu_);
      if (pos_ == data_.size()) {
        if (end_) return Fail(end_);
        return std::size_t{0};
      }
      std::size_t k = std::min({n, cuts_[calls_++ % cuts_.size()], data_.size() - pos_});
      std::memcpy(b, data_.data() + pos_, k);
      pos_ += k;
      return k;
    };
  }
  std::size_t given() {
    std::lock_guard lk(mu_);
    return pos_;
  }

 private:
  std::mutex mu_;
  std::string data_;
  std::vector<std::size_t> cuts_;
  tavix::Error end_;
  std::size_t pos_ = 0, calls_ = 0;
};

std::string assistantText(std::size_t i) {
  return R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"line )" +
         std::to_string(i) + R"("}]}})";
}

// A stream that mixes every kind of line: taken ones (assistant, user), ones the
// general way reads (system, result, a repeated key), ones nothing reads (garbage),
// blank ones, and a CRLF ending.
std::vector<std::string> mixedLines(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 7) {
      case 0:
      case 1:
        out.push_back(assistantText(i));
        break;
      case 2:
        out.push_back(R"({"type":"system","subtype":"status","session_id":"s)" + std::to_string(i) +
                      R"("})");
        break;
      case 3:
        out.push_back(
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" +
            std::to_string(i) + R"(","content":"ok"}]}})");
        break;
      case 4:
        out.push_back("   ");
        break;
      case 5:
        out.push_back(R"({"type":"assistant","type":"assistant","message":{"content":[]}})");
        break;
      default:
        out.push_back("not json " + std::to_string(i));
    }
  }
  return out;
}

// Every fifth line ends in CRLF unless `lf`.
std::string joined(const std::vector<std::string>& lines, bool lf = false) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i)
    s += lines[i] + (i % 5 == 4 && !lf ? "\r\n" : "\n");
  return s;
}

// Takes every batch; the lines as read, checking each against a decoder of its own.
std::vector<std::string> drain(claudeLinePipeline& p, const claudeLinePipelineOptions& o) {
  claudeLineDecoder reference;
  claudeLineEvent want;
  std::vector<std::string> got;
  while (claudeLineBatch* b = p.Next()) {
    EXPECT_FALSE(b->lines.empty()) << "a batch holds at least one line";
    std::size_t made = 0;
    for (claudeDecodedLine& l : b->lines) {
      got.emplace_back(l.raw);
      std::string scratch;
      std::string_view trimmed = claudeTrimmedLine(l.raw, scratch);
      const bool fast = !trimmed.empty() && reference.Decode(trimmed, want);
      EXPECT_EQ(l.fast, fast) << l.raw;
      EXPECT_EQ(l.built, fast && o.buildMessages) << l.raw;
      if (l.built) {
        // The line's own messages, after those of the lines before it.
        EXPECT_GE(l.messagesEnd, made);
        std::vector<Message> own;
        std::string text;
        if (want.type == "assistant") {
          claudeAssistantMessages(want.message, own, text, TraceCallback());
          EXPECT_EQ(l.text, text);
        } else {
          claudeUserMessages(
              want.message, [&]() -> std::vector<std::string>& { return want.toolResultTexts; },
              own, TraceCallback());
        }
        EXPECT_EQ(l.messagesEnd - made, own.size()) << l.raw;
        for (std::size_t i = 0; i < own.size() && made + i < l.messagesEnd; ++i) {
          EXPECT_EQ(b->messages[made + i].Type, own[i].Type);
          EXPECT_EQ(b->messages[made + i].Content, own[i].Content);
          EXPECT_EQ(b->messages[made + i].CallID, own[i].CallID);
          EXPECT_EQ(b->messages[made + i].Output, own[i].Output);
        }
        made = l.messagesEnd;
      } else if (l.fast) {
        EXPECT_EQ(l.event.type, want.type);
        EXPECT_EQ(l.event.message.content.size(), want.message.content.size());
        for (std::size_t i = 0;
             i < std::min(want.message.content.size(), l.event.message.content.size()); ++i)
          EXPECT_EQ(l.event.message.content[i].text, want.message.content[i].text);
      }
    }
    EXPECT_EQ(made, b->messages.size()) << "every message made ahead belongs to a line";
  }
  return got;
}

TEST(ClaudeLinePipelineTest, EveryLineComesBackOnceInOrderWhoeverDecodedIt) {
  struct Case {
    const char* name;
    claudeLinePipelineOptions opts;
    std::vector<std::size_t> cuts;
  };
  auto opts = [](std::size_t decoders, bool build, std::size_t batchBytes,
                 std::size_t inlineLines) {
    claudeLinePipelineOptions o;
    o.decoders = decoders;
    o.buildMessages = build;
    o.batchBytes = batchBytes;
    o.inlineLines = inlineLines;
    o.readAheadBytes = 4 * batchBytes;
    o.lineInitialBuffer = 256;
    return o;
  };
  const Case cases[] = {
      {"the reader decodes everything", opts(0, true, 512, 1 << 20), {1000}},
      {"no decoder threads: the reader and the caller decode", opts(0, true, 512, 0), {1000}},
      {"one decoder, small batches, reads cut inside lines", opts(1, false, 300, 2), {7, 300, 1}},
      {"three decoders, messages made ahead", opts(3, true, 300, 2), {4096}},
      {"three decoders, a line per read", opts(3, true, 1 << 16, 1), {97}},
      {"batches of one line each", opts(2, true, 1, 0), {33, 1000}},
  };
  const std::vector<std::string> lines = mixedLines(1500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src(joined(lines), c.cuts);
    claudeLinePipeline p(src.source(), nullptr, c.opts);
    EXPECT_EQ(drain(p, c.opts), lines);
    EXPECT_FALSE(p.Err());
    EXPECT_EQ(p.Next(), nullptr) << "the end repeats";
    p.Release();  // as the run does before it waits for the agent
  }
}

// A process held to few processors (taskset, a cpuset) starts the decoders those
// processors have room for, not those of the machine; held to one, with the reader,
// the decoder and the caller all taking turns on it and the source cutting lines at
// odd places, every line still comes back once and in order.
TEST(ClaudeLinePipelineTest, OnOneAllowedProcessorEveryLineComesBackInOrder) {
  if (!testsupport::RunPinned(1, [] {})) GTEST_SKIP() << "this system holds no thread to processors";
  if (testsupport::AllowedProcessors() >= 4) {
    ASSERT_TRUE(testsupport::RunPinned(4, [] { EXPECT_EQ(claudeStreamDecoders(), 2u); }));
  }
  const std::vector<std::string> lines = mixedLines(3000);
  ASSERT_TRUE(testsupport::RunPinned(1, [&] {
    claudeLinePipelineOptions o;
    o.decoders = claudeStreamDecoders();
    EXPECT_EQ(o.decoders, 1u);
    o.buildMessages = true;
    o.batchBytes = 700;
    o.readAheadBytes = 6 * 700;
    o.inlineLines = 3;
    o.lineInitialBuffer = 512;
    ScriptedSource src(joined(lines), {1, 13, 4093, 7, 251});
    claudeLinePipeline p(src.source(), nullptr, o);
    EXPECT_EQ(drain(p, o), lines);
    EXPECT_FALSE(p.Err());
  }));
}

TEST(ClaudeLinePipelineTest, AnErrorOrATooLongLineEndsTheStreamAfterEveryLineBeforeIt) {
  struct Case {
    const char* name;
    std::string tail;
    tavix::Error end;
    std::string err;
  };
  const Case cases[] = {
      {"the source fails", "", Errorf("read failed"), "read failed"},
      {"a line over the limit",
       std::string(5000, 'x') + "\n" + assistantText(1) + "\n",
       {},
       "line longer than 4096 bytes"},
  };
  const std::vector<std::string> lines = mixedLines(800);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claudeLinePipelineOptions o;
    o.decoders = 2;
    o.batchBytes = 512;
    o.inlineLines = 1;
    o.lineInitialBuffer = 1024;
    o.lineMaxBytes = 4096;
    ScriptedSource src(joined(lines) + c.tail, {700}, c.end);
    claudeLinePipeline p(src.source(), nullptr, o);
    EXPECT_EQ(drain(p, o), lines);
    ASSERT_TRUE(p.Err());
    EXPECT_EQ(p.Err().Message(), c.err);
  }
}

// A consumer that takes its batches late never lets the reader run further ahead than
// the budget (plus the reader's own buffer and the batch it fills), and loses nothing.
TEST(ClaudeLinePipelineTest, ASlowConsumerHoldsTheReaderWithinTheBudget) {
  claudeLinePipelineOptions o;
  o.decoders = 2;
  o.batchBytes = 1024;
  o.readAheadBytes = 8 << 10;
  o.inlineLines = 1;
  o.lineInitialBuffer = 2048;
  const std::vector<std::string> lines = mixedLines(6000);
  ScriptedSource src(joined(lines, true), {512});
  claudeLinePipeline p(src.source(), nullptr, o);
  std::vector<std::string> got;
  std::size_t taken = 0;
  while (claudeLineBatch* b = p.Next()) {
    for (claudeDecodedLine& l : b->lines) {
      got.emplace_back(l.raw);
      taken += l.raw.size() + 1;
    }
    // Whatever the threads did meanwhile: what was read and not yet taken is bounded.
    const std::size_t slackPerBatch = claudeLineDecoder::kDecodeSlack + 1024 + 256;
    EXPECT_LE(src.given() - std::min(src.given(), taken),
              o.readAheadBytes + o.lineInitialBuffer + o.batchBytes + slackPerBatch * 16);
  }
  EXPECT_EQ(got, lines);
  EXPECT_LE(p.PeakBytesInFlight(), o.readAheadBytes);
}

// A source that never ends until it is interrupted, giving lines while `open`.
class EndlessSource {
 public:
  LineReader::Source source() {
    return [this](char* b, std::size_t n) -> tavix::Result<std::size_t> {
      std::unique_lock lk(mu_);
      if (!flowing_) cv_.wait(lk, [&] { return interrupted_; });
      if (interrupted_) return Fail(Errorf("file already closed"));
      std::string line = assistantText(++count_) + "\n";
      std::size_t k = std::min(n, line.size());
      std::memcpy(b, line.data(), k);
      return k;
    };
  }
  std::function<void()> interrupt() {
    return [this] {
      std::lock_guard lk(mu_);
      interrupted_ = true;
      cv_.notify_all();
    };
  }
  void block() {
    std::lock_guard lk(mu_);
    flowing_ = false;
  }
  bool interrupted() {
    std::lock_guard lk(mu_);
    return interrupted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool flowing_ = true, interrupted_ = false;
  std::size_t count_ = 0;
};

// Released first (the batches freed on the decoders as they end) or destroyed at once.
TEST(ClaudeLinePipelineTest, DestroyingItWhileItHoldsBatchesOrWaitsEndsEveryThread) {
  for (auto [blockSource, release] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(blockSource ? "the reader waits for output" : "the reader waits for room");
    SCOPED_TRACE(release ? "released, then destroyed" : "destroyed");
    EndlessSource src;
    claudeLinePipelineOptions o;
    o.decoders = 3;
    o.batchBytes = 2048;
    o.readAheadBytes = 16 << 10;
    o.inlineLines = 1;
    {
      claudeLinePipeline p(src.source(), src.interrupt(), o);
      // A few batches taken, the rest left with the decoders and the reader.
      for (int i = 0; i < 3; ++i) ASSERT_NE(p.Next(), nullptr);
      if (blockSource) src.block();
      if (release) {
        p.Release();
        p.Release();  // again: nothing more to do
      }
    }
    // The destructor returned: the reader and every decoder were joined.
    if (blockSource) {
      EXPECT_TRUE(src.interrupted()) << "a reader waiting for output is woken by the interrupt";
    }
  }
}

}  // namespace
}  // namespace tavix::agent
