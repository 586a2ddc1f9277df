"""Temporal benchmark: phenomenological noise on the rotated planar surface code (one check type).
Every round each qubit flips with probability p (errors accumulate) and each measurement is wrong
with probability p; rounds = d.

Prints, per distance and error rate: mean detection events per shot, µs per shot and per round of
`SpaceTimeDecoder.decode_histories` (all cores) and of `update` x rounds + `decode_history` from
Python, the fallback rate, and the failure rate (residual error with a syndrome, or a logical flip)
of space-time decoding against decoding the last round alone with `BlossomDecoder`.

    .venv/bin/python bench/bench_temporal.py [--quick] [--json out.json]
"""
import os
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, parity_matrix, planar_code, write_rows


def phenomenological(h, rounds, p, shots, rng):
    n = h.shape[1]
    data = np.zeros((shots, n), np.uint8)
    hist = np.zeros((shots, rounds, h.shape[0]), np.uint8)
    for t in range(rounds):
        data ^= (rng.random((shots, n)) < p).astype(np.uint8)
        syn = (data.astype(np.int64) @ h.T % 2).astype(np.uint8)
        hist[:, t] = syn ^ (rng.random(syn.shape) < p).astype(np.uint8)
    return hist, data


def failure_rate(d, h, data, corrections):
    residual = data ^ corrections
    left = (residual.astype(np.int64) @ h.T % 2).any(axis=1)
    return float((left | (residual[:, [r * d for r in range(d)]].sum(axis=1) % 2 == 1)).mean())


def run(d, p, shots, single_shots, rng):
    checks, n = planar_code(d)
    m = len(checks)
    h = parity_matrix(checks, n)
    hist, data = phenomenological(h, d, p, shots, rng)
    dec = sd.SpaceTimeDecoder(checks, [0] * m, d, [p] * n, [p] * m)
    dec.decode_histories(hist[:50])  # warm-up: pool and per-thread scratch
    before = dec.fallback_count
    t0 = time.perf_counter()
    ours = dec.decode_histories(hist)
    batch_s = time.perf_counter() - t0
    fallbacks = dec.fallback_count - before
    t0 = time.perf_counter()
    for shot in hist[:single_shots]:
        dec.reset()
        for r in shot:
            dec.update(r)
        dec.decode_history()
    single_s = time.perf_counter() - t0
    last = sd.BlossomDecoder(checks, n, None).batch_decode(np.ascontiguousarray(hist[:, -1]))
    events = (hist[:, 0] != 0).sum(axis=1) + (hist[:, 1:] != hist[:, :-1]).sum(axis=(1, 2))
    return {
        "code": "rotated planar (Z checks), phenomenological", "distance": d, "rounds": d, "p": p, "shots": shots,
        "events_per_shot": float(events.mean()),
        "us_per_shot_batch": round(batch_s / shots * 1e6, 2),
        "us_per_round_batch": round(batch_s / shots / d * 1e6, 3),
        "us_per_shot_single": round(single_s / single_shots * 1e6, 2),
        "fallback_rate": fallbacks / shots,
        "failure_rate": failure_rate(d, h, data, ours),
        "last_round_failure_rate": failure_rate(d, h, data, last),
    }


def main():
    args = bench_args()
    rng = np.random.default_rng(2026)
    rows = []
    print(f"cores: {os.cpu_count()}")
    print(f"{'d':>4}{'p':>6}{'events':>8}{'batch us/shot':>15}{'us/round':>10}{'single us/shot':>16}"
          f"{'fallbacks':>11}{'fail':>8}{'last round':>12}")
    for d in (5, 9, 15):
        for p in (0.01, 0.03):
            shots = 500 if args.quick else 5000
            single = 50 if args.quick else 300
            r = run(d, p, shots, single, rng)
            rows.append(r)
            print(f"{d:>4}{p:>6.2f}{r['events_per_shot']:>8.1f}{r['us_per_shot_batch']:>15.2f}"
                  f"{r['us_per_round_batch']:>10.3f}{r['us_per_shot_single']:>16.2f}{r['fallback_rate']:>11.4f}"
                  f"{r['failure_rate']:>8.4f}{r['last_round_failure_rate']:>12.4f}")
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
