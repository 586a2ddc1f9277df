"""Every decoder of graph-like codes corrects every error within the code distance: the residual
error has no syndrome and is a stabiliser, never a logical operator."""
import itertools

import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of

def errors_up_to(n, max_weight):
    """Every error of weight 1 .. max_weight on n qubits, one row each."""
    rows = [c for w in range(1, max_weight + 1) for c in itertools.combinations(range(n), w)]
    errors = np.zeros((len(rows), n), np.uint8)
    for i, qubits in enumerate(rows):
        errors[i, list(qubits)] = 1
    return errors


def random_errors(n, weight, shots, rng):
    """`shots` errors of exactly `weight` distinct qubits."""
    errors = np.zeros((shots, n), np.uint8)
    for row in errors:
        row[rng.choice(n, weight, replace=False)] = 1
    return errors


def planar_logical_flips(d, residual):
    """Per row of residual errors (zero syndrome) on planar_code(d): True for a logical operator.
    Its boundary qubits lie on the left and right columns, so a logical runs along a row and
    crosses column 0 an odd number of times; every stabiliser crosses it evenly."""
    return residual[:, [r * d for r in range(d)]].sum(axis=1) % 2 == 1


def uncorrected(errors, corrections, h, flips):
    """Indices of the shots whose correction leaves a syndrome or completes a logical operator."""
    residual = errors ^ corrections
    left = (residual.astype(np.int64) @ h.T.astype(np.int64) % 2).any(axis=1)
    return np.nonzero(left | flips(residual))[0]


def planar_decoders(checks, n):
    """(name, decode a 2-D batch) for every decoder class and batch path that must reach the distance."""
    uf = sd.UnionFindDecoder(checks, n)
    fast = sd.FastUnionFindDecoder(checks, n)
    batch = sd.BatchDecoder(checks, n)
    cpu = sd.CPUBatchDecoder(checks, n)
    cascade = sd.HybridCascadeDecoder(checks, n)
    sparse = sd.SparseBlossomDecoder(checks, n)
    blossom = sd.BlossomDecoder(checks, n, None)
    weighted = sd.UnionFindDecoder(checks, n, edge_weights=[0.2] * n)
    return [
        ("UnionFindDecoder", uf.batch_decode),
        ("UnionFindDecoder weighted", weighted.batch_decode),
        ("FastUnionFindDecoder", lambda s: fast.decode_batch_flat(s.reshape(-1), len(s), s.shape[1]).reshape(len(s), n)),
        ("BatchDecoder", batch.batch_decode),
        ("CPUBatchDecoder", cpu.batch_decode_par),
        ("HybridCascadeDecoder", cascade.batch_decode),
        ("SparseBlossomDecoder", sparse.batch_decode),
        ("BlossomDecoder", blossom.batch_decode),
    ]


def test_the_logical_check_sees_a_logical_operator():
    d = 5
    checks, n = planar_code(d)
    row = np.zeros((1, n), np.uint8)
    row[0, :d] = 1
    syn, _ = syndromes_of(checks, n, row)
    assert not syn.any() and planar_logical_flips(d, row)[0]


def test_reproducer_two_qubit_error_on_the_distance_five_code():
    # Error {0, 2}: defects on checks 0, 2 and 3. Union-Find answered {1, 3, 4}, a logical operator.
    checks, n = planar_code(5)
    error = np.zeros((1, n), np.uint8)
    error[0, [0, 2]] = 1
    syn, _ = syndromes_of(checks, n, error)
    assert np.nonzero(syn[0])[0].tolist() == [0, 2, 3]
    for cls in (sd.UnionFindDecoder, sd.FastUnionFindDecoder, sd.HybridCascadeDecoder):
        assert np.nonzero(cls(checks, n).decode(syn[0]))[0].tolist() == [0, 2], cls.__name__


