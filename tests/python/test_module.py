"""The module frame: registry, signatures, docstrings, padded syndrome buffers."""
import inspect
import subprocess
import sys
import types

import numpy as np
import pytest

import sylvix_decoder_v3 as sd

FUNCTIONS = [
    ("py_check_to_edges", "(check_to_qubits)"),
    ("py_generate_parity_check_matrix", "(check_to_qubits, n_qubits=None)"),
    ("py_generate_ring_code_checks", "(distance)"),
    ("py_generate_surface_code_checks", "(distance)"),
    ("py_generate_toy_code_checks", "(distance)"),
    ("py_generate_repetition_code_checks", "(distance)"),
    ("py_compute_detector_differences", "(history)"),
    ("py_generate_space_time_surface_code_checks", "(distance, rounds)"),
    ("py_generate_triangular_color_code_4_8_8_checks", "(distance)"),
    ("py_generate_biconnected_qldpc_checks", "(n_qubits, degree)"),
    ("py_estimate_distance", "(check_to_qubits, n_qubits=None)"),
    ("syndrome_buffer_geometry", "(arr)"),
    ("aligned_syndrome_buffer", "(shots, n_checks)"),
    ("start_metrics_server", "(addr='127.0.0.1:9090')"),
    ("get_latency_quantiles", "()"),
    ("run_mcp_server", "()"),
]
# Registered after the GPU classes, at the end of the registry.
LATE_FUNCTIONS = [("cuda_is_available", "()")]


def test_version_docstring_and_registration_order():
    assert sd.__version__ == "1.0.0"
    assert sd.__doc__ == ""
    # Submodules (sylvix_decoder_v3.sinter, once imported) are not registered names.
    public = [k for k, v in vars(sd).items()
              if (not k.startswith("__") or k == "__version__") and not inspect.ismodule(v)]
    classes = ["UnionFindDecoder", "FastUnionFindDecoder", "BlossomDecoder", "SparseBlossomDecoder", "BPOSDDecoder",
               "HybridCascadeDecoder", "HybridDecoder", "SlidingWindowDecoder", "StreamingDecoder", "SpaceTimeDecoder",
               "LookupTableDecoder", "NeuralPredecoder", "AutoDecoder", "TwoStageDecoder",
               "AmbiguityClusterDecoder", "BatchDecoder", "CPUBatchDecoder", "DetectorGraph", "GNNPredecoder",
               "GNNTrainer", "BenchmarkSuite", "LERBenchmark"]
    assert public == (["__version__"] + classes + [name for name, _ in FUNCTIONS]
                      + ["CUDABatchDecoder", "CUDABpOsdDecoder"] + [name for name, _ in LATE_FUNCTIONS]
                      + ["ObservableDecoder"])


