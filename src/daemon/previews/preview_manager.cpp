#include "daemon/previews/preview_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include "agent/agent_strays.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/secret.h"
#include "base/strings.h"
#include "base/sync.h"
#include "daemon/state/agent_groups.h"
#include "net/http_client.h"

namespace tavix::daemon {

struct PreviewManager::Child {
  Subprocess proc;
  pid_t pid = 0;
  std::uint64_t startTicks = 0;
  std::string mark;  // the preview's environment mark; "" when none could be made
  std::uint64_t markFrom = 0;
  // Done once the log thread has copied the last of the output.
  std::shared_ptr<WaitGroup> logCopied = std::make_shared<WaitGroup>();
};

namespace {

constexpr Duration kForeignPoll = std::chrono::milliseconds(50);
constexpr Duration kKilledBound = std::chrono::seconds(5);
// How long the record of a preview that ended waits for the rest of its output to
// reach the log (only a process that escaped the preview's mark can hold it longer).
constexpr Duration kLogDrainBound = std::chrono::seconds(2);

Context endedContext() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  return ctx;
}

bool sameProcess(pid_t pid, std::uint64_t ticks) {
  return pid > 0 && ticks != 0 && processStartTicks(pid) == ticks;
}

// SIGTERM to the group of a process that is not our child, SIGKILL after the grace,
// each sent only while its leader is still the process with that start time (the
// group of a gone leader cannot have been given to a new process while members of it
// live, and there are none left to signal once it is gone). True once it is gone.
bool endVerifiedGroup(pid_t pid, std::uint64_t ticks, Duration grace) {
  const auto waitGone = [&](Duration bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (sameProcess(pid, ticks)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(kForeignPoll);
    }
    return true;
  };
  if (!sameProcess(pid, ticks)) return true;
  (void)::kill(-pid, SIGTERM);
  if (waitGone(grace)) return true;
  if (!sameProcess(pid, ticks)) return true;
  (void)::kill(-pid, SIGKILL);
  return waitGone(kKilledBound);
}

std::string runIdentity() {
  auto r = RandomHex(12);
  return r ? *r : std::to_string(::getpid());
}

std::string newPreviewMark() {
  auto token = RandomHex(16);
  return token ? std::string(kPreviewMarkName) + "=" + *token : std::string();
}

// Writes all of `data` to `fd`; false when the file takes no more.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies a preview's output from the read end of its pipe into its log until every
// writer has closed the pipe or ctx ends; a log that reaches maxBytes becomes
// "<path>.1" and a fresh one begins. Owns both descriptors.
void copyLog(const Context& ctx, int pipeFd, int logFd, const std::string& path, std::int64_t maxBytes) {
  struct stat st {};
  std::int64_t size = ::fstat(logFd, &st) == 0 ? st.st_size : 0;
  char buf[16384];
  for (;;) {
    auto n = ReadFd(ctx, pipeFd, buf, sizeof buf);
    if (!n || *n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      if (size >= maxBytes) {
        const std::string previous = path + ".1";
        const int next = ::rename(path.c_str(), previous.c_str()) == 0
                             ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                             : -1;
        if (next < 0) break;  // cannot begin a new log: the rest is dropped, the disk not filled
        ::close(logFd);
        logFd = next;
        size = 0;
      }
      const std::size_t room = static_cast<std::size_t>(std::min<std::int64_t>(maxBytes - size, chunk.size()));
      if (!writeAll(logFd, chunk.substr(0, room))) break;
      size += static_cast<std::int64_t>(room);
      chunk.remove_prefix(room);
    }
  }
  ::close(pipeFd);
  ::close(logFd);
}

}  // namespace

PreviewManager::PreviewManager(PreviewManagerDeps deps)
    : dir_(std::move(deps.dir)),
      daemonID_(std::move(deps.daemonID)),
      logger_(std::move(deps.logger)),
      clock_(deps.clock ? std::move(deps.clock) : SystemClock()),
      stopGrace_(deps.stopGrace),
      probeTimeout_(deps.probeTimeout),
      healthInterval_(deps.healthInterval),
      logMaxBytes_(deps.logMaxBytes > 0 ? deps.logMaxBytes : (8 << 20)),
      bootID_(deps.bootID.empty() ? currentBootID() : std::move(deps.bootID)),
      runID_(runIdentity()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  waitersCtx_ = ctx;
  endWaiters_ = cancel;
}

