"""Matching decoders: exactness against brute force, every path, messages, weights, counters."""
import inspect
import itertools

import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of


def brute_force_minimum(h, weights):
    """Minimum total weight of a correction for every syndrome (dict syndrome-bytes -> weight)."""
    m, n = h.shape
    best = {}
    for bits in itertools.product([0, 1], repeat=n):
        x = np.array(bits, dtype=np.int64)
        s = bytes((h @ x % 2).astype(np.uint8))
        w = float(np.dot(x, weights))
        if s not in best or w < best[s] - 1e-12:
            best[s] = w
    return best


SMALL_CODES = {
    "planar d=3": planar_code(3),
    "chain of 8": ([[i, i + 1] for i in range(7)], 8),
    "chain with a spare qubit": ([[0, 1], [1, 2], [2, 3]], 5),
}


@pytest.mark.parametrize("name", list(SMALL_CODES))
@pytest.mark.parametrize("weighted", [False, True])
def test_matching_corrections_have_minimum_weight(name, weighted):
    checks, n = SMALL_CODES[name]
    _, h = syndromes_of(checks, n, np.zeros((1, n), np.uint8))
    weights = np.random.default_rng(len(name)).uniform(0.2, 3.0, n) if weighted else np.ones(n)
    best = brute_force_minimum(h.astype(np.int64), weights)
    dec = sd.BlossomDecoder(checks, n, list(weights))
    sparse = sd.SparseBlossomDecoder(checks, n)
    for s_bytes, optimum in best.items():
        s = np.frombuffer(s_bytes, dtype=np.uint8).copy()
        c = dec.decode(s)
        assert ((h.astype(np.int64) @ c) % 2 == s).all()
        assert float(np.dot(c, weights)) == pytest.approx(optimum, abs=1e-9), s_bytes
        c2 = sparse.decode(s)
        assert ((h.astype(np.int64) @ c2) % 2 == s).all()
        if not weighted:
            assert c2.sum() == pytest.approx(optimum), s_bytes


def test_signatures_docstrings_and_getters():
    assert str(inspect.signature(sd.BlossomDecoder)) == "(check_to_qubits, n_qubits, edge_weights)"
    assert str(inspect.signature(sd.SparseBlossomDecoder)) == "(check_to_qubits, n_qubits=None, edge_weights=None)"
    assert sd.BlossomDecoder.set_edge_weights.__doc__.startswith(
        "A10-01: replace all edge weights in place (`O(E)`, no graph rebuild).\n\n")
    assert "A10-03" in sd.BlossomDecoder.batch_decode_weighted.__doc__
    assert sd.BlossomDecoder.decode.__doc__ is None
    assert sd.SparseBlossomDecoder.decode_count.__doc__ == "Total `decode` calls made on this decoder (PHASE 7.3 telemetry)."
    assert sd.SparseBlossomDecoder.fallback_count.__doc__ == \
        "`decode` calls that fell back to the exact BlossomDecoder safety net."
    assert sd.SparseBlossomDecoder.k_nearest_via_radix.__doc__.startswith(
        "v0.6.7: Public event-driven k-nearest-defect discovery.\n\n"
        "Returns a list of ``(source, target, distance, observables)`` tuples\nsorted by ascending distance.")
    dec = sd.BlossomDecoder([[0, 1], [0, 2], [0, 3]], None, [2.0, 3.0])
    assert dec.edges == [(0, 1), (0, 2), (1, 2)]          # qubit 0 sits in three checks
    assert dec.edge_weights == [2.0, 3.0, 1.0, 1.0]       # padded with 1.0 up to n_qubits
    assert (dec.n_qubits, dec.n_checks) == (4, 3)
    with pytest.raises(TypeError):
        sd.BlossomDecoder([[0, 1]])                        # all three arguments are required


