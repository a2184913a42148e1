"""Start-up of `tavix --version` and of `tavix --help`, each beside `gh --version`.

Each measurement is 40 pairs: the tavix command and gh alternated, each started with
posix_spawn and waited for (so the two share the machine's moment), and the figure of
each side is its median. gh is installed from Debian if missing. The bench build
carries version stamps, as a release does, so --version runs no git.

The peak resident memory of the tavix command is read apart, from GNU time (a child
started by posix_spawn from this Python process would count Python's pages in its
peak): the row holds only when every such peak is within 12 MiB.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
import types

PAIRS = 40
RSS_LIMIT_MIB = 12.0


def ensure_gh():
    if shutil.which("gh"):
        return
    subprocess.run(["apt-get", "install", "-y", "gh"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def _spawned_seconds(argv, null):
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                                                 (os.POSIX_SPAWN_DUP2, null, 2)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(argv)} failed")
    return elapsed


def paired_medians(a, b, pairs=PAIRS):
    """The median wall time of each of two commands run alternately `pairs` times."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        for argv in (a, b):  # warm the page cache
            _spawned_seconds(argv, null)
        ta, tb = [], []
        for _ in range(pairs):
            ta.append(_spawned_seconds(a, null))
            tb.append(_spawned_seconds(b, null))
        return statistics.median(ta), statistics.median(tb)
    finally:
        os.close(null)


def peak_rss_mib(argv):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024.0


def _row(command):
    peaks = []

    def measure(ctx):
        if "gh" not in ctx.cache:
            ensure_gh()
            ctx.cache["gh"] = shutil.which("gh")
        argv = [str(ctx.build / "src/app/tavix"), command]
        peaks.append(max(peak_rss_mib(argv) for _ in range(3)))
        print(f"  peak RSS {peaks[-1]:.1f} MiB", file=sys.stderr)
        return paired_medians(argv, [ctx.cache["gh"], "--version"])

    def holds(tavix, anchor):
        return tavix <= anchor / 10 and bool(peaks) and max(peaks) <= RSS_LIMIT_MIB

    return types.SimpleNamespace(
        ROW={"figure": f"start-up tavix {command}", "unit": "s vs gh --version",
             "goal": f"<= 1/10 of gh --version ({PAIRS} alternated pairs), peak RSS <= {RSS_LIMIT_MIB:g} MiB",
             "runs": 5},
        measure=measure, holds=holds, peaks=peaks)


ROWS = [_row("--version"), _row("--help")]
