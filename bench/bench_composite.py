"""Composite benchmark: what the Union-Find pre-filter of `HybridCascadeDecoder` buys over
plain exact matching, on code-capacity bit-flip noise on the rotated planar surface code.

Prints, per distance and error rate: µs/shot of `decode` and of `batch_decode` (all cores) for
`BlossomDecoder` and for the cascade, the cascade's pre-filter hit rate, and the logical error
rate of both, so that speed and accuracy are read side by side.

    .venv/bin/python bench/bench_composite.py [--quick] [--json out.json]
"""
import argparse
import json
import os
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import logical_failures, planar_code, sample


def timed(fn, *args):
    t0 = time.perf_counter()
    out = fn(*args)
    return out, time.perf_counter() - t0


def single_us(dec, syndromes):
    out, s = timed(lambda: np.array([dec.decode(x) for x in syndromes]))
    return out, s / len(syndromes) * 1e6


def run(d, p, shots, single_shots, rng):
    checks, n = planar_code(d)
    errors, syndromes, h = sample(checks, n, p, shots, rng)
    row = {"code": "rotated planar (Z checks)", "distance": d, "p": p, "shots": shots,
           "defects_per_shot": float(syndromes.sum(axis=1).mean())}
    blossom = sd.BlossomDecoder(checks, n, None)
    blossom.batch_decode(syndromes[:100])  # warm-up: pool and per-thread caches
    _, row["blossom_us_single"] = single_us(blossom, syndromes[:single_shots])
    out, secs = timed(blossom.batch_decode, syndromes)
    row["blossom_us_batch"] = secs / shots * 1e6
    row["blossom_ler"] = float(logical_failures(d, errors, out, h).mean())

    cascade = sd.HybridCascadeDecoder(checks, n)
    cascade.batch_decode(syndromes[:100])
    _, row["cascade_us_single"] = single_us(cascade, syndromes[:single_shots])
    hits0, esc0 = cascade.prefilter_hits, cascade.escalations
    out, secs = timed(cascade.batch_decode, syndromes)
    row["cascade_us_batch"] = secs / shots * 1e6
    hits, esc = cascade.prefilter_hits - hits0, cascade.escalations - esc0
    row["cascade_hit_rate"] = hits / max(1, hits + esc)
    row["cascade_ler"] = float(logical_failures(d, errors, out, h).mean())
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer shots, for a smoke run")
    ap.add_argument("--json", help="also write the rows to this JSON file")
    args = ap.parse_args()
    rng = np.random.default_rng(2026)
    rows = []
    print(f"cores: {os.cpu_count()}")
    print(f"{'d':>4}{'p':>6}{'defects':>9} | {'blossom us/shot':>15}{'batch':>9}{'LER':>8} | "
          f"{'cascade us/shot':>15}{'batch':>9}{'LER':>8}{'UF hits':>9}")
    for d in (9, 25):
        for p in (0.01, 0.05):
            shots = 500 if args.quick else 5000
            r = run(d, p, shots, min(shots, 300 if args.quick else 2000), rng)
            rows.append(r)
            print(f"{d:>4}{p:>6.2f}{r['defects_per_shot']:>9.1f} | {r['blossom_us_single']:>15.2f}"
                  f"{r['blossom_us_batch']:>9.2f}{r['blossom_ler']:>8.4f} | {r['cascade_us_single']:>15.2f}"
                  f"{r['cascade_us_batch']:>9.2f}{r['cascade_ler']:>8.4f}{r['cascade_hit_rate']:>9.1%}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()