def test_batch_paths_agree_with_single_decodes():
    checks, n = planar_code(7)
    rng = np.random.default_rng(2)
    errors = (rng.random((200, n)) < 0.08).astype(np.uint8)
    syn, h = syndromes_of(checks, n, errors)
    dec = sd.BlossomDecoder(checks, n, None)
    sparse = sd.SparseBlossomDecoder(checks, n)
    single = np.array([dec.decode(s) for s in syn])
    assert (dec.batch_decode(syn) == single).all()
    assert ((single.astype(np.int64) @ h.T % 2) == syn).all()
    assert (sparse.batch_decode(syn) == np.array([sparse.decode(s) for s in syn])).all()
    weights = rng.uniform(0.5, 2.0, (len(syn), n))
    weighted = dec.batch_decode_weighted(syn, weights)
    for i in range(0, len(syn), 17):
        ref = sd.BlossomDecoder(checks, n, list(weights[i]))
        assert (weighted[i] == ref.decode(syn[i])).all()
    assert (dec.decode(syn[0]) == single[0]).all()       # the decoder's own weights did not change


def test_many_defects_use_the_large_matcher_and_stay_valid():
    n = 400
    checks = [[i, i + 1] for i in range(n - 1)]
    rng = np.random.default_rng(8)
    errors = (rng.random((20, n)) < 0.2).astype(np.uint8)
    syn, h = syndromes_of(checks, n, errors)
    assert syn.sum(axis=1).min() > 40
    dec = sd.BlossomDecoder(checks, n, None)
    for s in syn:
        c = dec.decode(s)
        assert ((h.astype(np.int64) @ c % 2) == s).all()
        # on a chain the optimum is the cheaper of the two complementary corrections
        assert c.sum() <= n - c.sum()


def test_set_edge_weights_equals_construction_and_validates():
    checks, n = planar_code(5)
    syn, _ = syndromes_of(checks, n, (np.random.default_rng(3).random((50, n)) < 0.1).astype(np.uint8))
    weights = list(np.random.default_rng(4).uniform(0.1, 5.0, n))
    dec = sd.BlossomDecoder(checks, n, None)
    dec.set_edge_weights(weights)
    fresh = sd.BlossomDecoder(checks, n, weights)
    assert (dec.batch_decode(syn) == fresh.batch_decode(syn)).all()
    for bad, message in [
        (weights[:-1], f"set_edge_weights expects exactly {n} weights (one per qubit), got {n - 1}"),
        (weights[:3] + [float("nan")] + weights[4:], "edge weight for qubit 3 must be finite and >= 0, got NaN"),
        (weights[:2] + [-0.5] + weights[3:], "edge weight for qubit 2 must be finite and >= 0, got -0.5"),
    ]:
        with pytest.raises(ValueError) as info:
            dec.set_edge_weights(bad)
        assert str(info.value) == message
    assert dec.edge_weights == weights
    dec.set_edge_weights([-0.0] + weights[1:])             # -0.0 is accepted


