"""Share endpoint relay against its floor, for streamed answers of 64 KiB, 1 MiB, 8 MiB
and 32 MiB: what the endpoint (token check from the cache, the relay with its usage
counting) adds to a direct fetch of the answer from the loopback upstream (tavix),
beside what a thread that only passes the same bytes between two loopback sockets adds
to a direct fetch over raw sockets (the anchor: the most any relay could get down to
on this machine), all four fetches alternated in one run of bench_share
(BM_ShareRelayAgainstFloor). The first byte's added delay is kept beside it: a row
holds only when the endpoint also adds at most 0.5 ms to the first byte in every run.
"""
import pathlib
import sys
import types

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
import bench_json  # noqa: E402

_BENCH = "BM_ShareRelayAgainstFloor"
SIZES = [(64 << 10, "64 KiB"), (1 << 20, "1 MiB"), (8 << 20, "8 MiB"), (32 << 20, "32 MiB")]


def _row(size, name):
    first_byte_us = []  # every run's; holds() sees only the medians

    def measure(ctx):
        b = bench_json.one_benchmark(ctx.build / "bench/share/bench_share", f"^{_BENCH}/{size}/")
        first_byte_us.append(float(b["added_first_byte_us"]))
        print(f"  first byte: relay +{b['added_first_byte_us']:.0f} us over direct, the floor's hop "
              f"+{b['hop_added_first_byte_us']:.0f} us over raw direct", file=sys.stderr)
        return float(b["relay_added_us"]), float(b["floor_added_us"])

    def holds(tavix, anchor):
        return bool(first_byte_us) and max(first_byte_us) <= 500 and tavix <= 2 * max(anchor, 0.0)

    return types.SimpleNamespace(
        ROW={"figure": f"share relay against its floor, {name} stream", "unit": "us added to a direct fetch",
             "goal": "relay's added time <= 2x the byte-passing floor's; first byte <= 0.5 ms over direct",
             "runs": 5},
        measure=measure, holds=holds)


ROWS = [_row(size, name) for size, name in SIZES]
