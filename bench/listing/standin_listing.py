#!/usr/bin/env python3
"""A stand-in server for the listing rows of bench/compare: every GET /api/issues
(whatever its query) answers with the same ready-made list of ISSUES issues, about
4 MB of JSON sent with its length in one write. Its port goes to stdout as the first
line once it listens; with --body FILE the answer's bytes are also written there.

The issues are made the same way on every run (a fixed seed), with members in a
server's declaration order rather than sorted, text with HTML characters and
non-ASCII letters, nested objects and lists, and numbers of every kind.

With --bom the answer starts with a UTF-8 byte-order mark: the command then reads it
the general way (decoded into a tree, as every answer was before), for timing that.

Usage: standin_listing.py [--issues N] [--body FILE] [--bom]
"""
import argparse
import http.server
import json
import random
import socket
import sys
import threading

WORDS = ["fix", "crash", "when", "the", "daemon", "restarts", "<b>bold</b>", "&", "naïve", "café", "日本語",
         "timeout", "retry", "token", "list", "page", "über", "agent", "run", "build"]


def make_issue(rng, i):
    def text(n):
        return " ".join(rng.choice(WORDS) for _ in range(n))

    uid = f"{rng.getrandbits(32):08x}-{rng.getrandbits(16):04x}-4{rng.getrandbits(12):03x}-a{rng.getrandbits(12):03x}-{rng.getrandbits(48):012x}"
    return {
        "id": uid,
        "workspace_id": "ws-1",
        "number": i + 1,
        "identifier": f"PEL-{i + 1}",
        "title": text(8),
        "description": text(38),
        "status": rng.choice(["todo", "in_progress", "done", "cancelled", "backlog"]),
        "priority": rng.choice(["urgent", "high", "medium", "low", "none"]),
        "assignee_type": rng.choice(["member", "agent", None]),
        "assignee_id": f"u-{rng.randrange(40)}",
        "creator_type": "member",
        "creator_id": f"u-{rng.randrange(40)}",
        "parent_issue_id": None,
        "project_id": "p-1" if i % 3 else None,
        "position": rng.random() * 1000,
        "start_date": "2026-03-01T09:00:00Z" if i % 2 else None,
        "due_date": "2026-04-15" if i % 4 == 0 else None,
        "labels": [{"id": f"l-{k}", "name": rng.choice(WORDS), "color": "#e11d48"} for k in range(i % 3)],
        "metadata": {"estimate": rng.choice([1, 2, 3.5, 8]), "flag": i % 2 == 0, "ticket": str(i)},
        "attachments": [],
        "created_at": "2026-01-02T03:04:05.123456Z",
        "updated_at": "2026-02-03T04:05:06Z",
    }


def make_body(count):
    rng = random.Random(67)
    answer = {"issues": [make_issue(rng, i) for i in range(count)], "total": count + 250}
    return json.dumps(answer, ensure_ascii=False, separators=(",", ":")).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--issues", type=int, default=5000)
    ap.add_argument("--body", help="also write the answer's bytes to this file")
    ap.add_argument("--bom", action="store_true", help="start the answer with a byte-order mark")
    args = ap.parse_args()
    body = (b"\xef\xbb\xbf" if args.bom else b"") + make_body(args.issues)
    if args.body:
        with open(args.body, "wb") as f:
            f.write(body)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def setup(self):
            super().setup()
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def do_GET(self):
            if self.path.split("?", 1)[0] != "/api/issues":
                data, status = b'{"error":"not here"}', 404
            else:
                data, status = body, 200
            head = (f"HTTP/1.1 {status} {'OK' if status == 200 else 'Not Found'}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode()
            self.wfile.write(head + data)
            self.wfile.flush()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        sys.stdin.read()  # until the caller closes our standard input
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
