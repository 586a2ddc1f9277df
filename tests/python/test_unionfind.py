"""Union-Find classes: every decode path, their messages, weights, access and metrics."""
import inspect
import threading

import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of

CHAIN = [[0, 1], [1, 2], [2, 3]]
UF_SIG = "(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)"
BATCH_SIG = "(check_to_qubits, n_qubits=None, edge_weights=None)"


@pytest.fixture(scope="module")
def planar():
    checks, n = planar_code(7)
    rng = np.random.default_rng(11)
    errors = (rng.random((300, n)) < 0.06).astype(np.uint8)
    syn, h = syndromes_of(checks, n, errors)
    return checks, n, syn, h


def all_paths(checks, n, syn, weights=None):
    """Every decode path of the four classes on the same 2-D batch, as (name, corrections)."""
    uf = sd.UnionFindDecoder(checks, n, edge_weights=weights)
    fast = sd.FastUnionFindDecoder(checks, n, edge_weights=weights)
    bat = sd.BatchDecoder(checks, n, edge_weights=weights)
    cpu = sd.CPUBatchDecoder(checks, n, edge_weights=weights)
    b, m = syn.shape
    out = [("uf.decode", np.array([uf.decode(s) for s in syn]).reshape(b, n)),
           ("uf.batch_decode", uf.batch_decode(syn)),
           ("fast.decode", np.array([fast.decode(s) for s in syn]).reshape(b, n)),
           ("fast.batch_decode", fast.batch_decode(syn)),
           ("cpu.decode", np.array([cpu.decode(s) for s in syn]).reshape(b, n)),
           ("cpu.simd", cpu.batch_decode_simd(syn)),
           ("cpu.pooled", cpu.batch_decode_pooled(syn)),
           ("cpu.par", cpu.batch_decode_par(syn)),
           ("batch.parallel", bat.parallel_batch_decode(syn)),
           ("batch.batch_decode", bat.batch_decode(syn))]
    into = np.empty((b, n), dtype=np.uint8)
    bat.parallel_batch_decode_into(syn, into)
    out.append(("batch.into", into))
    single = np.empty((b, n), dtype=np.uint8)
    for i, s in enumerate(syn):
        uf.decode_into(s, single[i])
    out.append(("uf.decode_into", single))
    for dec in (uf, fast):
        flat = dec.decode_batch_flat(syn.reshape(-1), b, m)
        out.append((type(dec).__name__ + ".flat", flat.reshape(b, n)))
        padded = np.full((b, m + 5), 1, dtype=np.uint8)   # odd padding bytes must be ignored
        padded[:, :m] = syn
        flat_out = np.full(b * n, 7, dtype=np.uint8)
        dec.decode_batch_into_flat(padded.reshape(-1), b, m + 5, flat_out)
        out.append((type(dec).__name__ + ".into_flat_padded", flat_out.reshape(b, n)))
    return out


def test_class_signatures_and_docstrings():
    for cls, sig in [(sd.UnionFindDecoder, UF_SIG), (sd.FastUnionFindDecoder, UF_SIG),
                     (sd.BatchDecoder, BATCH_SIG), (sd.CPUBatchDecoder, BATCH_SIG)]:
        assert str(inspect.signature(cls)) == sig
        assert not cls.__doc__ and cls.__module__ == "sylvix_decoder_v3"
    assert str(inspect.signature(sd.UnionFindDecoder.decode_batch_into_flat)) == \
        "(self, /, syndromes, num_shots, stride, corrections)"
    assert str(inspect.signature(sd.UnionFindDecoder([[0, 1]]).decode)) == "(syndrome)"
    assert sd.UnionFindDecoder.decode.__doc__ is None and sd.UnionFindDecoder.batch_decode.__doc__ is None
    assert sd.UnionFindDecoder.set_edge_weights.__doc__ == "Replace the per-mechanism weights in place (no graph rebuild)."
    assert sd.UnionFindDecoder.is_weighted.__doc__ == "True iff this decoder grows with per-mechanism weights (UF-01)."
    assert sd.BatchDecoder.is_weighted.__doc__ == "True iff cluster growth uses per-mechanism weights (UF-01)."
    assert sd.UnionFindDecoder.decode_into.__doc__.endswith(
        "`correction` must be a writable, contiguous `uint8` array of length\n"
        "`n_qubits`. Raises `ValueError` on shape/length mismatch.")
    assert sd.UnionFindDecoder.decode_batch_into_flat.__doc__.startswith(
        "Zero-copy flat-batch decode \u2014 writes corrections directly into a\n")
    assert sd.CPUBatchDecoder.decode.__doc__ == "`decode(syndrome: np.ndarray) -> np.ndarray` \u2014 single-syndrome decode."
    assert sd.CPUBatchDecoder.batch_decode_pooled.__doc__ == (
        "`batch_decode_pooled(syndromes: np.ndarray) -> np.ndarray`\n"
        "Internally allocates the buffer pool and output \u2014 convenient Python API.")
    assert sd.BatchDecoder.batch_decode.__doc__.startswith(
        "`batch_decode(syndromes: np.ndarray) -> np.ndarray` \u2014 alias for parallel_batch_decode.")
    assert not hasattr(sd.FastUnionFindDecoder, "decode_into")
    assert not hasattr(sd.BatchDecoder, "set_edge_weights")


