"""Start-up of `tavix --version` and `tavix --help` beside `gh --version`.

Each measurement is the median wall time of a batch of runs of each program; tavix's
figure is the mean of its two commands' medians. gh is installed from Debian if missing.
The bench build carries version stamps, as a release does, so --version runs no git.
"""
import shutil
import statistics
import subprocess
import time

ROW = {"figure": "start-up tavix --version/--help", "unit": "s", "goal": "<= 1/7 of gh", "runs": 5}
BATCH = 40


def ensure_gh():
    if shutil.which("gh"):
        return
    subprocess.run(["apt-get", "install", "-y", "gh"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def median_run(argv):
    times = []
    for _ in range(BATCH):
        t0 = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def measure(ctx):
    if "gh" not in ctx.cache:
        ensure_gh()
        ctx.cache["gh"] = shutil.which("gh")
    exe = str(ctx.build / "src/app/tavix")
    for argv in ([exe, "--version"], [ctx.cache["gh"], "--version"]):  # warm the page cache
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tavix = (median_run([exe, "--version"]) + median_run([exe, "--help"])) / 2
    anchor = median_run([ctx.cache["gh"], "--version"])
    return tavix, anchor


def holds(tavix, anchor):
    return tavix <= anchor / 7
