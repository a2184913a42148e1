"""Peak resident memory of `tavix issue list --output json` over the 5,000-issue
answer of bench/listing (in MiB) beside the answer's own size: the largest peak of a
batch of runs."""
import sys

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent / "listing"))
import listing_rows  # noqa: E402

ROW = {"figure": "issue list --output json peak memory, 5,000 issues", "unit": "MiB",
       "goal": "<= 4x the answer's size", "runs": 3}
BATCH = 5
MIB = 1 << 20


def measure(ctx):
    def peak(lst):
        return max(lst.run(lst.tavix)[1] for _ in range(BATCH)) / MIB, lst.answer_bytes / MIB

    return listing_rows.measured(ctx, peak)


def holds(tavix, anchor):
    return tavix <= 4 * anchor