@pytest.mark.parametrize("name,signature", FUNCTIONS + LATE_FUNCTIONS)
def test_every_function_has_its_text_signature(name, signature):
    fn = getattr(sd, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "sylvix_decoder_v3"


def test_docstrings_are_exact_where_their_wording_matters():
    assert sd.py_check_to_edges.__doc__ == "Convert check_to_qubits to edge list (Python-exposed)."
    assert sd.py_generate_ring_code_checks.__doc__ == "Generate a simple ring code for testing (Python-exposed)."
    assert sd.py_estimate_distance.__doc__ == "Python wrapper for estimate_distance."
    assert sd.py_generate_toy_code_checks.__doc__ == (
        "Generate a toy code (not a proper quantum code) for backward compatibility.\n"
        "Kept for reference; prefer py_generate_surface_code_checks for real tests.")
    assert sd.py_generate_parity_check_matrix.__doc__ == (
        "Generate the dense binary parity-check matrix `H` (shape `[n_checks, n_qubits]`,\n"
        "dtype `uint8`) from a check\u2192qubit adjacency list \u2014 for direct interop with\n"
        "SciPy / LDPC tooling (`scipy.sparse.csc_matrix(H)` etc.).")
    assert sd.py_generate_surface_code_checks.__doc__.startswith(
        "Generate the compact periodic surface-code-style layout used by the Python API.\n\n"
        "The public contract is `d*d` data qubits")
    assert sd.aligned_syndrome_buffer.__doc__.splitlines()[0] == "`aligned_syndrome_buffer(shots, n_checks) -> np.ndarray`"
    assert sd.syndrome_buffer_geometry.__doc__.splitlines()[0] == "`syndrome_buffer_geometry(arr) -> dict`"
    assert sd.get_latency_quantiles.__doc__.startswith(
        "`get_latency_quantiles() -> tuple[float, float, float] | None`\n\n"
        "Returns `(p50, p90, p99)` decode latency in microseconds computed over the\n")


def test_loading_imports_nothing():
    code = ("import sys; before = set(sys.modules); import sylvix_decoder_v3; "
            "print(sorted(set(sys.modules) - before - {'sylvix_decoder_v3'}))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "numpy" not in out


@pytest.mark.parametrize("call,exc,message", [
    (lambda: sd.py_generate_ring_code_checks(), TypeError,
     "py_generate_ring_code_checks() missing required argument 'distance' (pos 1)"),
    (lambda: sd.py_generate_ring_code_checks(3, 4), TypeError,
     "py_generate_ring_code_checks() takes at most 1 argument (2 given)"),
    (lambda: sd.py_generate_ring_code_checks(distance=3, d=1), TypeError,
     "py_generate_ring_code_checks() got an unexpected keyword argument 'd'"),
    (lambda: sd.py_estimate_distance([[0, 1]], check_to_qubits=[[0]]), TypeError,
     "argument for py_estimate_distance() given by name ('check_to_qubits') and position (1)"),
    (lambda: sd.py_generate_ring_code_checks(2.0), TypeError,
     "argument 'distance': 'float' object cannot be interpreted as an integer"),
    (lambda: sd.py_generate_ring_code_checks(-1), OverflowError, None),
    (lambda: sd.py_generate_ring_code_checks(2**32), OverflowError, None),
    (lambda: sd.get_latency_quantiles(1), TypeError, None),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_a_keyword_without_utf8_form_is_refused_cleanly():
    with pytest.raises(Exception):
        sd.py_generate_ring_code_checks(**{"\ud800": 1})


def test_arguments_by_keyword_match_positional():
    assert sd.py_generate_space_time_surface_code_checks(rounds=2, distance=2) == \
        sd.py_generate_space_time_surface_code_checks(2, 2)


@pytest.mark.parametrize("shots,n_checks,shape", [
    (3, 100, (3, 128)), (2, 128, (2, 128)), (5, 0, (5, 0)), (0, 10, (0, 64)), (1, 65, (1, 128)),
])
def test_aligned_syndrome_buffer_shapes(shots, n_checks, shape):
    buf = sd.aligned_syndrome_buffer(shots, n_checks)
    assert buf.shape == shape and buf.dtype == np.uint8
    assert buf.flags.c_contiguous and buf.flags.writeable
    assert not buf.any()
    if shape[0] > 1:
        assert buf.strides[0] == shape[1] and buf.strides[0] % 64 == 0
    assert sd.syndrome_buffer_geometry(buf.reshape(-1))["simd_aligned"] == (buf.size > 0)
    buf[-1:, :] = 1  # the memory is ours to write


@pytest.mark.parametrize("shots,n_checks", [(2**62, 64), (1, 2**64 - 1), (2**40, 2**40)])
def test_aligned_syndrome_buffer_refuses_impossible_sizes(shots, n_checks):
    with pytest.raises(ValueError, match="exceed the largest array size"):
        sd.aligned_syndrome_buffer(shots, n_checks)


def test_aligned_syndrome_buffer_reports_memory_it_cannot_get():
    with pytest.raises(MemoryError):
        sd.aligned_syndrome_buffer(2**50, 64)


def test_aligned_syndrome_buffer_argument_errors():
    with pytest.raises(OverflowError):
        sd.aligned_syndrome_buffer(-1, 10)
    with pytest.raises(TypeError):
        sd.aligned_syndrome_buffer("3", 10)


def test_geometry_of_aligned_and_offset_views(aligned_bytes):
    assert sd.syndrome_buffer_geometry(aligned_bytes) == {
        "contiguous": True, "len": 128, "alignment": 64, "simd_aligned": True,
        "prologue_bytes": 0, "simd_align": 64}
    g = sd.syndrome_buffer_geometry(aligned_bytes[1:])
    assert list(g) == ["contiguous", "len", "alignment", "simd_aligned", "prologue_bytes", "simd_align"]
    assert g == {"contiguous": True, "len": 127, "alignment": 1, "simd_aligned": False,
                 "prologue_bytes": 63, "simd_align": 64}
    g = sd.syndrome_buffer_geometry(aligned_bytes[8:])
    assert (g["alignment"], g["prologue_bytes"]) == (8, 56)


def test_geometry_of_strided_and_empty_arrays(aligned_bytes):
    assert sd.syndrome_buffer_geometry(aligned_bytes[::2]) == {
        "contiguous": False, "len": 64, "alignment": 0, "simd_aligned": False,
        "prologue_bytes": 0, "simd_align": 64}
    assert sd.syndrome_buffer_geometry(np.zeros(0, dtype=np.uint8)) == {
        "contiguous": True, "len": 0, "alignment": 1, "simd_aligned": False,
        "prologue_bytes": 63, "simd_align": 64}


@pytest.mark.parametrize("arr", [
    np.zeros(4, dtype=np.bool_), np.zeros(4, dtype=np.int64), np.zeros((2, 2), dtype=np.uint8),
    [0, 1, 0], b"\x00\x01",
])
def test_geometry_refuses_other_types_without_converting(arr):
    with pytest.raises(TypeError, match="argument 'arr'"):
        sd.syndrome_buffer_geometry(arr)


def test_geometry_accepts_ndarray_subclasses(aligned_bytes):
    class Sub(np.ndarray):
        pass
    assert sd.syndrome_buffer_geometry(aligned_bytes.view(Sub))["len"] == 128


def test_shipped_stubs_type_every_public_function():
    import ast
    import pathlib
    pkg = pathlib.Path(sd.__file__).parent
    assert (pkg / "py.typed").exists()
    tree = ast.parse((pkg / "__init__.pyi").read_text())
    stubs = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert any(isinstance(n, ast.AnnAssign) and n.target.id == "__version__" for n in tree.body)
    for name, _ in FUNCTIONS + LATE_FUNCTIONS:
        node = stubs[name]
        assert [a.arg for a in node.args.args] == list(inspect.signature(getattr(sd, name)).parameters)
        assert node.returns is not None and all(a.annotation is not None for a in node.args.args)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for cls_name, node in classes.items():
        cls = getattr(sd, cls_name)
        members = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
        init = members["__init__"]
        assert [a.arg for a in init.args.args][1:] == list(inspect.signature(cls).parameters), cls_name
        for attr, value in vars(cls).items():
            if attr.startswith("_"):
                continue
            stub = members[attr]
            assert stub.returns is not None, (cls_name, attr)
            if callable(value):
                runtime = list(inspect.signature(value).parameters)
                assert [a.arg for a in stub.args.args] == runtime, (cls_name, attr)
    assert set(classes) == {k for k, v in vars(sd).items() if isinstance(v, type)}
