"""Temporal benchmark: phenomenological noise on the rotated planar surface code (one check type).
Every round each qubit flips with probability p (errors accumulate) and each measurement is wrong
with probability p; rounds = d.

Prints, per distance and error rate: mean detection events per shot, µs per shot and per round of
`SpaceTimeDecoder.decode_histories` (all cores) and of `update` x rounds + `decode_history` from
Python, the fallback rate, and the failure rate (residual error with a syndrome, or a logical flip)
of space-time decoding against decoding the last round alone with `BlossomDecoder`. Where the
established matcher is installed (`pip install -r bench/requirements.txt`), the same detection
events also go through it twice, on one core: built from the same check matrix with
`repetitions` = rounds and the same weights (its own model: no time boundary after the last
round), and built edge by edge as the very graph our decoder matches on (same minimum weight, so
the same LER up to ties); the table prints its µs/shot and our batch CPU time (the process's CPU
time over the call, all cores) over its time.

    .venv/bin/python bench/bench_temporal.py [--quick] [--json out.json]
"""
import os
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, parity_matrix, peer_matching, planar_code, write_rows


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


def weight(p):
    return float(np.log((1 - p) / p))


def peer_graphs(pm, checks, n, rounds, p):
    """The peer's matchings: by repetitions of the check matrix, and as our space-time graph
    (space edges per qubit and round, time edges between rounds, both time ends to the boundary)."""
    m = len(checks)
    h = parity_matrix(checks, n).astype(np.uint8)
    w = weight(p)
    repeated = pm.Matching.from_check_matrix(h, weights=np.full(n, w), repetitions=rounds,
                                             timelike_weights=np.full(m, w))
    same = pm.Matching()
    touching = [[] for _ in range(n)]
    for c, qs in enumerate(checks):
        for q in qs:
            touching[q].append(c)
    for t in range(rounds):
        for q, cs in enumerate(touching):
            if len(cs) == 1:
                same.add_boundary_edge(cs[0] + t * m, fault_ids={q}, weight=w, merge_strategy="smallest-weight")
            elif len(cs) == 2:
                same.add_edge(cs[0] + t * m, cs[1] + t * m, fault_ids={q}, weight=w, merge_strategy="smallest-weight")
    for c in range(m):
        for t in range(rounds - 1):
            same.add_edge(c + t * m, c + (t + 1) * m, weight=w)
        same.add_boundary_edge(c, weight=w, merge_strategy="smallest-weight")
        same.add_boundary_edge(c + (rounds - 1) * m, weight=w, merge_strategy="smallest-weight")
    return repeated, same


def run(d, p, shots, single_shots, rng, pm):
    checks, n = planar_code(d)
    m = len(checks)
    h = parity_matrix(checks, n)
    hist, data = phenomenological(h, d, p, shots, rng)
    dec = sd.SpaceTimeDecoder(checks, [0] * m, d, [p] * n, [p] * m)
    dec.decode_histories(hist[:50])  # warm-up: pool and per-thread scratch
    before = dec.fallback_count
    t0, c0 = time.perf_counter(), time.process_time()
    ours = dec.decode_histories(hist)
    batch_s = time.perf_counter() - t0
    batch_cpu_s = time.process_time() - c0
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
    peer = {}
    if pm is not None:
        det = hist.copy()
        det[:, 1:] ^= hist[:, :-1]
        det = det.reshape(shots, -1)
        for name, matching in zip(("peer_repetitions", "peer_same_graph"), peer_graphs(pm, checks, n, d, p)):
            t0 = time.perf_counter()
            theirs = matching.decode_batch(det)
            us = (time.perf_counter() - t0) / shots * 1e6
            theirs = np.pad(theirs, ((0, 0), (0, n - theirs.shape[1])))
            peer[f"{name}_us_per_shot"] = round(us, 2)
            peer[f"{name}_failure_rate"] = failure_rate(d, h, data, theirs[:, :n])
            peer[f"{name}_cpu_ratio"] = round(batch_cpu_s / shots * 1e6 / us, 2)
    return {
        "code": "rotated planar (Z checks), phenomenological", "distance": d, "rounds": d, "p": p, "shots": shots,
        "events_per_shot": float(events.mean()),
        "us_per_shot_batch": round(batch_s / shots * 1e6, 2),
        "us_per_round_batch": round(batch_s / shots / d * 1e6, 3),
        "cpu_us_per_shot_batch": round(batch_cpu_s / shots * 1e6, 2),
        "us_per_shot_single": round(single_s / single_shots * 1e6, 2),
        "fallback_rate": fallbacks / shots,
        "failure_rate": failure_rate(d, h, data, ours),
        "last_round_failure_rate": failure_rate(d, h, data, last),
        **peer,
    }


def main():
    args = bench_args()
    rng = np.random.default_rng(2026)
    rows = []
    pm = peer_matching()
    print(f"cores: {os.cpu_count()}; peer: {pm.__version__ if pm else 'not installed'}")
    print(f"{'d':>4}{'p':>6}{'events':>8}{'batch us/shot':>15}{'us/round':>10}{'cpu us/shot':>13}{'single us/shot':>16}"
          f"{'fallbacks':>11}{'fail':>8}{'last round':>12}"
          + (f"{'peer rep us':>13}{'fail':>8}{'peer same us':>14}{'fail':>8}{'cpu/peer':>10}" if pm else ""))
    for d in (5, 9, 15):
        for p in (0.01, 0.03):
            shots = 500 if args.quick else 5000
            single = 50 if args.quick else 300
            r = run(d, p, shots, single, rng, pm)
            rows.append(r)
            print(f"{d:>4}{p:>6.2f}{r['events_per_shot']:>8.1f}{r['us_per_shot_batch']:>15.2f}"
                  f"{r['us_per_round_batch']:>10.3f}{r['cpu_us_per_shot_batch']:>13.2f}{r['us_per_shot_single']:>16.2f}{r['fallback_rate']:>11.4f}"
                  f"{r['failure_rate']:>8.4f}{r['last_round_failure_rate']:>12.4f}"
                  + (f"{r['peer_repetitions_us_per_shot']:>13.2f}{r['peer_repetitions_failure_rate']:>8.4f}"
                     f"{r['peer_same_graph_us_per_shot']:>14.2f}{r['peer_same_graph_failure_rate']:>8.4f}"
                     f"{r['peer_same_graph_cpu_ratio']:>10.2f}" if pm else ""))
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
