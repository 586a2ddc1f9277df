"""GPU batch benchmark: CUDABatchDecoder against the CPU batch decoders on the rotated planar code
with code-capacity bit-flip noise, and CUDABpOsdDecoder against BPOSDDecoder on the codes of the
BP-OSD benchmark (bench_bp_osd.py).

With a CUDA device: per distance (9, 17, 25) and batch size (10^4 to 10^6 shots), µs/shot of
`CUDABatchDecoder.batch_decode`, of `UnionFindDecoder.batch_decode` and of
`FastUnionFindDecoder.batch_decode` on the same shots, the CPU/GPU ratio, GPU shots/s and the
logical error rate; every GPU correction is checked against the CPU decoder's. Then per BP-OSD code
and error rate, µs/shot of `CUDABpOsdDecoder.batch_decode` (20 min-sum iterations, OSD-0) and of
`BPOSDDecoder.batch_decode` (exact rule, OSD-0, all cores), the ratio and both logical error rates;
every GPU correction must reproduce its syndrome. The two BP-OSD paths are different algorithms, so
their corrections are compared only through the logical error rate.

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
from bench_bp_osd import hypergraph_product, outside_rowspace, regular_ldpc, row_echelon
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
    # BP-OSD: the kernel and the processor decoder are different algorithms; the GPU corrections
    # must reproduce their syndromes (the two paths' logical error rates are shown side by side).
    for name, checks, n, stabilisers in bp_osd_codes(quick=True):
        gpu = sd.CUDABpOsdDecoder(checks, n, 0.03)
        errors, syndromes, h = sample(checks, n, 0.03, 100, rng)
        out = gpu.batch_decode(syndromes)
        valid = bool(((out.astype(np.int64) @ h.T % 2) == syndromes).all())
        cpu = sd.BPOSDDecoder(checks, n, 0.03).batch_decode(syndromes)
        print(f"{name:<36} shots=100    reproduces the syndromes: {valid}  "
              f"LER GPU {bp_ler(stabilisers, errors, out)}  CPU {bp_ler(stabilisers, errors, cpu)}")
        if not valid:
            return 1
    return 0


def bp_osd_codes(quick):
    """The BP-OSD benchmark's codes: (name, checks, n, row-echelon stabilisers of the other type or None)."""
    colour9, colour15 = (sd.py_generate_triangular_color_code_4_8_8_checks(d) for d in (9, 15))
    hgp_checks, hgp_n, hgp_z = hypergraph_product(regular_ldpc(16, 3, 4, 7), regular_ldpc(16, 3, 4, 8))
    codes = [("colour 4.8.8 d=9", *colour9, None), ("circulant qLDPC n=200 deg 4",
                                                    *sd.py_generate_biconnected_qldpc_checks(200, 4), None)]
    if not quick:
        codes += [("colour 4.8.8 d=15", *colour15, None),
                  ("circulant qLDPC n=400 deg 4", *sd.py_generate_biconnected_qldpc_checks(400, 4), None),
                  ("hypergraph product (3,4)-LDPC n=16", hgp_checks, hgp_n, hgp_z)]
    out = []
    for name, checks, n, other in codes:
        h = sd.py_generate_parity_check_matrix(checks, n)
        if other is None and not ((h.astype(np.int64) @ h.T.astype(np.int64)) % 2).any():
            other = h  # self-orthogonal checks: the other type's stabilisers are the same rows
        out.append((name, checks, n, None if other is None else row_echelon(other.astype(np.uint8))))
    return out


def bp_ler(stabilisers, errors, corrections):
    """Logical error rate, or "<=" the rate of corrections differing from the error where no
    stabilisers of the other type are known (as bench_bp_osd.py reports it)."""
    if stabilisers is None:
        return "<=" + format(float((corrections != errors).any(axis=1).mean()), ".4f")
    basis, pivots = stabilisers
    return format(float(outside_rowspace(basis, pivots, errors ^ corrections).mean()), ".4f")


def bp_osd_rows(args, rng):
    rows = []
    batches = (1_000,) if args.quick else (1_000, 10_000)
    print(f"\n{'decoder':<18}{'code':<36}{'n':>6}{'p':>6}{'batch':>8}{'us/shot GPU':>13}{'us/shot CPU':>13}"
          f"{'CPU/GPU':>9}{'LER GPU':>10}{'LER CPU':>10}")
    for name, checks, n, stabilisers in bp_osd_codes(args.quick):
        for p in (0.01, 0.03):
            gpu = sd.CUDABpOsdDecoder(checks, n, p)
            cpu = sd.BPOSDDecoder(checks, n, p)
            for batch in batches:
                errors, syndromes, h = sample(checks, n, p, batch, rng)
                gpu.batch_decode(syndromes[:128])  # warm-up: workspace and module
                out, gpu_us = timed(gpu.batch_decode, syndromes)
                want, cpu_us = timed(cpu.batch_decode, syndromes)
                assert ((out.astype(np.int64) @ h.T % 2) == syndromes).all(), "GPU correction misses its syndrome"
                ler_gpu, ler_cpu = bp_ler(stabilisers, errors, out), bp_ler(stabilisers, errors, want)
                rows.append({"decoder": "CUDABpOsdDecoder", "code": name, "n_qubits": n, "p": p,
                             "batch": batch, "us_per_shot_gpu": round(gpu_us, 4),
                             "us_per_shot_cpu_bp_osd": round(cpu_us, 4), "cpu_over_gpu": round(cpu_us / gpu_us, 2),
                             "shots_per_s_gpu": round(1e6 / gpu_us), "logical_error_rate_gpu": ler_gpu,
                             "logical_error_rate_cpu": ler_cpu})
                print(f"{'CUDABpOsdDecoder':<18}{name:<36}{n:>6}{p:>6}{batch:>8}{gpu_us:>13.3f}{cpu_us:>13.3f}"
                      f"{cpu_us / gpu_us:>9.2f}{ler_gpu:>10}{ler_cpu:>10}")
    return rows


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
    rows += bp_osd_rows(args, rng)
    write_rows(rows, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
