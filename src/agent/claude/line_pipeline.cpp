#include "agent/claude/line_pipeline.h"

#include <algorithm>
#include <system_error>

#include "base/strings.h"
#include "base/thread_name.h"
#include "base/usable_cores.h"

namespace tavix::agent {

std::string_view claudeTrimmedLine(std::string_view s, std::string& scratch) { return trimmedStreamLine(s, scratch); }

std::size_t claudeStreamDecoders() {
  const std::size_t cores = UsableCores();
  return cores > 6 ? 4 : cores > 4 ? 3 : cores > 2 ? 2 : 1;
}

namespace {
// Spent batches kept for reuse: enough for a full read-ahead of usual batches.
constexpr std::size_t kMaxSpareBatches = 24;
}  // namespace

claudeLinePipeline::claudeLinePipeline(LineReader::Source source, std::function<void()> interrupt,
                                       claudeLinePipelineOptions opts)
    : opts_(opts), interrupt_(std::move(interrupt)) {
  reader_ = PooledThread([this, source = std::move(source)]() mutable {
    SetThreadName("claude read");
    readLoop(std::move(source));
  });
}

void claudeLinePipeline::Release() {
  bool readerRunning;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    readerRunning = !readerEnded_;
    // What nobody reads or decodes any more; a batch that a thread is decoding stays
    // in flight until it has been joined.
    for (std::unique_ptr<Batch>& b : pool_) garbage_.push_back(std::move(b));
    pool_.clear();
    std::erase_if(inFlight_, [&](std::unique_ptr<Batch>& b) {
      const bool decoding = !b->done && std::find(todo_.begin(), todo_.end(), b.get()) == todo_.end();
      if (!decoding) garbage_.push_back(std::move(b));
      return !decoding;
    });
    todo_.clear();
    callerHolds_ = false;
  }
  work_.notify_all();
  room_.notify_all();
  if (readerRunning && interrupt_) interrupt_();
}

claudeLinePipeline::~claudeLinePipeline() {
  Release();
  reader_.join();
  // The reader started every decoder there is; it has ended, so the list is settled.
  for (std::jthread& d : decoders_) d.join();
}

void claudeLinePipeline::freeGarbage(std::unique_lock<std::mutex>& lk) {
  while (!garbage_.empty()) {
    std::unique_ptr<Batch> b = std::move(garbage_.back());
    garbage_.pop_back();
    lk.unlock();
    b.reset();
    lk.lock();
  }
}

std::unique_ptr<claudeLinePipeline::Batch> claudeLinePipeline::takeSpare() {
  {
    std::lock_guard lk(mu_);
    if (!pool_.empty()) {
      std::unique_ptr<Batch> b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
  }
  return std::make_unique<Batch>();
}

void claudeLinePipeline::readLoop(LineReader::Source source) {
  // The batch in hand goes out before the reader may wait for more output, so that a
  // line read is never held back behind a read.
  LineReader lines(
      [this, &source](char* b, std::size_t n) -> tavix::Result<std::size_t> {
        if (!publish()) return Fail(ErrQueueClosed);
        return source(b, n);
      },
      opts_.lineInitialBuffer, opts_.lineMaxBytes);
  tavix::Error err;
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      err = next.error();
      break;
    }
    if (!*next) break;
    if (!filling_) filling_ = takeSpare();
    Batch& b = *filling_;
    const std::string_view line = **next;
    b.spans.emplace_back(b.bytes.size(), line.size());
    b.bytes.append(line);
    b.bytes.push_back('\n');
    if (b.bytes.size() >= opts_.batchBytes && !publish()) break;
  }
  publish();
  {
    std::lock_guard lk(mu_);
    readerEnded_ = true;
    readErr_ = err;
  }
  ready_.notify_all();
}

