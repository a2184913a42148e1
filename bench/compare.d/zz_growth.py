"""How costs grow: time and peak memory at a few sizes of the same work (see
bench/growth/growth_rows.py for the anchors and what holds).

- `tavix issue list --output json` over 500 / 5,000 / 50,000 issues from the listing
  stand-in (bench/listing): the median wall time and the largest peak of a batch; the
  first size is shown beside curl fetching the same answer.
- The Claude backend reading a stream of 10k / 100k / 1M lines (bench_claude_stream's
  BM_StreamLength, each length in a process of its own): the wall time of a run and the
  process's peak resident memory, which must stay flat in the stream's length.
- One garbage-collection pass over 10 / 100 / 1,000 task directories (bench_gc's
  BM_GCPass): the pass's wall time.
- 1 / 10 / 50 tasks handed out in one claim to one daemon against the stand-in server
  (bench/idle/standin_server.py), each agent the static stand-in of the claim row,
  which prints two lines: from the claim's answer to the last agent's first
  instruction, and the daemon's processor time per task from the claim until every
  task's completion was reported (read from the kernel's CPU clock of the daemon
  process, in nanoseconds and with the time of its ended threads, less the idle
  daemon's own rate measured just before; /proc's clock ticks of 10 ms were coarser
  than the figure of one task).
"""
import pathlib
import shutil
import statistics
import sys
import time

_HERE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(_HERE / "listing"))
sys.path.insert(0, str(_HERE / "growth"))
sys.path.insert(0, str(_HERE / "support"))
import bench_json  # noqa: E402
import growth_rows  # noqa: E402
import listing_rows  # noqa: E402

MIB = 1 << 20

# ---- issue list

_LISTINGS = {}


def _listing(ctx, issues):
    if issues not in _LISTINGS:  # kept for both passes; each stops at exit
        lst = listing_rows.Listing(ctx.build, ctx.tmp / f"growth-listing-{issues}", issues=issues)
        lst.check_output()
        lst.run(lst.curl)  # warm the server and the page cache
        _LISTINGS[issues] = lst
    return _LISTINGS[issues]


def _listing_batch(ctx, issues):
    lst = _listing(ctx, issues)
    batch = 5 if issues <= 5000 else 3
    return [lst.run(lst.tavix) for _ in range(batch)]


def _listing_time(ctx, issues):
    return statistics.median(t for t, _ in _listing_batch(ctx, issues))


def _listing_peak(ctx, issues):
    return max(m for _, m in _listing_batch(ctx, issues)) / MIB


def _curl_time(ctx, issues):
    lst = _listing(ctx, issues)
    return statistics.median(lst.run(lst.curl)[0] for _ in range(5))


_curl_time.text = "curl fetching the same answer"


def _answer_mib(ctx, issues):
    return _listing(ctx, issues).answer_bytes / MIB


_answer_mib.text = "the answer's size"

# ---- Claude stream


def _stream(ctx, lines):
    b = bench_json.one_benchmark(ctx.build / "bench/claude_stream/bench_claude_stream", f"^BM_StreamLength/{lines}/")
    if b["messages"] <= 0 or b["dropped"] != 0:
        raise RuntimeError(f"messages {b['messages']}, dropped {b['dropped']}")
    return b


def _stream_time(ctx, lines):
    return _stream(ctx, lines)["real_time"] / 1000.0  # ms -> s


def _stream_peak(ctx, lines):
    return _stream(ctx, lines)["peak_rss_mib"]


# ---- GC pass


def _gc_time(ctx, dirs):
    return bench_json.one_benchmark(ctx.build / "bench/gc/bench_gc", f"^BM_GCPass/{dirs}/")["real_time"] / 1000.0


# ---- tasks through one daemon


def _cpu_seconds(pid):
    """The processor time of process `pid` so far, every thread's, ended ones too."""
    # Linux's CPU-time clock of another process (what clock_getcpuclockid gives):
    # the pid, complemented, over the three low bits that name the scheduler clock.
    return time.clock_gettime(((~pid) << 3) | 2)


