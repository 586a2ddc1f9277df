"""Matching benchmark: code-capacity bit-flip noise on the rotated planar surface code (one
check type, so every qubit touches at most two checks).

Prints, per distance and error rate: mean defects per shot, µs/shot of `BlossomDecoder.decode`
from Python, µs/shot of `BlossomDecoder.batch_decode` over all cores, µs/shot of
`SparseBlossomDecoder.decode` on the same shots (timed interleaved with the blossom decoder) and
its ratio to the blossom decoder's, the logical error rate of each, the sparse decoder's fallbacks
and the shots where its correction is heavier than the blossom decoder's (both are minimum-weight,
so none). The d=25, p=5% row has more than 40 defects per shot, so the blossom decoder runs the
large-instance matcher. Batch CPU µs/shot is the process's CPU time over the batch call.

Where the established matcher is installed (`pip install -r bench/requirements.txt`), the same
syndromes also go through it, built from the same check matrix with uniform weights: its single
`decode` calls interleaved with ours, and its one-core `decode_batch`; the table prints ours/peer
for single calls and for batch CPU time, and the shots where its matching is lighter than ours
(both are minimum-weight, so none).

    .venv/bin/python bench/bench_matching.py [--quick] [--json out.json]
"""
import os
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, logical_failures, peer_matching, planar_code, sample, write_rows


def interleaved(a, b, syndromes):
    """Corrections of a.decode and b.decode shot by shot, timed alternately, and their µs/shot."""
    out_a, out_b = [], []
    ta = tb = 0.0
    for s in syndromes:
        t0 = time.perf_counter()
        out_a.append(a.decode(s))
        t1 = time.perf_counter()
        out_b.append(b.decode(s))
        t2 = time.perf_counter()
        ta += t1 - t0
        tb += t2 - t1
    k = len(syndromes)
    return np.array(out_a), ta / k * 1e6, np.array(out_b), tb / k * 1e6


def run(d, p, shots, single_shots, rng, pm):
    checks, n = planar_code(d)
    errors, syndromes, h = sample(checks, n, p, shots, rng)
    blossom = sd.BlossomDecoder(checks, n, None)
    sparse = sd.SparseBlossomDecoder(checks, n)
    blossom.batch_decode(syndromes[:200])  # warm-up: pool and per-thread caches
    sparse.batch_decode(syndromes[:200])
    single, single_us, sparse_out, sparse_us = interleaved(blossom, sparse, syndromes[:single_shots])
    t0, c0 = time.perf_counter(), time.process_time()
    batch = blossom.batch_decode(syndromes)
    batch_us = (time.perf_counter() - t0) / shots * 1e6
    batch_cpu_us = (time.process_time() - c0) / shots * 1e6
    assert (batch[:single_shots] == single).all()
    peer = {}
    if pm is not None:
        theirs = pm.Matching.from_check_matrix(h.astype(np.uint8))
        theirs.decode_batch(syndromes[:200])
        _, ours_us, their_single, their_us = interleaved(blossom, theirs, syndromes[:single_shots])
        c0 = time.process_time()
        their_batch = theirs.decode_batch(syndromes)
        their_cpu_us = (time.process_time() - c0) / shots * 1e6
        peer = {
            "peer_us_per_shot_single": round(their_us, 2),
            "peer_cpu_us_per_shot_batch": round(their_cpu_us, 2),
            "single_ratio_to_peer": round(ours_us / their_us, 2),
            "batch_cpu_ratio_to_peer": round(batch_cpu_us / their_cpu_us, 2),
            "peer_logical_error_rate": float(logical_failures(d, errors, their_batch, h).mean()),
            "peer_lighter_shots": int((their_batch.sum(axis=1) < batch.sum(axis=1)).sum()),
        }
    return {
        "code": "rotated planar (Z checks)", "distance": d, "p": p, "shots": shots,
        "defects_per_shot": float(syndromes.sum(axis=1).mean()),
        "blossom_us_per_shot_single": round(single_us, 2),
        "blossom_us_per_shot_batch": round(batch_us, 2),
        "blossom_cpu_us_per_shot_batch": round(batch_cpu_us, 2),
        "blossom_shots_per_s_batch": round(1e6 / batch_us),
        "blossom_logical_error_rate": float(logical_failures(d, errors, batch, h).mean()),
        "sparse_us_per_shot_single": round(sparse_us, 2),
        "sparse_time_ratio_to_blossom": round(sparse_us / single_us, 2),
        "sparse_shots": single_shots,
        "sparse_logical_error_rate": float(logical_failures(d, errors[:single_shots], sparse_out, h).mean()),
        "sparse_fallbacks": sparse.fallback_count,
        "sparse_heavier_shots": int((sparse_out.sum(axis=1) > single.sum(axis=1)).sum()),
        **peer,
    }


def main():
    args = bench_args()
    rng = np.random.default_rng(2026)
    rows = []
    pm = peer_matching()
    print(f"cores: {os.cpu_count()}; peer: {pm.__version__ if pm else 'not installed'}")
    print(f"{'d':>4}{'p':>6}{'defects':>9}{'blossom us/shot':>17}{'batch us/shot':>15}{'cpu us/shot':>13}{'LER':>9}"
          f"{'sparse us/shot':>16}{'ratio':>7}{'sparse LER':>12}{'fallbacks':>11}{'heavier':>9}"
          + (f"{'peer us':>9}{'peer cpu':>10}{'single/peer':>13}{'cpu/peer':>10}{'peer LER':>10}{'lighter':>9}"
             if pm else ""))
    for d in (5, 9, 15, 25, 35):
        for p in (0.01, 0.05):
            shots = 500 if args.quick else 5000
            single = min(shots, 300 if args.quick else 2000)
            r = run(d, p, shots, single, rng, pm)
            rows.append(r)
            print(f"{d:>4}{p:>6.2f}{r['defects_per_shot']:>9.1f}{r['blossom_us_per_shot_single']:>17.2f}"
                  f"{r['blossom_us_per_shot_batch']:>15.2f}{r['blossom_cpu_us_per_shot_batch']:>13.2f}"
                  f"{r['blossom_logical_error_rate']:>9.4f}"
                  f"{r['sparse_us_per_shot_single']:>16.2f}{r['sparse_time_ratio_to_blossom']:>7.2f}"
                  f"{r['sparse_logical_error_rate']:>12.4f}{r['sparse_fallbacks']:>11}{r['sparse_heavier_shots']:>9}"
                  + (f"{r['peer_us_per_shot_single']:>9.2f}{r['peer_cpu_us_per_shot_batch']:>10.2f}"
                     f"{r['single_ratio_to_peer']:>13.2f}{r['batch_cpu_ratio_to_peer']:>10.2f}"
                     f"{r['peer_logical_error_rate']:>10.4f}{r['peer_lighter_shots']:>9}" if pm else ""))
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
