"""One benchmark of a Google Benchmark program, run for bench/compare's rows."""
import json
import os
import subprocess


def one_benchmark(program, name_filter, env=None):
    """Runs `program` with --benchmark_filter=`name_filter` (plus `env` over this
    process's environment) and returns the first iteration's entry of its JSON report;
    raises when there is none or the benchmark reported an error."""
    out = subprocess.run([str(program), f"--benchmark_filter={name_filter}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise RuntimeError(f"{name_filter} reported nothing")
    if "error_message" in runs[0]:
        raise RuntimeError(runs[0]["error_message"])
    return runs[0]
