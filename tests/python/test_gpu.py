"""CUDABatchDecoder, CUDABpOsdDecoder and cuda_is_available(), on this machine without a GPU and
through the tests' CUDA driver (tests/gpu_driver): the real kernel text compiled by NVRTC and run on
the host."""
import ctypes
import gc
import inspect
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of

ROOT = pathlib.Path(__file__).resolve().parents[2]
DRIVER = pathlib.Path(os.environ.get("SYLVIX_TEST_CUDA_DRIVER",
                                     ROOT / "build" / "native" / "libsylvix_test_cuda_driver.so"))
ENV_KEYS = ("SYLVIX_CUDA_DRIVER_LIBRARY", "SYLVIX_CUDA_NVRTC_LIBRARY", "SYLVIX_CUDA_DEVICE_ID")


def _real_driver_present():
    try:
        ctypes.CDLL("libcuda.so.1")
        return True
    except OSError:
        return False


def _nvrtc_present():
    for name in ("libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11"):
        try:
            ctypes.CDLL(name)
            return True
        except OSError:
            pass
    return False


@pytest.fixture
def clean_env(monkeypatch):
    for key in ENV_KEYS:
        monkeypatch.delenv(key, raising=False)
    return monkeypatch


class Driver:
    """The control API of the tests' driver, loaded once (the same library the module opens)."""

    def __init__(self, path):
        lib = ctypes.CDLL(str(path))
        lib.sylvix_test_driver_set_device.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.sylvix_test_driver_set_memory.argtypes = [ctypes.c_ulonglong, ctypes.c_ulonglong]
        lib.sylvix_test_driver_inject.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_longlong,
                                                  ctypes.c_longlong]
        lib.sylvix_test_driver_calls.argtypes = [ctypes.c_char_p]
        lib.sylvix_test_driver_calls.restype = ctypes.c_ulonglong
        lib.sylvix_test_driver_live.argtypes = [ctypes.c_char_p]
        lib.sylvix_test_driver_live.restype = ctypes.c_ulonglong
        lib.sylvix_test_driver_launch.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_uint),
                                                  ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_int),
                                                  ctypes.POINTER(ctypes.c_uint), ctypes.c_int]
        self.lib = lib

    def reset(self):
        self.lib.sylvix_test_driver_reset()

    def set_device(self, count=1, name=b"Sylvix Test Device", major=8, minor=6):
        self.lib.sylvix_test_driver_set_device(count, name, major, minor)

    def inject(self, entry, code, skip=0, times=-1):
        assert self.lib.sylvix_test_driver_inject(entry.encode(), code, skip, times) == 0

    def calls(self, entry):
        return self.lib.sylvix_test_driver_calls(entry.encode())

    def live(self):
        return {k: self.lib.sylvix_test_driver_live(k.encode()) for k in ("allocations", "contexts", "modules",
                                                                          "streams")}

    def launches(self):
        """(batch size, on the default stream) of every launch since the reset."""
        out = []
        for i in range(self.lib.sylvix_test_driver_launch_count()):
            params = (ctypes.c_uint * 16)()
            default = ctypes.c_int()
            n = self.lib.sylvix_test_driver_launch(i, None, None, ctypes.byref(default), params, 16)
            out.append((params[n - 1], bool(default.value)))
        return out


@pytest.fixture(scope="session")
def driver_lib():
    if not DRIVER.exists():
        pytest.skip(f"the tests' CUDA driver is not built at {DRIVER} (scripts/build.sh builds it)")
    if not _nvrtc_present():
        pytest.skip("NVRTC cannot be loaded, so no kernel can be compiled")
    return Driver(DRIVER)


@pytest.fixture
def drv(driver_lib, clean_env):
    clean_env.setenv("SYLVIX_CUDA_DRIVER_LIBRARY", str(DRIVER))
    driver_lib.reset()
    yield driver_lib
    gc.collect()
    driver_lib.reset()


def random_syndromes(checks, n_qubits, shots, p, seed):
    errors = (np.random.default_rng(seed).random((shots, n_qubits)) < p).astype(np.uint8)
    return syndromes_of(checks, n_qubits, errors)[0]


