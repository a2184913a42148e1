"""Claim answer to the agent's first instruction, beside the agent's own start.

A foreground daemon runs against bench/idle/standin_server.py, which hands out one
issue task (no repositories) on the first claim and logs the wall clock just before
its answer goes out. The stand-in `claude` is bench/claim/bench_claim_standin_agent, a
static program that reads the wall clock at its entry point (on x86-64 before the C
library's start; elsewhere first thing in main): tavix's figure is the time between
the two, in ms, so it holds the daemon's whole path from the claim
answer to the spawn plus the kernel's exec of the agent, and nothing of the agent's
own work. With TAVIX_BENCH_CLAIM_STANDIN=sh the stand-in is a shell script instead,
which logs the output of a forked `date`: that figure also holds the shell's start
and a fork and exec of `date` (about 8 ms on this machine), which are the agent's
time, not ours.

The anchor is the median wall time of `claude --version` of the real program: the one
$TAVIX_BENCH_CLAUDE names, else one on PATH, else the published package (the version
the interop tests pin) installed by npm into the run's scratch directory. Only when
none can be had is it the stand-in's, which says so.
"""
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import time

ROW = {"figure": "claim answer -> agent's first instruction", "unit": "ms",
       "goal": "<= 25 ms of our own time, <= 0.15 of the agent's start", "runs": 5}

STAND_IN = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
echo "agent $(date +%s.%N)" >> "$BENCH_AGENT_LOG"
echo '{"type":"system","subtype":"init","session_id":"s1","model":"m1"}'
echo '{"type":"result","subtype":"success","session_id":"s1","result":"done","is_error":false}'
"""


def pinned_claude_package(root):
    """The package and version the interop tests pin (tests/support/npm_interop.h), so
    the anchor moves with them."""
    header = (pathlib.Path(root) / "tests/support/npm_interop.h").read_text()
    found = re.search(r'kClaudeCodePackage = "([^"]+)"', header)
    if not found:
        raise RuntimeError("tests/support/npm_interop.h names no kClaudeCodePackage")
    return found.group(1)


def published_claude(root, tmp):
    """The published agent installed into tmp by npm; None (with a line on stderr) when
    npm cannot install it."""
    package = pinned_claude_package(root)
    prefix = pathlib.Path(tmp) / "claude-anchor"
    try:
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent", "--prefix", str(prefix),
                        package], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=600)
    except (OSError, subprocess.SubprocessError) as e:
        print(f"claim row: {package} could not be installed ({e}); the anchor is the stand-in's",
              file=sys.stderr)
        return None
    program = prefix / "node_modules/.bin/claude"
    return str(program) if program.exists() else None


def agent_start_ms(program):
    times = []
    for _ in range(10):
        t0 = time.perf_counter()
        subprocess.run([program, "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def measure(ctx):
    run = len(list(pathlib.Path(ctx.tmp).glob("claim-*")))
    work = pathlib.Path(ctx.tmp) / f"claim-{run}"
    (work / "home").mkdir(parents=True)
    (work / "bin").mkdir()
    agent = work / "bin/claude"
    if os.environ.get("TAVIX_BENCH_CLAIM_STANDIN") == "sh":
        agent.write_text(STAND_IN)
    else:
        shutil.copy(ctx.build / "bench/claim/bench_claim_standin_agent", agent)
    agent.chmod(0o755)
    log = work / "events"
    server, daemon = ctx.start_standin_daemon(
        work, ["--runtimes", "1", "--task-log", str(log)], ["--poll-interval", "200ms", "--heartbeat-interval", "1s"],
        # the agent refuses its unattended mode as root outside a sandbox
        {"BENCH_AGENT_LOG": str(log), "IS_SANDBOX": "1"})
    try:
        deadline = time.monotonic() + 60
        events = {}
        while time.monotonic() < deadline and len(events) < 2:
            time.sleep(0.05)
            if log.exists():
                events = {f[0]: f[1] for f in map(str.split, log.read_text().splitlines())
                          if len(f) == 2 and f[0] in ("claim", "agent")}
        if len(events) < 2:
            raise RuntimeError("the agent never started")
        tavix = (float(events["agent"]) - float(events["claim"])) * 1000
    finally:
        ctx.end_standin_daemon(daemon, server)
    if os.environ.get("TAVIX_BENCH_KEEP"):
        shutil.copy(work / "daemon.log", os.environ["TAVIX_BENCH_KEEP"])
    if "anchor" not in ctx.cache:
        # The published agent is installed once per comparison, whatever its passes.
        if "claude" not in _INSTALLED:
            _INSTALLED["claude"] = (os.environ.get("TAVIX_BENCH_CLAUDE") or shutil.which("claude")
                                    or published_claude(ctx.root, ctx.tmp))
        ctx.cache["anchor"] = agent_start_ms(_INSTALLED["claude"] or str(agent))
    return tavix, ctx.cache["anchor"]


_INSTALLED = {}


def holds(tavix, anchor):
    return tavix <= 25 and tavix <= 0.15 * anchor
