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
import http.server
import json
import os
import socket
import sys
import threading
import time

PROVIDERS = ["claude", "codex", "opencode", "gemini", "cursor", "copilot", "pi", "qoder", "mmx", "openclaw", "kimi"]


def make_handler(runtimes, task_log=None, tasks=1, hand_after=None):
    handed = threading.Event()
    log_mu = threading.Lock()

    def log(line):
        with log_mu, open(task_log, "a") as f:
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

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            # Headers and body go out as two writes: without this each answer waits
            # for the client's delayed acknowledgement.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def route(self):
            n = int(self.headers.get("Content-Length") or 0)
            if n:
                self.rfile.read(n)
            path = self.path.split("?", 1)[0]
            if self.headers.get("Upgrade"):
                return self.answer(404, {"error": "no websocket here"})
            if path == "/api/daemon/register":
                return self.answer(200, register)
            if path == "/api/daemon/heartbeat":
                return self.answer(200, {"status": "online"})
            if task_log and not handed.is_set() and (path == "/api/daemon/tasks/claim" or (
                    tasks == 1 and path == "/api/daemon/runtimes/rt-0/tasks/claim")) and (
                    not hand_after or os.path.exists(hand_after)):
                handed.set()
                log(f"claim {time.time():.6f}")
                if path == "/api/daemon/tasks/claim":
                    return self.answer(200, {"tasks": [task(n) for n in range(1, tasks + 1)]})
                return self.answer(200, {"task": task(1)})
            if task_log and path.startswith("/api/daemon/tasks/") and path.endswith("/complete"):
                log(f"done {path.split('/')[4]} {time.time():.6f}")
                return self.answer(200, {})
            if path.endswith("/skill-bundles/resolve"):
                return self.answer(200, {"bundles": []})
            if path.endswith("/tasks/claim") or path.endswith("/curator-drafts/claim"):
                return self.answer(200, {"tasks": []} if path == "/api/daemon/tasks/claim" else {"task": None})
            if path in ("/api/daemon/workspaces", "/api/workspaces"):
                return self.answer(200, [{"id": "ws-1", "name": "One"}])
            if path.endswith("/repos"):
                return self.answer(200, {"repos": [], "repos_version": "v1"})
            if path.endswith("/runtime-profiles"):
                return self.answer(200, {"runtime_profiles": []})
            if path.endswith("/code-wiki-snapshots"):
                return self.answer(200, {"snapshots": []})
            if path.endswith("/gc-check"):
                return self.answer(200, {"issues": []})
            if path == "/api/tokens/current/renew":
                return self.answer(200, {"expires_at": "", "renewed": False})
            return self.answer(200, {})

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = route

    return Handler


class Server(http.server.ThreadingHTTPServer):
    # A batch of tasks opens dozens of connections at once: with the default backlog of
    # five the rest are dropped and retried a second later, which is the stand-in's
    # delay, not the daemon's.
    request_queue_size = 256


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runtimes", type=int, default=22)
    ap.add_argument("--task-log")
    ap.add_argument("--tasks", type=int, default=1)
    ap.add_argument("--hand-after")
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), make_handler(args.runtimes, args.task_log, args.tasks, args.hand_after))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
