"""Decoders for stim detector error models and sinter runs, and parity-check matrices in."""
import math
import subprocess
import sys

import numpy as np
import pytest

import sylvix_decoder_v3 as sd
import sylvix_decoder_v3.sinter as ss

FAMILIES = ["unionfind", "blossom", "sparse_blossom", "cascade", "bposd", "auto"]


def need(name):
    return pytest.importorskip(name, reason=f"{name} is not installed (pip install .[sinter] installs it)")


def circuit(d=3, rounds=3, p=0.005):
    stim = need("stim")
    return stim.Circuit.generated("surface_code:rotated_memory_z", distance=d, rounds=rounds,
                                  after_clifford_depolarization=p, before_measure_flip_probability=p,
                                  after_reset_flip_probability=p, before_round_data_depolarization=p)


def dem_of(text):
    return need("stim").DetectorErrorModel(text)


def test_the_main_module_never_imports_stim_sinter_or_scipy():
    code = ("import sys; import sylvix_decoder_v3; "
            "print(sorted(m for m in ('stim', 'sinter', 'scipy', 'sylvix_decoder_v3.sinter') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


# ---- from_detector_error_model ----------------------------------------------------------------

L9, L4 = math.log(9.0), math.log(4.0)


@pytest.mark.parametrize("text,split,checks,weights,observables", [
    # p = 0 is dropped, p = 1/2 and p = 1 weigh 0; a detector no mechanism flips stays empty.
    ("error(0.1) D0 D1 L0\nerror(0.2) D1\nerror(0) D0\nerror(0.5) D0\nerror(1) D1 L0\ndetector D2",
     True, [[0, 2], [0, 1, 3], []], [L9, L4, 0.0, 0.0], [[1, 0, 0, 1]]),
    # identical columns merge as independent flips: 0.1 * 0.8 + 0.2 * 0.9 = 0.26
    ("error(0.1) D0\nerror(0.2) D0", True, [[0]], [math.log(0.74 / 0.26)], np.zeros((0, 1))),
    # a decomposed mechanism is one column per component, or one hyperedge when not split
    ("error(0.1) D0 D1 ^ D2 L0", True, [[0], [0], [1]], [L9, L9], [[0, 1]]),
    ("error(0.1) D0 D1 ^ D2 L0", False, [[0], [0], [0]], [L9], [[1]]),
    # components cancelling to no detector are invisible and dropped
    ("error(0.1) D0 ^ D0 L0\nerror(0.2) D0", False, [[0]], [L4], [[0]]),
    # repeat blocks and detector shifts are flattened
    ("repeat 2 {\n error(0.1) D0 D1\n shift_detectors 1\n}", True, [[0], [0, 1], [1]], [L9, L9], np.zeros((0, 2))),
])
def test_from_detector_error_model(text, split, checks, weights, observables):
    cols = ss.from_detector_error_model(dem_of(text), split_decomposed=split)
    assert cols.check_to_qubits == checks
    assert cols.weights.dtype == np.float64
    np.testing.assert_allclose(cols.weights, weights, rtol=1e-12)
    assert cols.observables.dtype == np.uint8
    np.testing.assert_array_equal(cols.observables, np.asarray(observables, dtype=np.uint8))


# ---- the bit-packed batch -------------------------------------------------------------------

ORACLE_CLASSES = {
    "unionfind": lambda c, n, w: sd.UnionFindDecoder(c, n, "best_effort_verified", list(w)),
    "blossom": lambda c, n, w: sd.BlossomDecoder(c, n, list(w)),
    "sparse_blossom": lambda c, n, w: sd.SparseBlossomDecoder(c, n, list(w * 100.0)),
    "cascade": lambda c, n, w: sd.HybridCascadeDecoder(c, n, list(w)),
}


@pytest.mark.parametrize("family", FAMILIES)
def test_bit_packed_batch_equals_shot_by_shot_decoding_and_the_numpy_product(family):
    c = circuit(d=3, rounds=2, p=0.01)
    dem = c.detector_error_model(decompose_errors=True)
    dets, _ = c.compile_detector_sampler(seed=5).sample(300, separate_observables=True, bit_packed=True)
    compiled = ss.sinter_decoders()[f"sylvix_{family}"].compile_decoder_for_dem(dem=dem)
    native = compiled.native
    got = compiled.decode_shots_bit_packed(bit_packed_detection_event_data=dets)
    assert got.dtype == np.uint8 and got.shape == (300, 1)

    cols = ss.from_detector_error_model(dem, split_decomposed=family != "bposd")
    assert native.n_qubits == cols.weights.size and native.n_detectors == dem.num_detectors
    syndromes = np.unpackbits(dets, axis=1, bitorder="little")[:, :dem.num_detectors]
    corrections = np.array([native.decode(np.ascontiguousarray(s)) for s in syndromes])
    expected = np.packbits(corrections.astype(np.int64) @ cols.observables.T.astype(np.int64) % 2, axis=1,
                           bitorder="little")
    np.testing.assert_array_equal(got, expected)
    if family in ORACLE_CLASSES:  # the same backend built on its own through its class
        oracle = ORACLE_CLASSES[family](cols.check_to_qubits, cols.weights.size, cols.weights)
        for s, corr in zip(syndromes[:100], corrections[:100]):
            np.testing.assert_array_equal(oracle.decode(np.ascontiguousarray(s)), corr)
    assert native.backend_name == ("sparse_blossom" if family == "auto" else family)


def test_padding_bits_past_the_last_detector_are_ignored():
    dec = sd.ObservableDecoder([[0], [0, 1], [1, 2]], 3, [1.0, 1.0, 1.0], [[2]], "blossom")
    base = np.array([[0b100], [0b000]], dtype=np.uint8)
    np.testing.assert_array_equal(dec.decode_shots_bit_packed(base), dec.decode_shots_bit_packed(base | 0b11111000))
    assert dec.decode_shots_bit_packed(base).tolist() == [[1], [0]]


def test_a_model_without_observables_predicts_empty_rows():
    compiled = ss.SylvixSinterDecoder("blossom").compile_decoder_for_dem(dem=dem_of("error(0.1) D0 D1\nerror(0.1) D1"))
    out = compiled.decode_shots_bit_packed(bit_packed_detection_event_data=np.full((4, 1), 3, dtype=np.uint8))
    assert out.shape == (4, 0) and out.dtype == np.uint8


@pytest.mark.parametrize("arg,exc,message", [
    (np.zeros((2, 1), dtype=np.int64), TypeError,
     "argument 'bit_packed_detection_event_data': expected a numpy.ndarray of dtype uint8 with 2 dimensions, "
     "got numpy.ndarray of dtype int64 with 2 dimensions"),
    (np.zeros(3, dtype=np.uint8), TypeError,
     "argument 'bit_packed_detection_event_data': expected a numpy.ndarray of dtype uint8 with 2 dimensions, "
     "got numpy.ndarray of dtype uint8 with 1 dimension"),
    (np.zeros((2, 2), dtype=np.uint8), ValueError,
     "Expected bit-packed detection events of shape (shots, 1), got [2, 2]"),
    (np.zeros((2, 2), dtype=np.uint8)[:, :1], ValueError,
     "Invalid bit-packed detection events: The given array is not contiguous or is misaligned."),
])
def test_bad_bit_packed_input_is_refused(arg, exc, message):
    dec = sd.ObservableDecoder([[0, 1], [1, 2]], 3, [1.0, 1.0, 1.0], [[0]], "blossom")
    with pytest.raises(exc) as info:
        dec.decode_shots_bit_packed(arg)
    assert str(info.value) == message


@pytest.mark.parametrize("args,message", [
    (([[0]], 1, [1.0], [], "mwpm"),
     "unknown decoder 'mwpm': expected 'auto', 'unionfind', 'blossom', 'sparse_blossom', 'cascade' or 'bposd'"),
    (([], 1, [1.0], []), "the model has no detectors: there is nothing to decode"),
    (([[0]], 1, [-2.0], []), "weight of error mechanism 0 must be finite and >= 0, got -2"),
    (([[0]], 1, [1.0, 2.0], []), "weights has 2 entries, expected one per error mechanism (1)"),
    (([[0]], 1, [1.0], [[1]]), "error mechanism 1 in observable 0 is out of range (n_qubits = 1)"),
])
def test_bad_models_are_refused(args, message):
    with pytest.raises(ValueError) as info:
        sd.ObservableDecoder(*args)
    assert str(info.value) == message


def test_a_model_with_no_detectors_is_refused_when_compiled():
    with pytest.raises(ValueError, match="^the model has no detectors: there is nothing to decode$"):
        ss.SylvixSinterDecoder("auto").compile_decoder_for_dem(dem=dem_of("error(0.1) L0"))


def test_auto_goes_to_bposd_when_the_model_is_not_graph_like():
    dem = dem_of("error(0.1) D0 D1 D2 L0\nerror(0.1) D0\nerror(0.1) D1\nerror(0.1) D2")
    compiled = ss.SylvixSinterDecoder("auto").compile_decoder_for_dem(dem=dem)
    assert compiled.native.backend_name == "bposd"
    out = compiled.decode_shots_bit_packed(bit_packed_detection_event_data=np.array([[0b111], [0b001]], np.uint8))
    assert out.tolist() == [[1], [0]]


# ---- sinter -----------------------------------------------------------------------------------

def test_sinter_decoders_are_keyed_by_name():
    sinter = need("sinter")
    decoders = ss.sinter_decoders()
    assert list(decoders) == [f"sylvix_{f}" for f in FAMILIES]
    assert all(isinstance(d, sinter.Decoder) for d in decoders.values())
    with pytest.raises(ValueError, match="^unknown decoder 'mwpm': expected one of unionfind, blossom, "):
        ss.SylvixSinterDecoder("mwpm")


def test_sinter_collect_runs_with_our_decoders():
    sinter = need("sinter")
    names = ["sylvix_blossom", "sylvix_unionfind", "sylvix_auto"]
    stats = sinter.collect(num_workers=2, tasks=[sinter.Task(circuit=circuit(), json_metadata={"d": 3})],
                           decoders=names, custom_decoders=ss.sinter_decoders(), max_shots=4000, max_errors=10**6)
    assert sorted(s.decoder for s in stats) == sorted(names)
    for s in stats:
        # d = 3 at p = 0.5 %: a few percent of shots fail; a decoder that ignored the events
        # (or mixed up shots) would fail far more of them.
        assert s.shots == 4000 and 0 < s.errors < 400, (s.decoder, s.errors)


def test_decoding_through_files_equals_the_compiled_path(tmp_path):
    c = circuit(d=3, rounds=3, p=0.01)
    dem = c.detector_error_model(decompose_errors=True)
    dem.to_file(tmp_path / "model.dem")
    dets, _ = c.compile_detector_sampler(seed=3).sample(200, separate_observables=True, bit_packed=True)
    dets.tofile(tmp_path / "dets.b8")
    dec = ss.SylvixSinterDecoder("sparse_blossom")
    dec.decode_via_files(num_shots=200, num_dets=dem.num_detectors, num_obs=dem.num_observables,
                         dem_path=tmp_path / "model.dem", dets_b8_in_path=tmp_path / "dets.b8",
                         obs_predictions_b8_out_path=tmp_path / "obs.b8", tmp_dir=tmp_path)
    via_files = np.fromfile(tmp_path / "obs.b8", dtype=np.uint8).reshape(200, 1)
    compiled = dec.compile_decoder_for_dem(dem=dem).decode_shots_bit_packed(bit_packed_detection_event_data=dets)
    np.testing.assert_array_equal(via_files, compiled)


# ---- from_check_matrix --------------------------------------------------------------------------

CODES = [sd.py_generate_surface_code_checks(3), sd.py_generate_repetition_code_checks(5),
         sd.py_generate_biconnected_qldpc_checks(24, 3), ([[0, 2], [], [1]], 4)]


@pytest.mark.parametrize("checks,n", CODES)
def test_from_check_matrix_round_trips_with_the_generated_matrix(checks, n):
    H = sd.py_generate_parity_check_matrix(checks, n)
    expected = ([sorted(c) for c in checks], n)
    assert ss.from_check_matrix(H) == expected
    assert ss.from_check_matrix(H.astype(bool)) == expected
    assert ss.from_check_matrix(H.astype(np.float64)) == expected
    scipy_sparse = pytest.importorskip("scipy.sparse", reason="scipy is not installed (pip install .[sinter])")
    for fmt in (scipy_sparse.csr_matrix, scipy_sparse.csc_matrix, scipy_sparse.coo_matrix, scipy_sparse.csr_array):
        assert ss.from_check_matrix(fmt(H)) == expected


def test_from_check_matrix_leaves_out_stored_zeros_and_refuses_other_values():
    scipy_sparse = pytest.importorskip("scipy.sparse", reason="scipy is not installed (pip install .[sinter])")
    with_zero = scipy_sparse.csr_matrix((np.array([1, 0, 1]), np.array([0, 1, 2]), np.array([0, 2, 3])), shape=(2, 3))
    assert with_zero.nnz == 3
    assert ss.from_check_matrix(with_zero) == ([[0], [2]], 3)
    duplicated = scipy_sparse.coo_matrix((np.array([1, 1]), (np.array([1, 1]), np.array([2, 2]))), shape=(2, 3))
    with pytest.raises(ValueError, match=r"^check matrix entries must be 0 or 1, found 2 at \(1, 2\)$"):
        ss.from_check_matrix(duplicated)


@pytest.mark.parametrize("H,exc,message", [
    (np.array([[0, 1], [3, 0]]), ValueError, r"^check matrix entries must be 0 or 1, found 3 at \(1, 0\)$"),
    (np.array([[0.5, 1.0]]), ValueError, r"^check matrix entries must be 0 or 1, found 0.5 at \(0, 0\)$"),
    (np.array([[-1, 1]]), ValueError, r"^check matrix entries must be 0 or 1, found -1 at \(0, 0\)$"),
    (np.zeros((2, 2, 2)), ValueError, r"^check matrix must have 2 dimensions, got 3$"),
    (np.array([["a"]]), TypeError, r"^check matrix must hold numbers, got dtype <U1$"),
])
def test_from_check_matrix_refuses_bad_matrices(H, exc, message):
    with pytest.raises(exc, match=message):
        ss.from_check_matrix(H)
