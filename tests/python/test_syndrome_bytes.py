"""A syndrome byte means its lowest bit, in every decoder and every decode path: bytes 2, 3 and
255 decode exactly as 0, 1 and 1."""
import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of


@pytest.fixture(scope="module")
def shots():
    """Syndromes of random errors on the d = 5 planar code, and the same with noisy high bits."""
    checks, n = planar_code(5)
    rng = np.random.default_rng(12)
    errors = (rng.random((40, n)) < 0.08).astype(np.uint8)
    clean, _ = syndromes_of(checks, n, errors)
    high = rng.choice(np.array([0, 2, 254], np.uint8), size=clean.shape)  # 1 becomes 1, 3 or 255; 0 becomes 0, 2 or 254
    return checks, n, clean, clean | high


def decoders(checks, n):
    """(name, decoder) for every class that decodes a plain syndrome of this code."""
    lut = sd.LookupTableDecoder(checks, n)
    built = sd.LookupTableDecoder(checks, n)
    built.build_table(2000)
    m = len(checks)
    return [
        ("UnionFindDecoder", sd.UnionFindDecoder(checks, n)),
        ("UnionFindDecoder weighted", sd.UnionFindDecoder(checks, n, edge_weights=np.linspace(0.5, 1.5, n))),
        ("FastUnionFindDecoder", sd.FastUnionFindDecoder(checks, n)),
        ("BatchDecoder", sd.BatchDecoder(checks, n)),
        ("CPUBatchDecoder", sd.CPUBatchDecoder(checks, n)),
        ("BlossomDecoder", sd.BlossomDecoder(checks, n, None)),
        ("SparseBlossomDecoder", sd.SparseBlossomDecoder(checks, n)),
        ("BPOSDDecoder", sd.BPOSDDecoder(checks, n, 0.05, "min_sum", 2)),
        ("AmbiguityClusterDecoder", sd.AmbiguityClusterDecoder(checks, n)),
        ("LookupTableDecoder (empty)", lut),
        ("LookupTableDecoder (built)", built),
        ("HybridCascadeDecoder", sd.HybridCascadeDecoder(checks, n)),
        ("HybridCascadeDecoder strict", sd.HybridCascadeDecoder(checks, n, max_accept_weight=0)),
        ("HybridCascadeDecoder bposd", sd.HybridCascadeDecoder(checks, n, max_accept_weight=0, escalation="bposd")),
        ("TwoStageDecoder", sd.TwoStageDecoder(checks * 2, [0] * m + [1] * m, n, "sparse_blossom", "bposd:0.05:1")),
    ] + [(f"AutoDecoder {kw}", sd.AutoDecoder(checks, n, **kw))
         for kw in ({}, {"distance": 3}, {"distance": 9, "noise_rate": 0.05}, {"distance": 25}, {"is_qldpc": True})]


def test_every_decoder_reads_the_lowest_bit(shots):
    checks, n, clean, noisy = shots
    assert (noisy != clean).any() and ((noisy & 1) == clean).all()
    for name, dec in decoders(checks, n):
        if isinstance(dec, sd.TwoStageDecoder):
            clean2, noisy2 = np.concatenate([clean, clean], axis=1), np.concatenate([noisy, clean], axis=1)
        else:
            clean2, noisy2 = clean, noisy
        batch = getattr(dec, "batch_decode", None) or dec.batch_decode_par
        want = batch(clean2)
        np.testing.assert_array_equal(batch(noisy2), want, err_msg=f"{name} batch")
        if hasattr(dec, "decode"):
            got = np.array([dec.decode(s) for s in noisy2])
            np.testing.assert_array_equal(got, want, err_msg=f"{name}.decode")
