"""Neural predecoding benchmark: code-capacity bit-flip noise on the rotated planar surface code.

Prints, per distance: the graph predecoder's forward pass in µs per detector graph (hidden width
16, 2 layers, as the quick-start trains it), `HybridDecoder.decode_hybrid` µs/shot (graph refresh,
forward pass, weighted sparse matching) beside `decode_standard` (plain sparse matching) on the
same shots, training time per epoch (one restart of `GNNPredecoder.train` over the trainer's
synthetic dataset), and the logical error rate of the hybrid path against plain matching on the
same shots after `HybridDecoder.train`.

    .venv/bin/python bench/bench_neural.py [--quick] [--json out.json]
"""
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, logical_failures, planar_code, sample, timed_single, write_rows

HIDDEN, LAYERS, P = 16, 2, 0.05


def run(d, shots, train_samples, rng):
    checks, n = planar_code(d)
    errors, syndromes, h = sample(checks, n, P, shots, rng)

    gnn = sd.GNNPredecoder(10, 8, HIDDEN, LAYERS)
    graph = sd.DetectorGraph(checks, syndromes[0])
    gnn.forward(graph)
    reps = 200
    t0 = time.perf_counter()
    for _ in range(reps):
        gnn.forward(graph)
    forward_us = (time.perf_counter() - t0) / reps * 1e6

    # One epoch of the predecoder's own training on graphs and targets like the trainer's.
    graphs = [sd.DetectorGraph(checks, s) for s in syndromes[:train_samples]]
    targets = [[0.25] * g.n_edges for g in graphs]
    t0 = time.perf_counter()
    gnn.train(graphs, targets, 2)
    epoch_ms = (time.perf_counter() - t0) / 2 * 1e3

    hybrid = sd.HybridDecoder(checks, n, gnn_hidden_size=HIDDEN, gnn_n_layers=LAYERS)
    t0 = time.perf_counter()
    loss = hybrid.train(train_samples, 3, P)
    train_s = time.perf_counter() - t0
    hybrid_out, hybrid_us = timed_single(type("H", (), {"decode": hybrid.decode_hybrid})(), syndromes)
    standard_out, standard_us = timed_single(type("S", (), {"decode": hybrid.decode_standard})(), syndromes)
    return {
        "code": "rotated planar (Z checks)", "distance": d, "p": P, "shots": shots,
        "hidden": HIDDEN, "layers": LAYERS,
        "forward_us_per_graph": round(forward_us, 2),
        "train_ms_per_epoch": round(epoch_ms, 2), "train_samples": train_samples,
        "hybrid_train_s": round(train_s, 2), "hybrid_train_mse": round(loss, 5),
        "hybrid_us_per_shot": round(hybrid_us, 2), "standard_us_per_shot": round(standard_us, 2),
        "hybrid_logical_error_rate": float(logical_failures(d, errors, hybrid_out, h).mean()),
        "standard_logical_error_rate": float(logical_failures(d, errors, standard_out, h).mean()),
    }


def main():
    args = bench_args()
    rng = np.random.default_rng(2024)
    shots, train_samples = (500, 50) if args.quick else (5000, 300)
    rows = [run(d, shots, train_samples, rng) for d in (5, 9)]
    print(f"{'d':>3}{'fwd us/graph':>14}{'train ms/epoch':>16}{'hybrid us/shot':>16}{'standard us/shot':>18}"
          f"{'LER hybrid':>12}{'LER standard':>14}")
    for r in rows:
        print(f"{r['distance']:>3}{r['forward_us_per_graph']:>14.2f}{r['train_ms_per_epoch']:>16.2f}"
              f"{r['hybrid_us_per_shot']:>16.2f}{r['standard_us_per_shot']:>18.2f}"
              f"{r['hybrid_logical_error_rate']:>12.4f}{r['standard_logical_error_rate']:>14.4f}")
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
