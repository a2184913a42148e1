"""Meeting engine over a 10-minute recording: the wall time of the engine's whole run
(bench_meeting: generated speech looped to 10 minutes, a loopback gateway stand-in that
answers at once) beside ffmpeg and ffprobe alone on the same cuts, the same commands
started one after another with posix_spawnp, in the same run of the program.

The recording is made once per comparison (kept in the run's scratch directory); the
order of the two sides alternates from run to run, since the second finds the files
warmer. What the engine adds is its child handling, the chunk reads, twenty gateway
requests with Base64 audio, the checkpoints and the minutes; the bound leaves room for
those and for the noise of a shared machine, and no more.
"""
import json
import os
import subprocess

ROW = {"figure": "meeting engine, 10-minute recording", "unit": "s",
       "goal": "engine <= 1.1x ffmpeg and ffprobe alone on the same cuts", "runs": 5}

_BENCH = "BM_MeetingEngineVersusFFmpeg"


def measure(ctx):
    keep = ctx.tmp / "meeting"
    keep.mkdir(exist_ok=True)
    n = ctx.cache.get("meeting_runs", 0)
    ctx.cache["meeting_runs"] = n + 1
    env = dict(os.environ, TAVIX_BENCH_MEETING_DIR=str(keep), TAVIX_BENCH_ENGINE_FIRST="1" if n % 2 else "0")
    out = subprocess.run([str(ctx.build / "bench/meeting/bench_meeting"), f"--benchmark_filter=^{_BENCH}",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True, env=env)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise RuntimeError(f"{_BENCH} reported nothing")
    b = runs[0]
    if "error_message" in b:
        raise RuntimeError(b["error_message"])
    return float(b["engine_s"]), float(b["ffmpeg_alone_s"])


def holds(tavix, anchor):
    return tavix <= 1.1 * anchor
