// agy in print mode: its answer is plain text on standard output; the conversation id,
// its own print timeout and provider failures are read from the log file it is told
// to write, and an answer that never reached standard output is recovered from the
// conversation's transcript.
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <chrono>
#include <sstream>
#include <mutex>
#include <set>
#include <string>

#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/oneshot/oneshot.h"
#include "agent/pipe_io.h"
#include "agent/run_support.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

// Both Execute methods copy this into their process spec when a run starts, so changing it affects
// only runs started afterwards.
Duration oneshotKillGrace = std::chrono::seconds(5);

namespace {

using Clock = std::chrono::steady_clock;

constexpr Duration kAgyWaitDelay = std::chrono::seconds(10);
constexpr Duration kAgyModelsTimeout = std::chrono::seconds(10);
constexpr Duration kAgyModelsCacheTTL = std::chrono::seconds(60);
// Used when a run has no timeout of its own: buildAntigravityArgs then still passes an explicit
// limit, written as 24h0m0s.
constexpr Duration kDefaultPrintTimeout = std::chrono::hours(24);

// The group holds the bare id without "conversation=". The static is compiled on the first call
// and shared by later ones, as in the other pattern functions here.
const RE2& conversationRe() {
  static const RE2 re(
      "conversation=([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  return re;
}
const RE2& printTimeoutRe() {
  static const RE2 re(R"(Print mode: timed out after \d+ polls)");
  return re;
}
// "." stops at a line end, as the log is read line-agnostic otherwise.
const RE2& providerErrorRe() {
  static const RE2 re(R"(agent executor error:\s*(.+))");
  return re;
}
const RE2& appDataDirRe() {
  static const RE2 re(R"(CLI app data directory:\s*(.+))");
  return re;
}

// An empty path and a failed read both give an empty text, so the readers built on this report
// "nothing found" rather than an error.
std::string readLog(const std::string& path) {
  if (path.empty()) return {};
  return ReadRegularFile(path).value_or("");
}

// The group of the last match in the text.
std::string lastMatch(const std::string& text, const RE2& re) {
  // FindAndConsume moves input past each match, so last is overwritten until nothing more matches:
  // with "conversation=A" and later "conversation=B" style entries the later id wins. The pattern
  // must have exactly one group to fill, and no match leaves last empty.
  re2::StringPiece input(text);
  std::string group, last;
  while (RE2::FindAndConsume(&input, re, &group)) last = group;
  return last;
}

// The file exists, empty, before agy starts. Ownership passes to the caller: read() removes it at
// the end of a run, and Execute removes it when the program could not be started.
tavix::Result<std::string> createLogFile() {
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string pattern = JoinPath(tmp, "tavix-agy-log-XXXXXX.log");
  // mkstemps replaces the six X in place, so pattern becomes the real path. The 4 is the length of
  // ".log" and has to change with that suffix.
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return Fail(Wrap(PathErr("open", pattern, errno), "create agy log file"));
  ::close(fd);
  return pattern;
}

// One cache for the whole process; mu guards the map. Entries are replaced by a newer listing,
// never erased.
struct modelCache {
  std::mutex mu;
  // The time of the listing and the ids it gave, by executable path.
  std::map<std::string, std::pair<Clock::time_point, std::vector<std::string>>> byExecutable;
};
modelCache& models() {
  static modelCache c;
  return c;
}

// State of one agy run. Execute fills it before the program starts; the worker callback holds a
// shared pointer to it, so it outlives Execute.
struct agyRun : processRun {
  Config cfg;
  std::string logFile;
  std::shared_ptr<stderrTail> tail;

  // The result of TrySend is ignored and nothing is retried here. The final output is gathered
  // separately in read(), so it does not depend on the message having been taken.
  void send(Message m) { messages->TrySend(std::move(m)); }

  // The order matters: standard output is read to its end, then the exit status is collected, then
  // the log and perhaps the transcript are consulted, and only then is the log file deleted and
  // the run finished.
  void read() {
    auto start = Clock::now();
    send(Message{.Type = std::string(MessageStatus), .Status = "running"});
    std::string output;
    readProcessLines(*this, "agy", kStreamLineMaxBytes, [&](std::string_view line) {
      // A separator goes in only once there is text, so leading blank lines vanish while inner
      // ones stay: "", "a", "", "b" becomes "a", an empty line, "b". Blank lines are kept in the
      // output but send no message.
      if (!output.empty()) output += "\n";
      output += line;
      if (!TrimSpace(line).empty()) send(Message{.Type = std::string(MessageText), .Content = std::string(line)});
    });
    tavix::Error exitErr = proc->Wait();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Read before the log file is removed; the id serves both the transcript lookup and the
    // session id of the result.
    const std::string conversation = readAntigravityConversationID(logFile);

    std::string status = "completed", error;
    // The same function and timeout as in buildAntigravityArgs, so the error below names the limit
    // agy was really given.
    const Duration printTimeout = antigravityPrintTimeout(opts.Timeout);
    // Only a run that ended by itself with a zero exit says more in its log.
    if (settleProcessRun(runCtx, exitErr, "agy", opts.Timeout, status, error)) {
      // settled
    } else if (antigravityPrintTimedOut(logFile)) {
      status = "timeout";
      error = "agy --print-timeout elapsed after " + antigravityFormatTimeout(printTimeout) +
              " waiting for the agent response; a long-running command likely outlived the print timeout";
    } else if (std::string provider = antigravityProviderError(logFile); !provider.empty()) {
      status = "failed";
      error = "agy provider error: " + provider;
    }
    error = withAgentStderr(error, "agy", tail->Tail());
    // Only a run that still counts as completed is recovered, so a failure or timeout is never
    // covered by an old answer. Output of nothing but white space counts as empty and is replaced,
    // not extended.
    if (status == "completed" && TrimSpace(output).empty()) {
      std::string recovered = readAntigravityTranscriptOutput(logFile, conversation);
      if (!recovered.empty()) {
        send(Message{.Type = std::string(MessageText), .Content = recovered});
        log.Info("agy recovered empty stdout from transcript", {{"bytes", static_cast<std::int64_t>(recovered.size())}});
        output = std::move(recovered);
      }
    }
    log.Info("agy finished", {{"pid", proc->Pid()}, {"status", status}, {"duration", ms}});

    agent::Result result;
    result.Status = status;
    result.Output = output;
    result.Error = error;
    result.DurationMs = ms.count();
    // A later run can continue this conversation by passing the id as ResumeSessionID, which
    // becomes --conversation. It is empty when the log named none.
    result.SessionID = conversation;
    ::unlink(logFile.c_str());
    finishProcessRun(*this, std::move(result));
  }
};

}  // namespace

Duration antigravityPrintTimeout(Duration timeout) {
  return timeout > Duration::zero() ? timeout : kDefaultPrintTimeout;
}

// Fractions of a second are cut off, not rounded. 3725 s gives 1h2m5s, 90 s gives 1m30s, and
// larger units bring the smaller ones along even when zero.
std::string antigravityFormatTimeout(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Without this floor, 500 ms would be written as 0s; zero and negative durations also become 1s.
  if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
  long long s = secs.count();
  long long h = s / 3600, m = (s % 3600) / 60;
  s %= 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

std::vector<std::string> buildAntigravityArgs(const std::string& prompt, const std::string& logFile,
                                              Duration timeout, const tavix::Logger& logger,
                                              const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", prompt, "--dangerously-skip-permissions"};
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  args.insert(args.end(), {"--print-timeout", antigravityFormatTimeout(antigravityPrintTimeout(timeout))});
  args.insert(args.end(), {"--log-file", logFile});
  if (!opts.ResumeSessionID.empty()) args.insert(args.end(), {"--conversation", opts.ResumeSessionID});
  if (!opts.Cwd.empty()) args.insert(args.end(), {"--add-dir", CleanPath(opts.Cwd)});
  // ExtraArgs come before CustomArgs, and both pass the same filter, so neither list can bring in
  // an argument that antigravityBlockedArgs rules out.
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    std::vector<std::string> kept = filterCustomArgs(*list, antigravityBlockedArgs(), logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

// The comparison is byte for byte: a different case or a stray space counts as another model. The
// error lists every available id so that the caller can choose.
tavix::Error antigravityModelError(const std::string& model, const std::vector<std::string>& available) {
  if (model.empty() || available.empty()) return {};
  for (const std::string& id : available) {
    if (id == model) return {};
  }
  return Errorf("antigravity model {} is not available from `agy models`; pick one of: {}", Quote(model),
                JoinStrings(available, ", "));
}

// The lock is held for the lookup and for the store, but not while the program runs, so a slow
// listing does not block other callers. Two callers that both miss may each run the command; the
// later store wins.
std::vector<std::string> listAntigravityModels(const Context& ctx, const std::string& executable,
                                               const std::vector<std::string>& env) {
  modelCache& cache = models();
  {
    std::lock_guard lk(cache.mu);
    auto it = cache.byExecutable.find(executable);
    // The age is measured on the steady clock, so changes of the wall clock neither expire nor
    // prolong an entry.
    if (it != cache.byExecutable.end() && Clock::now() - it->second.first < kAgyModelsCacheTTL) {
      return it->second.second;
    }
  }
  ProcessSpec spec;
  spec.program = executable;
  spec.args = {"models"};
  spec.env = env;
  spec.timeout = kAgyModelsTimeout;
  spec.killGrace = Duration::zero();
  spec.outputLimit = 1 << 20;
  auto ran = RunProcess(ctx, spec);
  std::vector<std::string> ids;
  // The empty list makes antigravityModelError accept the requested model, so a failed listing
  // does not stop the run.
  if (!ran) return ids;
  std::set<std::string> seen;
  for (const std::string& line : Split(ran->out, "\n")) {
    std::string id = TrimSpace(line);
    // insert reports true only for an id not seen before, so duplicates drop out while the
    // program's own order is kept.
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  }
  // An empty listing is not stored; the next call asks the program again instead of repeating
  // "nothing known" for a minute.
  if (!ids.empty()) {
    std::lock_guard lk(cache.mu);
    cache.byExecutable[executable] = {Clock::now(), ids};
  }
  return ids;
}

std::string readAntigravityConversationID(const std::string& logFile) {
  return lastMatch(readLog(logFile), conversationRe());
}

bool antigravityPrintTimedOut(const std::string& logFile) {
  std::string text = readLog(logFile);
  return !text.empty() && RE2::PartialMatch(text, printTimeoutRe());
}

// The last error in the log is the one reported. A blank result means no provider error to read().
std::string antigravityProviderError(const std::string& logFile) {
  return TrimSpace(lastMatch(readLog(logFile), providerErrorRe()));
}

// Takes the first match in the log, unlike the conversation id and provider error, which take the
// last.
std::string readAntigravityAppDataDir(const std::string& logFile) {
  std::string text = readLog(logFile);
  std::string group;
  if (text.empty() || !RE2::PartialMatch(text, appDataDirRe(), &group)) return {};
  return TrimSpace(group);
}

// Both parts of the path come from the log, the directory and the conversation id, so this must
// run before the log file is deleted. Lines that are not usable records are passed over.
std::string readAntigravityTranscriptOutput(const std::string& logFile, const std::string& conversationID) {
  if (logFile.empty() || conversationID.empty()) return {};
  const std::string appData = readAntigravityAppDataDir(logFile);
  if (appData.empty()) return {};
  const std::string path = JoinPath(appData, "brain", conversationID, ".system_generated", "logs", "transcript.jsonl");
  // The agent program's folder: only a bounded regular file is read.
  auto transcript = ReadRegularFile(path);
  if (!transcript) return {};
  std::istringstream file(std::move(*transcript));
  std::vector<std::string> texts;
  for (std::string line; std::getline(file, line);) {
    // A line past the reader's limit ends the reading with what was gathered.
    if (line.size() >= kStreamLineMaxBytes) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto rec = ParseJSON(line);
    if (!rec || !rec->is_object()) continue;
    std::string type, source, status;
    // A field that does not decode drops this record only; reading goes on with the next line.
    if (ReadField(*rec, "type", type) || ReadField(*rec, "source", source) || ReadField(*rec, "status", status)) {
      continue;
    }
    // Each user input discards the answers gathered so far. For answer A, a user input, then
    // answers B and C, the result is B and C with an empty line between them.
    if (type == "USER_INPUT") {
      texts.clear();
    } else if (type == "PLANNER_RESPONSE" && source == "MODEL" && status == "DONE") {
      const Json* content = FindKey(*rec, "content");
      // Blank content is left out, since it would add only a separator; other content is kept
      // untrimmed.
      if (content && content->is_string() && !TrimSpace(content->get<std::string>()).empty()) {
        texts.push_back(content->get<std::string>());
      }
    }
  }
  return JoinStrings(texts, "\n\n");
}

tavix::Result<std::shared_ptr<Session>> antigravityBackend::Execute(const Context& ctx, const std::string& prompt,
                                                                    ExecOptions opts) {
  auto run = std::make_shared<agyRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->opts = std::move(opts);
  // A reference into the heap-allocated run, valid as long as run is. The opts parameter has been
  // moved from by now, so everything below must use o.
  const ExecOptions& o = run->opts;
  const tavix::Logger& log = run->log;

  std::string exe = cfg.ExecutablePath.empty() ? "agy" : cfg.ExecutablePath;
  auto resolved = LookPath(exe);
  if (!resolved) return Fail(Wrapf(resolved.error(), "agy executable not found at {}", Quote(exe)));
  std::vector<std::string> env = buildEnv(cfg.Env, cfg.EnvUnset);
  // The listing may start agy once more, so it is done only when a model was asked for. It happens
  // before runContext and does not use up the run's own timeout.
  if (!o.Model.empty()) {
    if (tavix::Error err = antigravityModelError(o.Model, listAntigravityModels(ctx, *resolved, env))) {
      return Fail(err);
    }
  }

  std::tie(run->runCtx, run->cancel) = runContext(ctx, o.Timeout);
  auto logFile = createLogFile();
  if (!logFile) {
    // The run context already exists here, so this early return has to cancel it.
    run->cancel();
    return Fail(logFile.error());
  }
  run->logFile = *logFile;
  std::vector<std::string> args = buildAntigravityArgs(prompt, run->logFile, o.Timeout, log, o);
  log.Info("agent command", {{"exec", *resolved}, {"args", "[" + JoinStrings(args, " ") + "]"}});

  // Kept in the run as well as in the spec, because read() quotes the tail in the error after the
  // program has ended.
  run->tail = newStderrTail(std::make_shared<logWriter>(log, "[agy:stderr] "), kStderrTailBytes);
  agentProcessSpec spec;
  spec.program = *resolved;
  spec.args = args;
  spec.env = std::move(env);
  spec.dir = o.Cwd;
  spec.stderrSink = run->tail;
  spec.killGrace = oneshotKillGrace;
  spec.waitDelay = kAgyWaitDelay;
  auto session = startProcessRun(run, spec, "agy", "agy started", [run] { run->read(); });
  // read() will not run after a failed start, so the log file has to be removed here.
  if (!session) ::unlink(run->logFile.c_str());
  return session;
}

}  // namespace tavix::agent
