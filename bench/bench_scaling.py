"""Batch scaling: `BlossomDecoder.batch_decode` throughput on all cores against one core, on the
rotated planar code with code-capacity noise. Each point runs in fresh worker processes, pinned to
one core (os.sched_setaffinity before the pool starts) or free on every core, alternately several
times; the best time of each is kept, so a busy machine understates the speedup less.

    .venv/bin/python bench/bench_scaling.py [--quick] [--json out.json]
"""
import json
import os
import subprocess
import sys

from codes import bench_args, write_rows

WORKER = r"""
import os, sys, time, json
import numpy as np
cores = json.loads(sys.argv[1])
if cores:
    os.sched_setaffinity(0, cores)
sys.path.insert(0, sys.argv[5])
import sylvix_decoder_v3 as sd
from codes import planar_code, sample
d, p, shots = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
checks, n = planar_code(d)
_, syndromes, _ = sample(checks, n, p, shots, np.random.default_rng(7))
dec = sd.BlossomDecoder(checks, n, None)
dec.batch_decode(syndromes[:1000])
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    dec.batch_decode(syndromes)
    best = min(best, time.perf_counter() - t0)
print(best / shots * 1e6)
"""


def timed(cores, d, p, shots):
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", WORKER, json.dumps(cores), str(d), str(p), str(shots), here],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def main():
    args = bench_args()
    all_cores = sorted(os.sched_getaffinity(0))
    rows = []
    print(f"cores: {len(all_cores)}")
    print(f"{'d':>4}{'p':>6}{'1 core us/shot':>16}{'all cores us/shot':>19}{'speedup':>9}")
    for d, p in ((9, 0.05), (17, 0.03), (25, 0.05)):
        shots = 20000 if args.quick else 100000
        one = many = float("inf")
        for _ in range(2 if args.quick else 4):
            one = min(one, timed([all_cores[0]], d, p, shots))
            many = min(many, timed([], d, p, shots))
        row = {"decoder": "BlossomDecoder.batch_decode", "code": "rotated planar (Z checks)", "distance": d, "p": p,
               "shots": shots, "cores": len(all_cores), "us_per_shot_one_core": round(one, 3),
               "us_per_shot_all_cores": round(many, 3), "speedup": round(one / many, 2)}
        rows.append(row)
        print(f"{d:>4}{p:>6.2f}{one:>16.3f}{many:>19.3f}{one / many:>9.2f}")
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