def varied_weights(n, seed):
    rng = np.random.default_rng(seed)
    w = rng.uniform(0.05, 3.0, n)
    w[rng.random(n) < 0.15] = 0.0
    w[rng.random(n) < 0.15] = 1.0
    return w.tolist()


# ---- Without a driver --------------------------------------------------------------------------

def test_nothing_is_available_without_a_driver(clean_env):
    if _real_driver_present():
        pytest.skip("this machine has a CUDA driver")
    assert sd.cuda_is_available() is False
    assert sd.CUDABatchDecoder.is_available() is False
    for build in (lambda: sd.CUDABatchDecoder([[0, 1], [1, 2]]), lambda: sd.CUDABpOsdDecoder([[0, 1]], None, 0.1)):
        with pytest.raises(RuntimeError) as info:
            build()
        assert str(info.value).startswith("CUDA driver library not found: libcuda.so.1")


def test_missing_driver_or_compiler_file(clean_env, driver_lib):
    clean_env.setenv("SYLVIX_CUDA_DRIVER_LIBRARY", "/nonexistent/libcuda-test.so")
    with pytest.raises(RuntimeError, match=r"^CUDA driver library not found: /nonexistent/libcuda-test\.so"):
        sd.CUDABatchDecoder([[0, 1]])
    assert sd.cuda_is_available() is False
    clean_env.setenv("SYLVIX_CUDA_DRIVER_LIBRARY", str(DRIVER))
    assert sd.cuda_is_available() is True
    clean_env.setenv("SYLVIX_CUDA_NVRTC_LIBRARY", "/nonexistent/libnvrtc-test.so")
    assert sd.cuda_is_available() is False
    with pytest.raises(RuntimeError, match=r"^NVRTC library not found: /nonexistent/libnvrtc-test\.so"):
        sd.CUDABatchDecoder([[0, 1]])
    assert driver_lib.live() == {"allocations": 0, "contexts": 0, "modules": 0, "streams": 0}


MAPS_PROBE = """
import gc, os, sys
def gpu_maps():
    with open("/proc/self/maps") as f:
        return sorted({line.split()[-1] for line in f if "libcuda" in line or "libnvrtc" in line
                       or "sylvix_test_cuda_driver" in line})
import sylvix_decoder_v3 as sd
print("import", gpu_maps())
try:
    sd.CUDABatchDecoder([[0, 1]], n_qubits=0)
except RuntimeError:
    pass
print("refused", gpu_maps())
if os.environ.get("SYLVIX_CUDA_DRIVER_LIBRARY"):
    dec = sd.CUDABatchDecoder([[0, 1], [1, 2]])
    print("built", [m for m in gpu_maps() if "sylvix_test_cuda_driver" in m] != [])
    del dec
    gc.collect()
    sd.cuda_is_available()
    print("dropped", [m for m in gpu_maps() if "sylvix_test_cuda_driver" in m])
"""


