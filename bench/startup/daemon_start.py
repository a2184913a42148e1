#!/usr/bin/env python3
"""Times a daemon's start up to its first claim, for a machine that shares nothing.

Usage: bench/startup/daemon_start.py [--runs N] EXE [BASELINE_EXE]

Each run starts `EXE daemon start --foreground` in a fresh HOME (no
share-endpoint.json: sharing was never switched on) against the stand-in server of
bench/idle with one runtime, and takes the time from the spawn until the stand-in
answers the daemon's first claim: the start and the claim path together. With a
baseline executable (the build from before a change) the two run in turn, so that a
busy machine slows both alike, and the ratio of the medians is printed; a ratio near
1.0 says the change left the start as it was.
"""
import argparse
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
STANDIN = ROOT / "bench/idle/standin_server.py"
CLAIM_BOUND = 30.0  # seconds: a hang, not a speed


def one_start(exe, work):
    home = work / "home"
    (home).mkdir(parents=True)
    (work / "bin").mkdir()
    agent = work / "bin/claude"
    # The runtime's agent: answers the version query; the claimed task is never run
    # past its start, the daemon stops first.
    agent.write_text('#!/bin/sh\necho "2.1.0 (Claude Code)"\n')
    agent.chmod(0o755)
    log = work / "claims.log"
    server = subprocess.Popen(["python3", str(STANDIN), "--runtimes", "1", "--task-log", str(log)],
                              stdout=subprocess.PIPE, text=True)
    daemon = None
    try:
        port = int(server.stdout.readline())
        cfg = work / "config.json"
        cfg.write_text(f'{{"token":"tavix_pat_bench","server_url":"http://127.0.0.1:{port}"}}')
        env = {"HOME": str(home), "PATH": f"{work / 'bin'}:/usr/bin:/bin", "SHELL": "/bin/sh",
               "TAVIX_LOCAL_NOTIFICATION_ENABLED": "false"}
        started = time.time()
        daemon = subprocess.Popen([str(exe), "daemon", "start", "--foreground", "--no-auto-update",
                                   "--poll-interval", "100ms", "--heartbeat-interval", "1s", "--config", str(cfg)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while time.time() - started < CLAIM_BOUND:
            if log.exists():
                text = log.read_text().split()
                if len(text) >= 2:
                    return float(text[1]) - started
            if daemon.poll() is not None:
                raise RuntimeError(f"{exe} ended with {daemon.returncode} before its first claim")
            time.sleep(0.002)
        raise RuntimeError(f"{exe} made no claim within {CLAIM_BOUND:.0f} s")
    finally:
        if daemon and daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(15)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        server.kill()
        server.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("exe")
    ap.add_argument("baseline", nargs="?")
    args = ap.parse_args()
    exes = [pathlib.Path(args.exe)] + ([pathlib.Path(args.baseline)] if args.baseline else [])
    times = {e: [] for e in exes}
    with tempfile.TemporaryDirectory(prefix="tavix-daemon-start-") as tmp:
        for i in range(args.runs):
            for j, exe in enumerate(exes):
                times[exe].append(one_start(exe, pathlib.Path(tmp) / f"{i}-{j}"))
    medians = {e: statistics.median(t) for e, t in times.items()}
    for e, t in times.items():
        print(f"daemon start to first claim, {e}: median {medians[e] * 1000:.1f} ms "
              f"(min {min(t) * 1000:.1f}, max {max(t) * 1000:.1f}, {len(t)} runs)")
    if args.baseline:
        ratio = medians[exes[0]] / medians[exes[1]]
        print(f"ratio to the baseline: {ratio:.3f}")


if __name__ == "__main__":
    sys.exit(main())
