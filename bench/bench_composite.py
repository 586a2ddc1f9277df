"""Composite benchmark: what the Union-Find pre-filter of `HybridCascadeDecoder` buys over
plain exact matching, on code-capacity bit-flip noise on the rotated planar surface code.

Prints, per distance and error rate: µs/shot of `decode` and of `batch_decode` (all cores) for
`BlossomDecoder` and for the cascade with its default acceptance threshold and with a strict
one, the cascade's pre-filter hit rate, and the logical error rate of each, so that speed and
accuracy are read side by side.

    .venv/bin/python bench/bench_composite.py [--quick] [--json out.json]
"""
import os
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, logical_failures, planar_code, sample, timed_single, write_rows


def timed(fn, *args):
    t0 = time.perf_counter()
    out = fn(*args)
    return out, time.perf_counter() - t0


CASCADES = {"cascade (default threshold)": None, "cascade (max_accept_weight=4)": 4}


def run(d, p, shots, single_shots, rng):
    checks, n = planar_code(d)
    errors, syndromes, h = sample(checks, n, p, shots, rng)
    defects = float(syndromes.sum(axis=1).mean())
    decoders = {"blossom": sd.BlossomDecoder(checks, n, None)}
    for name, limit in CASCADES.items():
        decoders[name] = sd.HybridCascadeDecoder(checks, n, max_accept_weight=limit)
    rows = []
    for name, dec in decoders.items():
        dec.batch_decode(syndromes[:100])  # warm-up: pool and per-thread caches
        _, us_single = timed_single(dec, syndromes[:single_shots])
        before = (getattr(dec, "prefilter_hits", 0), getattr(dec, "escalations", 0))
        out, secs = timed(dec.batch_decode, syndromes)
        row = {"decoder": name, "code": "rotated planar (Z checks)", "distance": d, "p": p, "shots": shots,
               "defects_per_shot": defects, "us_per_shot_single": us_single, "us_per_shot_batch": secs / shots * 1e6,
               "shots_per_s_batch": shots / secs, "logical_error_rate": float(logical_failures(d, errors, out, h).mean())}
        if name != "blossom":
            hits, esc = dec.prefilter_hits - before[0], dec.escalations - before[1]
            row["prefilter_hit_rate"] = hits / max(1, hits + esc)
        rows.append(row)
    return rows


def main():
    args = bench_args()
    rng = np.random.default_rng(2026)
    rows = []
    print(f"cores: {os.cpu_count()}")
    print(f"{'decoder':<32}{'d':>4}{'p':>6}{'defects':>9}{'us/shot':>10}{'batch':>9}{'shots/s':>10}{'LER':>9}"
          f"{'UF hits':>9}")
    for d in (9, 25):
        for p in (0.01, 0.05):
            shots = 500 if args.quick else 5000
            for r in run(d, p, shots, min(shots, 300 if args.quick else 2000), rng):
                rows.append(r)
                hits = f"{r['prefilter_hit_rate']:>9.1%}" if "prefilter_hit_rate" in r else f"{'':>9}"
                print(f"{r['decoder']:<32}{d:>4}{p:>6.2f}{r['defects_per_shot']:>9.1f}{r['us_per_shot_single']:>10.2f}"
                      f"{r['us_per_shot_batch']:>9.2f}{r['shots_per_s_batch']:>10.0f}{r['logical_error_rate']:>9.4f}{hits}")
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
