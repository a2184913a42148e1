"""ACP session updates in process: the ACP client turning a recorded 100k-line session
(thought and text chunks, tool calls and their updates; "session/update" lines already
in memory and split) into messages (events per second of the Release bench_jsonrpc's
BM_ACPUpdates100k) beside python3's json.loads on each line of the same recording.

The recording is the one the benchmark writes for its run (TAVIX_BENCH_KEEP); python is
timed on those very bytes. Both start from lines in memory; tavix also makes every
message. The row holds only when the client made every message the recording holds.
Both run on one thread, so each run holds the two to one processor (stream.jsonrpc_row).
"""
import importlib.util
import pathlib

# The runner and the anchor are the Claude stream row's.
_spec = importlib.util.spec_from_file_location("compare_stream_shared", pathlib.Path(__file__).with_name("stream.py"))
_stream = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_stream)

ROW = {
    "figure": "ACP session updates in process",
    "unit": "events/s vs python json.loads lines/s",
    "goal": "every message; >= 10x python's rate quiet, >= 5x under load",
    "runs": 5,
}

measure, holds = _stream.jsonrpc_row("BM_ACPUpdates100k", "acp.jsonl", one_processor=True)