// The waiters and probers end with their context and are joined (waiters_ goes
// first), then the children that are left are killed and reaped by their Subprocess;
// what of them left their groups goes first.
PreviewManager::~PreviewManager() {
  endWaiters_();
  std::lock_guard lk(mu_);
  for (const auto& [id, child] : children_) endMarked(child->mark, child->markFrom);
}

void PreviewManager::endMarked(const std::string& mark, std::uint64_t startedFrom) {
  if (!mark.empty()) (void)agent::killMarkedProcesses(mark, startedFrom);
}

std::string PreviewManager::statePath(const std::string& id) const { return JoinPath(dir_, id + ".json"); }

bool PreviewManager::ownRecord(const Preview& p) const {
  return !p.daemonRunID.empty() && p.daemonRunID == runID_ && p.bootID == bootID_;
}

Result<Preview> PreviewManager::loadLocked(const std::string& rawID) {
  const std::string id = TrimSpace(rawID);
  if (id.empty() || id.find_first_of("/\\") != std::string::npos) return Fail(NewError("preview id is required"));
  auto data = ReadFile(statePath(id));
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return Fail(Errorf("preview {} not found", id));
    return Fail(Wrap(data.error(), "read preview state"));
  }
  auto v = ParseJSON(*data);
  if (!v) return Fail(Wrap(v.error(), "parse preview state"));
  auto p = previewFromJSON(*v);
  if (!p) return Fail(Wrap(p.error(), "parse preview state"));
  return p;
}

