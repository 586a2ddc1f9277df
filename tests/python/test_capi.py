"""The C interface decodes exactly like FastUnionFindDecoder (loaded through ctypes)."""
import numpy as np

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of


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
