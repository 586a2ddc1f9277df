"""Benchmarks from the command line.

    python -m sylvix_decoder_v3.bench ler [--json FILE] [--plot FILE.png]
    python -m sylvix_decoder_v3.bench suite [--decoder NAME] [--code surface] [--distance 5]
                                            [--samples 10000] [--seed 42] [--p 0.01] [--json FILE]

`ler` runs the nine logical-error-rate scenarios (trained hybrid decoder against exact
blossom); `suite` measures one decoder's latency and faithfulness on seeded syndromes. Both print
a table on standard output, draw a progress bar on standard error when it is a terminal, and
write the JSON report with --json. --plot (ler only) draws the logical error rate against the
physical error rate per decoder; it needs matplotlib (pip install 'sylvix_decoder_v3[plot]').
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time

import sylvix_decoder_v3 as _sd

# Accepted spellings of the suite's decoders (after lower-casing and "-" -> "_"); the library
# itself measures Blossom for any other name, which a person typing a name never means.
DECODER_NAMES = {
    "blossom": "Blossom",
    "sparse_blossom": "SparseBlossom", "sparseblossom": "SparseBlossom",
    "uf": "FastUnionFind", "fast_uf": "FastUnionFind", "unionfind": "FastUnionFind",
    "fastunionfind": "FastUnionFind",
    "bposd": "BPOSD", "bp_osd": "BPOSD", "beliefmatching": "BPOSD",
    "cascade": "HybridCascade", "hybridcascade": "HybridCascade", "hybrid_cascade": "HybridCascade",
    "lookup_table": "LookupTable", "lookuptable": "LookupTable",
}
CODES = {
    "surface": _sd.py_generate_surface_code_checks,
    "repetition": _sd.py_generate_repetition_code_checks,
    "ring": _sd.py_generate_ring_code_checks,
    "color": _sd.py_generate_triangular_color_code_4_8_8_checks,
    "toy": _sd.py_generate_toy_code_checks,
}
MATPLOTLIB_HINT = "pip install 'sylvix_decoder_v3[plot]' (or: pip install matplotlib)"
Z95 = 1.959963984540054


class UsageError(Exception):
    """A bad argument found before any work starts."""


# ---- output files ------------------------------------------------------------------------------

class OutputFile:
    """A file named on the command line, checked for writing before any work is done.

    The check opens it for appending, so an existing file is not clobbered by a run that then
    fails; a file the check had to create is removed again if the run does not finish."""

    def __init__(self, path: str, flag: str):
        self.path = path
        existed = os.path.exists(path)
        try:
            if os.path.isdir(path):
                raise IsADirectoryError(f"Is a directory: {path!r}")
            with open(path, "a"):
                pass
        except OSError as e:
            raise UsageError(f"cannot write {flag} file {path!r}: {e.strerror or e}") from None
        self.created = not existed

    def discard(self) -> None:
        if self.created:
            try:
                os.remove(self.path)
            except OSError:
                pass


# ---- progress bar ------------------------------------------------------------------------------

class ProgressBar:
    """One line on standard error, redrawn at most ten times a second; silent unless standard
    error is a terminal."""

    def __init__(self, stream=None, width: int = 24):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.width = width
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    def update(self, label: str, done: int, total: int, fraction: float, unit: str, force: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if not force and now - self.last < 0.1:
            return
        self.last = now
        fraction = min(max(fraction, 0.0), 1.0)
        filled = int(round(fraction * self.width))
        bar = "#" * filled + "-" * (self.width - filled)
        elapsed = now - self.start
        eta = "--:--" if fraction <= 0.0 else _clock(elapsed * (1.0 - fraction) / fraction)
        self.stream.write(f"\r\x1b[K{label}  [{bar}] {done}/{total} {unit}  ETA {eta}")
        self.stream.flush()
        self.shown = True

    def close(self) -> None:
        if self.enabled and self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _clock(seconds: float) -> str:
    seconds = int(round(seconds))
    return f"{seconds // 60}:{seconds % 60:02d}"


# ---- statistics --------------------------------------------------------------------------------

def wilson95(failures: int, n: int) -> tuple[float, float]:
    """95 % Wilson score interval of failures out of n, clipped to [0, 1]."""
    if n == 0:
        return 0.0, 1.0
    z2 = Z95 * Z95
    r = failures / n
    d = 1.0 + z2 / n
    centre = (r + z2 / (2 * n)) / d
    half = (Z95 / d) * math.sqrt(r * (1 - r) / n + z2 / (4 * n * n))
    return max(centre - half, 0.0), min(centre + half, 1.0)


# ---- tables ------------------------------------------------------------------------------------

def _table(headers: list[str], rows: list[list[str]], right: set[int]) -> str:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]

    def line(cells):
        return "  ".join(c.rjust(w) if i in right else c.ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    return "\n".join([line(headers), line(["-" * w for w in widths])] + [line(r) for r in rows])


def ler_table(results: list[dict]) -> str:
    rows = []
    for r in results:
        rows.append([r["name"], str(r["distance"]), f"{r['phys_error']:g}", str(r["shots"]),
                     f"{r['sylvix_ler']:.5f} ({r['sylvix_errors']})", f"{r['blossom_ler']:.5f} ({r['blossom_errors']})"])
    return _table(["scenario", "d", "p", "shots", "hybrid LER (fails)", "blossom LER (fails)"], rows, {1, 2, 3, 4, 5})


def suite_table(report: dict) -> str:
    lo, hi = report["unfaithful_rate_wilson95"]
    rows = [
        ["decoder", report["decoder_type"]],
        ["samples", str(report["n_samples"])],
        ["physical error rate", f"{report['phys_error']:g}"],
        ["mean defects / sample", f"{report['n_defects_mean']:.3f}"],
        ["latency mean (us)", f"{report['latency_mean_us']:.3f}"],
        ["latency p50 (us)", f"{report['latency_p50_us']:.3f}"],
        ["latency p99 (us)", f"{report['latency_p99_us']:.3f}"],
        ["latency min / max (us)", f"{report['latency_min_us']:.3f} / {report['latency_max_us']:.3f}"],
        ["throughput (decodes/s)", str(report["throughput"])],
        ["unfaithful", f"{report['n_unfaithful']} ({report['unfaithful_rate']:.6f}, 95% CI [{lo:.6f}, {hi:.6f}])"],
        ["timestamp", report["timestamp"]],
    ]
    return _table(["measure", "value"], rows, set())


# ---- plot --------------------------------------------------------------------------------------

def _family(name: str) -> str:
    for key in ("Toric", "Unrotated", "Color"):
        if key in name:
            return key
    return "Rotated"


def plot_ler(results: list[dict], path: str) -> None:
    """LER against physical error rate, one colour per decoder, one marker per code family,
    95 % Wilson error bars; a point without failures is drawn as an upper limit."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    decoders = [("sylvix", "hybrid (trained GNN + sparse matching)", "tab:orange", 1.04),
                ("blossom", "blossom (exact matching)", "tab:blue", 1 / 1.04)]
    markers = {"Rotated": "o", "Toric": "s", "Unrotated": "^", "Color": "D"}
    fig, ax = plt.subplots(figsize=(7.5, 5.0), dpi=120)
    points = [r for r in results if r["phys_error"] > 0]
    for key, label, colour, shift in decoders:
        for r in points:
            n, k = r["shots"], r[f"{key}_errors"]
            lo, hi = wilson95(k, n)
            x = r["phys_error"] * shift
            m = markers[_family(r["name"])]
            if k == 0:
                ax.errorbar([x], [hi], yerr=[[hi * 0.5], [0]], uplims=[True], fmt=m, color=colour,
                            mfc="none", capsize=3)
            else:
                y = k / n
                ax.errorbar([x], [y], yerr=[[y - lo], [hi - y]], fmt=m, color=colour, capsize=3)
            if key == "blossom":
                ax.annotate(f"d={r['distance']}", (x, max(k / n, hi) if k == 0 else k / n), fontsize=7,
                            textcoords="offset points", xytext=(-22, 4))
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("physical error rate p (code capacity)")
    ax.set_ylabel("logical error rate")
    ax.set_title("LER benchmark: hybrid vs blossom (95 % Wilson intervals)")
    ax.grid(True, which="both", alpha=0.3)
    handles = [Line2D([], [], color=c, marker="o", linestyle="", label=l) for _, l, c, _ in decoders]
    handles += [Line2D([], [], color="grey", marker=mk, linestyle="", label=f) for f, mk in markers.items()]
    ax.legend(handles=handles, fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, format="png")
    plt.close(fig)