std::vector<Preview> PreviewManager::loadAllLocked(Error& err) {
  std::vector<Preview> out;
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    err = Wrap(NewError(ec.message()), "read preview state dir");
    return out;
  }
  for (const auto& entry : it) {
    std::error_code typeErr;
    if (entry.is_directory(typeErr)) continue;
    std::string name = entry.path().filename().string();
    if (!HasSuffix(name, ".json")) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto p = loadLocked(name.substr(0, name.size() - 5));
    if (!p) {
      logger_.Warn("skip invalid preview state", {{"file", name}, {"error", p.error()}});
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

Error PreviewManager::saveLocked(const Preview& p) {
  if (Error err = MkdirAll(dir_, 0755)) return Wrap(err, "create preview state dir");
  std::string data;
  try {
    data = previewToJSON(p).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Wrap(NewError(e.what()), "encode preview state");
  }
  const std::string path = statePath(p.id);
  const std::string tmp = path + ".tmp";
  if (Error err = WriteFileAtomic(tmp, data, 0644)) return Wrap(err, "write preview state");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Wrap(ErrnoErr(errno), "commit preview state");
  return {};
}

Result<PreviewStartResponse> PreviewManager::Start(const Context& ctx, PreviewStartRequest req) {
  if (Error err = req.validate()) return Fail(err);
  if (Error err = MkdirAll(dir_, 0755)) return Fail(Wrap(err, "create preview state dir"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(req.cwd, ec);
  if (ec) return Fail(Wrap(NewError(ec.message()), "resolve cwd"));
  req.cwd = CleanPath(abs.string());
  if (req.scope.empty()) req.scope = "issue";
  if (req.url.empty() && req.port > 0) req.url = "http://127.0.0.1:" + std::to_string(req.port) + "/";
  if (req.healthURL.empty()) req.healthURL = req.url;
  const std::string key = previewKey(req);
  // Whether a preview of the same identity is healthy decides between reuse and
  // restart: its probe runs before the lock. The other previews' refreshes go by
  // what is known of them.
  if (!req.restart) {
    std::unique_lock lk(mu_);
    auto loaded = loadLocked(key);
    lk.unlock();
    if (loaded) probeStale(ctx, {*loaded});
  }

  std::lock_guard lk(mu_);
  if (Error err = gcLocked(ctx, clock_->Now(), false)) logger_.Warn("preview gc failed", {{"error", err}});
  bool existed = false;
  if (auto existing = loadLocked(key)) {
    existed = true;
    refreshStatusLocked(ctx, *existing);
    if (!req.restart && isReusablePreviewStatus(existing->status)) {
      existing->lastAccessedAt = clock_->Now();
      (void)saveLocked(*existing);
      return PreviewStartResponse{"reused", *existing};
    }
    (void)stopLocked(*existing);
  }
  auto started = startProcessLocked(key, req);
  if (!started) return Fail(started.error());
  return PreviewStartResponse{req.restart || existed ? "restarted" : "started", *started};
}

Result<Preview> PreviewManager::startProcessLocked(const std::string& key, const PreviewStartRequest& req) {
  const std::string logPath = JoinPath(dir_, key + ".log");
  // The output goes through a pipe to the log thread, which keeps the log's size.
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
  };
  Fd logFd{::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (logFd.fd < 0) return Fail(Wrap(ErrnoErr(errno), "open preview log"));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(Wrap(ErrnoErr(errno), "open preview log"));
  Fd readEnd{ends[0]}, writeEnd{ends[1]};

  // A bare name is found on the daemon's PATH; a relative path with a separator is
  // taken from the preview's directory.
  std::string program = req.command.front();
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(Wrap(found.error(), "start preview command"));
    program = *found;
  } else if (program.front() != '/') {
    program = JoinPath(req.cwd, program);
  }
  SubprocessSpec spec;
  spec.program = program;
  spec.args.assign(req.command.begin() + 1, req.command.end());
  spec.dir = req.cwd;
  spec.stdinMode = Stdio::Null();
  spec.stdoutMode = Stdio::Fd(writeEnd.fd);
  spec.stderrMode = Stdio::Fd(writeEnd.fd);
  spec.newSession = true;
  spec.killGrace = stopGrace_;
  // The daemon's environment and the preview's mark, which every descendant inherits
  // unless it clears its environment.
  const std::string mark = newPreviewMark();
  spec.env = Environ();
  if (!mark.empty()) spec.env->push_back(mark);
  const std::uint64_t markFrom = agent::processStartClockNow();
  auto proc = Subprocess::Start(spec);
  if (!proc) return Fail(Wrap(proc.error(), "start preview command"));
  ::close(writeEnd.release());  // the child has its own: the log ends when the last writer goes
  auto child = std::make_shared<Child>(Child{std::move(*proc), 0, 0, mark, markFrom});
  child->pid = child->proc.Pid();
  child->startTicks = processStartTicks(child->pid).value_or(0);
  child->logCopied->Add();
  waiters_.Start("preview log " + key, [ctx = waitersCtx_, pipeFd = readEnd.release(), fd = logFd.release(), logPath,
                                        max = logMaxBytes_, copied = child->logCopied] {
    copyLog(ctx, pipeFd, fd, logPath, max);
    copied->Done();
  });

  const SysTime now = clock_->Now();
  Preview p;
  p.id = key;
  p.key = key;
  p.scope = req.scope;
  p.workspaceID = req.workspaceID;
  p.issueID = req.issueID;
  p.runtimeOwnerUserID = req.runtimeOwnerUserID;
  p.ownerAgentID = req.ownerAgentID;
  p.daemonID = daemonID_;
  p.cwd = req.cwd;
  p.command = req.command;
  p.pid = child->pid;
  p.port = req.port;
  p.url = req.url;
  p.healthURL = req.healthURL;
  p.logPath = logPath;
  p.status = "running";
  p.startedAt = now;
  p.lastAccessedAt = now;
  p.processStartTicks = child->startTicks;
  p.bootID = bootID_;
  p.daemonRunID = runID_;
  p.processMark = mark;
  // A record that cannot be saved leaves a process nobody could find: it goes at once
  // (the Subprocess kills its group and reaps it).
  if (Error err = saveLocked(p)) {
    endMarked(child->mark, child->markFrom);
    return Fail(err);
  }
  children_[key] = child;
  waiters_.Start("preview " + key, [this, key, child] { waitForExit(key, child); });
  logger_.Info("preview started", {{"id", key}, {"pid", p.pid}, {"cwd", p.cwd}, {"url", p.url}});
  return p;
}

void PreviewManager::waitForExit(const std::string& id, const std::shared_ptr<Child>& child) {
  if (!child->proc.WaitExit(waitersCtx_)) return;
  std::lock_guard lk(mu_);
  auto it = children_.find(id);
  if (it == children_.end() || it->second != child) return;
  reapLocked(id, child);
}

void PreviewManager::reapLocked(const std::string& id, const std::shared_ptr<Child>& child) {
  // The context has ended: whatever of the group outlived its leader is killed before
  // the leader is reaped.
  auto status = child->proc.Wait(endedContext());
  endMarked(child->mark, child->markFrom);
  // The record tells the end once the log holds everything the preview wrote.
  (void)child->logCopied->WaitFor(kLogDrainBound);
  children_.erase(id);
  forgetHealth(id);
  auto p = loadLocked(id);
  if (!p || p->pid != child->pid) return;
  p->status = "stopped";
  p->pid = 0;
  p->exitError = status && !status->Success() ? status->String() : "";
  if (Error err = saveLocked(*p)) logger_.Warn("save exited preview state failed", {{"id", id}, {"error", err}});
}

std::shared_ptr<PreviewManager::Child> PreviewManager::liveChildLocked(Preview& p) {
  auto it = children_.find(p.id);
  if (it == children_.end() || it->second->pid != p.pid || !ownRecord(p)) return nullptr;
  std::shared_ptr<Child> child = it->second;
  if (sameProcess(child->pid, child->startTicks)) return child;
  // Ended (a zombie): reap it now, so that this refresh already tells how it ended.
  reapLocked(p.id, child);
  if (auto reloaded = loadLocked(p.id)) p = *reloaded;
  return nullptr;
}

bool PreviewManager::probeHealthy(const Context& ctx, const std::string& url) const {
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto resp = net::HttpClient(probeTimeout_).Do(ctx, req);
  return resp && resp->status >= 200 && resp->status <= 499;
}

void PreviewManager::probeStale(const Context& ctx, const std::vector<Preview>& records) {
  std::vector<std::string> awaited;
  std::unique_lock lk(healthMu_);
  const auto now = std::chrono::steady_clock::now();
  for (const Preview& p : records) {
    if (p.pid <= 0 || p.healthURL.empty() || !ownRecord(p)) continue;
    HealthProbe& h = health_[p.id];
    if (h.url != p.healthURL || h.pid != p.pid) {
      h = HealthProbe();
      h.url = p.healthURL;
      h.pid = p.pid;
      h.generation = ++healthGeneration_;
    }
    const bool fresh = h.healthy && now - h.at < healthInterval_;
    if (!fresh && !h.inFlight) {
      h.inFlight = true;
      probers_.Start("preview probe " + p.id, [this, id = p.id, url = p.healthURL, generation = h.generation] {
        const bool healthy = probeHealthy(waitersCtx_, url);
        const SysTime probedAt = clock_->Now();
        std::lock_guard done(healthMu_);
        auto it = health_.find(id);
        if (it != health_.end() && it->second.generation == generation) {
          it->second.healthy = healthy;
          it->second.probedAt = probedAt;
          it->second.at = std::chrono::steady_clock::now();
          it->second.inFlight = false;
        }
        healthCv_.notify_all();
      });
    }
    if (!h.healthy) awaited.push_back(p.id);
  }
  if (awaited.empty()) return;
  lk.unlock();
  auto wake = ctx.OnDone([this] {
    std::lock_guard woken(healthMu_);
    healthCv_.notify_all();
  });
  lk.lock();
  healthCv_.wait(lk, [&] {
    if (ctx.Done()) return true;
    for (const std::string& id : awaited) {
      auto it = health_.find(id);
      if (it != health_.end() && it->second.inFlight && !it->second.healthy) return false;
    }
    return true;
  });
}

void PreviewManager::forgetHealth(const std::string& id) {
  {
    std::lock_guard lk(healthMu_);
    health_.erase(id);
  }
  healthCv_.notify_all();
}

std::vector<Preview> PreviewManager::loadAllUnlocked() {
  std::lock_guard lk(mu_);
  Error ignored;
  return loadAllLocked(ignored);
}

void PreviewManager::refreshStatusLocked(const Context&, Preview& p) {
  const SysTime now = clock_->Now();
  const OrderedJson before = previewToJSON(p);
  std::optional<HealthProbe> health;
  if (!p.healthURL.empty()) {
    std::lock_guard lk(healthMu_);
    auto it = health_.find(p.id);
    if (it != health_.end() && it->second.url == p.healthURL && it->second.pid == p.pid) health = it->second;
  }
  if (p.pid <= 0) {
    p.status = "stopped";
  } else if (!liveChildLocked(p)) {
    // Gone, or not a process of this run: a pid of an earlier boot or daemon is
    // never trusted to still be the preview's.
    p.status = "stopped";
    p.pid = 0;
  } else if (p.healthURL.empty()) {
    p.status = "running";
  } else if (!health || !health->healthy) {
    // No probe has answered yet: the status stands as it was last told.
  } else if (*health->healthy) {
    p.status = "running";
    p.lastHealthAt = health->probedAt;
  } else if (p.startedAt && now - *p.startedAt < kPreviewStartingWindow) {
    p.status = "starting";
  } else {
    p.status = "unhealthy";
  }
  // Every open stream refreshes every preview each cycle: an unchanged record is not
  // written again.
  if (previewToJSON(p) != before) (void)saveLocked(p);
}

Error PreviewManager::stopLocked(Preview& p) {
  if (p.pid > 0) {
    auto it = children_.find(p.id);
    if (it != children_.end() && it->second->pid == p.pid && ownRecord(p)) {
      std::shared_ptr<Child> child = it->second;
      // SIGTERM to the group, SIGKILL after the grace, the group's rest killed, and
      // the leader reaped: it is gone when this returns.
      (void)child->proc.Wait(endedContext());
      endMarked(child->mark, child->markFrom);
      children_.erase(it);
      forgetHealth(p.id);
    } else if (p.bootID == bootID_) {
      if (!endVerifiedGroup(static_cast<pid_t>(p.pid), p.processStartTicks, stopGrace_)) {
        return Errorf("stop preview {} pid {}: process did not exit", p.id, p.pid);
      }
      endMarked(p.processMark, p.processStartTicks);
    }
  }
  p.status = "stopped";
  p.pid = 0;
  return saveLocked(p);
}

Error PreviewManager::gcLocked(const Context& ctx, SysTime now, bool stopIdle, std::vector<Preview>* out) {
  Error err;
  std::vector<Preview> all = loadAllLocked(err);
  if (err) return err;
  for (Preview& p : all) {
    refreshStatusLocked(ctx, p);
    if (p.status != "stopped" && p.pid != 0 && stopIdle && p.lastAccessedAt &&
        now - *p.lastAccessedAt > kPreviewIdleLimit) {
      if (Error e = stopLocked(p)) logger_.Warn("stop idle preview failed", {{"id", p.id}, {"error", e}});
    }
  }
  if (out) *out = std::move(all);
  return {};
}

Error PreviewManager::GC(const Context& ctx) {
  probeStale(ctx, loadAllUnlocked());
  std::lock_guard lk(mu_);
  return gcLocked(ctx, clock_->Now(), true);
}

void PreviewManager::RunGC(const Context& ctx) {
  while (!clock_->Sleep(ctx, kPreviewGCInterval)) {
    if (Error err = GC(ctx)) logger_.Warn("preview gc failed", {{"error", err}});
  }
}

Result<std::vector<Preview>> PreviewManager::List(const Context& ctx) {
  probeStale(ctx, loadAllUnlocked());
  std::lock_guard lk(mu_);
  // One refresh of each record: the collection pass's is the answer's.
  std::vector<Preview> all;
  if (Error err = gcLocked(ctx, clock_->Now(), false, &all)) {
    logger_.Warn("preview gc failed", {{"error", err}});
    return Fail(err);
  }
  std::stable_sort(all.begin(), all.end(), [](const Preview& a, const Preview& b) {
    return a.startedAt.value_or(SysTime::min()) > b.startedAt.value_or(SysTime::min());
  });
  return all;
}

Result<Preview> PreviewManager::Status(const Context& ctx, const std::string& id) {
  {
    std::unique_lock lk(mu_);
    auto loaded = loadLocked(id);
    lk.unlock();
    if (loaded) probeStale(ctx, {*loaded});
  }
  std::lock_guard lk(mu_);
  auto p = loadLocked(id);
  if (!p) return Fail(p.error());
  refreshStatusLocked(ctx, *p);
  p->lastAccessedAt = clock_->Now();
  (void)saveLocked(*p);
  return p;
}

Result<Preview> PreviewManager::Stop(const std::string& id) {
  std::lock_guard lk(mu_);
  auto p = loadLocked(id);
  if (!p) return Fail(p.error());
  if (Error err = stopLocked(*p)) return Fail(err);
  return p;
}

Error PreviewManager::StopAll(const Context& ctx) {
  std::lock_guard lk(mu_);
  Error err;
  std::vector<Preview> all = loadAllLocked(err);
  if (err) return err;
  std::vector<std::string> failures;
  for (Preview& p : all) {
    if (ctx.Done()) {
      failures.push_back(ctx.Err().Message());
      break;
    }
    refreshStatusLocked(ctx, p);
    if (p.pid > 0) {
      if (Error e = stopLocked(p)) failures.push_back(e.Message());
    }
  }
  if (failures.empty()) return {};
  return NewError(JoinStrings(failures, "\n"));
}

Result<PreviewStartResponse> PreviewManager::Restart(const Context& ctx, const std::string& id) {
  Preview p;
  {
    std::lock_guard lk(mu_);
    auto loaded = loadLocked(id);
    if (!loaded) return Fail(loaded.error());
    p = std::move(*loaded);
  }
  PreviewStartRequest req;
  req.scope = p.scope;
  req.workspaceID = p.workspaceID;
  req.issueID = p.issueID;
  req.runtimeOwnerUserID = p.runtimeOwnerUserID;
  req.ownerAgentID = p.ownerAgentID;
  req.cwd = p.cwd;
  req.command = p.command;
  req.port = p.port;
  req.url = p.url;
  req.healthURL = p.healthURL;
  req.restart = true;
  return Start(ctx, std::move(req));
}

Result<PreviewLogsResponse> PreviewManager::Logs(const std::string& id, std::int64_t tail) {
  Preview p;
  {
    std::lock_guard lk(mu_);
    auto loaded = loadLocked(id);
    if (!loaded) return Fail(loaded.error());
    p = std::move(*loaded);
  }
  auto text = readTail(p.logPath, tail);
  if (!text) return Fail(text.error());
  return PreviewLogsResponse{p.id, p.logPath, std::move(*text)};
}

int PreviewManager::endLeftovers() {
  std::lock_guard lk(mu_);
  Error err;
  std::vector<Preview> all = loadAllLocked(err);
  int ended = 0;
  for (Preview& p : all) {
    if (p.pid <= 0 || ownRecord(p)) continue;
    const pid_t pid = static_cast<pid_t>(p.pid);
    if (p.bootID == bootID_ && sameProcess(pid, p.processStartTicks)) {
      if (!endVerifiedGroup(pid, p.processStartTicks, stopGrace_)) {
        logger_.Warn("preview left by an earlier daemon did not stop", {{"id", p.id}, {"pid", p.pid}});
        continue;
      }
      ++ended;
    }
    // What left the group may outlive its leader: it carries the mark of this boot's
    // preview, and it started after the leader did.
    if (p.bootID == bootID_) endMarked(p.processMark, p.processStartTicks);
    p.status = "stopped";
    p.pid = 0;
    (void)saveLocked(p);
  }
  return ended;
}

namespace {

// The last `n` bytes (at most) of an open file, as long as it was when this began.
Result<std::string> lastBytes(int fd, std::int64_t n) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Wrap(ErrnoErr(errno), "stat preview log"));
  const std::int64_t size = st.st_size;
  std::int64_t from = n < size ? size - n : 0;
  std::string out(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<std::int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoErr(errno));
    if (r == 0) break;  // cut short meanwhile
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

int openForRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

}  // namespace

Result<std::string> readTail(const std::string& path, std::int64_t tail) {
  if (tail <= 0) tail = kPreviewDefaultTail;
  tail = std::min(tail, kPreviewMaxTailBytes);
  const int fd = openForRead(path);
  if (fd < 0) {
    const int err = errno;
    // A log that turns moves to "<path>.1" before a fresh one takes its name: between
    // the two the previous log is the whole of it, and its end is the log's end.
    const int moved = err == ENOENT ? openForRead(path + ".1") : -1;
    if (moved < 0) return Fail(Wrap(ErrnoErr(err), "open preview log"));
    ScopeExit closeMoved([moved] { ::close(moved); });
    return lastBytes(moved, tail);
  }
  ScopeExit closeFd([fd] { ::close(fd); });
  auto text = lastBytes(fd, tail);
  if (!text) return text;
  const std::int64_t missing = tail - static_cast<std::int64_t>(text->size());
  if (missing <= 0) return text;
  // The log is young: the rest comes from the end of the one before it.
  const int before = openForRead(path + ".1");
  if (before < 0) return text;
  ScopeExit closeBefore([before] { ::close(before); });
  auto earlier = lastBytes(before, missing);
  if (!earlier) return text;
  return *earlier + *text;
}

}  // namespace tavix::daemon