def _tasks_run(ctx, n):
    """(ms from the claim's answer to the last agent's first instruction, daemon CPU ms
    per task) of one batch of n tasks."""
    run = len(list(pathlib.Path(ctx.tmp).glob("growth-tasks-*")))
    work = pathlib.Path(ctx.tmp) / f"growth-tasks-{run}"
    (work / "home").mkdir(parents=True)
    (work / "bin").mkdir()
    agent = work / "bin/claude"
    shutil.copy(ctx.build / "bench/claim/bench_claim_standin_agent", agent)
    agent.chmod(0o755)
    log, go = work / "events", work / "go"
    server, daemon = ctx.start_standin_daemon(
        work, ["--runtimes", "1", "--task-log", str(log), "--tasks", str(n), "--hand-after", str(go)],
        ["--poll-interval", "200ms", "--heartbeat-interval", "1s", "--max-concurrent-tasks", str(max(n, 1))],
        {"BENCH_AGENT_LOG": str(log), "IS_SANDBOX": "1"})
    try:
        time.sleep(2.0)  # registration and the first claims are done
        idle0, t0 = _cpu_seconds(daemon.pid), time.monotonic()
        time.sleep(1.0)
        idle1, t1 = _cpu_seconds(daemon.pid), time.monotonic()
        idle_rate = (idle1 - idle0) / (t1 - t0)
        go.touch()
        deadline = time.monotonic() + 120
        claim, agents, done = None, [], 0
        while time.monotonic() < deadline:
            time.sleep(0.05)
            if daemon.poll() is not None:
                raise RuntimeError(f"the daemon ended: {ctx.daemon_stderr_tail(work)}")
            if not log.exists():
                continue
            claim, agents, done = None, [], 0
            for line in log.read_text().splitlines():
                parts = line.split()
                if parts and parts[0] == "claim":
                    claim = float(parts[1])
                elif parts and parts[0] == "agent":
                    agents.append(float(parts[1]))
                elif parts and parts[0] == "done":
                    done += 1
            if done >= n:
                break
        if done < n or len(agents) < n or claim is None:
            raise RuntimeError(f"{len(agents)} of {n} agents started, {done} completed")
        time.sleep(0.3)  # what follows a completion (the slot's release) is the task's too
        busy = _cpu_seconds(daemon.pid) - idle1 - idle_rate * (time.monotonic() - t1)
        return (max(agents) - claim) * 1000, busy * 1000 / n
    finally:
        ctx.end_standin_daemon(daemon, server)


_TASK_RUNS = {}  # (pass, n) -> the second figures of runs not yet taken by the CPU rows


def _tasks_latency(ctx, n):
    latency, cpu = _tasks_run(ctx, n)
    _TASK_RUNS.setdefault((ctx.label, n), []).append(cpu)
    return latency


def _tasks_cpu(ctx, n):
    kept = _TASK_RUNS.get((ctx.label, n))
    if kept:
        return kept.pop(0)
    return _tasks_run(ctx, n)[1]


ROWS = [
    *growth_rows.rows("issue list --output json, time", "s", [500, 5000, 50000], _listing_time,
                      first_anchor=_curl_time, size_name=lambda n: f"{n:,} issues"),
    *growth_rows.rows("issue list --output json, peak memory", "MiB", [500, 5000, 50000], _listing_peak,
                      first_anchor=_answer_mib, size_name=lambda n: f"{n:,} issues"),
    *growth_rows.rows("Claude stream, time", "s", [10000, 100000, 1000000], _stream_time,
                      size_name=lambda n: f"{n:,} lines"),
    *growth_rows.rows("Claude stream, peak memory", "MiB", [10000, 100000, 1000000], _stream_peak, shape="flat",
                      slack=2, size_name=lambda n: f"{n:,} lines"),
    *growth_rows.rows("GC pass, time", "s", [10, 100, 1000], _gc_time, size_name=lambda n: f"{n:,} directories"),
    *growth_rows.rows("tasks in one claim, claim -> last agent's first instruction", "ms", [1, 10, 50],
                      _tasks_latency, goal=growth_rows.bound("<= 500 ms", lambda v: v <= 500),
                      size_name=lambda n: f"{n} tasks"),
    *growth_rows.rows("tasks in one claim, daemon CPU per task", "ms", [1, 10, 50], _tasks_cpu, shape="flat",
                      slack=1.5, goal=growth_rows.bound("<= 10 ms a task", lambda v: v <= 10),
                      size_name=lambda n: f"{n} tasks"),
]
