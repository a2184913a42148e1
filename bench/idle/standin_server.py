#!/usr/bin/env python3
"""A stand-in for the platform's server that an idle daemon can live against.

It registers RUNTIMES runtimes in one workspace, acknowledges heartbeats, answers every
claim with no task and every other route with an empty JSON object. Its port goes to
stdout as the first line once it listens.

Usage: standin_server.py [--runtimes N]
"""
import argparse
import http.server
import json
import sys

PROVIDERS = ["claude", "codex", "opencode", "gemini", "cursor", "copilot", "pi", "qoder", "mmx", "openclaw", "kimi"]


def make_handler(runtimes):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runtimes", type=int, default=22)
    args = ap.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args.runtimes))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
