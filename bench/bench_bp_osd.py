"""BP-OSD benchmark on codes whose qubits touch more than two checks: the triangular 4.8.8
colour code, the circulant qLDPC layout and a hypergraph-product code, bit-flip noise.

Prints per code, OSD order and error rate: µs/shot of single-shot `decode` from Python, µs/shot of
`batch_decode` over all cores, batch shots/s, and the logical error rate: a shot fails when the
error plus its correction is not a product of stabilisers of the other type (the colour code is
self-dual; the hypergraph product's other checks are built alongside). Where no such stabilisers
are known (a layout whose checks are not self-orthogonal) the column reports how often the
correction differs from the sampled error at all, an upper bound marked with "<=".

When PyPI `ldpc` is installed (bench/requirements.txt) the same syndromes also go through its
`BpOsdDecoder` set up like ours (product-sum BP, parallel schedule, at most 50 iterations; OSD-0
for order 0, its combination sweep over the max(2W, 6) least reliable columns for order W), one
shot per call from Python, and the table adds its µs/shot, our single-shot time over its, and its
logical error rate.

    .venv/bin/python bench/bench_bp_osd.py [--quick] [--json out.json]
"""
import os
import time

import numpy as np

import sylvix_decoder_v3 as sd
from codes import bench_args, peer_bposd, timed_single, write_rows