def test_sparse_matching_sends_far_defects_to_their_own_boundaries():
    # Defects on checks 0 and 11 sit at opposite corners: each to its nearest boundary costs 4,
    # the pair between them 5.
    checks, n = planar_code(5)
    syn = np.zeros(len(checks), np.uint8)
    syn[[0, 11]] = 1
    dec = sd.SparseBlossomDecoder(checks, n)
    out = dec.decode(syn)
    assert out.sum() == 4 and dec.fallback_count == 0
    assert (syndromes_of(checks, n, out[None])[0][0] == syn).all()


@pytest.mark.parametrize("d", [3, 5, 7])
def test_every_error_within_the_distance_is_corrected(d):
    checks, n = planar_code(d)
    errors = errors_up_to(n, (d - 1) // 2)
    syn, h = syndromes_of(checks, n, errors)
    flips = lambda r: planar_logical_flips(d, r)  # noqa: E731
    for name, decode in planar_decoders(checks, n):
        bad = uncorrected(errors, decode(syn), h, flips)
        assert len(bad) == 0, f"{name}: {len(bad)} of {len(errors)} errors, first {np.nonzero(errors[bad[0]])[0]}"
    # Single shots take the same native decode as the batches.
    for dec in (sd.UnionFindDecoder(checks, n), sd.HybridCascadeDecoder(checks, n), sd.SparseBlossomDecoder(checks, n)):
        sample = slice(None, None, max(1, len(errors) // 300))
        single = np.array([dec.decode(s) for s in syn[sample]])
        assert len(uncorrected(errors[sample], single, h, flips)) == 0, type(dec).__name__


def test_weight_four_errors_at_distance_nine_are_corrected():
    d = 9
    checks, n = planar_code(d)
    errors = random_errors(n, 4, 20_000, np.random.default_rng(9))
    syn, h = syndromes_of(checks, n, errors)
    for name, decode in planar_decoders(checks, n):
        bad = uncorrected(errors, decode(syn), h, lambda r: planar_logical_flips(d, r))
        assert len(bad) == 0, f"{name}: {len(bad)} of {len(errors)}"


def toric_checks(size):
    """Vertex checks of the toric code on a size x size torus: qubit r*size + c is the horizontal
    edge from (r, c) to (r, c + 1), size^2 + r*size + c the vertical edge from (r, c) to (r + 1, c).
    Every check has weight four, as the flat C layout needs."""
    s = size
    return [[r * s + c, r * s + (c - 1) % s, s * s + r * s + c, s * s + ((r - 1) % s) * s + c]
            for r in range(s) for c in range(s)], 2 * s * s


def toric_logical_flips(size, residual):
    """A logical operator winds around the torus: it crosses the horizontal edges of column 0, or
    the vertical edges of row 0, an odd number of times; a stabiliser crosses both evenly."""
    s = size
    horizontal = residual[:, [r * s for r in range(s)]].sum(axis=1) % 2
    vertical = residual[:, [s * s + c for c in range(s)]].sum(axis=1) % 2
    return (horizontal | vertical) == 1


@pytest.mark.parametrize("size", [5, 7])
def test_c_interface_corrects_every_error_within_the_distance(capi, size):
    checks, n = toric_checks(size)
    loop = np.zeros((1, n), np.uint8)
    loop[0, :size] = 1  # row 0 of horizontal edges winds around the torus
    assert not syndromes_of(checks, n, loop)[0].any() and toric_logical_flips(size, loop)[0]

    errors = errors_up_to(n, (size - 1) // 2)
    syn, h = syndromes_of(checks, n, errors)
    flat = np.ascontiguousarray(checks, dtype=np.uint32)
    handle = capi.sylvix_fast_decoder_create(flat.ctypes.data, len(checks), 4, n)
    assert handle
    try:
        out = np.zeros((len(errors), n), np.uint8)
        assert capi.sylvix_decode_fast_batch(handle, syn.ctypes.data, len(syn), out.ctypes.data) == 0
    finally:
        capi.sylvix_fast_decoder_free(handle)
    assert len(uncorrected(errors, out, h, lambda r: toric_logical_flips(size, r))) == 0
