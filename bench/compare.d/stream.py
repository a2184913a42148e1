"""Claude stream parse: the Claude backend reading the recorded 100k-line stream
(events per second of the Release bench_claude_stream, whose consumer takes every
message) beside python3's json.loads on each line of the same recording.

The recording is the one the benchmark writes for its run; this module asks the
benchmark to keep it (TAVIX_BENCH_KEEP) and times python on those very bytes. The
two do not do the same work: tavix's figure is end to end (spawn, pipe, parse, the
messages made and drained), python's is json.loads alone on lines already in memory.
"""
import json
import os
import pathlib
import subprocess
import time

ROW = {
    "figure": "Claude stream parse",
    "unit": "events/s vs python json.loads lines/s",
    "goal": "no message ever dropped; >= 10x python's rate quiet, >= 5x under load",
    "runs": 5,
}

_BENCH = "BM_Stream100kLines"


def run_benchmark(program, bench, keep):
    """Runs the one benchmark `bench` of the Release program with TAVIX_BENCH_KEEP set to
    the directory `keep` (made here); its counters. Also for the other stream rows."""
    keep.mkdir(exist_ok=True)
    env = dict(os.environ, TAVIX_BENCH_KEEP=str(keep))
    out = subprocess.run(
        [str(program), f"--benchmark_filter=^{bench}/", "--benchmark_format=json"],
        check=True, capture_output=True, text=True, env=env)
    doc = json.loads(out.stdout)
    runs = [b for b in doc["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise RuntimeError(f"{bench} reported nothing")
    b = runs[0]
    if "error_message" in b:
        raise RuntimeError(b["error_message"])
    return b


def _run_bench(ctx):
    keep = ctx.tmp / "claude_stream"
    b = run_benchmark(ctx.build / "bench/claude_stream/bench_claude_stream", _BENCH, keep)
    return b, keep / "stream.jsonl"


def python_lines_per_second(recording):
    """python3's json.loads on each line of the recording, already in memory and split:
    the best of three passes, in lines per second."""
    lines = pathlib.Path(recording).read_bytes().splitlines()
    loads = json.loads
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        for line in lines:
            loads(line)
        best = max(best, len(lines) / (time.perf_counter() - start))
    return best


def wanted_ratio(label):
    """The rate over python's that a reader row must reach: 10x on a quiet machine, 5x
    under bench/compare's load, where the reader shares its cores with the spinners."""
    return 10 if label == "quiet" else 5


def jsonrpc_row(bench, recording, one_processor=False):
    """measure and holds of a row of the Release bench_jsonrpc: the benchmark `bench`
    beside python on its kept `recording`; the row holds when every run made every
    message the recording holds, dropped none, and reached wanted_ratio of python's rate.

    With one_processor (for a benchmark that runs on one thread, like python), both
    sides of a run are held to the same processor, a different one each run: on a
    shared virtual machine one processor can run a loop at 60 % of another's speed for
    minutes, and a pair split across two such processors compares the processors."""
    complete = []  # per run; holds() sees only the medians
    label = ["quiet"]  # the pass that measured last

    def measure(ctx):
        label[0] = ctx.label
        keep = ctx.tmp / "jsonrpc"
        allowed = os.sched_getaffinity(0)
        if one_processor:
            n = ctx.cache.get(("runs", bench), 0)
            ctx.cache[("runs", bench)] = n + 1
            os.sched_setaffinity(0, {sorted(allowed)[n % len(allowed)]})
        try:
            b = run_benchmark(ctx.build / "bench/jsonrpc/bench_jsonrpc", bench, keep)
            anchor = python_lines_per_second(keep / recording)
        finally:
            os.sched_setaffinity(0, allowed)
        complete.append(float(b.get("dropped", 0)) == 0 and b["messages"] == b["expected_messages"])
        return float(b["events_per_second"]), anchor

    def holds(tavix, anchor):
        return bool(complete) and all(complete) and tavix >= wanted_ratio(label[0]) * anchor

    return measure, holds


# The dropped counter of every run of this process; holds() sees only the medians.
_DROPPED = []
_LABEL = ["quiet"]  # the pass that measured last


def measure(ctx):
    _LABEL[0] = ctx.label
    b, recording = _run_bench(ctx)
    _DROPPED.append(float(b.get("dropped", float("nan"))))
    return float(b["events_per_second"]), python_lines_per_second(recording)


def holds(tavix, anchor):
    return bool(_DROPPED) and all(d == 0 for d in _DROPPED) and tavix >= wanted_ratio(_LABEL[0]) * anchor
