#!/usr/bin/env python3
"""A git host for tests: git's smart HTTP (git http-backend) over TLS.

    git_https_stand_in.py --bind ADDR --port PORT --root DIR --log FILE \
        --cert PEM --key PEM [--redirect-when FILE --redirect-to BASE]

Serves the repositories below DIR. Every connection is logged to FILE ("connect")
before its handshake, and every request ("GET /app.git/info/refs?..."), so a test can
tell whether anything reached this host at all. While the file named by
--redirect-when exists, every request is answered with a 302 to BASE followed by the
request's path. Once listening it prints its port and a newline.
"""
import argparse
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import threading

log_lock = threading.Lock()


def note(path, line):
    with log_lock, open(path, "a") as f:
        f.write(line + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--redirect-when", default="")
    p.add_argument("--redirect-to", default="")
    args = p.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def serve(self):
            note(args.log, self.command + " " + self.path)
            if args.redirect_when and os.path.exists(args.redirect_when):
                self.send_response(302)
                self.send_header("Location", args.redirect_to + self.path)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path, _, query = self.path.partition("?")
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "GIT_PROJECT_ROOT": args.root,
                "GIT_HTTP_EXPORT_ALL": "1",
                "GIT_CONFIG_NOSYSTEM": "1",
                "GIT_CONFIG_GLOBAL": "/dev/null",
                "REQUEST_METHOD": self.command,
                "PATH_INFO": path,
                "QUERY_STRING": query,
                "CONTENT_TYPE": self.headers.get("Content-Type") or "",
                "CONTENT_LENGTH": str(len(body)),
                "REMOTE_ADDR": self.client_address[0],
            }
            if self.headers.get("Git-Protocol"):
                env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
            out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
            sep = b"\r\n\r\n" if b"\r\n\r\n" in out else b"\n\n"
            head, _, payload = out.partition(sep)
            status = 200
            headers = []
            for line in head.decode("latin-1").replace("\r\n", "\n").split("\n"):
                name, _, value = line.partition(":")
                if name.lower() == "status":
                    status = int(value.strip().split()[0])
                elif name:
                    headers.append((name, value.strip()))
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        do_GET = serve
        do_POST = serve

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

        def get_request(self):
            conn, addr = self.socket.accept()
            note(args.log, "connect")
            return tls.wrap_socket(conn, server_side=True), addr

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    server = Server((args.bind, args.port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
