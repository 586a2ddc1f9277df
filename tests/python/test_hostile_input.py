"""Arguments that fight back: conversions that change the sequence being read, lengths that do not
fit, text with embedded NULs. Each gives the right result or a clean exception, never a crash."""
import numpy as np
import pytest

import sylvix_decoder_v3 as sd


class ClearsOnFloat:
    """A number whose conversion empties the list that holds it."""

    def __init__(self, owner, value=1.0):
        self.owner, self.value = owner, value

    def __float__(self):
        self.owner.clear()
        return self.value


class ClearsOnIndex:
    """An index whose conversion empties the list that holds it."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __index__(self):
        self.owner.clear()
        return self.value


def mutating_floats(n):
    w = []
    w.extend([ClearsOnFloat(w)] + [1.0] * (n - 1))
    return w


def mutating_check(values):
    c = []
    c.extend([ClearsOnIndex(c, values[0])] + list(values[1:]))
    return c


CHECKS = [[0, 1], [1, 2]]


@pytest.mark.parametrize("make", [
    lambda: sd.UnionFindDecoder(CHECKS, 3, edge_weights=mutating_floats(3)),
    lambda: sd.FastUnionFindDecoder(CHECKS, 3, edge_weights=mutating_floats(3)),
    lambda: sd.BlossomDecoder(CHECKS, 3, mutating_floats(3)),
    lambda: sd.SparseBlossomDecoder(CHECKS, 3, mutating_floats(3)),
    lambda: sd.HybridCascadeDecoder(CHECKS, 3, edge_weights=mutating_floats(3)),
])
def test_weights_read_from_a_snapshot(make):
    # The snapshot holds every item, so the list emptied by the first conversion reads in full.
    dec = make()
    assert dec.decode(np.array([1, 0], np.uint8)).shape == (3,)


def test_mutating_conversions_in_every_sequence_reader():
    long_weights = mutating_floats(1001)
    with pytest.raises(ValueError, match="qubit_weights length 1001 != n_qubits 3"):
        sd.UnionFindDecoder(CHECKS, 3, edge_weights=long_weights)
    # Checks: the outer list and an inner one, each emptied while it is read.
    outer = []
    outer.extend([mutating_check([0, 1]), [1, 2]])
    assert sd.BlossomDecoder(outer, 3, None).n_checks == 2
    assert sd.py_check_to_edges([mutating_check([0, 1]), [1, 2]]) == sd.py_check_to_edges(CHECKS)
    uf = sd.UnionFindDecoder(CHECKS, 3)
    uf.set_edge_weights(mutating_floats(3))
    assert uf.is_weighted
    history = []
    history.extend([[0, 1], [1, 1], mutating_check([1, 0])])
    assert sd.py_compute_detector_differences(history) == sd.py_compute_detector_differences([[0, 1], [1, 1], [1, 0]])
    sparse = sd.SparseBlossomDecoder(CHECKS, 3)
    pairs = []
    pairs.extend([(0, ClearsOnFloat(pairs, 2.0)), (1, 3.0)])
    assert sparse.decode_with_weights(np.array([1, 1], np.uint8), pairs).tolist() == [0, 1, 0]
    defects = []
    defects.extend([ClearsOnIndex(defects, 0), 1])
    assert [r[:3] for r in sparse.k_nearest_via_radix(defects, 3)] == [(0, 1, 1)]
    types = []
    types.extend([ClearsOnIndex(types, 0), 1])
    assert sd.TwoStageDecoder(CHECKS, types, 3).n_checks == 2


def test_embedded_nul_is_kept_in_messages():
    with pytest.raises(ValueError) as info:
        sd.TwoStageDecoder(CHECKS, [0, 1], 3, "blossom\x00x")
    assert "blossom\x00x" in str(info.value)


# Thirty checks of six qubits over 90 qubits: with an error rate above one half the OSD sweep keeps
# finding lighter corrections, set size after set size, for seconds.
OSD_CHECKS = [sorted({(c * 11 + k * 17) % 90 for k in range(6)}) for c in range(30)]


def interrupted_after(seconds, call):
    """Runs call() on the main thread, sends SIGINT after `seconds` while another thread counts;
    returns (whether KeyboardInterrupt came, wall seconds, the other thread's count)."""
    import os
    import signal
    import threading
    import time
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.001)

    worker = threading.Thread(target=counter)
    worker.start()
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.perf_counter()
    try:
        call()
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    finally:
        elapsed = time.perf_counter() - start
        timer.cancel()
        stop.set()
        worker.join()
    return interrupted, elapsed, count[0]


