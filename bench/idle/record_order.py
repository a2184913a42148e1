#!/usr/bin/env python3
"""Writes the symbol ordering file that packs the daemon's start, idle loops and task launch together.

An idle daemon keeps resident every page of its executable that it ever ran, and the
kernel maps file pages in runs around each fault, so code the daemon runs that lies
scattered among code it never runs costs many times its size. The linker places the
functions named in src/app/idle.order first, in the order given (see cmake/link.cmake).

The same holds for a claimed task's way to its agent: code run there for the first time
costs a fault per scattered run of pages, on the path between the claim answer and the
agent's start. So the list goes on with the functions a claimed task runs, packed behind
the idle ones (which stay first, so an idle daemon maps no more than before).

This script records which functions a daemon runs: it starts the Release build's
daemon under callgrind (which sees every function that runs, not samples) against the
stand-in server with 22 runtimes, lets it start, register, heartbeat and poll for a
while, stops it with SIGTERM (so the stop path is recorded too) and writes the mangled
names of every function that ran, most instructions first, one a line, followed by
the executable's type names (see type_names). A second run does the same with one
claimed task, whose agent is bench/claim's stand-in, and the functions it ran that the
first did not follow: first those that ran before the agent started (the profile is
dumped as soon as the agent says it runs), between the markers tavix_launch_code_begin
and tavix_launch_code_end, whose pages the daemon maps at start (src/base/launch_code.h),
then the rest, each part most instructions first.

Regenerate after large changes to the daemon's start or loops (a stale list costs only
memory, never the build: names no longer present are skipped):

    cmake --preset bench && cmake --build build/bench --target tavix bench_claim_standin_agent
    bench/idle/record_order.py            # needs valgrind; takes about three minutes
    cmake --build build/bench --target tavix   # relinks with the new list

Usage: record_order.py [--seconds N] [--out FILE]
"""
import argparse
import importlib.machinery
import importlib.util
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
LAUNCH_BEGIN, LAUNCH_END = "tavix_launch_code_begin", "tavix_launch_code_end"


def load_compare():
    loader = importlib.machinery.SourceFileLoader("compare", str(ROOT / "bench/compare"))
    spec = importlib.util.spec_from_loader("compare", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def functions_run(profile, exe):
    """Mangled names of the executable's functions in a callgrind profile (uncompressed
    names), with their own instruction counts."""
    cost, obj, fn, in_call = {}, None, None, False
    for line in profile.read_text(errors="replace").splitlines():
        if line.startswith("ob="):
            obj = line[3:]
        elif line.startswith("fn="):
            fn = line[3:] if obj == exe else None
            if fn is not None:
                cost.setdefault(fn, 0)
        elif line.startswith("calls="):
            in_call = True  # the next cost line is the callee's inclusive cost
        elif line and (line[0].isdigit() or line[0] in "+-*"):
            if in_call:
                in_call = False
            elif fn is not None:
                parts = line.split()
                if len(parts) > 1 and parts[1].isdigit():
                    cost[fn] += int(parts[1])
    # callgrind names a function it has no symbol for by its address; the linker cannot use those
    return sorted((f for f in cost if not re.match(r"^0x[0-9a-f]+$", f)), key=lambda f: (-cost[f], f))


def type_names(exe):
    """The executable's type-name strings (the _ZTS symbols). The runtime compares type
    names as strings (exception matching, casts across objects, the I/O library's service
    lookup), so the idle loops read a scattered few of them; the profiler does not see data,
    and packing all of them together in front of the read-only data costs nothing."""
    out = subprocess.run(["nm", "--defined-only", str(exe)], check=True, capture_output=True, text=True).stdout
    return sorted({p[2] for p in (line.split() for line in out.splitlines())
                   if len(p) == 3 and p[1] in "rRvV" and p[2].startswith("_ZTS")})


def record(compare, exe, seconds, task):
    """The functions a profiled daemon ran, as functions_run gives them: idle for
    `seconds`, or (task) until its one claimed task's agent has started."""
    with tempfile.TemporaryDirectory(prefix="tavix-order-") as tmp:
        work = pathlib.Path(tmp)
        (work / "home").mkdir()
        (work / "bin").mkdir()
        agent = work / "bin/claude"
        if task:
            shutil.copy(compare.BUILD / "bench/claim/bench_claim_standin_agent", agent)
        else:
            agent.write_text('#!/bin/sh\necho "2.1.0 (Claude Code)"\n')
        agent.chmod(0o755)
        log = work / "events"
        profile = work / "callgrind.out"
        prefix = ["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no", "--compress-pos=no",
                  "--dump-instr=no", "--trace-children=no", f"--callgrind-out-file={profile}"]
        server_args = ["--runtimes", "22"] + (["--task-log", str(log)] if task else [])
        # the agent refuses its unattended mode as root outside a sandbox
        env = {"BENCH_AGENT_LOG": str(log), "IS_SANDBOX": "1"} if task else {}
        server, daemon = compare.start_standin_daemon(work, server_args, [], env, prefix=prefix)
        try:
            deadline = time.monotonic() + (300 if task else seconds)
            while time.monotonic() < deadline:
                time.sleep(0.05 if task else 0.5)
                if task and log.exists() and "agent" in log.read_text():
                    # What ran up to the agent's start, apart from what ran after it.
                    subprocess.run(["callgrind_control", "--dump", str(daemon.pid)], check=True,
                                   stdout=subprocess.DEVNULL)
                    time.sleep(seconds / 6)  # the run's end and its reports
                    break
            if task and not (log.exists() and "agent" in log.read_text()):
                sys.exit("record_order: the profiled daemon never started the task's agent")
            if daemon.poll() is not None:
                sys.exit(f"record_order: the daemon ended early with {daemon.returncode}")
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(300)  # a profiled stop is slow; the dump follows it
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
            sys.exit("record_order: the profiled daemon did not stop")
        finally:
            compare.end_standin_daemon(daemon, server)
        # A dump on request goes to the profile's name with its number behind.
        dumps = sorted(work.glob("callgrind.out.*"), key=lambda p: int(p.suffix[1:])) if task else []
        parts = [functions_run(d, str(exe)) for d in dumps + [profile]]
        if not task:
            return parts[0]
        # The dump at the agent's start, then the rest of the run.
        return [[f for p in parts[:-1] for f in p], parts[-1]]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=60.0, help="how long the daemon runs under the profiler")
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "src/app/idle.order")
    args = ap.parse_args()
    compare = load_compare()
    exe = (compare.BUILD / "src/app/tavix").resolve()
    names = record(compare, exe, args.seconds, task=False)
    if not names:
        sys.exit("record_order: the profile names no function of the executable")
    seen = set(names)
    # What the task ran before its agent started lies between the two markers, which
    # the daemon reads through at start (src/base/launch_code.h); the rest follows.
    before, after = [], []
    for part, out in zip(record(compare, exe, args.seconds, task=True), (before, after)):
        for n in part:
            if n not in seen:
                seen.add(n)
                out.append(n)
    launch = [LAUNCH_BEGIN, *before, LAUNCH_END, *after]
    types = type_names(exe)
    args.out.write_text("".join(n + "\n" for n in names + launch + types))
    print(f"record_order: {len(names)} idle, {len(before)} launch and {len(after)} further task functions and "
          f"{len(types)} type names to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
