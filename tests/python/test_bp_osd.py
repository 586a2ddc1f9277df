"""BPOSDDecoder: decodes codes whose qubits touch more than two checks."""
import inspect

import numpy as np
import pytest

import sylvix_decoder_v3 as sd


@pytest.fixture(scope="module")
def colour():
    checks, n = sd.py_generate_triangular_color_code_4_8_8_checks(7)
    h = sd.py_generate_parity_check_matrix(checks, n).astype(np.int64)
    return checks, n, h


@pytest.mark.parametrize("method", [None, "exact", "min_sum", "relay"])
@pytest.mark.parametrize("osd_order", [None, 2])
def test_corrections_reproduce_the_syndrome_and_paths_agree(colour, method, osd_order):
    checks, n, h = colour
    dec = sd.BPOSDDecoder(checks, n, 0.05, bp_method=method, osd_order=osd_order)
    rng = np.random.default_rng(3)
    errors = (rng.random((60, n)) < 0.05).astype(np.uint8)
    syn = (errors @ h.T % 2).astype(np.uint8)
    single = np.array([dec.decode(s) for s in syn])
    assert ((single.astype(np.int64) @ h.T % 2) == syn).all()
    assert (dec.batch_decode(syn) == single).all()
    padded = np.full((len(syn), len(checks) + 3), 1, np.uint8)
    padded[:, :len(checks)] = syn
    flat = dec.decode_batch_flat(padded.reshape(-1), len(syn), len(checks) + 3)
    assert (flat.reshape(len(syn), n) == single).all()


def test_single_qubit_errors_with_a_unique_column_are_decoded_exactly(colour):
    checks, n, h = colour
    dec = sd.BPOSDDecoder(checks, n, 0.01)
    columns = [tuple(h[:, q]) for q in range(n)]
    for q in range(n):
        if not any(columns[q]) or columns.count(columns[q]) > 1:
            continue
        e = np.zeros(n, np.uint8)
        e[q] = 1
        assert (dec.decode((h @ e % 2).astype(np.uint8)) == e).all(), q


def test_bp_only_and_timed(colour):
    checks, n, _ = colour
    dec = sd.BPOSDDecoder(checks, n, 0.1)
    zero = np.zeros(len(checks), np.uint8)
    prior = np.log(0.9 / 0.1)
    post = dec.bp_decode(zero, 0)
    assert post.dtype == np.float64 and post.shape == (n,) and np.allclose(post, prior)
    assert (dec.bp_decode(zero, 10) >= prior).all()
    assert not dec.decode_timed(zero, 5.0).any()


def test_interface_and_messages():
    assert str(inspect.signature(sd.BPOSDDecoder)) == \
        "(check_to_qubits, n_qubits, error_rate, bp_method=None, osd_order=None)"
    assert sd.BPOSDDecoder.decode.__doc__ is None
    cases = [
        (lambda: sd.BPOSDDecoder([], None, 0.1), "check_to_qubits must be non-empty"),
        (lambda: sd.BPOSDDecoder([[0], []], None, 0.1), "All checks must be non-empty"),
        (lambda: sd.BPOSDDecoder([[0, 4294967295]], None, 0.1), "qubit index u32::MAX is reserved"),
        (lambda: sd.BPOSDDecoder([[0, 7]], 5, 0.1), "qubit index 7 >= n_qubits 5 (largest allowed index is 4)"),
    ]
    dec = sd.BPOSDDecoder([[0, 1, 2], [2, 3, 4]], None, 0.1)
    cases += [
        (lambda: dec.decode(np.zeros(3, np.uint8)), "Syndrome length 3 != n_checks 2"),
        (lambda: dec.decode(np.zeros(4, np.uint8)[::2][:1]), "Syndrome length 1 != n_checks 2"),
        (lambda: dec.batch_decode(np.zeros((1, 3), np.uint8)), "Expected shape (batch, 2), got [1, 3]"),
        (lambda: dec.decode_batch_flat(np.zeros(5, np.uint8), 2, 3), "Expected 6 bytes for 2 shots \u00d7 stride 3, got 5"),
        (lambda: dec.decode_batch_flat(np.zeros(8, np.uint8)[::2], 2, 2),
         "Invalid syndromes array: The given array is not contiguous or is misaligned."),
        (lambda: dec.decode_timed(np.zeros(4, np.uint8)[::2], 1.0),
         "Invalid syndrome: The given array is not contiguous or is misaligned."),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(ValueError):
        sd.BPOSDDecoder([[0, 1]], None, 0.1, bp_method="Exact")
    with pytest.raises(ValueError):
        dec.decode_batch_flat(np.zeros(2, np.uint8), 2, 1)     # a stride below n_checks
    assert dec.batch_decode(np.zeros((0, 2), np.uint8)).shape == (0, 5)
