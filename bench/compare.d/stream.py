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
    "goal": "no message ever dropped; >= 5x python's rate",
    "runs": 5,
}

_BENCH = "BM_Stream100kLines"


def _run_bench(ctx):
    program = ctx.build / "bench/claude_stream/bench_claude_stream"
    keep = ctx.tmp / "claude_stream"
    keep.mkdir(exist_ok=True)
    env = dict(os.environ, TAVIX_BENCH_KEEP=str(keep))
    out = subprocess.run(
        [str(program), f"--benchmark_filter=^{_BENCH}/", "--benchmark_format=json"],
        check=True, capture_output=True, text=True, env=env)
    doc = json.loads(out.stdout)
    runs = [b for b in doc["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise RuntimeError(f"{_BENCH} reported nothing")
    b = runs[0]
    if "error_message" in b:
        raise RuntimeError(b["error_message"])
    return b, keep / "stream.jsonl"


def _python_lines_per_second(recording):
    lines = pathlib.Path(recording).read_bytes().splitlines()
    loads = json.loads
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        for line in lines:
            loads(line)
        best = max(best, len(lines) / (time.perf_counter() - start))
    return best


# The dropped counter of every run of this process; holds() sees only the medians.
_DROPPED = []


def measure(ctx):
    b, recording = _run_bench(ctx)
    _DROPPED.append(float(b.get("dropped", float("nan"))))
    return float(b["events_per_second"]), _python_lines_per_second(recording)


def holds(tavix, anchor):
    return bool(_DROPPED) and all(d == 0 for d in _DROPPED) and tavix >= 5 * anchor
