"""Quick-start: build codes, decode sampled syndromes with the Union-Find, matching and cascade
decoders, let AutoDecoder choose a backend, and prepare padded syndrome buffers.

Run through `bash scripts/quickstart.sh`, which also runs the native GF(2) quick-start.
"""
import time

import numpy as np

import sylvix_decoder_v3 as sd

print(f"sylvix_decoder_v3 {sd.__version__}")
print()
print(f"{'code':<34}{'checks':>8}{'qubits':>8}{'H shape':>14}{'distance est.':>15}")
codes = {
    "repetition d=7": sd.py_generate_repetition_code_checks(7),
    "ring d=3": sd.py_generate_ring_code_checks(3),
    "periodic surface d=5": sd.py_generate_surface_code_checks(5),
    "space-time surface d=3, 4 rounds": sd.py_generate_space_time_surface_code_checks(3, 4),
    "triangular 4.8.8 colour d=7": sd.py_generate_triangular_color_code_4_8_8_checks(7),
    "circulant qLDPC n=40, degree 4": sd.py_generate_biconnected_qldpc_checks(40, 4),
}
for name, (checks, n_qubits) in codes.items():
    h = sd.py_generate_parity_check_matrix(checks, n_qubits)
    print(f"{name:<34}{len(checks):>8}{n_qubits:>8}{str(list(h.shape)):>14}{sd.py_estimate_distance(checks, n_qubits):>15}")

# A syndrome is H @ error mod 2: one byte per check.
rng = np.random.default_rng(7)
checks, n_qubits = codes["repetition d=7"]
h = sd.py_generate_parity_check_matrix(checks, n_qubits)
error = (rng.random(n_qubits) < 0.2).astype(np.uint8)
syndrome = (h @ error % 2).astype(np.uint8)
print()
print(f"repetition d=7: error {error.tolist()} -> syndrome {syndrome.tolist()}")



def planar_code(d):
    """Z checks of the rotated planar surface code: every qubit touches at most two checks."""
    checks = []
    for r in range(-1, d):
        for c in range(-1, d):
            if (r + c) % 2:
                continue
            inside = [(i, j) for i, j in [(r, c), (r, c + 1), (r + 1, c), (r + 1, c + 1)] if 0 <= i < d and 0 <= j < d]
            if len(inside) == 4 or (r in (-1, d - 1) and 0 <= c < d - 1):
                checks.append(sorted(i * d + j for i, j in inside))
    return checks, d * d


print()
print("Rotated planar surface code, bit-flip noise p = 5%: Union-Find, minimum-weight matching (exact and\n"
      "sparse integer-cost), cascade")
print(f"{'decoder':<22}{'d':>4}{'shots':>8}{'LER':>9}{'us/shot decode':>16}{'us/shot batch':>15}")
for d in (5, 9, 15):
    planar_checks, n = planar_code(d)
    hp = sd.py_generate_parity_check_matrix(planar_checks, n).astype(np.int64)
    errors = (rng.random((10_000, n)) < 0.05).astype(np.uint8)
    syndromes = (errors @ hp.T % 2).astype(np.uint8)
    cascade = sd.HybridCascadeDecoder(planar_checks, n)
    for dec in (sd.UnionFindDecoder(planar_checks, n), sd.BlossomDecoder(planar_checks, n, None),
                sd.SparseBlossomDecoder(planar_checks, n), cascade):
        t0 = time.perf_counter()
        for s in syndromes[:1000]:
            dec.decode(s)
        single_us = (time.perf_counter() - t0) / 1000 * 1e6
        t0 = time.perf_counter()
        corrections = dec.batch_decode(syndromes)
        batch_us = (time.perf_counter() - t0) / len(syndromes) * 1e6
        residual = errors ^ corrections
        assert not (residual.astype(np.int64) @ hp.T % 2).any()   # every correction matches its syndrome
        ler = (residual[:, [r * d for r in range(d)]].sum(axis=1) % 2).mean()  # logical Z along column 0
        print(f"{type(dec).__name__:<22}{d:>4}{len(syndromes):>8}{ler:>9.4f}{single_us:>16.2f}{batch_us:>15.3f}")
        if d == 5:
            example = (np.flatnonzero(syndromes[0]).tolist(), np.flatnonzero(corrections[0]).tolist())
    print(f"{'':<22}cascade: {cascade.prefilter_hit_rate:.1%} of shots settled by Union-Find, "
          f"the rest by exact matching")
print(f"d=5, first shot: defects on checks {example[0]} -> flip qubits {example[1]}")

