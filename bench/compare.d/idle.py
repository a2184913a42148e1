"""Resident memory of an idle daemon with 22 runtimes, beside a Python stand-in of the server.

The daemon runs in the foreground against bench/idle/standin_server.py (which registers
22 runtimes) with a stand-in agent on PATH; once it has settled its RSS is read, and
every thread's name is checked (none may be empty or the executable's name). The
detail line splits the RSS into anonymous memory, the executable's own pages and the
largest shared objects, so a change shows where it moved the figure.
"""
import pathlib
import sys
import time

ROW = {"figure": "daemon idle, 22 runtimes", "unit": "MiB RSS", "goal": "<= 12 MiB RSS, every thread named",
       "runs": 3}
UNNAMED = []  # per run: threads without a name of their own
SETTLE = 8.0  # seconds: registration, the first heartbeats and claims are long done


def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"no VmRSS for {pid}")


def thread_names(pid):
    names = []
    for t in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            names.append((t / "comm").read_text().strip())
        except OSError:
            pass  # ended while read
    return names


def breakdown(pid, exe):
    """Anonymous KiB, the executable's KiB and the three largest libraries' KiB."""
    anon, files, name = 0, {}, None
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        parts = line.split()
        if parts and "-" in parts[0] and not parts[0].endswith(":"):
            name = parts[5] if len(parts) > 5 else ""
        elif parts and parts[0] == "Anonymous:":
            anon += int(parts[1])
        elif parts and parts[0] == "Rss:" and name and name.startswith("/"):
            files[name] = files.get(name, 0) + int(parts[1])
    own = files.pop(str(exe), 0)
    top = sorted(files.items(), key=lambda kv: -kv[1])[:3]
    libs = ", ".join(f"{pathlib.Path(n).name.split('.so')[0]} {k / 1024:.1f}" for n, k in top)
    return f"anonymous {anon / 1024:.1f} MiB, executable {own / 1024:.1f}, largest libraries: {libs}"


def measure(ctx):
    exe = ctx.build / "src/app/tavix"
    work = pathlib.Path(ctx.tmp) / "idle"
    (work / "home").mkdir(parents=True, exist_ok=True)
    (work / "bin").mkdir(exist_ok=True)
    agent = work / "bin/claude"
    agent.write_text('#!/bin/sh\necho "2.1.0 (Claude Code)"\n')
    agent.chmod(0o755)
    server, daemon = ctx.start_standin_daemon(work, ["--runtimes", "22"], [], {})
    try:
        time.sleep(SETTLE)
        if daemon.poll() is not None:
            raise RuntimeError(f"the daemon ended with {daemon.returncode}: {ctx.daemon_stderr_tail(work)}")
        tavix = rss_mib(daemon.pid)
        names = thread_names(daemon.pid)
        unnamed = [n for n in names if not n or n == exe.name[:15]]
        UNNAMED.append(len(unnamed))
        print(f"  {tavix:.1f} MiB: {breakdown(daemon.pid, exe)}", file=sys.stderr)
        print(f"  {len(names)} threads, {len(unnamed)} unnamed: {', '.join(sorted(set(names)))}", file=sys.stderr)
        anchor = rss_mib(server.pid)
        return tavix, anchor
    finally:
        ctx.end_standin_daemon(daemon, server)


def holds(tavix, anchor):
    # holds() sees only the medians: the thread names measured are kept here.
    return tavix <= 12.0 and bool(UNNAMED) and max(UNNAMED) == 0
