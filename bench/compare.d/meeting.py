"""Meeting engine over a 10-minute recording: the wall time of the engine's whole run
(bench_meeting: generated speech looped to 10 minutes, a loopback gateway stand-in that
answers at once) beside ffmpeg and ffprobe alone on the same cuts, the same commands
started one after another with posix_spawnp, in the same run of the program.

The recording is made once per comparison (kept in the run's scratch directory); the
order of the two sides alternates from run to run, since the second finds the files
warmer. What the engine adds is its child handling, the chunk reads, twenty gateway
requests with Base64 audio, the checkpoints and the minutes: its own processor time
was 0.36-0.40 s against 21-25 s of the children's when first measured, under 2 %, so
the bound of 1.2x is room for the noise of a shared machine rather than for the
engine's work. (That first measurement, at a load of 30 on 8 cores, gave wall ratios
of 1.29 and 1.80, with the engine's children spending 12-17 % more processor time than
the same commands alone: to be measured again on a quiet machine.)
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
import bench_json  # noqa: E402

ROW = {"figure": "meeting engine, 10-minute recording", "unit": "s",
       "goal": "engine <= 1.2x ffmpeg and ffprobe alone on the same cuts", "runs": 5}

_BENCH = "BM_MeetingEngineVersusFFmpeg"


def measure(ctx):
    keep = ctx.tmp / "meeting"
    keep.mkdir(exist_ok=True)
    n = ctx.cache.get("meeting_runs", 0)
    ctx.cache["meeting_runs"] = n + 1
    b = bench_json.one_benchmark(ctx.build / "bench/meeting/bench_meeting", f"^{_BENCH}",
                                 {"TAVIX_BENCH_MEETING_DIR": str(keep), "TAVIX_BENCH_ENGINE_FIRST": "1" if n % 2 else "0"})
    return float(b["engine_s"]), float(b["ffmpeg_alone_s"])


def holds(tavix, anchor):
    return tavix <= 1.2 * anchor
