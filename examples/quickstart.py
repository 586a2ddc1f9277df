"""Quick-start: build codes, look at their parity checks, and prepare padded syndrome buffers.

Run through `bash scripts/quickstart.sh`, which also runs the native quick-start that decodes
sampled syndromes.
"""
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

# Padded batches: rows start 64 bytes apart, so every row keeps the buffer's alignment.
buf = sd.aligned_syndrome_buffer(4, len(checks))
buf[0, :len(checks)] = syndrome
print(f"aligned buffer for 4 shots of {len(checks)} checks: shape {buf.shape}, row stride {buf.strides[0]} bytes")
print(f"geometry of its flat view: {sd.syndrome_buffer_geometry(buf.reshape(-1))}")

# Repeated rounds become detector events: round t XOR round t-1.
rounds = [[0, 1, 0], [0, 1, 1], [1, 1, 1]]
print(f"detector differences of {rounds}: {[list(r) for r in sd.py_compute_detector_differences(rounds)]}")
