"""Union-Find benchmark: code-capacity bit-flip noise on the rotated planar surface code (one
check type, so every qubit touches at most two checks).

Prints, per decoder, distance and error rate: µs/shot of single-shot `decode` called from
Python, µs/shot of `batch_decode` on a 10 000-shot batch over all cores, the speed-up of the batch
over single shots, the core scaling (the same batch decoded on one thread by
`CPUBatchDecoder.batch_decode_pooled`, divided by the parallel batch time), batch shots/s, the
logical error rate, and the logical error rate of exact matching (`BlossomDecoder`) on the very
same shots with the ratio of the two.

    .venv/bin/python bench/bench_unionfind.py [--quick] [--json out.json]
"""
import os
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, logical_failures, planar_code, sample, timed_single, write_rows


def run(decoder_cls, d, p, shots, single_shots, errors, syndromes, h, mwpm_ler):
    checks, n = planar_code(d)
    dec = decoder_cls(checks, n)
    for s in syndromes[:50]:
        dec.decode(s)  # warm-up, and the worker pool starts on first use
    dec.batch_decode(syndromes[:1000])
    _, single_us = timed_single(dec, syndromes[:single_shots])
    t0 = time.perf_counter()
    corrections = dec.batch_decode(syndromes)
    batch_s = time.perf_counter() - t0
    sequential = sd.CPUBatchDecoder(checks, n)
    t0 = time.perf_counter()
    same = sequential.batch_decode_pooled(syndromes)
    sequential_s = time.perf_counter() - t0
    assert (same == corrections).all()
    ler = float(logical_failures(d, errors, corrections, h).mean())
    batch_us = batch_s / shots * 1e6
    return {"decoder": decoder_cls.__name__, "code": "rotated planar (Z checks)", "distance": d, "p": p,
            "us_per_shot_single": round(single_us, 3), "us_per_shot_batch": round(batch_us, 3),
            "batch_speedup": round(single_us / batch_us, 2),
            "core_scaling": round(sequential_s / batch_s, 2), "shots_per_s_batch": round(shots / batch_s),
            "logical_error_rate": ler, "mwpm_logical_error_rate": mwpm_ler,
            "ler_ratio_to_mwpm": round(ler / mwpm_ler, 2) if mwpm_ler > 0 else None, "shots": shots}


def main():
    args = bench_args()
    shots = 1000 if args.quick else 10_000
    single = 200 if args.quick else 2000
    rng = np.random.default_rng(2026)
    rows = []
    print(f"cores: {os.cpu_count()}")
    print(f"{'decoder':<22}{'d':>4}{'p':>7}{'us/shot single':>16}{'us/shot batch':>15}{'speed-up':>10}{'scaling':>9}"
          f"{'shots/s':>11}{'LER':>9}{'MWPM LER':>10}{'ratio':>7}")
    for d in (5, 9, 15, 25):
        for p in (0.01, 0.05):
            checks, n = planar_code(d)
            errors, syndromes, h = sample(checks, n, p, shots, rng)
            exact = sd.BlossomDecoder(checks, n, None).batch_decode(syndromes)
            mwpm_ler = float(logical_failures(d, errors, exact, h).mean())
            for cls in (sd.UnionFindDecoder, sd.FastUnionFindDecoder):
                r = run(cls, d, p, shots, single, errors, syndromes, h, mwpm_ler)
                rows.append(r)
                ratio = "-" if r["ler_ratio_to_mwpm"] is None else f"{r['ler_ratio_to_mwpm']:.2f}"
                print(f"{r['decoder']:<22}{d:>4}{p:>7.2f}{r['us_per_shot_single']:>16.3f}{r['us_per_shot_batch']:>15.3f}"
                      f"{r['batch_speedup']:>10.2f}{r['core_scaling']:>9.2f}{r['shots_per_s_batch']:>11}"
                      f"{r['logical_error_rate']:>9.4f}{mwpm_ler:>10.4f}{ratio:>7}")
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
