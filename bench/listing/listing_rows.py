"""What the listing rows of bench/compare share: the stand-in server with its
5,000-issue answer (or another count, for how the cost grows), a signed-in configuration for it, and one run of
`tavix issue list --output json` or of curl fetching the same answer, each timed and
its peak memory as GNU time reports it."""
import atexit
import os
import pathlib
import subprocess
import time

HERE = pathlib.Path(__file__).resolve().parent
ISSUES = 5000


class Listing:
    """The stand-in server and the files a run needs, in `work`; close() stops it."""

    def __init__(self, build, work, server_args=(), issues=ISSUES):
        self.build = build
        self.issues = issues
        work.mkdir(parents=True, exist_ok=True)
        self.body_file = work / "answer.json"
        self.server = subprocess.Popen(
            ["python3", str(HERE / "standin_listing.py"), "--issues", str(issues), "--body", str(self.body_file),
             *server_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(self.server.stdout.readline())
        except ValueError:
            self.close()
            raise RuntimeError("the stand-in listing server did not start")
        atexit.register(self.close)
        self.url = f"http://127.0.0.1:{port}"
        self.answer_bytes = self.body_file.stat().st_size
        self.config = work / "config.json"
        self.config.write_text(
            f'{{"token":"tavix_pat_bench","server_url":"{self.url}","workspace_id":"ws-1"}}')
        self.env = {"HOME": str(work / "home"), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.tavix = [str(build / "src/app/tavix"), "--config", str(self.config), "issue", "list", "--output", "json",
                      "--limit", str(issues)]
        self.curl = ["curl", "-s", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer tavix_pat_bench",
                     f"{self.url}/api/issues?limit={issues}&workspace_id=ws-1"]

    def check_output(self):
        """The listing printed once, checked to hold every issue of the answer."""
        out = subprocess.run(self.tavix, env=self.env, check=True, capture_output=True).stdout
        if out.count(b'\n    {\n') != self.issues:
            raise RuntimeError(f"tavix issue list did not print the {self.issues:,} issues")

    def run(self, argv):
        """(wall seconds, peak resident bytes) of one run, output to /dev/null. The peak
        comes from GNU time: a child forked from this Python process would count the
        pages it shares with Python in its own peak."""
        with open(os.devnull, "wb") as null:
            t0 = time.perf_counter()
            proc = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], env=self.env, stdout=null,
                                  stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - t0
        lines = proc.stderr.decode(errors="replace").strip().splitlines()
        if proc.returncode != 0 or not lines:
            raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {' | '.join(lines[-3:])}")
        return elapsed, int(lines[-1]) * 1024

    def close(self):
        if self.server.poll() is None:
            self.server.stdin.close()
            try:
                self.server.wait(5)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()


def measured(ctx, fn):
    """fn(listing) with the row's Listing, started on the first measurement and kept
    for the row; a failed measurement stops it, so the next one starts afresh."""
    if "listing" not in ctx.cache:
        ctx.cache["listing"] = Listing(ctx.build, ctx.tmp / "listing")
    lst = ctx.cache["listing"]
    try:
        lst.check_output()
        return fn(lst)
    except BaseException:
        lst.close()
        ctx.cache.pop("listing", None)
        raise
