#!/usr/bin/env python3
"""A stand-in for the platform's server that an idle daemon can live against.

It registers RUNTIMES runtimes in one workspace, acknowledges heartbeats, answers every
claim with no task and every other route with an empty JSON object. Its port goes to
stdout as the first line once it listens.

With --task-log FILE it hands out one issue task on the first claim of runtime rt-0
and appends "claim <unix time>" to FILE as the answer goes out; with --tasks N as well,
the first batch claim gets N tasks at once (task-1 ... task-N), and each task's
completion appends "done <task id> <unix time>". With --hand-after FILE the tasks wait
until FILE exists (the claims before it get none), so that a daemon can settle first.

Usage: standin_server.py [--runtimes N] [--task-log FILE [--tasks N] [--hand-after FILE]]
"""
import argparse
import json
import os
import selectors
import socket
import sys
import time

PROVIDERS = ["claude", "codex", "opencode", "gemini", "cursor", "copilot", "pi", "qoder", "mmx", "openclaw", "kimi"]


def make_router(runtimes, task_log=None, tasks=1, hand_after=None):
    handed = False  # one thread serves every request (serve): no lock is needed

    def log(line):
        with open(task_log, "a") as f:
            f.write(line + "\n")

    def task(n):
        return {"id": f"task-{n}", "runtime_id": "rt-0", "workspace_id": "ws-1", "issue_id": f"issue-{n}",
                "auth_token": "tvt_bench", "repos": [], "agent": {"id": "ag-1", "name": "Ada"}}

    register = {
        "runtimes": [
            {"id": f"rt-{i}", "name": f"Runtime {i}", "provider": PROVIDERS[i % len(PROVIDERS)], "status": "online"}
            for i in range(runtimes)
        ],
        "repos": [],
        "repos_version": "v1",
    }

    def route(path, headers):
        nonlocal handed
        if headers.get(b"upgrade"):
            return (404, {"error": "no websocket here"})
        if path == "/api/daemon/register":
            return (200, register)
        if path == "/api/daemon/heartbeat":
            return (200, {"status": "online"})
        if task_log and not handed and (path == "/api/daemon/tasks/claim" or (
                tasks == 1 and path == "/api/daemon/runtimes/rt-0/tasks/claim")) and (
                not hand_after or os.path.exists(hand_after)):
            handed = True
            # Logged as the answer goes out (see answer_requests), not here: the time
            # the stand-in takes to encode it and append the line is its own.
            sent = lambda at: log(f"claim {at:.6f}")
            if path == "/api/daemon/tasks/claim":
                return (200, {"tasks": [task(n) for n in range(1, tasks + 1)]}, sent)
            return (200, {"task": task(1)}, sent)
        if task_log and path.startswith("/api/daemon/tasks/") and path.endswith("/complete"):
            log(f"done {path.split('/')[4]} {time.time():.6f}")
            return (200, {})
        if path.endswith("/skill-bundles/resolve"):
            return (200, {"bundles": []})
        if path.endswith("/tasks/claim") or path.endswith("/curator-drafts/claim"):
            return (200, {"tasks": []} if path == "/api/daemon/tasks/claim" else {"task": None})
        if path in ("/api/daemon/workspaces", "/api/workspaces"):
            return (200, [{"id": "ws-1", "name": "One"}])
        if path.endswith("/repos"):
            return (200, {"repos": [], "repos_version": "v1"})
        if path.endswith("/runtime-profiles"):
            return (200, {"runtime_profiles": []})
        if path.endswith("/code-wiki-snapshots"):
            return (200, {"snapshots": []})
        if path.endswith("/gc-check"):
            return (200, {"issues": []})
        if path == "/api/tokens/current/renew":
            return (200, {"expires_at": "", "renewed": False})
        return (200, {})

    return route


_REASONS = {200: b"OK", 404: b"Not Found", 400: b"Bad Request"}


class Connection:
    """One kept-alive connection's unread bytes, fed by the loop as they come."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""


def answer_requests(conn, route):
    """Answers every whole request that conn's bytes hold; False once the connection
    is to close.

    A small HTTP/1.1 reader of its own rather than http.server's: that one spends about
    half a millisecond of the interpreter on each request, and a batch of tasks sends
    hundreds of requests at once, which then queue on the stand-in's one interpreter
    lock and pace the daemon under test by the stand-in's speed."""
    while True:
        end = conn.buf.find(b"\r\n\r\n")
        if end < 0:
            return True
        lines = conn.buf[:end].split(b"\r\n")
        try:
            method, target, _ = lines[0].split(b" ", 2)
        except ValueError:
            conn.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return False
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        n = int(headers.get(b"content-length") or 0)
        if len(conn.buf) < end + 4 + n:
            if headers.get(b"expect", b"").lower() == b"100-continue" and len(conn.buf) == end + 4:
                conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            return True
        conn.buf = conn.buf[end + 4 + n:]  # the bodies are not read
        status, body, *sent = route(target.split(b"?", 1)[0].decode(), headers)
        data = json.dumps(body).encode()
        answer = b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
            status, _REASONS.get(status, b"Status"), len(data), data)
        at = time.time()
        conn.sock.sendall(answer)
        if sent:
            sent[0](at)
        if headers.get(b"connection", b"").lower() == b"close":
            return False


def serve(listener, route):
    """Serves every connection on this one thread. A thread per connection made the
    daemon's requests wait for the interpreter: a batch of tasks opens dozens of
    connections at once, and each new thread's start and every wake-up queued on the
    interpreter lock (a task's start report waited up to 70 ms for its answer), which
    paced the daemon under test by the stand-in's speed."""
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is listener:
                try:
                    sock, _ = listener.accept()
                except BlockingIOError:
                    continue
                # Read only when the loop says there are bytes; the answers, small,
                # are written whole.
                sock.setblocking(True)
                # The answer goes out as one write, but the daemon's requests need not.
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sel.register(sock, selectors.EVENT_READ, Connection(sock))
                continue
            conn = key.data
            try:
                chunk = conn.sock.recv(65536)
                conn.buf += chunk
                keep = bool(chunk) and answer_requests(conn, route)
            except OSError:
                keep = False
            if not keep:
                sel.unregister(conn.sock)
                conn.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runtimes", type=int, default=22)
    ap.add_argument("--task-log")
    ap.add_argument("--tasks", type=int, default=1)
    ap.add_argument("--hand-after")
    args = ap.parse_args()
    route = make_router(args.runtimes, args.task_log, args.tasks, args.hand_after)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    # A batch of tasks opens dozens of connections at once: with a backlog of five the
    # rest are dropped and retried a second later, which is the stand-in's delay, not
    # the daemon's.
    listener.listen(256)
    print(listener.getsockname()[1], flush=True)
    listener.setblocking(False)
    try:
        serve(listener, route)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
