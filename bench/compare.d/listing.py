"""`tavix issue list --output json` over a 5,000-issue answer (about 4 MB) from a
stand-in server (bench/listing) beside curl fetching the same answer to /dev/null;
each measurement is the median wall time of a batch of alternating runs of the two."""
import statistics
import sys

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent / "listing"))
import listing_rows  # noqa: E402

ROW = {"figure": "issue list --output json, 5,000 issues", "unit": "s", "goal": "<= 3x curl", "runs": 5}
BATCH = 15


def measure(ctx):
    def batch(lst):
        lst.run(lst.curl)  # warm the server and the page cache
        tavix, curl = [], []
        for _ in range(BATCH):
            tavix.append(lst.run(lst.tavix)[0])
            curl.append(lst.run(lst.curl)[0])
        return statistics.median(tavix), statistics.median(curl)

    return listing_rows.measured(ctx, batch)


def holds(tavix, anchor):
    return tavix <= 3 * anchor