@pytest.mark.parametrize("syndrome,expected", [
    ([0, 1, 0], [1, 1, 0, 0]),   # grows to the boundary; peeled from the boundary's tree
    ([1, 1, 0], [0, 1, 0, 0]),   # adjacent defects meet in the first round
    ([0, 0, 0], [0, 0, 0, 0]),
    ([2, 2, 2], [0, 0, 0, 0]),   # only bit 0 marks a defect
    ([3, 3, 0], [0, 1, 0, 0]),
])
def test_chain_corrections(syndrome, expected):
    for cls in (sd.UnionFindDecoder, sd.FastUnionFindDecoder, sd.CPUBatchDecoder):
        got = cls(CHAIN).decode(np.array(syndrome, dtype=np.uint8))
        assert got.dtype == np.uint8 and got.tolist() == expected


def test_every_path_agrees_and_reproduces_the_syndrome(planar):
    checks, n, syn, h = planar
    results = all_paths(checks, n, syn)
    reference = results[0][1]
    parity = (reference.astype(np.int64) @ h.T % 2).astype(np.uint8)
    assert (parity == syn).all()
    for name, corr in results:
        assert corr.dtype == np.uint8 and corr.shape == reference.shape, name
        assert (corr == reference).all(), name


def test_weighted_paths_agree_and_weights_steer_the_correction(planar):
    checks, n, syn, h = planar
    weights = np.random.default_rng(5).uniform(0.1, 3.0, n)
    results = all_paths(checks, n, syn, list(weights))
    for name, corr in results:
        assert (corr == results[0][1]).all(), name
    assert ((results[0][1].astype(np.int64) @ h.T % 2) == syn).all()
    # one check between two boundary qubits: the lighter qubit takes the flip
    assert sd.UnionFindDecoder([[0, 1]], edge_weights=[1.0, 5.0]).decode(np.array([1], np.uint8)).tolist() == [1, 0]
    assert sd.UnionFindDecoder([[0, 1]], edge_weights=[5.0, 1.0]).decode(np.array([1], np.uint8)).tolist() == [0, 1]


def test_set_edge_weights_matches_construction_and_keeps_state_on_failure(planar):
    checks, n, syn, _ = planar
    weights = list(np.random.default_rng(9).uniform(0.5, 2.0, n))
    dec = sd.UnionFindDecoder(checks, n)
    assert dec.is_weighted is False
    dec.set_edge_weights(weights)
    assert dec.is_weighted is True
    assert (dec.batch_decode(syn) == sd.UnionFindDecoder(checks, n, edge_weights=weights).batch_decode(syn)).all()
    before = dec.batch_decode(syn)
    bad = list(weights)
    bad[2] = float("nan")
    with pytest.raises(ValueError) as info:
        dec.set_edge_weights(bad)
    assert str(info.value) == "qubit_weights[2] is NaN \u2014 weights must be finite"
    assert (dec.batch_decode(syn) == before).all()
    plain = sd.FastUnionFindDecoder(checks, n)
    with pytest.raises(ValueError):
        plain.set_edge_weights([1.0])
    assert plain.is_weighted is False


@pytest.mark.parametrize("kwargs,message", [
    (dict(check_to_qubits=[], hyperedge_policy="Reject"),
     "unknown hyperedge_policy 'Reject': expected 'reject' or 'best_effort_verified'"),
    (dict(check_to_qubits=[]), "check_to_qubits must be non-empty"),
    (dict(check_to_qubits=[[0], []]), "All checks must be non-empty"),
    (dict(check_to_qubits=[[0, 1], [1, 7]], n_qubits=5), "Qubit index 7 >= n_qubits 5"),
    (dict(check_to_qubits=[[0, 4294967295]]), "Invalid qubit index (u32::MAX)"),
    (dict(check_to_qubits=[[0, 1]], edge_weights=[1.0]), "qubit_weights length 1 != n_qubits 2"),
    (dict(check_to_qubits=[[0, 1]], edge_weights=[0.0, -1.0]),
     "no edge carries a positive weight \u2014 cannot build a weighted growth metric"),
    (dict(check_to_qubits=[[0, 1]], edge_weights=[1.0, float("-inf")]),
     "qubit_weights[1] is -inf \u2014 weights must be finite"),
])
def test_constructor_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        sd.UnionFindDecoder(**kwargs)
    assert str(info.value) == message


