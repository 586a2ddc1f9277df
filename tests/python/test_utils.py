"""Code constructions and utilities as seen from Python."""
import math

import numpy as np
import pytest

import sylvix_decoder_v3 as sd


def surface_oracle(d):
    a = [[r * d + c, r * d + (c + 1) % d, ((r + 1) % d) * d + c, ((r + 1) % d) * d + (c + 1) % d]
         for r in range(d) for c in range(d)]
    b = [[r * d + c, r * d + (c - 1) % d, ((r - 1) % d) * d + c, ((r - 1) % d) * d + (c - 1) % d]
         for r in range(d) for c in range(d)]
    return a + b


@pytest.mark.parametrize("d", [2, 3, 5])
def test_surface_layout_matches_its_definition(d):
    checks, n = sd.py_generate_surface_code_checks(d)
    assert n == d * d
    assert checks == surface_oracle(d)
    counts = np.bincount([q for c in checks for q in c], minlength=n)
    assert (counts == 8).all()


def test_surface_examples():
    checks, _ = sd.py_generate_surface_code_checks(3)
    assert checks[8] == [8, 6, 2, 0]      # A(2, 2)
    assert checks[9] == [0, 2, 6, 8]      # B(0, 0)
    checks, n = sd.py_generate_surface_code_checks(2)
    assert (len(checks), n, checks[0], checks[4]) == (8, 4, [0, 1, 2, 3], [0, 1, 2, 3])


def test_small_layouts():
    assert sd.py_generate_toy_code_checks(0) == ([], 0)
    assert sd.py_generate_toy_code_checks(1) == ([[0, 0, 0, 0], [0, 0, 0, 0]], 1)
    toy, n = sd.py_generate_toy_code_checks(3)
    assert n == 9 and toy == surface_oracle(3)[:9] * 2
    assert sd.py_generate_ring_code_checks(0) == ([], 0)
    assert sd.py_generate_ring_code_checks(1) == ([[0, 0]], 1)
    assert sd.py_generate_ring_code_checks(2) == ([[0, 1], [1, 2], [2, 3], [3, 0]], 4)
    assert sd.py_generate_repetition_code_checks(1) == ([], 1)
    assert sd.py_generate_repetition_code_checks(4) == ([[0, 1], [1, 2], [2, 3]], 4)
    checks, n = sd.py_generate_space_time_surface_code_checks(2, 3)
    assert n == 12 and len(checks) == 24 and checks[16] == [8, 9, 10, 11]
    assert sd.py_generate_triangular_color_code_4_8_8_checks(3) == ([[0, 1, 2, 4]], 6)
    checks, n = sd.py_generate_triangular_color_code_4_8_8_checks(5)
    assert (len(checks), n) == (6, 15)
    checks, n = sd.py_generate_biconnected_qldpc_checks(6, 3)
    assert n == 6 and checks[0] == [0, 3] and checks[1] == [1, 4] and all(len(c) == 2 for c in checks)


@pytest.mark.parametrize("call,message", [
    (lambda: sd.py_generate_surface_code_checks(1), "distance must be >= 2"),
    (lambda: sd.py_generate_space_time_surface_code_checks(3, 0), "distance must be >= 2 and rounds must be > 0"),
    (lambda: sd.py_generate_space_time_surface_code_checks(1, 3), "distance must be >= 2 and rounds must be > 0"),
    (lambda: sd.py_generate_triangular_color_code_4_8_8_checks(4), "distance must be odd and >= 3 for triangular color code"),
    (lambda: sd.py_generate_triangular_color_code_4_8_8_checks(1), "distance must be odd and >= 3 for triangular color code"),
    (lambda: sd.py_generate_biconnected_qldpc_checks(3, 2), "n_qubits must be >= 4 and degree must be >= 2"),
    (lambda: sd.py_generate_biconnected_qldpc_checks(8, 1), "n_qubits must be >= 4 and degree must be >= 2"),
])
def test_construction_messages(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda: sd.py_generate_surface_code_checks(4_000_000_000),
    lambda: sd.py_generate_ring_code_checks(4_000_000_000),
    lambda: sd.py_generate_repetition_code_checks(4_000_000_000),
    lambda: sd.py_generate_biconnected_qldpc_checks(4_000_000_000, 4_000_000_000),
])
def test_huge_layouts_are_refused_instead_of_exhausting_memory(call):
    with pytest.raises(ValueError, match="code too large"):
        call()