def test_loading_and_refused_construction_open_no_gpu_library(driver_lib):
    env = {k: v for k, v in os.environ.items() if k not in ENV_KEYS}
    out = subprocess.run([sys.executable, "-c", MAPS_PROBE], env=env, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["import []", "refused []"]
    env["SYLVIX_CUDA_DRIVER_LIBRARY"] = str(DRIVER)
    out = subprocess.run([sys.executable, "-c", MAPS_PROBE], env=env, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    # The driver is mapped while a decoder holds it and unmapped once the last holder is gone.
    assert out == ["import []", "refused []", "built True", "dropped []"]


# ---- Registry, signatures, stubs -------------------------------------------------------------

def test_signatures_and_no_docstrings():
    cls = sd.CUDABatchDecoder
    assert str(inspect.signature(cls)) == "(check_to_qubits, n_qubits=None, edge_weights=None)"
    assert str(inspect.signature(cls.batch_decode)) == "(self, /, syndromes)"
    assert str(inspect.signature(cls.reset)) == "(self, /)"
    assert str(inspect.signature(cls.is_available)) == "()"
    assert isinstance(vars(cls)["is_available"], staticmethod)
    assert str(inspect.signature(sd.cuda_is_available)) == "()"
    assert not cls.__doc__
    for member in (cls.batch_decode, cls.reset, cls.is_available, sd.cuda_is_available):
        assert member.__doc__ is None
    getters = ["n_qubits", "n_checks", "device_name", "compute_capability", "consecutive_failures",
               "total_failures", "gpu_recoveries", "is_degraded"]
    assert [k for k, v in vars(cls).items() if isinstance(v, type(cls.n_qubits))] == getters


# ---- Through the tests' driver ---------------------------------------------------------------

@pytest.mark.parametrize("d,weighted", [(5, False), (9, False), (5, True), (9, True), (13, True)])
def test_kernel_equals_cpu_union_find_shot_by_shot(drv, d, weighted):
    checks, n = planar_code(d)
    weights = varied_weights(n, d) if weighted else None
    gpu = sd.CUDABatchDecoder(checks, edge_weights=weights)
    cpu = sd.UnionFindDecoder(checks, edge_weights=weights)
    shots = -(-200000 // n)  # the smallest batch this code sends to the GPU
    for i, p in enumerate((0.02, 0.1, 0.25)):
        syn = random_syndromes(checks, n, shots, p, seed=100 * d + i)
        drv.reset()
        out = gpu.batch_decode(syn)
        assert [size for size, _ in drv.launches()] == [shots // 2, shots - shots // 2]
        want = cpu.batch_decode(syn)
        assert out.shape == (shots, n) and out.dtype == np.uint8
        mismatched = np.flatnonzero((out != want).any(axis=1))
        assert mismatched.size == 0, f"shots {mismatched[:10]} differ"
    assert gpu.consecutive_failures == 0 and gpu.total_failures == 0


def test_batch_size_and_code_size_choose_the_path(drv):
    checks, n = planar_code(23)  # 529 qubits, 529 edges
    dec = sd.CUDABatchDecoder(checks)
    cpu = sd.UnionFindDecoder(checks)
    for shots, launches in [(7, []), (8, [(8, True)]), (127, [(127, True)]), (129, [(64, False), (65, False)]),
                            (128, [(64, False), (64, False)])]:
        drv.reset()
        syn = random_syndromes(checks, n, shots, 0.03, seed=shots)
        np.testing.assert_array_equal(dec.batch_decode(syn), cpu.batch_decode(syn))
        assert drv.launches() == launches, shots
    drv.reset()
    empty = dec.batch_decode(np.zeros((0, len(checks)), np.uint8))
    assert empty.shape == (0, n) and empty.dtype == np.uint8
    assert drv.calls("cuCtxSetCurrent") == 0


def test_device_fields_and_ordinal_selection(drv, monkeypatch):
    drv.set_device(3, b"Test GPU \xff", 7, 5)
    dec = sd.CUDABatchDecoder([[0, 1], [1, 2]])
    assert dec.device_name == "Test GPU \ufffd"
    assert dec.compute_capability == (7, 5)
    assert (dec.n_qubits, dec.n_checks) == (3, 2)
    assert dec.is_degraded is False
    assert drv.lib.sylvix_test_driver_ptx_target() == 75
    for value in ["abc", "-1", "+", "", "0", "+2", "2"]:
        drv.set_device(3)
        monkeypatch.setenv("SYLVIX_CUDA_DEVICE_ID", value)
        sd.CUDABatchDecoder([[0, 1]])
    drv.set_device(1)
    for value, shown in [("1", 1), ("+2", 2), ("18446744073709551615", 18446744073709551615)]:
        monkeypatch.setenv("SYLVIX_CUDA_DEVICE_ID", value)
        with pytest.raises(RuntimeError) as info:
            sd.CUDABatchDecoder([[0, 1]])
        assert str(info.value) == f"CUDA device_id {shown} out of range (found 1 devices)"
    for value in ["abc", "-1", "+", "", "18446744073709551616"]:
        monkeypatch.setenv("SYLVIX_CUDA_DEVICE_ID", value)
        sd.CUDABatchDecoder([[0, 1]])


@pytest.mark.parametrize("args,kwargs,message", [
    (([],), {}, "check_to_qubits must be non-empty"),
    (([[0, 1], []],), {}, "CUDA stabilizer checks must be non-empty"),
    (([[0, 1]],), {"n_qubits": 0}, "n_qubits must be positive"),
    (([[0, 7]],), {"n_qubits": 5}, "qubit index 7 is outside n_qubits=5"),
    (([[0, 1]],), {"n_qubits": 2**32}, "CUDA qubit count exceeds u32 kernel limit"),
    (([[0, 1]],), {"edge_weights": [1.0]}, "qubit_weights length 1 != n_qubits 2"),
    (([[0, 1]],), {"edge_weights": [0.0, 0.0]},
     "no edge carries a positive weight \u2014 cannot build a weighted growth metric"),
    (([[0, 1], [1, 2], [1, 3]],), {}, None),
])
def test_construction_messages(drv, args, kwargs, message):
    with pytest.raises(RuntimeError) as info:
        sd.CUDABatchDecoder(*args, **kwargs)
    if message is None:
        assert str(info.value).startswith("UnionFindDecoder / FastUnionFindDecoder only support")
    else:
        assert str(info.value) == message
    assert drv.live() == {"allocations": 0, "contexts": 0, "modules": 0, "streams": 0}


@pytest.mark.parametrize("entry,code,message", [
    ("cuInit", 999, "cuInit failed: CUresult(999) (no driver error string)"),
    ("cuDeviceGetCount", 3, "cuDeviceGetCount failed: CUDA_ERROR_NOT_INITIALIZED (initialization error)"),
    ("cuCtxCreate_v2", 2, "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"),
    ("cuModuleLoadDataEx", 218, "cuModuleLoadDataEx failed: CUDA_ERROR_INVALID_PTX (a PTX JIT compilation failed)"),
    ("cuModuleGetFunction", 500, "cuModuleGetFunction failed: CUDA_ERROR_NOT_FOUND (named symbol not found)"),
    ("cuMemAlloc_v2", 2, "cuMemAlloc(edge_a) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"),
])
def test_driver_failures_at_construction(drv, entry, code, message):
    drv.inject(entry, code)
    with pytest.raises(RuntimeError) as info:
        sd.CUDABatchDecoder([[0, 1], [1, 2]])
    assert str(info.value) == message
    assert drv.live() == {"allocations": 0, "contexts": 0, "modules": 0, "streams": 0}


def test_no_device_and_error_texts_unavailable(drv):
    drv.set_device(0)
    with pytest.raises(RuntimeError, match="^No CUDA device found$"):
        sd.CUDABatchDecoder([[0, 1]])
    assert sd.cuda_is_available() is False
    drv.set_device(1)
    drv.inject("cuInit", 3)
    drv.inject("cuGetErrorName", 1)
    drv.inject("cuGetErrorString", 1)
    with pytest.raises(RuntimeError) as info:
        sd.CUDABatchDecoder([[0, 1]])
    assert str(info.value) == "cuInit failed: CUresult(3) (no driver error string)"


@pytest.fixture
def big(drv):
    checks, n = planar_code(23)
    return sd.CUDABatchDecoder(checks), sd.UnionFindDecoder(checks), checks, n


def test_batch_argument_errors(big):
    dec, _, checks, n = big
    m = len(checks)
    with pytest.raises(ValueError) as info:
        dec.batch_decode(np.zeros((3, 5), np.uint8))
    assert str(info.value) == f"Expected shape (batch, {m}), got [3, 5]"
    with pytest.raises(ValueError) as info:
        dec.batch_decode(np.asfortranarray(np.zeros((3, m), np.uint8)))
    assert str(info.value) == "Invalid syndromes: The given array is not contiguous or is misaligned."
    for bad in (np.zeros((3, m), np.int64), np.zeros((3, m), np.bool_), np.zeros(m, np.uint8), [[0] * m]):
        with pytest.raises(TypeError, match="syndromes"):
            dec.batch_decode(bad)
    with pytest.raises(TypeError):
        dec.batch_decode()
    with pytest.raises(TypeError):
        sd.CUDABatchDecoder("abc")
    with pytest.raises(OverflowError):
        sd.CUDABatchDecoder([[0, 1]], n_qubits=-1)
    with pytest.raises(TypeError, match="edge_weights"):
        sd.CUDABatchDecoder([[0, 1]], edge_weights="ab")


def test_failure_policy_degrade_probe_recover_reset(drv, big):
    dec, cpu, checks, n = big
    syn = random_syndromes(checks, n, 16, 0.05, seed=3)
    want = cpu.batch_decode(syn)
    drv.inject("cuMemAlloc_v2", 2)
    drv.inject("cuMemAllocManaged", 2)
    for i in range(1, 4):
        np.testing.assert_array_equal(dec.batch_decode(syn), want)
        assert (dec.consecutive_failures, dec.total_failures) == (i, i)
    assert dec.is_degraded
    drv.reset()  # the GPU works again; nine calls stay on the CPU, the tenth probes
    for _ in range(9):
        np.testing.assert_array_equal(dec.batch_decode(syn), want)
    assert drv.launches() == [] and dec.is_degraded
    np.testing.assert_array_equal(dec.batch_decode(syn), want)
    assert drv.launches() == [(16, True)]
    assert not dec.is_degraded and dec.gpu_recoveries == 1 and dec.consecutive_failures == 0
    assert dec.total_failures == 3
    # Device unavailable: degraded at once.
    drv.inject("cuLaunchKernel", 46, times=1)
    np.testing.assert_array_equal(dec.batch_decode(syn), want)
    assert dec.is_degraded and dec.consecutive_failures == 3 and dec.total_failures == 4
    assert dec.reset() is None
    assert (dec.consecutive_failures, dec.total_failures, dec.is_degraded, dec.gpu_recoveries) == (0, 0, False, 1)


@pytest.mark.parametrize("entry", ["cuCtxSetCurrent", "cuMemGetInfo_v2", "cuMemAlloc_v2", "cuMemcpyHtoDAsync_v2",
                                   "cuLaunchKernel", "cuMemcpyDtoHAsync_v2", "cuStreamSynchronize",
                                   "cuMemcpyHtoD_v2", "cuCtxSynchronize", "cuMemcpyDtoH_v2", "cuStreamCreate"])
def test_driver_failures_never_reach_the_caller(drv, entry):
    checks, n = planar_code(23)
    dec, cpu = sd.CUDABatchDecoder(checks), sd.UnionFindDecoder(checks)
    failures = consecutive = 0
    for shots in (40, 200):  # one stream, then two
        syn = random_syndromes(checks, n, shots, 0.05, seed=shots)
        drv.inject(entry, 719)
        if entry == "cuMemAlloc_v2":
            drv.inject("cuMemAllocManaged", 719)
        np.testing.assert_array_equal(dec.batch_decode(syn), cpu.batch_decode(syn))
        # A stream that cannot be created is no failure: the batch runs on the default stream.
        failed = entry != "cuStreamCreate" and drv.calls(entry) > 0
        failures, consecutive = failures + failed, consecutive + 1 if failed else 0
        assert (dec.total_failures, dec.consecutive_failures) == (failures, consecutive)
        drv.reset()
    del dec
    gc.collect()
    assert drv.live() == {"allocations": 0, "contexts": 0, "modules": 0, "streams": 0}


def test_bound_to_its_thread(drv):
    dec = sd.CUDABatchDecoder([[0, 1], [1, 2]])
    calls = [lambda: dec.batch_decode(np.zeros((1, 2), np.uint8)), dec.reset, lambda: dec.n_qubits,
             lambda: dec.n_checks, lambda: dec.device_name, lambda: dec.compute_capability,
             lambda: dec.consecutive_failures, lambda: dec.total_failures, lambda: dec.gpu_recoveries,
             lambda: dec.is_degraded]
    caught = []

    def other():
        for call in calls:
            try:
                call()
                caught.append(None)
            except BaseException as e:  # the panic exception derives from BaseException
                caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(caught) == len(calls)
    for e in caught:
        assert e is not None and not isinstance(e, Exception)
        assert "CUDABatchDecoder is bound to the thread that created it" in str(e)
    # Static availability may be asked from anywhere.
    result = []
    t = threading.Thread(target=lambda: result.append(sd.CUDABatchDecoder.is_available()))
    t.start()
    t.join()
    assert result == [True]
    # Dropped from another thread: module, buffers and context are released.
    holder = [dec]
    del dec, calls, caught
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    gc.collect()
    assert drv.live() == {"allocations": 0, "contexts": 0, "modules": 0, "streams": 0}


# ---- CUDABpOsdDecoder ------------------------------------------------------------------------

NO_LIVE = {"allocations": 0, "contexts": 0, "modules": 0, "streams": 0}


def bp_codes():
    colour = sd.py_generate_triangular_color_code_4_8_8_checks(7)
    qldpc = sd.py_generate_biconnected_qldpc_checks(61, 4)
    return {"colour d=7": colour, "qldpc 61/4": qldpc}


def parity(checks, n, corrections):
    return syndromes_of(checks, n, corrections)[0]


def test_bp_osd_signatures_and_no_docstrings():
    cls = sd.CUDABpOsdDecoder
    assert str(inspect.signature(cls)) == "(check_to_qubits, n_qubits, error_rate)"
    assert str(inspect.signature(cls.batch_decode)) == "(self, /, syndromes)"
    assert not cls.__doc__ and cls.batch_decode.__doc__ is None
    assert [k for k, v in vars(cls).items() if isinstance(v, type(cls.n_qubits))] == ["n_qubits", "n_checks"]
    assert [k for k in vars(cls) if not k.startswith("_")] == ["batch_decode", "n_qubits", "n_checks"]


@pytest.mark.parametrize("name", ["colour d=7", "qldpc 61/4"])
def test_bp_osd_gpu_corrections_reproduce_the_syndromes(drv, name):
    checks, n = bp_codes()[name]
    dec = sd.CUDABpOsdDecoder(checks, n, 0.05)
    assert (dec.n_qubits, dec.n_checks) == (n, len(checks))
    syn = random_syndromes(checks, n, 200, 0.05, seed=n)
    drv.reset()
    out = dec.batch_decode(syn)
    assert drv.launches() == [(200, True)]
    assert out.shape == (200, n) and out.dtype == np.uint8 and out.flags.c_contiguous and out.flags.writeable
    assert set(np.unique(out)) <= {0, 1}
    np.testing.assert_array_equal(parity(checks, n, out), syn)
    # Bytes other than 0 and 1 are read by their lowest bit.
    marked = syn | np.where(np.random.default_rng(1).random(syn.shape) < 0.5, 2, 254).astype(np.uint8)
    np.testing.assert_array_equal(dec.batch_decode(marked), out)


def test_bp_osd_fallback_degrade_probe_recover(drv):
    checks, n = bp_codes()["colour d=7"]
    dec = sd.CUDABpOsdDecoder(checks, None, 0.05)
    syn = random_syndromes(checks, n, 12, 0.08, seed=5)
    processor = sd.BPOSDDecoder(checks, None, 0.05).batch_decode(syn)
    gpu = dec.batch_decode(syn)
    drv.reset()
    drv.inject("cuLaunchKernel", 719)
    for _ in range(3):  # three failures in a row: degraded from then on
        np.testing.assert_array_equal(dec.batch_decode(syn), processor)
    assert drv.calls("cuLaunchKernel") == 3
    drv.reset()
    for _ in range(9):
        np.testing.assert_array_equal(dec.batch_decode(syn), processor)
    assert drv.launches() == [] and drv.calls("cuCtxSetCurrent") == 0
    np.testing.assert_array_equal(dec.batch_decode(syn), gpu)  # the tenth call probes, and recovers
    np.testing.assert_array_equal(dec.batch_decode(syn), gpu)
    assert drv.launches() == [(12, True), (12, True)]
    empty = dec.batch_decode(np.zeros((0, len(checks)), np.uint8))
    assert empty.shape == (0, dec.n_qubits) and empty.dtype == np.uint8 and len(drv.launches()) == 2


@pytest.mark.parametrize("entry", ["cuCtxSetCurrent", "cuMemAlloc_v2", "cuMemcpyHtoD_v2", "cuLaunchKernel",
                                   "cuCtxSynchronize", "cuMemcpyDtoH_v2"])
def test_bp_osd_driver_failures_never_reach_the_caller(drv, entry):
    checks, n = bp_codes()["qldpc 61/4"]
    dec = sd.CUDABpOsdDecoder(checks, n, 0.03)
    syn = random_syndromes(checks, n, 5, 0.03, seed=8)
    drv.inject(entry, 719)
    if entry == "cuMemAlloc_v2":
        drv.inject("cuMemAllocManaged", 2)
    np.testing.assert_array_equal(dec.batch_decode(syn), sd.BPOSDDecoder(checks, n, 0.03).batch_decode(syn))
    assert drv.calls(entry) > 0
    drv.reset()
    del dec
    gc.collect()
    assert drv.live() == NO_LIVE


@pytest.mark.parametrize("setup,args,message", [
    ({"inject": ("cuInit", 3)}, ([[0, 1]], None, 0.1),
     "cuInit failed: CUDA_ERROR_NOT_INITIALIZED (initialization error)"),
    ({"env": "1"}, ([[0, 1]], None, 0.1), "CUDA device unavailable"),
    ({"inject": ("cuCtxCreate_v2", 2)}, ([[0, 1]], None, 0.1), "CUDA context creation failed"),
    ({"inject": ("cuModuleLoadDataEx", 218)}, ([[0, 1]], None, 0.1), "CUDA module load failed"),
    ({"inject": ("cuModuleGetFunction", 500)}, ([[0, 1]], None, 0.1), "CUDA function lookup failed"),
    ({"inject": ("cuMemAlloc_v2", 2)}, ([[0, 1]], None, 0.1),
     "cuMemAlloc(c2q) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"),
    ({}, ([], None, 0.1), "check_to_qubits must be non-empty"),
    ({}, ([[0, 1], []], None, 0.1), "All checks must be non-empty"),
    ({}, ([[0, 4294967295]], None, 0.1), "qubit index u32::MAX is reserved"),
    ({}, ([[0, 5], [2]], 3, 0.1), "qubit index 5 >= n_qubits 3 (largest allowed index is 2)"),
])
def test_bp_osd_construction_messages(drv, monkeypatch, setup, args, message):
    if "inject" in setup:
        drv.inject(*setup["inject"])
    if "env" in setup:
        monkeypatch.setenv("SYLVIX_CUDA_DEVICE_ID", setup["env"])
    with pytest.raises(RuntimeError) as info:
        sd.CUDABpOsdDecoder(*args)
    assert str(info.value) == message
    assert drv.live() == NO_LIVE


def test_bp_osd_argument_errors(drv):
    checks, n = bp_codes()["colour d=7"]
    m = len(checks)
    dec = sd.CUDABpOsdDecoder(checks, n, 0.05)
    with pytest.raises(ValueError) as info:
        dec.batch_decode(np.zeros((3, 5), np.uint8))
    assert str(info.value) == f"Expected shape (batch, {m}), got [3, 5]"
    with pytest.raises(ValueError) as info:
        dec.batch_decode(np.asfortranarray(np.zeros((3, m), np.uint8)))
    assert str(info.value) == "Invalid syndromes: The given array is not contiguous or is misaligned."
    for bad in (np.zeros((3, m), np.int64), np.zeros((3, m), np.bool_), np.zeros(m, np.uint8), [[0] * m]):
        with pytest.raises(TypeError, match="syndromes"):
            dec.batch_decode(bad)
    with pytest.raises(TypeError):
        dec.batch_decode()
    for args in (([[0, 1]],), ([[0, 1]], None), ("abc", None, 0.1)):
        with pytest.raises(TypeError):
            sd.CUDABpOsdDecoder(*args)
    with pytest.raises(TypeError, match="error_rate"):
        sd.CUDABpOsdDecoder([[0, 1]], None, "0.1")
    with pytest.raises(OverflowError):
        sd.CUDABpOsdDecoder([[0, 1]], -1, 0.1)
    assert drv.calls("cuLaunchKernel") == 0


def test_bp_osd_bound_to_its_thread(drv):
    dec = sd.CUDABpOsdDecoder([[0, 1], [1, 2]], None, 0.1)
    calls = [lambda: dec.batch_decode(np.zeros((1, 2), np.uint8)), lambda: dec.n_qubits, lambda: dec.n_checks]
    caught = []

    def other():
        for call in calls:
            try:
                call()
                caught.append(None)
            except BaseException as e:  # the panic exception derives from BaseException
                caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(caught) == len(calls)
    for e in caught:
        assert e is not None and not isinstance(e, Exception)
        assert "CUDABpOsdDecoder is bound to the thread that created it" in str(e)
    assert drv.launches() == []
    holder = [dec]
    del dec, calls, caught
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    gc.collect()
    assert drv.live() == NO_LIVE
