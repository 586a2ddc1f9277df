"""GPU batch benchmark: CUDABatchDecoder against the CPU batch decoders on the rotated planar code
with code-capacity bit-flip noise.

With a CUDA device: per distance (9, 17, 25) and batch size (10^4 to 10^6 shots), µs/shot of
`CUDABatchDecoder.batch_decode`, of `UnionFindDecoder.batch_decode` and of
`FastUnionFindDecoder.batch_decode` on the same shots, the CPU/GPU ratio, GPU shots/s and the
logical error rate; every GPU correction is checked against the CPU decoder's.

Without a device it says so and exits 0. With SYLVIX_CUDA_DRIVER_LIBRARY pointing at the tests'
driver (build/native/libsylvix_test_cuda_driver.so) the kernels run on the host, one thread
after another: it then runs a small correctness pass only and prints no speed.

    .venv/bin/python bench/bench_gpu.py [--quick] [--json out.json]
"""
import os
import sys
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, logical_failures, planar_code, sample, write_rows


def host_run_driver():
    return "sylvix_test_cuda_driver" in os.environ.get("SYLVIX_CUDA_DRIVER_LIBRARY", "")


def correctness_pass(rng):
    print("SYLVIX_CUDA_DRIVER_LIBRARY selects the tests' driver: kernels run on the host, one thread at")
    print("a time. Correctness pass only; these timings would say nothing about a GPU.")
    for d, weighted in ((5, False), (9, False), (9, True)):
        checks, n = planar_code(d)
        weights = rng.uniform(0.1, 2.0, n).tolist() if weighted else None
        gpu = sd.CUDABatchDecoder(checks, n, weights)
        cpu = sd.UnionFindDecoder(checks, n, None, weights)
        shots = -(-200_000 // n)  # the smallest batch this code sends to the GPU
        errors, syndromes, h = sample(checks, n, 0.05, shots, rng)
        out = gpu.batch_decode(syndromes)
        same = bool((out == cpu.batch_decode(syndromes)).all())
        ler = float(logical_failures(d, errors, out, h).mean())
        print(f"d={d:<3} {'weighted' if weighted else 'unweighted':<11} shots={shots:<6} "
              f"equal to CPU Union-Find: {same}  LER {ler:.4f}  GPU failures {gpu.total_failures}")
        if not same or gpu.total_failures:
            return 1
    return 0


def timed(fn, syndromes):
    t0 = time.perf_counter()
    out = fn(syndromes)
    return out, (time.perf_counter() - t0) / len(syndromes) * 1e6


def main():
    args = bench_args()
    rng = np.random.default_rng(2026)
    if host_run_driver():
        return correctness_pass(rng)
    if not sd.cuda_is_available():
        print("No CUDA device (or no CUDA driver / NVRTC) on this machine: nothing to benchmark.")
        return 0
    batches = (10_000, 100_000) if args.quick else (10_000, 100_000, 1_000_000)
    p = 0.01
    rows = []
    print(f"{'decoder':<18}{'d':>4}{'p':>7}{'batch':>10}{'us/shot GPU':>13}{'us/shot UF':>12}{'us/shot FastUF':>16}"
          f"{'UF/GPU':>8}{'shots/s GPU':>13}{'LER':>9}")
    for d in (9, 17, 25):
        checks, n = planar_code(d)
        gpu = sd.CUDABatchDecoder(checks, n)
        uf = sd.UnionFindDecoder(checks, n)
        fast = sd.FastUnionFindDecoder(checks, n)
        for batch in batches:
            errors, syndromes, h = sample(checks, n, p, batch, rng)
            gpu.batch_decode(syndromes[: min(batch, 10_000)])  # warm-up: workspace and module
            out, gpu_us = timed(gpu.batch_decode, syndromes)
            want, uf_us = timed(uf.batch_decode, syndromes)
            _, fast_us = timed(fast.batch_decode, syndromes)
            assert (out == want).all(), "GPU corrections differ from the CPU decoder's"
            ler = float(logical_failures(d, errors, out, h).mean())
            row = {"decoder": "CUDABatchDecoder", "device": gpu.device_name, "code": "rotated planar (Z checks)",
                   "distance": d, "p": p, "batch": batch, "us_per_shot_gpu": round(gpu_us, 4),
                   "us_per_shot_cpu_uf": round(uf_us, 4), "us_per_shot_cpu_fast_uf": round(fast_us, 4),
                   "cpu_over_gpu": round(uf_us / gpu_us, 2), "shots_per_s_gpu": round(1e6 / gpu_us),
                   "logical_error_rate": ler, "gpu_failures": gpu.total_failures}
            rows.append(row)
            print(f"{'CUDABatchDecoder':<18}{d:>4}{p:>7}{batch:>10}{gpu_us:>13.3f}{uf_us:>12.3f}{fast_us:>16.3f}"
                  f"{uf_us / gpu_us:>8.2f}{1e6 / gpu_us:>13.0f}{ler:>9.4f}")
    write_rows(rows, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