def test_check_to_edges_chains_each_check():
    assert sd.py_check_to_edges([[3, 1, 2], [5]]) == [(3, 1), (1, 2)]
    assert sd.py_check_to_edges([]) == []
    assert sd.py_check_to_edges([[4294967295, 0]]) == [(4294967295, 0)]
    assert sd.py_check_to_edges(((1, 2),)) == [(1, 2)]
    assert sd.py_check_to_edges(np.array([[0, 1, 2]], dtype=np.int64)) == [(0, 1), (1, 2)]


@pytest.mark.parametrize("value,exc", [
    ("01", TypeError), (["01"], TypeError), ([[0, "1"]], TypeError), ([[0, 1.5]], TypeError),
    (5, TypeError), ([[0, -1]], OverflowError), ([[2**32]], OverflowError),
])
def test_check_lists_are_read_strictly(value, exc):
    with pytest.raises(exc):
        sd.py_check_to_edges(value)


def test_parity_check_matrix():
    h = sd.py_generate_parity_check_matrix([[0, 0, 2]])
    assert h.dtype == np.uint8 and h.shape == (1, 3) and h.tolist() == [[1, 0, 1]]
    assert h.flags.writeable and h.flags.c_contiguous and h.flags.owndata is False
    h = sd.py_generate_parity_check_matrix([[0, 1], [1, 7]], n_qubits=4)
    assert h.tolist() == [[1, 1, 0, 0], [0, 1, 0, 0]]
    assert sd.py_generate_parity_check_matrix([]).shape == (0, 1)
    checks, n = sd.py_generate_surface_code_checks(3)
    h = sd.py_generate_parity_check_matrix(checks, n)
    assert h.sum() == 4 * len(checks) and (h.sum(axis=0) == 8).all()


def test_parity_check_matrix_refuses_an_unallocatable_shape():
    with pytest.raises(ValueError) as info:
        sd.py_generate_parity_check_matrix([[4294967295]])
    assert str(info.value) == "parity-check matrix of shape [1, 4294967296] is too large to allocate"
    with pytest.raises(ValueError):
        sd.py_generate_parity_check_matrix([[4294967294]])


def test_distance_estimates():
    checks, n = sd.py_generate_repetition_code_checks(5)
    assert sd.py_estimate_distance(checks) == 5
    checks, n = sd.py_generate_surface_code_checks(3)
    assert sd.py_estimate_distance(checks, n) == 3
    assert sd.py_estimate_distance([]) == 0
    assert sd.py_estimate_distance([[0, 1]], 0) == 0
    assert sd.py_estimate_distance([[0, 1]], 10) == math.ceil(math.sqrt(10))


def test_detector_differences():
    assert sd.py_compute_detector_differences([[1, 0, 1], [1, 1, 1], [0, 1]]) == \
        [b"\x01\x00\x01", b"\x00\x01\x00", b"\x01\x00\x00"]
    assert sd.py_compute_detector_differences([]) == []
    # bytes and bytearray rows, bit 0 only, later rows cut to round 0's length
    assert sd.py_compute_detector_differences([b"\x03\x02", bytearray(b"\x01\x01\x01")]) == \
        [b"\x01\x00", b"\x00\x01"]
    with pytest.raises(TypeError):
        sd.py_compute_detector_differences(["abc"])
    with pytest.raises(OverflowError):
        sd.py_compute_detector_differences([[256]])
