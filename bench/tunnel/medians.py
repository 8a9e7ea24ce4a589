"""Shared by the tunnel bench reports: a list of repetitions as its median
with the range, "1234.5 (1200.0..1300.0)"; one value alone; "-" for none."""
import statistics


def median_range(xs, digits=1):
    if not xs:
        return "-"
    m = statistics.median(xs)
    if len(xs) == 1:
        return f"{m:.{digits}f}"
    return f"{m:.{digits}f} ({min(xs):.{digits}f}..{max(xs):.{digits}f})"
