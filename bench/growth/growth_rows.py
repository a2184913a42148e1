"""Rows of bench/compare's section on how costs grow: one figure measured at a few sizes,
each size a row whose anchor is what the figure would be if it grew no worse than its
shape from the size before.

"linear": the anchor of a size is the previous size's median scaled by the ratio of the
sizes, and the row holds while the figure is within `slack` of it (a fixed cost makes
the small sizes dearer per item, so a linear cost stays well under its anchor).
"flat": the anchor is the first size's median, and the row holds within `slack` of it.
The first size sets the scale and holds on its own goal alone; its anchor is
`first_anchor(ctx, size)` when given (an outside program on the same work, shown beside
it) or the figure itself.

Medians are kept per pass of bench/compare (ctx.label), so a run under load is held to
the sizes measured under the same load.
"""
import statistics
import types

SECTION = "how costs grow"
_MEDIANS = {}  # (figure, pass) -> [(size, median), ...]


def rows(figure, unit, sizes, value, shape="linear", slack=1.25, first_anchor=None, runs=3, goal=None,
         size_name=lambda n: f"{n:,}"):
    """The rows of one figure: `value(ctx, size)` measures it once at `size`; `goal`, when
    given, is a bound in words that every size's row must also meet, checked by
    goal(value) -> bool under the name goal.text."""
    out = []
    for i, size in enumerate(sizes):
        out.append(_row(figure, unit, sizes, i, value, shape, slack, first_anchor, runs, goal, size_name))
    return out


def _row(figure, unit, sizes, i, value, shape, slack, first_anchor, runs, goal, size_name):
    size = sizes[i]
    name = f"{figure}, {size_name(size)}"
    if i == 0:
        words = "the first size" if first_anchor is None else "anchor: " + first_anchor.text
    elif shape == "flat":
        words = f"<= {slack}x the {size_name(sizes[0])} figure (flat)"
    else:
        words = f"<= {slack}x the {size_name(sizes[i - 1])} figure scaled by size (linear)"
    if goal is not None:
        words = f"{goal.text}; {words}"
    values = []

    def anchor_of(ctx):
        if i == 0:
            return first_anchor(ctx, size) if first_anchor else None
        known = dict(_MEDIANS.get((figure, ctx.label), []))
        base_size = sizes[0] if shape == "flat" else sizes[i - 1]
        if base_size not in known:
            raise RuntimeError(f"the {size_name(base_size)} row was not measured in this pass")
        return known[base_size] if shape == "flat" else known[base_size] * size / base_size

    def measure(ctx):
        v = value(ctx, size)
        values.append((ctx.label, v))
        mine = [x for label, x in values if label == ctx.label]
        medians = [m for m in _MEDIANS.get((figure, ctx.label), []) if m[0] != size]
        _MEDIANS[(figure, ctx.label)] = medians + [(size, statistics.median(mine))]
        a = anchor_of(ctx)
        return v, v if a is None else a

    def holds(tavix, anchor):
        within = i == 0 or tavix <= slack * anchor  # the first size sets the scale
        return within and (goal is None or goal(tavix))

    return types.SimpleNamespace(ROW={"figure": name, "unit": unit, "goal": words, "runs": runs,
                                      "section": SECTION}, measure=measure, holds=holds)


def bound(text, test):
    """A goal every size must meet: test(value) -> bool, told as `text`."""
    test.text = text
    return test
