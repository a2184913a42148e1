"""Share endpoint relay of a streamed 1 MiB answer: the whole answer through the
endpoint (token check from the cache, the relay with its usage counting) beside the
same answer fetched directly from the loopback upstream, both in one run of
bench_share. The first byte's delay is kept beside it: the goal holds only when the
endpoint also adds less than 1 ms to the first byte in every run.
"""
import json
import subprocess

ROW = {"figure": "share relay, 1 MiB stream", "unit": "us",
       "goal": "< 5% added to a direct fetch; first byte within 1 ms of the direct one", "runs": 5}

_BENCH = "BM_ShareRelayVersusDirect"
# The first byte's added delay of every run of this process; holds() sees only the medians.
_ADDED_FIRST_BYTE_US = []


def measure(ctx):
    out = subprocess.run([str(ctx.build / "bench/share/bench_share"), f"--benchmark_filter=^{_BENCH}",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise RuntimeError(f"{_BENCH} reported nothing")
    b = runs[0]
    if "error_message" in b:
        raise RuntimeError(b["error_message"])
    _ADDED_FIRST_BYTE_US.append(float(b["added_first_byte_us"]))
    return float(b["relay_total_us"]), float(b["direct_total_us"])


def holds(tavix, anchor):
    return (bool(_ADDED_FIRST_BYTE_US) and all(a < 1000 for a in _ADDED_FIRST_BYTE_US)
            and tavix < 1.05 * anchor)
