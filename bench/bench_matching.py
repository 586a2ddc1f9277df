"""Matching benchmark: code-capacity bit-flip noise on the rotated planar surface code (one
check type, so every qubit touches at most two checks).

Prints, per distance and error rate: mean defects per shot, µs/shot of `BlossomDecoder.decode`
from Python, µs/shot of `BlossomDecoder.batch_decode` over all cores, µs/shot of
`SparseBlossomDecoder.decode`, and the logical error rate of each. The d=25, p=5% row has more
than 40 defects per shot, so it runs the large-instance matcher.

    .venv/bin/python bench/bench_matching.py [--quick] [--json out.json]
"""
import os
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, logical_failures, planar_code, sample, timed_single, write_rows


def run(d, p, shots, single_shots, sparse_shots, rng):
    checks, n = planar_code(d)
    errors, syndromes, h = sample(checks, n, p, shots, rng)
    blossom = sd.BlossomDecoder(checks, n, None)
    sparse = sd.SparseBlossomDecoder(checks, n)
    blossom.batch_decode(syndromes[:200])  # warm-up: pool and per-thread caches
    single, single_us = timed_single(blossom, syndromes[:single_shots])
    t0 = time.perf_counter()
    batch = blossom.batch_decode(syndromes)
    batch_us = (time.perf_counter() - t0) / shots * 1e6
    assert (batch[:single_shots] == single).all()
    sparse_out, sparse_us = timed_single(sparse, syndromes[:sparse_shots])
    return {
        "code": "rotated planar (Z checks)", "distance": d, "p": p, "shots": shots,
        "defects_per_shot": float(syndromes.sum(axis=1).mean()),
        "blossom_us_per_shot_single": round(single_us, 2),
        "blossom_us_per_shot_batch": round(batch_us, 2),
        "blossom_shots_per_s_batch": round(1e6 / batch_us),
        "blossom_logical_error_rate": float(logical_failures(d, errors, batch, h).mean()),
        "sparse_us_per_shot_single": round(sparse_us, 2),
        "sparse_shots": sparse_shots,
        "sparse_logical_error_rate": float(logical_failures(d, errors[:sparse_shots], sparse_out, h).mean()),
        "sparse_fallbacks": sparse.fallback_count,
    }


def main():
    args = bench_args()
    rng = np.random.default_rng(2026)
    rows = []
    print(f"cores: {os.cpu_count()}")
    print(f"{'d':>4}{'p':>6}{'defects':>9}{'blossom us/shot':>17}{'batch us/shot':>15}{'LER':>9}"
          f"{'sparse us/shot':>16}{'sparse LER':>12}{'fallbacks':>11}")
    for d in (5, 9, 15, 25):
        for p in (0.01, 0.05):
            shots = 500 if args.quick else 5000
            single = min(shots, 300 if args.quick else 2000)
            sparse_shots = (50 if args.quick else 300) if d >= 15 and p >= 0.05 else single
            r = run(d, p, shots, single, sparse_shots, rng)
            rows.append(r)
            print(f"{d:>4}{p:>6.2f}{r['defects_per_shot']:>9.1f}{r['blossom_us_per_shot_single']:>17.2f}"
                  f"{r['blossom_us_per_shot_batch']:>15.2f}{r['blossom_logical_error_rate']:>9.4f}"
                  f"{r['sparse_us_per_shot_single']:>16.2f}{r['sparse_logical_error_rate']:>12.4f}"
                  f"{r['sparse_fallbacks']:>11}")
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