# Repeated rounds with measurement errors (phenomenological noise): SpaceTimeDecoder matches the
# detection events of the whole history; decoding the last round alone is misled by its
# measurement errors. A shot fails when the residual error has a syndrome or flips the logical.
print()
print("Phenomenological noise, d = rounds = 5, p_data = p_meas = 1%: space-time matching vs the last round alone")
d, rounds, p = 5, 5, 0.01
planar_checks, n = planar_code(d)
hp = sd.py_generate_parity_check_matrix(planar_checks, n).astype(np.int64)
shots = 5000
data = np.zeros((shots, n), np.uint8)
histories = np.zeros((shots, rounds, len(planar_checks)), np.uint8)
for t in range(rounds):
    data ^= (rng.random((shots, n)) < p).astype(np.uint8)
    histories[:, t] = (data @ hp.T % 2).astype(np.uint8) ^ (rng.random((shots, len(planar_checks))) < p).astype(np.uint8)
space_time = sd.SpaceTimeDecoder(planar_checks, [0] * len(planar_checks), rounds, [p] * n, [p] * len(planar_checks))
t0 = time.perf_counter()
ours = space_time.decode_histories(histories)
st_us = (time.perf_counter() - t0) / shots * 1e6
last = sd.BlossomDecoder(planar_checks, n, None).batch_decode(np.ascontiguousarray(histories[:, -1]))
for name, corr, us in (("SpaceTimeDecoder", ours, st_us), ("last round alone", last, None)):
    residual = data ^ corr
    failed = (residual.astype(np.int64) @ hp.T % 2).any(axis=1) | (residual[:, [r * d for r in range(d)]].sum(axis=1) % 2 == 1)
    print(f"{name:<22}failure rate {failed.mean():.4f}" + (f", {us:.2f} us/shot ({us / rounds:.2f} us/round)" if us else ""))

# AutoDecoder picks a backend from what the caller declares about the code and the workload.
for kwargs in ({}, {"distance": 3}, {"distance": 9, "noise_rate": 0.05}, {"distance": 25},
               {"batch_size": 10_000}, {"is_qldpc": True}):
    auto = sd.AutoDecoder(planar_checks, n, **kwargs)
    print(f"AutoDecoder({', '.join(f'{k}={v}' for k, v in kwargs.items()) or 'defaults'}) -> {auto.backend_name}")
q = sd.get_latency_quantiles()
print(f"decode latency p50/p90/p99: {q[0]:.2f} / {q[1]:.2f} / {q[2]:.2f} us")

# Padded batches: rows start 64 bytes apart, so every row keeps the buffer's alignment.
buf = sd.aligned_syndrome_buffer(4, len(checks))
buf[0, :len(checks)] = syndrome
print(f"aligned buffer for 4 shots of {len(checks)} checks: shape {buf.shape}, row stride {buf.strides[0]} bytes")
print(f"geometry of its flat view: {sd.syndrome_buffer_geometry(buf.reshape(-1))}")

# Repeated rounds become detector events: round t XOR round t-1.
rounds = [[0, 1, 0], [0, 1, 1], [1, 1, 1]]
print(f"detector differences of {rounds}: {[list(r) for r in sd.py_compute_detector_differences(rounds)]}")

# Learned predecoding: a small graph network predicts a matching weight for every edge of the
# detector graph, and sparse matching decodes under those weights. Train it on synthetic shots,
# save and reload its weights, and compare it with plain matching on the same shots.
import os
import tempfile

print()
print("HybridDecoder on the d = 5 planar code, p = 5%: learned weights for sparse matching")
planar_checks, n = planar_code(5)
hp = sd.py_generate_parity_check_matrix(planar_checks, n).astype(np.int64)
hybrid = sd.HybridDecoder(planar_checks, n, gnn_hidden_size=16, gnn_n_layers=2)
t0 = time.perf_counter()
loss = hybrid.train(200, 3, 0.05)
print(f"trained on 200 synthetic shots, 3 epochs x 6 restarts: MSE {loss:.4f} in {time.perf_counter() - t0:.1f} s")
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "hybrid.safetensors")
    hybrid.save_weights(path)
    reloaded = sd.HybridDecoder(planar_checks, n, gnn_hidden_size=16, gnn_n_layers=2)
    reloaded.load_weights(path)
    print(f"weights saved ({os.path.getsize(path)} bytes, safetensors) and reloaded")
errors = (rng.random((2000, n)) < 0.05).astype(np.uint8)
syndromes = (errors @ hp.T % 2).astype(np.uint8)
for name, batch in (("hybrid (reloaded)", reloaded.batch_decode_hybrid), ("plain matching", reloaded.batch_decode_standard)):
    t0 = time.perf_counter()
    corrections = batch(syndromes)
    us = (time.perf_counter() - t0) / len(syndromes) * 1e6
    residual = errors ^ corrections
    assert not (residual.astype(np.int64) @ hp.T % 2).any()
    ler = (residual[:, [r * 5 for r in range(5)]].sum(axis=1) % 2).mean()
    print(f"{name:<22}LER {ler:.4f}, {us:.2f} us/shot")