# ---- commands ----------------------------------------------------------------------------------

def _matplotlib_available() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def run_ler(args, out) -> int:
    json_file = OutputFile(args.json, "--json") if args.json else None
    plot_file = None
    if args.plot:
        if not args.plot.lower().endswith(".png"):
            raise UsageError(f"--plot writes a PNG image: give a file name ending in .png, not {args.plot!r}")
        if not _matplotlib_available():
            raise UsageError(f"--plot needs matplotlib, which is not installed; install it with: {MATPLOTLIB_HINT}")
        plot_file = OutputFile(args.plot, "--plot")
    files = [f for f in (json_file, plot_file) if f]
    scenarios = _sd.LERBenchmark._scenarios()
    shots_before = [sum(s[3] for s in scenarios[:i]) for i in range(len(scenarios))]
    all_shots = sum(s[3] for s in scenarios)
    bar = ProgressBar()

    def progress(stage, done, total):
        name = scenarios[stage][0]
        bar.update(f"[{stage + 1}/{len(scenarios)}] {name}", done, total,
                   (shots_before[stage] + done) / all_shots, "shots", force=done == total)

    start = time.monotonic()
    try:
        text = _sd.LERBenchmark()._run_all(progress)
    except BaseException:
        for f in files:
            f.discard()
        raise
    finally:
        bar.close()
    wall = time.monotonic() - start
    results = json.loads(text)
    print(ler_table(results), file=out)
    print(f"\n{len(results)} scenarios in {wall:.1f} s", file=out)
    if json_file:
        with open(json_file.path, "w") as f:
            f.write(text + "\n")
        print(f"JSON report written to {json_file.path}", file=out)
    if plot_file:
        plot_ler(results, plot_file.path)
        print(f"plot written to {plot_file.path}", file=out)
    return 0


