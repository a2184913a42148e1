#!/usr/bin/env python3
"""What a clean build costs: CPU time, where it goes, and whether ccache is reused.

    bench/build_cost.py [COMMIT ...] [--jobs N] [--preset default] [--top 15]
    bench/build_cost.py --ccache [COMMIT]

Each COMMIT (default: HEAD) is cloned from this repository into a fresh folder and
built from scratch with ccache off, one after the other in the same run, so the
figures compare on the same machine and load. For each it reports the user and
system CPU time of the build step (configure excluded), the wall time, the number of
build steps, the share of compile time spent on test sources and the slowest
translation units (from ninja's log; their times are wall times under -jN, so they
rank rather than measure). With two or more commits, every one is also given as a
share of the first.

--ccache builds COMMIT twice, in two clones in different folders, through a new,
empty cache, and reports the second build's hit rate: a clone elsewhere must reuse
the objects the first build made.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, cwd=None, env=None, quiet=True):
    out = subprocess.DEVNULL if quiet else None
    subprocess.run(cmd, cwd=cwd, env=env, check=True, stdout=out)


def clone(commit, dest):
    run(["git", "clone", "--quiet", "--no-checkout", ROOT, dest])
    run(["git", "-c", "advice.detachedHead=false", "checkout", "--quiet", commit], cwd=dest)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime, r.ru_stime


def build(src, preset, jobs, env):
    run(["cmake", "--preset", preset], cwd=src, env=env)
    u0, s0 = children_cpu()
    t0 = time.monotonic()
    run(["cmake", "--build", "--preset", preset, "--", "-j", str(jobs)], cwd=src, env=env)
    wall = time.monotonic() - t0
    u1, s1 = children_cpu()
    return {"user": u1 - u0, "sys": s1 - s0, "wall": wall,
            "log": os.path.join(src, "build", preset, ".ninja_log")}


def read_log(path):
    """(milliseconds, output) of every step of the last build in a ninja log."""
    steps = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            steps[parts[3]] = int(parts[1]) - int(parts[0])
    return [(ms, out) for out, ms in steps.items()]


def report(name, res, top):
    steps = read_log(res["log"])
    compiles = [(ms, out) for ms, out in steps if out.endswith(".o")]
    total = sum(ms for ms, _ in compiles) or 1
    tests = sum(ms for ms, out in compiles if out.startswith("tests/"))
    cpu = res["user"] + res["sys"]
    print(f"== {name}")
    print(f"   CPU {cpu:.0f} s ({res['user']:.0f} s user + {res['sys']:.0f} s system) = "
          f"{cpu / 60:.1f} CPU-minutes; wall {res['wall']:.0f} s")
    print(f"   {len(steps)} build steps, {len(compiles)} compiles; "
          f"test sources {100 * tests / total:.0f} % of compile time")
    print("   slowest translation units (s, under -j):")
    for ms, out in sorted(compiles, reverse=True)[:top]:
        src = out.split("CMakeFiles/", 1)[-1].split("/", 1)[-1].removesuffix(".o")
        print(f"     {ms / 1000:7.1f}  {src}")
    return cpu


def ccache_stats(env):
    out = subprocess.run(["ccache", "--print-stats"], env=env, check=True,
                         capture_output=True, text=True).stdout
    stats = dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)
    def n(key):
        return int(stats.get(key, "0"))
    hits = n("direct_cache_hit") + n("preprocessed_cache_hit")
    misses = n("cache_miss")
    return hits, misses


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("commits", nargs="*", default=["HEAD"])
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--preset", default="default")
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--ccache", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the clones")
    args = ap.parse_args()
    if shutil.which("ccache") is None and args.ccache:
        sys.exit("build_cost: ccache is not installed (scripts/install-deps installs it)")

    work = tempfile.mkdtemp(prefix="tavix-build-cost-")
    try:
        env = dict(os.environ)
        if args.ccache:
            commit = args.commits[0]
            env["CCACHE_DIR"] = os.path.join(work, "ccache")
            env.pop("CCACHE_DISABLE", None)
            results = []
            for i in (1, 2):
                src = os.path.join(work, f"clone{i}", "tavix")
                os.makedirs(os.path.dirname(src))
                clone(commit, src)
                run(["ccache", "--zero-stats"], env=env)
                res = build(src, args.preset, args.jobs, env)
                hits, misses = ccache_stats(env)
                rate = 100 * hits / max(1, hits + misses)
                cpu = res["user"] + res["sys"]
                print(f"== clone {i} ({src})")
                print(f"   CPU {cpu:.0f} s, wall {res['wall']:.0f} s; ccache {hits} hits, "
                      f"{misses} misses ({rate:.1f} % hits)")
                results.append(cpu)
                if not args.keep:
                    shutil.rmtree(os.path.join(src, "build"))
            print(f"second clone's CPU: {100 * results[1] / results[0]:.0f} % of the first's")
            return
        env["CCACHE_DISABLE"] = "1"
        first = None
        for commit in args.commits:
            sha = subprocess.run(["git", "rev-parse", "--short", commit], cwd=ROOT, check=True,
                                 capture_output=True, text=True).stdout.strip()
            src = os.path.join(work, sha, "tavix")
            os.makedirs(os.path.dirname(src))
            clone(sha, src)
            cpu = report(f"{commit} ({sha}), -j{args.jobs}", build(src, args.preset, args.jobs, env), args.top)
            if first is None:
                first = cpu
            else:
                print(f"   {100 * cpu / first:.0f} % of the first commit's CPU")
            if not args.keep:
                shutil.rmtree(os.path.join(src, "build"))
    finally:
        if args.keep:
            print(f"clones kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
