"""AmbiguityClusterDecoder: min-sum BP with cluster repair."""
import inspect

import numpy as np
import pytest

import sylvix_decoder_v3 as sd


def test_decodes_reproduce_solvable_syndromes_and_batch_matches():
    checks, n = sd.py_generate_triangular_color_code_4_8_8_checks(7)
    h = sd.py_generate_parity_check_matrix(checks, n).astype(np.int64)
    dec = sd.AmbiguityClusterDecoder(checks, n, error_rate=0.05, ambig_threshold=100.0)  # every qubit ambiguous
    rng = np.random.default_rng(4)
    errors = (rng.random((80, n)) < 0.05).astype(np.uint8)
    syn = (errors @ h.T % 2).astype(np.uint8)
    single = np.array([dec.decode(s) for s in syn])
    assert single.dtype == np.uint8 and single.shape == (80, n)
    assert ((single.astype(np.int64) @ h.T % 2) == syn).all()
    assert (dec.batch_decode(syn) == single).all()
    assert (sd.AmbiguityClusterDecoder(checks, n).decode(np.zeros(len(checks), np.uint8)) == 0).all()


def test_interface_and_messages():
    assert str(inspect.signature(sd.AmbiguityClusterDecoder)) == \
        "(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, max_cluster_size=12)"
    assert sd.AmbiguityClusterDecoder.decode.__doc__ == "Decode a single syndrome (NumPy array)."
    assert sd.AmbiguityClusterDecoder.batch_decode.__doc__.startswith(
        "Batch decode (NumPy 2D array, shape `(batch, n_checks)`).\n\nReuses one [`AmbigScratch`]")
    dec = sd.AmbiguityClusterDecoder([[0, 1, 2], [2, 3]])
    assert (dec.n_qubits, dec.n_checks) == (4, 2)
    cases = [
        (lambda: dec.decode(np.zeros(3, np.uint8)), "Syndrome length mismatch: 3 != 2"),
        (lambda: dec.decode(np.zeros(4, np.uint8)[::2]),
         "Invalid syndrome: The given array is not contiguous or is misaligned."),
        (lambda: dec.batch_decode(np.zeros((1, 3), np.uint8)), "Expected shape (batch, 2), got [1, 3]"),
        (lambda: dec.batch_decode(np.asfortranarray(np.zeros((2, 2), np.uint8))),
         "Invalid syndromes: The given array is not contiguous or is misaligned."),
        (lambda: sd.AmbiguityClusterDecoder([[0, 9]], 5), "Qubit index 9 >= n_qubits 5"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert dec.batch_decode(np.zeros((0, 2), np.uint8)).shape == (0, 4)
