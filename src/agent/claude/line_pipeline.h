// The Claude reader's stages: the agent's output is read and split into batches of
// lines on a thread of its own ("claude read"), the lines of each batch are decoded
// (the pure part: claudeLineDecoder's event, or the verdict that the line takes the
// general way) on decoder threads ("claude decode"), and the caller takes the
// batches back strictly in the order the lines came, to apply what they mean on its
// own thread. Decoding, the larger share of a line's cost, so runs beside the
// applying instead of before it.
//
// Threads and what they own:
//  - the reader thread owns the LineReader and the batch it fills; small batches (what
//    one read of a slow agent gives) it decodes itself, so a run that writes little
//    never starts a decoder and pays no hop for one;
//  - each decoder thread owns its claudeLineDecoder and, while it works on it, the
//    batch it took from the to-do list;
//  - the caller (one thread) owns the batch Next gave it until its next call of Next.
// A thread that would wait helps instead: the reader, held back by the budget,
// decodes the oldest queued batch, and the caller decodes the batch it wants next when
// no decoder has taken it yet (each with a decoder of its own). So the stream moves
// on even with no decoder thread at all.
// A batch moves between them only under mu_, with its state: everything the reader
// wrote is seen by the decoder that takes it, and everything the decoder wrote by the
// caller once the batch is done.
//
// Lock table: mu_ guards inFlight_, todo_, pool_, garbage_, inFlightBytes_, closed_,
// readerEnded_, readErr_, decodersStarted_ and every Batch's `done`. The decoders are
// started, and every thread is joined, without it held; nobody decodes or frees a
// batch with it held.
//
// Read-ahead is bounded by bytes: the reader waits before it queues a batch that
// would take the bytes in flight (queued, decoding, decoded or being applied) past
// the budget, so a caller that is held up (by a full message queue, by an approval)
// holds the reader up in turn, and the agent's pipe fills and stalls the agent.
// Nothing is dropped. A single batch larger than the budget still goes through once
// nothing else is in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/claude/claude.h"
#include "agent/pipe_io.h"
#include "base/pooled_thread.h"

namespace tavix::agent {

// The line without surrounding white space, as TrimSpace has it, without copying the
// usual line (a JSON object with at most ASCII blanks around it); `scratch` holds the
// trimmed copy of any other line.
std::string_view claudeTrimmedLine(std::string_view s, std::string& scratch);

// One line of a batch, decoded.
struct claudeDecodedLine {
  std::string_view raw;  // as read, without its "\n" (and a "\r" before it)
  bool fast = false;     // the one-pass decoder took it: `event` is the line
  claudeLineEvent event;
  // Set where the messages were made ahead (claudeBuildLineMessages): they are the
  // batch's messages up to messagesEnd, after those of the lines before; the event's
  // blocks and tool result texts are used up and gone, its model and usage are left.
  bool built = false;
  std::size_t messagesEnd = 0;
  int toolUses = 0;  // "assistant": its tool uses
  std::string text;  // "assistant": its text blocks joined
  std::pair<bool, bool> userOutcome{false,
                                    false};  // "user": permission denied, launch in the background
};

// A batch as the applying thread gets it.
struct claudeLineBatch {
  std::vector<claudeDecodedLine> lines;
  std::vector<Message> messages;  // of the lines made ahead, in line order
};

// The messages of a decoded "assistant" line's blocks, appended to `out`; its text
// blocks joined into `text`; the number of tool uses. With `trace` set, each text and
// tool use is traced as it is made.
int claudeAssistantMessages(claudeMessageContent& mc, std::vector<Message>& out, std::string& text,
                            const TraceCallback& trace);
// The messages of a "user" line's tool results, appended to `out`, and whether one
// reports a permission that was not granted, or a launch in the background.
// `resultTexts` gives the content texts of the tool_result blocks, asked for only when
// there is one.
std::pair<bool, bool> claudeUserMessages(
    claudeMessageContent& mc, const std::function<std::vector<std::string>&()>& resultTexts,
    std::vector<Message>& out, const TraceCallback& trace);
// Makes the untraced messages of a line the one-pass decoder took, ahead of the run.
void claudeBuildLineMessages(claudeDecodedLine& line, std::vector<Message>& out);

// The decoder threads of a long stream: as many as the processors this process may run
// on have room for beside the reader, the applying thread, the consumer and the agent,
// up to four (more measured no faster on eight cores). The processors the machine has
// but the affinity mask keeps the process off (taskset, a cpuset) are no room at all.
std::size_t claudeStreamDecoders();

struct claudeLinePipelineOptions {
  std::size_t readAheadBytes = std::size_t{1} << 20;  // the bytes of lines in flight
  std::size_t batchBytes = std::size_t{64} << 10;     // a batch is cut once it holds this many
  // Threads started at the first large batch; with none, the reader (while it waits
  // for room) and the caller (for the batch it wants next) decode every batch.
  std::size_t decoders = 1;
  std::size_t inlineLines = 16;  // batches of at most this many lines: decoded by the reader
  bool buildMessages = false;    // make the untraced messages ahead
  std::size_t lineInitialBuffer = kStreamLineInitialBuffer;
  std::size_t lineMaxBytes = kStreamLineMaxBytes;
};

class claudeLinePipeline {
 public:
  // Starts the reader on `source` (the agent's output). `interrupt` makes a source
  // that is blocked return (the pipe closed); the destructor calls it only when the
  // reader has not ended by itself, that is when the caller stopped taking batches
  // before the end.
  claudeLinePipeline(LineReader::Source source, std::function<void()> interrupt,
                     claudeLinePipelineOptions opts = {});
  ~claudeLinePipeline();
  claudeLinePipeline(const claudeLinePipeline&) = delete;
  claudeLinePipeline& operator=(const claudeLinePipeline&) = delete;

