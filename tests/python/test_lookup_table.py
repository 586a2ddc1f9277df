"""LookupTableDecoder: a cache of Union-Find decodes, never a different decoding rule."""
import inspect
import threading

import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of


def test_table_decodes_equal_live_union_find_before_and_after_build():
    checks, n = planar_code(3)
    live = sd.UnionFindDecoder(checks, n)
    lut = sd.LookupTableDecoder(checks, n)
    rng = np.random.default_rng(5)
    syn = (rng.random((200, len(checks))) < 0.3).astype(np.uint8)
    expected = live.batch_decode(syn)
    assert lut.table_size == 0
    assert (lut.batch_decode(syn) == expected).all()
    lut.build_table(100)
    assert 0 < lut.table_size <= 100
    assert (lut.batch_decode(syn) == expected).all()
    assert (np.array([lut.decode(s) for s in syn]) == expected).all()
    size = lut.table_size
    lut.build_table(100)
    assert lut.table_size == size                         # a repeated build adds nothing


@pytest.mark.parametrize("max_entries,size", [(0, 1), (1, 1), (26, 26), (27, 27)])
def test_low_weight_enumeration_on_25_qubits(max_entries, size):
    checks = [[i, i + 1] for i in range(24)]   # 25 qubits: the empty pattern, 25 distinct single flips, then (0, 1)
    lut = sd.LookupTableDecoder(checks, None)
    lut.build_table(max_entries)
    assert lut.table_size == size


def test_exhaustive_enumeration_on_3_qubits():
    lut = sd.LookupTableDecoder([[0, 1], [1, 2]], None)
    lut.build_table(0)
    assert lut.table_size == 0
    lut.build_table(100)
    assert lut.table_size == 4                             # 8 patterns, 4 distinct syndromes


def test_byte_keys_beyond_64_checks_decode_the_same():
    checks = [[i, i + 1] for i in range(70)]
    live = sd.UnionFindDecoder(checks)
    lut = sd.LookupTableDecoder(checks, None)
    lut.build_table(3000)
    syn = syndromes_of(checks, 71, (np.random.default_rng(2).random((100, 71)) < 0.05).astype(np.uint8))[0]
    assert (lut.batch_decode(syn) == live.batch_decode(syn)).all()


def test_interface_and_messages():
    assert str(inspect.signature(sd.LookupTableDecoder)) == "(check_to_qubits, n_qubits)"
    assert sd.LookupTableDecoder.build_table.__doc__ == "Build the lookup table by enumerating errors up to `max_entries`."
    assert sd.LookupTableDecoder.decode.__doc__ == "Decode a single syndrome (NumPy array)."
    assert sd.LookupTableDecoder.batch_decode.__doc__ == "Batch decode (NumPy 2D array, shape (batch, n_checks))."
    lut = sd.LookupTableDecoder([[0, 1], [1, 2]], None)
    cases = [
        (lambda: lut.decode(np.zeros(3, np.uint8)), "Syndrome length mismatch: 3 != 2"),
        (lambda: lut.decode(np.zeros(4, np.uint8)[::2]),
         "Invalid syndrome: The given array is not contiguous or is misaligned."),
        (lambda: lut.batch_decode(np.zeros((2, 3), np.uint8)), "Expected shape (batch, 2), got [2, 3]"),
        (lambda: lut.batch_decode(np.asfortranarray(np.zeros((2, 2), np.uint8))),
         "Invalid syndromes: The given array is not contiguous or is misaligned."),
        (lambda: sd.LookupTableDecoder([[0, 1], [0, 2], [0, 3]], None), None),   # hyperedge
        (lambda: sd.LookupTableDecoder([], None), "check_to_qubits must be non-empty"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        if message is not None:
            assert str(info.value) == message
    assert lut.batch_decode(np.zeros((0, 2), np.uint8)).shape == (0, 3)
    with pytest.raises(TypeError):
        sd.LookupTableDecoder([[0, 1]])                    # both arguments are required


def test_build_table_during_a_batch_is_refused():
    checks = [[i, i + 1] for i in range(80)]
    lut = sd.LookupTableDecoder(checks, None)
    syn = (np.random.default_rng(1).random((60_000, 80)) < 0.05).astype(np.uint8)
    done = threading.Event()
    t = threading.Thread(target=lambda: (lut.batch_decode(syn), done.set()))
    t.start()
    messages = set()
    while not done.is_set():
        try:
            lut.build_table(0)
        except RuntimeError as e:
            messages.add(str(e))
    t.join()
    assert messages == {"Already borrowed"}