@pytest.mark.parametrize("call", [
    # An odd syndrome on a triangle never converges: four billion iterations would run for minutes.
    lambda: sd.BPOSDDecoder([[0, 1], [1, 2], [0, 2]], 3, 0.1, "exact").bp_decode(np.array([1, 0, 0], np.uint8),
                                                                             2**32 - 1),
    # One cluster of 28 ambiguous qubits with no solution: 2^28 repair masks.
    lambda: sd.AmbiguityClusterDecoder([[i, (i + 1) % 28] for i in range(28)], 28, error_rate=0.5,
                                       ambig_threshold=float("inf"), max_cluster_size=30)
    .decode(np.eye(1, 28, dtype=np.uint8)[0]),
    # An error rate above one half keeps the OSD sweep improving: millions of flip sets.
    lambda: sd.BPOSDDecoder(OSD_CHECKS, 90, 0.6, osd_order=20).decode(np.ones(30, np.uint8)),
    # 2000 qubits on twenty checks: patterns of weight four never fill the table, and there are 10^11.
    lambda: sd.LookupTableDecoder([list(range(c, 2000, 20)) for c in range(20)], 2000).build_table(2**32 - 1),
], ids=["bp_decode", "ambiguity cluster repair", "osd sweep", "lookup table build"])
def test_long_calls_release_the_lock_and_stop_on_ctrl_c(call):
    interrupted, elapsed, count = interrupted_after(0.3, call)
    assert interrupted and elapsed < 5.0
    assert count > 20  # the other thread ran while the call was busy


def test_huge_code_construction_stops_on_a_signal():
    # Turning 60 million entries into Python lists takes seconds with the lock held; a signal
    # delivered meanwhile (a timer here, Ctrl-C in a terminal) stops it.
    import signal
    import time

    def on_alarm(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            sd.py_generate_repetition_code_checks(30_000_000)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert time.perf_counter() - start < 3.0


def test_lookup_table_build_ends_once_every_syndrome_is_in():
    # One check over a million qubits: two syndromes, found by the first patterns.
    dec = sd.LookupTableDecoder([[0, 1]], 2**20)
    dec.build_table(2**64 - 1)
    assert dec.table_size == 2


def test_arguments_are_converted_before_arrays_are_read():
    # A conversion that frees the array's buffer must not leave the call reading it.
    n = 30
    dec = sd.AutoDecoder([[i, i + 1] for i in range(n)])
    syn = np.zeros(((8 << 20) // n, n), np.uint8)

    class FreesOnIndex:
        def __index__(self):
            syn.resize(0, refcheck=False)
            return n

    with pytest.raises(TypeError, match="with 1 dimension"):  # the array as it is after the conversion
        dec.batch_decode_strided(syn, FreesOnIndex())
    sparse = sd.SparseBlossomDecoder([[i, i + 1] for i in range(n)])
    syn1 = np.zeros(n, np.uint8)
    syn1[[10, 20]] = 1

    class FreesOnFloat:
        def __float__(self):
            syn1.resize(0, refcheck=False)
            return 0.5

    with pytest.raises(ValueError, match=f"Syndrome length mismatch: 0 != {n}"):
        sparse.decode_with_weights(syn1, [(0, FreesOnFloat())])


def test_byte_swapped_floats_are_never_misread():
    checks = [[0, 1], [1, 2], [2, 3]]
    swapped = np.array([1.0, 2.0, 3.0, 4.0], ">f8")
    # A sequence of weights converts every element, whatever its byte order.
    assert sd.BlossomDecoder(checks, 4, swapped).edge_weights == [1.0, 2.0, 3.0, 4.0]
    uf = sd.UnionFindDecoder(checks, 4)
    uf.set_edge_weights(swapped)
    np.testing.assert_array_equal(uf.decode(np.array([1, 0, 0], np.uint8)),
                                  sd.UnionFindDecoder(checks, 4, edge_weights=[1.0, 2.0, 3.0, 4.0]).decode(
                                      np.array([1, 0, 0], np.uint8)))
    # An array argument must be exactly float64 in native order.
    with pytest.raises(TypeError, match=">f8"):
        sd.BlossomDecoder(checks, 4, None).batch_decode_weighted(np.zeros((1, 3), np.uint8), swapped.reshape(1, 4))
