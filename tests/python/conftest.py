import ctypes
import pathlib

import numpy as np
import pytest

LIB = pathlib.Path(__file__).resolve().parents[2] / "build" / "native" / "libsylvix_decoder.so"


@pytest.fixture
def aligned_bytes():
    """A 1-D uint8 array of 128 bytes whose first element sits on a 64-byte boundary."""
    raw = np.zeros(256, dtype=np.uint8)
    start = (-raw.ctypes.data) % 64
    return raw[start:start + 128]


def planar_code(d):
    """Z checks of the rotated planar surface code of odd distance d: d*d qubits, (d*d-1)/2
    checks, every qubit in at most two checks, boundary checks of weight two."""
    checks = []
    for r in range(-1, d):
        for c in range(-1, d):
            if (r + c) % 2:
                continue
            corners = [(r, c), (r, c + 1), (r + 1, c), (r + 1, c + 1)]
            inside = [q for q in corners if 0 <= q[0] < d and 0 <= q[1] < d]
            interior = len(inside) == 4
            top_bottom = r in (-1, d - 1) and 0 <= c < d - 1
            if interior or top_bottom:
                checks.append(sorted(i * d + j for i, j in inside))
    return checks, d * d


def syndromes_of(checks, n_qubits, errors):
    h = np.zeros((len(checks), n_qubits), dtype=np.uint8)
    for i, c in enumerate(checks):
        for q in c:
            h[i, q] ^= 1
    return (errors.astype(np.int64) @ h.T.astype(np.int64) % 2).astype(np.uint8), h


@pytest.fixture(scope="session")
def capi():
    """The C interface's shared library through ctypes, with the decoder functions typed."""
    if not LIB.exists():
        pytest.skip("the native build (scripts/build.sh) has not produced libsylvix_decoder.so")
    lib = ctypes.CDLL(str(LIB))
    lib.sylvix_fast_decoder_create.restype = ctypes.c_void_p
    lib.sylvix_fast_decoder_create.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t]
    lib.sylvix_fast_decoder_free.argtypes = [ctypes.c_void_p]
    lib.sylvix_create_scratch.restype = ctypes.c_void_p
    lib.sylvix_free_scratch.argtypes = [ctypes.c_void_p]
    lib.sylvix_decode_fast.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    lib.sylvix_decode_fast_batch.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    lib.sylvix_decode_fast_handle.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                              ctypes.c_void_p]
    return lib
