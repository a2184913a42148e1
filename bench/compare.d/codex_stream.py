"""Codex notifications end to end: the Codex backend reading a recorded 100k-line
app-server turn through a pipe (events per second of the Release bench_jsonrpc's
BM_CodexNotifications100k, whose consumer drains every message) beside python3's
json.loads on each line of the same recording.

The recording is the one the benchmark writes for its run (TAVIX_BENCH_KEEP); python is
timed on those very bytes. The two do not do the same work: tavix's figure is end to
end (spawn, handshake, pipe, parse, the messages made and drained), python's is
json.loads alone on lines already in memory. The row holds only when no message was
dropped and the consumer got every message the recording holds.
"""
import importlib.util
import pathlib

# The runner and the anchor are the Claude stream row's.
_spec = importlib.util.spec_from_file_location("compare_stream_shared", pathlib.Path(__file__).with_name("stream.py"))
_stream = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_stream)

ROW = {
    "figure": "Codex notifications end to end",
    "unit": "events/s vs python json.loads lines/s",
    "goal": "nothing dropped, every message; >= 10x python's rate quiet, >= 5x under load",
    "runs": 5,
}

measure, holds = _stream.jsonrpc_row("BM_CodexNotifications100k", "codex.jsonl")
