"""Twenty task worktrees of one repository through the repository cache, as a batch
of tasks arriving together (tavix), beside plain `git worktree add` twenty times on the
same clone (anchor), both from one run of bench_worktree."""
import json
import subprocess

ROW = {"figure": "20 task worktrees of one repository", "unit": "s", "goal": "<= 2x plain git", "runs": 3}


def measure(ctx):
    out = subprocess.run(
        [str(ctx.build / "bench/worktree/bench_worktree"), "--benchmark_format=json",
         "--benchmark_filter=BM_TwentyWorktreesOneRepository|BM_PlainGitWorktreeAdd"],
        check=True, capture_output=True, text=True).stdout
    secs = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b.get("time_unit", "ns")]
        secs[b["name"].split("/")[0]] = b["real_time"] * scale
    return secs["BM_TwentyWorktreesOneRepository"], secs["BM_PlainGitWorktreeAdd"]


def holds(tavix, anchor):
    return tavix / anchor <= 2