  // The next batch, its lines in order, waiting for it; the previous batch is given
  // back (it is invalid from here). Null at the end of the stream, after every line
  // read before it; Err() then tells why it ended. The caller may take the batch's
  // messages and whatever its lines hold.
  claudeLineBatch* Next();
  // Why reading ended: the source's error or a line too long; empty at end of input.
  // Valid once Next returned empty.
  tavix::Error Err();
  // Ends the pipeline without waiting: a reader still running is interrupted, and the
  // batches are freed on the decoder threads as they end, so that the caller can go on
  // (to wait for the agent, say) meanwhile. The batch Next gave last is invalid from
  // here, and Next must not be called again; the destructor joins the threads.
  void Release();

  // What Next has seen so far; for tests of the bound.
  std::size_t PeakBytesInFlight();

 private:
  struct Batch : claudeLineBatch {
    std::string bytes;  // the lines, each followed by "\n", then kDecodeSlack zero bytes
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length of each line
    bool done = false;
    std::size_t Size() const { return bytes.size(); }
  };

  void readLoop(LineReader::Source source);
  // Queues the batch in hand (waiting for room in the budget); false once closed.
  bool publish();
  void decodeLoop();
  void decode(Batch& b, claudeLineDecoder& decoder) const;
  // Decodes `b` (taken off the to-do list) with mu_ released, then marks it done.
  void decodeUnlocked(std::unique_lock<std::mutex>& lk, Batch& b, claudeLineDecoder& decoder);
  std::unique_ptr<Batch> takeSpare();
  // Frees the released batches one at a time with mu_ released; a decoder's last work.
  void freeGarbage(std::unique_lock<std::mutex>& lk);

  const claudeLinePipelineOptions opts_;
  const std::function<void()> interrupt_;

  // The reader thread's own.
  std::unique_ptr<Batch> filling_;
  claudeLineDecoder readerDecoder_;
  // The caller's own: it decodes the batch it wants next when no decoder has taken it.
  claudeLineDecoder callerDecoder_;

  std::mutex mu_;
  std::condition_variable ready_;                // the front batch is done, or the reader ended
  std::condition_variable work_;                 // a batch to decode, or closed
  std::condition_variable room_;                 // bytes in flight went down, or closed
  std::deque<std::unique_ptr<Batch>> inFlight_;  // in line order; front: the caller's, or next
  std::deque<Batch*> todo_;                      // queued for a decoder, in line order
  std::vector<std::unique_ptr<Batch>> pool_;     // spent batches kept for their room
  std::vector<std::unique_ptr<Batch>> garbage_;  // released, for the decoders to free
  std::size_t inFlightBytes_ = 0, peakBytes_ = 0;
  bool callerHolds_ = false;  // inFlight_.front() is the batch Next gave last
  bool closed_ = false, readerEnded_ = false, decodersStarted_ = false;
  tavix::Error readErr_;

  // Started by the reader thread, joined by the destructor. Plain threads: decoders
  // that started as fast as parked threads do took batches the reader and the caller
  // would have decoded themselves, and the hand-overs made a long stream slower.
  std::vector<std::jthread> decoders_;
  PooledThread reader_;                 // last: started after everything above exists
};

}  // namespace tavix::agent