def regular_ldpc(n, column_weight, row_weight, seed):
    """A random (column_weight, row_weight)-regular classical parity-check matrix (socket matching)."""
    m = n * column_weight // row_weight
    rng = np.random.default_rng(seed)
    sockets = np.repeat(np.arange(n), column_weight)
    rng.shuffle(sockets)
    h = np.zeros((m, n), dtype=np.uint8)
    for i, q in enumerate(sockets):
        h[i // row_weight, q] ^= 1
    return h


def hypergraph_product(h1, h2):
    """X-type checks [H1 (x) I | I (x) H2^T] as check_to_qubits, their qubit count, and the Z-type
    stabiliser matrix [I (x) H2 | H1^T (x) I]."""
    m1, n1 = h1.shape
    m2, n2 = h2.shape
    hx = np.hstack([np.kron(h1, np.eye(n2, dtype=np.uint8)), np.kron(np.eye(m1, dtype=np.uint8), h2.T)]) % 2
    hz = np.hstack([np.kron(np.eye(n1, dtype=np.uint8), h2), np.kron(h1.T, np.eye(m2, dtype=np.uint8))]) % 2
    return [np.flatnonzero(row).tolist() for row in hx], hx.shape[1], hz


def row_echelon(m):
    """Reduced row echelon form over GF(2) and the pivot column of every row."""
    m = m.copy() % 2
    pivots, r = [], 0
    for c in range(m.shape[1]):
        hits = np.flatnonzero(m[r:, c]) + r
        if len(hits) == 0:
            continue
        m[[r, hits[0]]] = m[[hits[0], r]]
        others = np.flatnonzero(m[:, c])
        others = others[others != r]
        m[others] ^= m[r]
        pivots.append(c)
        r += 1
        if r == m.shape[0]:
            break
    return m[:r], pivots


def outside_rowspace(basis, pivots, vectors):
    """Per row of `vectors`: True when it is not a GF(2) combination of the basis rows."""
    v = vectors.copy()
    for row, c in zip(basis, pivots):
        v[v[:, c] == 1] ^= row
    return v.any(axis=1)


def run(name, checks, n, stabilisers, p, osd_order, shots, single_shots, rng):
    h = sd.py_generate_parity_check_matrix(checks, n).astype(np.int64)
    errors = (rng.random((shots, n)) < p).astype(np.uint8)
    syndromes = (errors @ h.T % 2).astype(np.uint8)
    dec = sd.BPOSDDecoder(checks, n, p, osd_order=osd_order)
    dec.batch_decode(syndromes[:20])
    _, single_us = timed_single(dec, syndromes[:single_shots])
    t0 = time.perf_counter()
    corrections = dec.batch_decode(syndromes)
    batch_s = time.perf_counter() - t0
    assert ((corrections.astype(np.int64) @ h.T % 2) == syndromes).all(), "correction does not reproduce the syndrome"
    row = {"code": name, "n_qubits": n, "n_checks": len(checks), "p": p, "osd_order": osd_order,
           "us_per_shot_single": round(single_us, 1), "us_per_shot_batch": round(batch_s / shots * 1e6, 1),
           "shots_per_s_batch": round(shots / batch_s)}
    rate = failure_rate(stabilisers, errors, corrections)
    row["differs_from_error" if stabilisers is None else "logical_error_rate"] = rate
    peer = peer_bposd()
    if peer is not None:
        import scipy.sparse
        pdec = peer.BpOsdDecoder(scipy.sparse.csr_matrix(h.astype(np.uint8)), error_rate=p, max_iter=50,
                                 bp_method="product_sum", schedule="parallel",
                                 osd_method="OSD_0" if osd_order == 0 else "OSD_CS",
                                 osd_order=0 if osd_order == 0 else max(2 * osd_order, 6))
        pdec.decode(syndromes[0])
        t0 = time.perf_counter()
        for s in syndromes[:single_shots]:
            pdec.decode(s)
        peer_us = (time.perf_counter() - t0) / single_shots * 1e6
        peer_corr = np.array([pdec.decode(s) for s in syndromes], dtype=np.uint8)
        assert ((peer_corr.astype(np.int64) @ h.T % 2) == syndromes).all(), "peer correction does not reproduce"
        row["peer_us_per_shot_single"] = round(peer_us, 1)
        row["single_ratio_ours_over_peer"] = round(single_us / peer_us, 2)
        row["peer_" + ("differs_from_error" if stabilisers is None else "logical_error_rate")] = \
            failure_rate(stabilisers, errors, peer_corr)
    return row


def failure_rate(stabilisers, errors, corrections):
    """The logical error rate, or, without the other type's stabilisers, how often the correction
    differs from the error at all."""
    if stabilisers is None:
        return float((corrections != errors).any(axis=1).mean())
    basis, pivots = stabilisers
    return float(outside_rowspace(basis, pivots, errors ^ corrections).mean())


def rate_cell(row, prefix):
    if prefix + "logical_error_rate" in row:
        return f"{row[prefix + 'logical_error_rate']:>10.4f}"
    return f"{'<=' + format(row[prefix + 'differs_from_error'], '.3f'):>10}"


def main():
    args = bench_args()
    rng = np.random.default_rng(2026)
    shots = 200 if args.quick else 2000
    single = 50 if args.quick else 300
    colour9, colour15 = (sd.py_generate_triangular_color_code_4_8_8_checks(d) for d in (9, 15))
    hgp_checks, hgp_n, hgp_z = hypergraph_product(regular_ldpc(16, 3, 4, 7), regular_ldpc(16, 3, 4, 8))
    codes = [("colour 4.8.8 d=9", *colour9, None), ("colour 4.8.8 d=15", *colour15, None),
             ("circulant qLDPC n=200 deg 4", *sd.py_generate_biconnected_qldpc_checks(200, 4), None),
             ("circulant qLDPC n=400 deg 4", *sd.py_generate_biconnected_qldpc_checks(400, 4), None),
             ("hypergraph product (3,4)-LDPC n=16", hgp_checks, hgp_n, hgp_z)]
    rows = []
    print(f"cores: {os.cpu_count()}")
    peer = peer_bposd() is not None
    print(f"{'code':<36}{'n':>6}{'p':>7}{'osd':>5}{'us/shot single':>16}{'us/shot batch':>15}{'shots/s':>10}"
          f"{'LER':>10}" + (f"{'peer us/shot':>14}{'ours/peer':>11}{'peer LER':>10}" if peer else ""))
    for name, checks, n, other in codes:
        h = sd.py_generate_parity_check_matrix(checks, n)
        if other is None and not ((h.astype(np.int64) @ h.T.astype(np.int64)) % 2).any():
            other = h  # self-orthogonal checks: the other type's stabilisers are the same rows
        stabilisers = None if other is None else row_echelon(other.astype(np.uint8))
        for p in (0.01, 0.03):
            for order in (0, 2):
                r = run(name, checks, n, stabilisers, p, order, shots, single, rng)
                rows.append(r)
                ler = rate_cell(r, "")
                extra = (f"{r['peer_us_per_shot_single']:>14.1f}{r['single_ratio_ours_over_peer']:>11.2f}"
                         f"{rate_cell(r, 'peer_')}" if peer else "")
                print(f"{name:<36}{n:>6}{p:>7.2f}{order:>5}{r['us_per_shot_single']:>16.1f}{r['us_per_shot_batch']:>15.1f}"
                      f"{r['shots_per_s_batch']:>10}{ler}{extra}")
    write_rows(rows, args.json)


if __name__ == "__main__":
    main()