def test_hyperedges_are_rejected_or_split_and_repaired():
    with pytest.raises(ValueError) as info:
        sd.FastUnionFindDecoder([[0, 1], [0, 2], [0, 3]])
    assert str(info.value).splitlines()[1] == "Qubit 0 participates in 3 checks (hyperedge)."
    with pytest.raises(ValueError):
        sd.BatchDecoder([[0, 1], [0, 2], [0, 3]])  # batch classes always reject
    checks, n = sd.py_generate_surface_code_checks(3)
    dec = sd.UnionFindDecoder(checks, n, hyperedge_policy="best_effort_verified")
    h = sd.py_generate_parity_check_matrix(checks, n)
    rng = np.random.default_rng(3)
    for _ in range(50):
        err = (rng.random(n) < 0.15).astype(np.uint8)
        syn = (h.astype(np.int64) @ err % 2).astype(np.uint8)
        corr = dec.decode(syn)
        assert ((h.astype(np.int64) @ corr % 2) == syn).all()


def test_empty_batches():
    checks, n = planar_code(3)
    empty = np.zeros((0, len(checks)), dtype=np.uint8)
    for dec, methods in [(sd.UnionFindDecoder(checks, n), ["batch_decode"]),
                         (sd.FastUnionFindDecoder(checks, n), ["batch_decode"]),
                         (sd.BatchDecoder(checks, n), ["parallel_batch_decode", "batch_decode"]),
                         (sd.CPUBatchDecoder(checks, n), ["batch_decode_simd", "batch_decode_pooled", "batch_decode_par"])]:
        for m in methods:
            assert getattr(dec, m)(empty).shape == (0, n), m
    dec = sd.UnionFindDecoder(checks, n)
    assert dec.decode_batch_flat(np.zeros(0, np.uint8), 0, 0).shape == (0,)
    dec.decode_batch_into_flat(np.zeros(0, np.uint8), 0, len(checks), np.zeros(0, np.uint8))


def test_batch_decoder_threshold_gives_the_same_rows(planar):
    checks, n, syn, _ = planar
    ref = sd.UnionFindDecoder(checks, n).batch_decode(syn)
    bat = sd.BatchDecoder(checks, n)
    for size in (31, 32, 33):
        assert (bat.parallel_batch_decode(syn[:size]) == ref[:size]).all()


def bad(dtype=np.uint8, shape=(4,)):
    return np.zeros(shape, dtype=dtype)