bool claudeLinePipeline::publish() {
  if (!filling_ || filling_->spans.empty()) {
    std::lock_guard lk(mu_);
    return !closed_;
  }
  Batch& b = *filling_;
  // The slack the in-place decoding reads past each line's end.
  b.bytes.append(claudeLineDecoder::kDecodeSlack, '\0');
  b.lines.resize(b.spans.size());
  for (std::size_t i = 0; i < b.spans.size(); ++i) {
    b.lines[i].raw = std::string_view(b.bytes).substr(b.spans[i].first, b.spans[i].second);
  }
  const bool inlineDecode = b.spans.size() <= opts_.inlineLines;
  if (inlineDecode) {
    decode(b, readerDecoder_);
    b.done = true;
  }
  const std::size_t size = b.Size();
  bool startDecoders = false, callerIdle = false;
  {
    std::unique_lock lk(mu_);
    auto room = [&] {
      return closed_ || inFlightBytes_ == 0 || inFlightBytes_ + size <= opts_.readAheadBytes;
    };
    // Held back, the reader decodes the oldest queued batch rather than sit idle.
    while (!room()) {
      if (todo_.empty()) {
        room_.wait(lk);
      } else {
        Batch* queued = todo_.front();
        todo_.pop_front();
        decodeUnlocked(lk, *queued, readerDecoder_);
      }
    }
    if (closed_) return false;
    inFlightBytes_ += size;
    peakBytes_ = std::max(peakBytes_, inFlightBytes_);
    if (!inlineDecode) {
      todo_.push_back(filling_.get());
      startDecoders = !decodersStarted_;
      decodersStarted_ = true;
    }
    callerIdle = inFlight_.empty();
    inFlight_.push_back(std::move(filling_));
  }
  if (inlineDecode || callerIdle) {
    // A caller that has applied everything decodes the batch itself rather than wait
    // for a decoder (at the first large batch, for the decoders to start).
    ready_.notify_one();
  }
  if (!inlineDecode) work_.notify_one();
  if (startDecoders) {
    try {
      for (std::size_t i = 0; i < opts_.decoders; ++i) {
        decoders_.emplace_back([this] {
          SetThreadName("claude decode");
          decodeLoop();
        });
      }
    } catch (const std::system_error&) {
      // Fewer decoders (or none) than asked: queued batches are still decoded, by the
      // reader while it waits for room and by the caller for the batch it wants next.
    }
  }
  return true;
}

void claudeLinePipeline::decode(Batch& b, claudeLineDecoder& decoder) const {
  std::string scratch;
  // Usually a message or so per line: the room is taken once rather than grown into.
  if (opts_.buildMessages) b.messages.reserve(b.lines.size() + b.lines.size() / 2);
  for (claudeDecodedLine& l : b.lines) {
    l.built = false;
    const std::string_view line = claudeTrimmedLine(l.raw, scratch);
    if (line.empty()) {
      l.fast = false;
      continue;
    }
    // A line that is not a trimmed copy lies in the batch with the slack after it.
    const bool inPlace = line.data() != scratch.data();
    l.fast = inPlace ? decoder.DecodeInPlace(line, l.event) : decoder.Decode(line, l.event);
    if (l.fast && opts_.buildMessages) claudeBuildLineMessages(l, b.messages);
  }
}

void claudeLinePipeline::decodeUnlocked(std::unique_lock<std::mutex>& lk, Batch& b,
                                        claudeLineDecoder& decoder) {
  lk.unlock();
  decode(b, decoder);
  lk.lock();
  b.done = true;
  // Only the front batch can be waited for; a later one is found done in its turn.
  // (Once released, nothing may be in flight but what is being decoded.)
  if (!inFlight_.empty() && inFlight_.front().get() == &b) ready_.notify_one();
}

void claudeLinePipeline::decodeLoop() {
  claudeLineDecoder decoder;
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return closed_ || !todo_.empty(); });
    if (closed_) {
      freeGarbage(lk);
      return;
    }
    Batch* b = todo_.front();
    todo_.pop_front();
    decodeUnlocked(lk, *b, decoder);
  }
}

claudeLineBatch* claudeLinePipeline::Next() {
  std::unique_lock lk(mu_);
  if (callerHolds_) {
    std::unique_ptr<Batch> spent = std::move(inFlight_.front());
    inFlight_.pop_front();
    callerHolds_ = false;
    inFlightBytes_ -= spent->Size();
    room_.notify_one();
    // A batch that took a huge line gives its room back rather than keep it.
    if (spent->bytes.capacity() <= 4 * opts_.batchBytes && pool_.size() < kMaxSpareBatches) {
      spent->bytes.clear();
      spent->spans.clear();
      spent->messages.clear();
      spent->done = false;
      pool_.push_back(std::move(spent));
    }
  }
  for (;;) {
    if (inFlight_.empty() ? readerEnded_ : inFlight_.front()->done) break;
    // The batch wanted next is still queued: decoded here rather than waited for.
    if (!inFlight_.empty() && !todo_.empty() && todo_.front() == inFlight_.front().get()) {
      todo_.pop_front();
      decodeUnlocked(lk, *inFlight_.front(), callerDecoder_);
    } else {
      ready_.wait(lk);
    }
  }
  if (inFlight_.empty()) return nullptr;
  callerHolds_ = true;
  return inFlight_.front().get();
}

tavix::Error claudeLinePipeline::Err() {
  std::lock_guard lk(mu_);
  return readErr_;
}

std::size_t claudeLinePipeline::PeakBytesInFlight() {
  std::lock_guard lk(mu_);
  return peakBytes_;
}

}  // namespace tavix::agent
