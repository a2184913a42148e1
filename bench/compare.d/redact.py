"""Redaction throughput on a 1 MiB agent transcript: with a credential on about one
line in sixty (tavix) beside the same transcript without any (anchor), one run of
bench_redact measuring both."""
import json
import subprocess

ROW = {"figure": "redaction with secrets", "unit": "MB/s", "goal": ">= 200 MB/s with secrets", "runs": 5}


def measure(ctx):
    out = subprocess.run(
        [str(ctx.build / "bench/redact/bench_redact"), "--benchmark_format=json", "--benchmark_min_time=0.5"],
        check=True, capture_output=True, text=True).stdout
    rates = {b["name"]: b["bytes_per_second"] / 1e6 for b in json.loads(out)["benchmarks"]}
    return rates["BM_RedactTranscript"], rates["BM_RedactTranscriptNoSecrets"]


def holds(tavix, anchor):
    return tavix >= 200