def test_method_messages():
    checks, n = planar_code(3)          # 4 checks, 9 qubits
    uf, fast = sd.UnionFindDecoder(checks, n), sd.FastUnionFindDecoder(checks, n)
    bat, cpu = sd.BatchDecoder(checks, n), sd.CPUBatchDecoder(checks, n)
    strided = np.zeros(8, np.uint8)[::2]
    fortran = np.asfortranarray(np.zeros((3, 4), np.uint8))
    cases = [
        (lambda: uf.decode(bad(shape=(5,))), "Syndrome length (5) does not match n_checks (4)"),
        (lambda: uf.decode(strided), "Invalid syndrome array: The given array is not contiguous or is misaligned."),
        (lambda: fast.decode(bad(shape=(5,))), "Syndrome length mismatch: 5 != 4"),
        (lambda: fast.decode(strided), "Invalid syndrome: The given array is not contiguous or is misaligned."),
        (lambda: cpu.decode(bad(shape=(3,))), "Syndrome length 3 != n_checks 4"),
        (lambda: uf.decode_into(bad(), bad(shape=(8,))), "Correction buffer length (8) does not match n_qubits (9)"),
        (lambda: uf.decode_into(bad(), np.zeros(18, np.uint8)[::2]),
         "Invalid correction array: The given array is not contiguous or is misaligned."),
        (lambda: uf.batch_decode(bad(shape=(2, 5))), "Expected shape (batch, 4), got [2, 5]"),
        (lambda: uf.batch_decode(fortran), "Invalid syndromes array: The given array is not contiguous or is misaligned."),
        (lambda: fast.batch_decode(fortran), "Invalid syndromes: The given array is not contiguous or is misaligned."),
        (lambda: cpu.batch_decode_par(bad(shape=(2, 3))), "Expected shape (batch, 4), got [2, 3]"),
        (lambda: uf.decode_batch_flat(bad(shape=(7,)), 2, 4), "Expected 8 bytes for 2 shots \u00d7 stride 4, got 7"),
        (lambda: uf.decode_batch_flat(bad(shape=(7,)), 2**63, 4),   # the product does not fit 64 bits
         "Expected 36893488147419103232 bytes for 9223372036854775808 shots \u00d7 stride 4, got 7"),
        (lambda: uf.decode_batch_into_flat(bad(shape=(8,)), 2, 4, bad(shape=(17,))),
         "Expected 18 bytes for 2 shots \u00d7 9 qubits, got 17"),
        (lambda: fast.decode_batch_into_flat(bad(shape=(8,)), 2, 4, bad(shape=(17,))),
         "Expected 18 bytes for 2 shots, got 17"),
        (lambda: uf.decode_batch_flat(bad(shape=(6,)), 2, 3), "stride 3 is smaller than n_checks 4"),
        (lambda: bat.parallel_batch_decode_into(bad(shape=(2, 4)), bad(shape=(2, 10))),
         "Expected corrections shape (2, 9), got [2, 10]"),
        (lambda: bat.parallel_batch_decode_into(bad(shape=(2, 5)), bad(shape=(2, 9))),
         "Expected syndromes shape (batch, 4), got [2, 5]"),
        (lambda: bat.parallel_batch_decode_into(bad(shape=(3, 4)), np.asfortranarray(bad(shape=(3, 9)))),
         "Invalid corrections array (must be C-contiguous): The given array is not contiguous or is misaligned."),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("arg", [np.zeros(4, np.bool_), np.zeros(4, np.int64), np.zeros((1, 4), np.uint8), [0, 0, 0, 0]])
def test_wrong_types_fail_in_conversion(arg):
    checks, n = planar_code(3)
    with pytest.raises(TypeError, match="argument 'syndrome'"):
        sd.UnionFindDecoder(checks, n).decode(arg)


def test_fortran_batch_refused_but_row_major_copy_decodes(planar):
    checks, n, syn, _ = planar
    dec = sd.UnionFindDecoder(checks, n)
    with pytest.raises(ValueError):
        dec.batch_decode(np.asfortranarray(syn[:4]))
    assert (dec.batch_decode(np.ascontiguousarray(np.asfortranarray(syn[:4]))) == dec.batch_decode(syn[:4])).all()


def panic_of(call):
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "PanicException"
    return str(info.value)


def test_unwritable_or_overlapping_outputs_panic_and_stay_unchanged():
    checks, n = planar_code(3)
    dec = sd.UnionFindDecoder(checks, n)
    syn = np.array([1, 0, 0, 0], np.uint8)
    out = np.full(n, 5, np.uint8)
    out.flags.writeable = False
    assert panic_of(lambda: dec.decode_into(syn, out)) == "NotWriteable"
    assert (out == 5).all()
    # input and output views of one buffer
    buf = np.zeros(4 + n, np.uint8)
    buf[:4] = syn
    assert panic_of(lambda: dec.decode_into(buf[:4], buf[2:2 + n])) == "AlreadyBorrowed"
    assert (buf[:4] == syn).all() and not buf[4:].any()
    shared = np.zeros(2 * n, np.uint8)
    assert panic_of(lambda: dec.decode_batch_into_flat(shared[:8], 2, 4, shared)) == "AlreadyBorrowed"
    # disjoint views of one buffer are fine
    dec.decode_into(buf[:4], buf[4:])
    assert (buf[4:] == dec.decode(syn)).all()


def test_set_edge_weights_during_a_batch_fails_with_already_borrowed():
    checks, n = planar_code(15)
    dec = sd.UnionFindDecoder(checks, n)
    syn = (np.random.default_rng(1).random((200_000, len(checks))) < 0.05).astype(np.uint8)
    done = threading.Event()
    started = threading.Event()

    def run():
        started.set()
        dec.batch_decode(syn)
        done.set()

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    messages = set()
    while not done.is_set():
        try:
            dec.set_edge_weights([1.0] * n)
        except RuntimeError as e:
            messages.add(str(e))
    t.join()
    assert messages == {"Already borrowed"}


def test_decodes_are_recorded_in_the_latency_window():
    checks, n = planar_code(5)
    dec = sd.UnionFindDecoder(checks, n)
    dec.decode(np.zeros(len(checks), np.uint8))
    q = sd.get_latency_quantiles()
    assert q is not None and len(q) == 3 and q[0] <= q[1] <= q[2]