def test_blossom_messages():
    checks, n = planar_code(3)
    dec = sd.BlossomDecoder(checks, n, None)
    cases = [
        (lambda: dec.decode(np.zeros(5, np.uint8)), "Longueur du syndrome (5) ne correspond pas \u00e0 n_checks (4)"),
        (lambda: dec.decode(np.zeros(8, np.uint8)[::2]),
         "Tableau syndrome invalide: The given array is not contiguous or is misaligned."),
        (lambda: dec.batch_decode(np.zeros((2, 3), np.uint8)), "Forme attendue (batch, 4), obtenue [2, 3]"),
        (lambda: dec.batch_decode(np.asfortranarray(np.zeros((2, 4), np.uint8))),
         "Tableau syndromes invalide: The given array is not contiguous or is misaligned."),
        (lambda: dec.batch_decode_weighted(np.zeros((2, 5), np.uint8), np.zeros((2, 9))),
         "syndromes: forme attendue (batch, 4), obtenue [2, 5]"),
        (lambda: dec.batch_decode_weighted(np.zeros((2, 4), np.uint8), np.zeros((3, 9))),
         "weights: forme attendue (2, 9), obtenue [3, 9]"),
        (lambda: dec.batch_decode_weighted(np.zeros((2, 4), np.uint8), np.asfortranarray(np.zeros((2, 9)))),
         "Tableau weights invalide: The given array is not contiguous or is misaligned."),
        (lambda: dec.batch_decode_weighted(np.zeros((1, 4), np.uint8), np.full((1, 9), -1.0)),
         "edge weight at flat index 0 must be finite and >= 0, got -1"),
        (lambda: sd.BlossomDecoder([], None, None), None),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        if message is not None:
            assert str(info.value) == message
    assert dec.batch_decode(np.zeros((0, 4), np.uint8)).shape == (0, 9)
    with pytest.raises(TypeError):
        dec.batch_decode_weighted(np.zeros((1, 4), np.uint8), np.zeros((1, 9), np.float32))


def test_sparse_counters_scale_and_weights():
    checks, n = planar_code(5)
    dec = sd.SparseBlossomDecoder(checks, n)
    assert (dec.decode_count, dec.fallback_count, dec.weight_scale) == (0, 0, 1000.0)
    syn, _ = syndromes_of(checks, n, (np.random.default_rng(6).random((30, n)) < 0.1).astype(np.uint8))
    dec.batch_decode(syn)
    assert dec.decode_count == 30
    interior = next(i for i, c in enumerate(checks) if len(c) == 4 and all(
        sum(q in other for other in checks) == 2 for q in c))
    single = np.zeros(len(checks), np.uint8)
    single[interior] = 1
    before = dec.fallback_count
    out = dec.decode(single)                              # matched to the boundary along its path
    assert dec.fallback_count == before
    assert ((syndromes_of(checks, n, out[None])[0][0]) == single).all()
    assert out.sum() == sd.BlossomDecoder(checks, n, None).decode(single).sum()  # the nearer side
    hyper = sd.SparseBlossomDecoder([[0, 1], [0, 2], [0, 3]])  # qubit 0 in three checks
    hyper.decode(np.array([1, 1, 0], np.uint8))           # its pair edge flips check 2 too: the fallback answers
    assert hyper.fallback_count == 1
    for bad in (0.0, -1.0, float("inf"), float("nan")):
        dec.set_weight_scale(bad)
        assert dec.weight_scale == 1000.0
    dec.set_weight_scale(250.0)
    assert dec.weight_scale == 250.0
    out = dec.decode_with_weights(syn[0], [(0, 0.5), (3, 2.0)])
    assert out.shape == (n,)
    with pytest.raises(TypeError):
        dec.decode_with_weights(syn[0], [[0, 0.5]])
    with pytest.raises(ValueError) as info:
        dec.decode(np.zeros(3, np.uint8))
    assert str(info.value) == f"Syndrome length mismatch: 3 != {len(checks)}"


def test_k_nearest_reports_each_pair_once():
    checks = [[i, i + 1] for i in range(9)]
    dec = sd.SparseBlossomDecoder(checks)
    reports = dec.k_nearest_via_radix([2, 6], 5)
    assert [(a, b, dist) for a, b, dist, _ in reports] == [(2, 6, 4)]
    assert dec.k_nearest_via_radix([], 3) == [] and dec.k_nearest_via_radix([1, 2], 0) == []
    with pytest.raises(ValueError):
        dec.k_nearest_via_radix([1, 99], 2)
    with pytest.raises(TypeError):
        dec.k_nearest_via_radix("12", 2)


def test_sparse_batch_refuses_zero_qubits():
    dec = sd.SparseBlossomDecoder([[0, 1]], 0)
    with pytest.raises(ValueError):
        dec.batch_decode(np.zeros((1, 1), np.uint8))