def run_suite(args, out) -> int:
    key = args.decoder.lower().replace("-", "_")
    if key not in DECODER_NAMES:
        names = ", ".join(["blossom", "sparse_blossom", "uf", "bposd", "cascade", "lookup_table"])
        raise UsageError(f"unknown decoder {args.decoder!r}; choose one of: {names} "
                         "(case does not matter, '-' and '_' are the same)")
    if args.samples < 1:
        raise UsageError("--samples must be at least 1")
    if not 0 <= args.seed <= 2**64 - 1:
        raise UsageError(f"--seed must be between 0 and {2**64 - 1}, got {args.seed}")
    if not (0.0 <= args.p <= 1.0):
        raise UsageError(f"--p must be a probability between 0 and 1, got {args.p}")
    try:
        checks, n_qubits = CODES[args.code](args.distance)
        suite = _sd.BenchmarkSuite._build(checks, n_qubits, args.samples, args.seed, args.p, args.decoder)
    except (ValueError, OverflowError) as e:
        raise UsageError(f"cannot build the {args.code} code of distance {args.distance} "
                         f"for {DECODER_NAMES[key]}: {e}") from None
    json_file = OutputFile(args.json, "--json") if args.json else None
    bar = ProgressBar()
    phases = ["timing", "checking corrections"]

    def progress(stage, done, total):
        bar.update(f"{DECODER_NAMES[key]} {args.code} d={args.distance}: {phases[stage]}", done, total,
                   (stage * total + done) / (2 * total), "samples", force=done == total)

    try:
        text = suite._run(progress)
    except BaseException:
        if json_file:
            json_file.discard()
        raise
    finally:
        bar.close()
    print(suite_table(json.loads(text)), file=out)
    if json_file:
        with open(json_file.path, "w") as f:
            f.write(text + "\n")
        print(f"JSON report written to {json_file.path}", file=out)
    return 0


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m sylvix_decoder_v3.bench",
                                description="Benchmark the decoders: logical error rates or one decoder's speed.")
    sub = p.add_subparsers(dest="command", required=True, metavar="{ler,suite}")
    ler = sub.add_parser("ler", help="the nine LER scenarios: trained hybrid decoder against blossom")
    ler.add_argument("--json", metavar="FILE", help="write the JSON report to FILE")
    ler.add_argument("--plot", metavar="FILE.png", help="draw LER against physical error rate (needs matplotlib)")
    suite = sub.add_parser("suite", help="latency, throughput and faithfulness of one decoder")
    suite.add_argument("--decoder", default="blossom",
                       help="blossom, sparse_blossom, uf, bposd, cascade or lookup_table (default: blossom)")
    suite.add_argument("--code", choices=sorted(CODES), default="surface", help="code family (default: surface)")
    suite.add_argument("--distance", type=int, default=5, help="code distance (default: 5)")
    suite.add_argument("--samples", type=int, default=10000, help="syndromes to measure (default: 10000)")
    suite.add_argument("--seed", type=int, default=42, help="seed of the syndrome generator (default: 42)")
    suite.add_argument("--p", type=float, default=0.01, help="physical error rate (default: 0.01)")
    suite.add_argument("--json", metavar="FILE", help="write the JSON report to FILE")
    return p


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "ler":
            return run_ler(args, sys.stdout)
        return run_suite(args, sys.stdout)
    except UsageError as e:
        parser.error(str(e))
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader (e.g. `| head`) left early: nothing more to say, and nothing to say it to.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
