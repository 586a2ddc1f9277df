"""The C interface decodes exactly like FastUnionFindDecoder (loaded through ctypes)."""
import ctypes
import pathlib

import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of

LIB = pathlib.Path(__file__).resolve().parents[2] / "build" / "native" / "libsylvix_decoder.so"


@pytest.fixture(scope="module")
def capi():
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


def test_all_three_c_paths_equal_fast_union_find(capi):
    # The flat C layout gives every check the same weight: keep the weight-4 checks of the planar
    # code (qubits left in one check become boundary edges).
    checks, n = planar_code(7)
    weight4 = [c for c in checks if len(c) == 4]
    rng = np.random.default_rng(4)
    errors = (rng.random((200, n)) < 0.05).astype(np.uint8)
    syn, _ = syndromes_of(weight4, n, errors)
    fast = sd.FastUnionFindDecoder(weight4, n)
    flat = np.ascontiguousarray(weight4, dtype=np.uint32)
    handle = capi.sylvix_fast_decoder_create(flat.ctypes.data, len(weight4), 4, n)
    assert handle
    scratch = capi.sylvix_create_scratch()
    try:
        batch_out = np.zeros((len(syn), n), np.uint8)
        assert capi.sylvix_decode_fast_batch(handle, syn.ctypes.data, len(syn), batch_out.ctypes.data) == 0
        for i, s in enumerate(syn):
            expected = fast.decode(s)
            single = np.zeros(n, np.uint8)
            assert capi.sylvix_decode_fast(handle, s.ctypes.data, len(s), single.ctypes.data, n) == 0
            via_handle = np.zeros(n, np.uint8)
            assert capi.sylvix_decode_fast_handle(handle, s.ctypes.data, len(s), scratch, via_handle.ctypes.data) == 0
            assert (single == expected).all() and (via_handle == expected).all() and (batch_out[i] == expected).all()
    finally:
        capi.sylvix_free_scratch(scratch)
        capi.sylvix_fast_decoder_free(handle)
