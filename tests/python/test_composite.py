"""Composite decoders: the cascade's acceptance test and counters, the automatic backend choice
with its strided batch contract, and the two-stage X/Z split."""
import inspect
import itertools

import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code, syndromes_of

# Every qubit of the middle check lies in three checks: the Union-Find graph refuses it.
HYPEREDGE_CODE = ([[0, 1], [0, 2], [0, 3]], 4)


def hyperedge_message(checks, n):
    with pytest.raises(ValueError) as info:
        sd.UnionFindDecoder(checks, n)
    return str(info.value)


def random_batch(checks, n, p, shots, seed):
    errors = (np.random.default_rng(seed).random((shots, n)) < p).astype(np.uint8)
    syn, h = syndromes_of(checks, n, errors)
    return syn, h.astype(np.int64)


def reproduces(h, corrections, syndromes):
    return ((corrections.astype(np.int64) @ h.T) % 2 == syndromes).all()


# ---- HybridCascadeDecoder ----------------------------------------------------------------

def test_cascade_signatures_and_docstrings():
    cls = sd.HybridCascadeDecoder
    assert str(inspect.signature(cls)) == (
        "(check_to_qubits, n_qubits=None, edge_weights=None, max_accept_weight=None, escalation=None, error_rate=None)")
    assert cls.batch_decode.__doc__ == (
        "`batch_decode(syndromes: np.ndarray) -> np.ndarray`\n\nBatch cascade decode \u2014 runs the Union-Find "
        "pre-filter in parallel\nacross the whole batch, then escalates only the syndromes UF\ndeclines. See "
        "[`HybridCascadeDecoder::batch_decode`].")
    assert cls.batch_decode_timed.__doc__.startswith("`batch_decode_timed(syndromes, max_latency_ms) -> np.ndarray`")
    assert cls.prefilter_wall_us.__doc__.startswith("Cumulative wall-clock microseconds spent in the pre-filter phase\n")
    assert cls.escalation_wall_us.__doc__ == (
        "Cumulative wall-clock microseconds spent in the escalation decoder\n(Blossom or BP-OSD) across every decode "
        "call so far.")
    assert cls.decode.__doc__ is None and cls.prefilter_hits.__doc__ is None
    assert str(inspect.signature(cls.decode_timed)) == "(self, /, syndrome, max_latency_ms)"


@pytest.mark.parametrize("escalation", [None, "blossom", "bposd"])
def test_cascade_corrections_reproduce_the_syndrome_and_batch_matches_single(escalation):
    checks, n = planar_code(7)
    syn, h = random_batch(checks, n, 0.04, 300, seed=7)
    syn[:20] = 0
    dec = sd.HybridCascadeDecoder(checks, n, escalation=escalation)
    assert dec.prefilter_hit_rate == 0.0
    batch = dec.batch_decode(syn)
    hits, esc = dec.prefilter_hits, dec.escalations
    nonzero = int(syn.any(axis=1).sum())
    assert hits + esc == nonzero and hits > 0
    assert dec.prefilter_hit_rate == pytest.approx(hits / nonzero)
    if escalation != "bposd":  # BP-OSD may leave a syndrome unsolved; matching never does
        assert reproduces(h, batch, syn)
    single = np.array([dec.decode(s) for s in syn])
    np.testing.assert_array_equal(single, batch)
    assert dec.prefilter_hits == 2 * hits and dec.escalations == 2 * esc
    if escalation != "bposd":  # a timed BP-OSD escalation may stop early
        np.testing.assert_array_equal(dec.batch_decode_timed(syn, 0.0), batch)
    assert dec.prefilter_wall_us > 0.0 and dec.escalation_wall_us >= 0.0


def test_cascade_acceptance_threshold_on_a_chain():
    # Checks c0=[0], c1=[0,1], ..., c4=[3,4]; qubit 4 alone reaches the boundary. One defect on c1 is
    # corrected by qubits 1..4 (weight 4, accepted); one on c0 by qubits 0..4 (weight 5, escalated).
    checks = [[0], [0, 1], [1, 2], [2, 3], [3, 4]]
    dec = sd.HybridCascadeDecoder(checks, 5)
    weight4 = np.array([0, 1, 0, 0, 0], np.uint8)
    weight5 = np.array([1, 0, 0, 0, 0], np.uint8)
    np.testing.assert_array_equal(dec.decode(weight4), [0, 1, 1, 1, 1])
    assert (dec.prefilter_hits, dec.escalations) == (1, 0)
    np.testing.assert_array_equal(dec.decode(weight5), [1, 1, 1, 1, 1])
    assert (dec.prefilter_hits, dec.escalations) == (1, 1)
    # A caller's threshold replaces the default; 0 escalates every syndrome with a defect.
    strict = sd.HybridCascadeDecoder(checks, 5, max_accept_weight=0)
    strict.batch_decode(np.array([weight4, weight5, np.zeros(5, np.uint8)]))
    assert (strict.prefilter_hits, strict.escalations) == (0, 2)
    # A byte means its lowest bit: 2 is no defect and 3 is one, so the pre-filter settles these.
    odd = sd.HybridCascadeDecoder(checks, 5, max_accept_weight=100)
    np.testing.assert_array_equal(odd.decode(np.array([0, 3, 2, 0, 0], np.uint8)), [0, 1, 1, 1, 1])
    assert (odd.prefilter_hits, odd.escalations) == (1, 0)


def test_cascade_without_prefilter_escalates_everything():
    checks, n = HYPEREDGE_CODE
    for escalation in ["blossom", "bposd"]:
        dec = sd.HybridCascadeDecoder(checks, n, escalation=escalation)
        out = dec.batch_decode(np.array([[1, 0, 0], [0, 0, 0], [1, 1, 0], [0, 1, 1]], np.uint8))
        assert out.shape == (4, 4)
        assert (dec.prefilter_hits, dec.escalations, dec.prefilter_hit_rate) == (0, 3, 0.0)


def test_cascade_zero_shots_change_no_counter():
    checks, n = planar_code(3)
    dec = sd.HybridCascadeDecoder(checks, n)
    np.testing.assert_array_equal(dec.decode(np.zeros(len(checks), np.uint8)), np.zeros(n))
    assert dec.batch_decode(np.zeros((0, len(checks)), np.uint8)).shape == (0, n)
    assert dec.batch_decode(np.zeros((5, len(checks)), np.uint8)).sum() == 0
    assert (dec.prefilter_hits, dec.escalations, dec.prefilter_wall_us, dec.escalation_wall_us) == (0, 0, 0.0, 0.0)


def test_cascade_timed_decode_equals_decode_with_blossom():
    checks, n = planar_code(5)
    syn, _ = random_batch(checks, n, 0.1, 40, seed=3)
    dec = sd.HybridCascadeDecoder(checks, n, max_accept_weight=1)
    for s in syn:
        np.testing.assert_array_equal(dec.decode_timed(s, 0.0), dec.decode(s))


def test_cascade_messages():
    checks, n = planar_code(3)
    with pytest.raises(ValueError, match=r"^Unknown escalation decoder 'Blossom': expected 'blossom' or 'bposd'$"):
        sd.HybridCascadeDecoder(checks, n, escalation="Blossom")
    with pytest.raises(ValueError, match=r"^check_to_qubits must be non-empty$"):
        sd.HybridCascadeDecoder([], escalation="bposd")
    with pytest.raises(TypeError, match="max_accept_weight"):
        sd.HybridCascadeDecoder(checks, n, max_accept_weight="3")
    with pytest.raises(OverflowError):
        sd.HybridCascadeDecoder(checks, n, max_accept_weight=-1)
    dec = sd.HybridCascadeDecoder(checks, n)
    m = len(checks)
    cases = [
        (dec.decode, np.zeros(m + 1, np.uint8), f"^Syndrome length {m + 1} != n_checks {m}$"),
        (dec.decode, np.zeros(2 * m, np.uint8)[::2],
         "^Invalid syndrome: The given array is not contiguous or is misaligned.$"),
        (dec.batch_decode, np.zeros((3, m + 1), np.uint8), rf"^Expected shape \(batch, {m}\), got \[3, {m + 1}\]$"),
        (dec.batch_decode, np.zeros((m, 3), np.uint8).T,
         "^Invalid syndromes: The given array is not contiguous or is misaligned.$"),
    ]
    for fn, arr, msg in cases:
        with pytest.raises(ValueError, match=msg):
            fn(arr)
    with pytest.raises(TypeError, match="max_latency_ms"):
        dec.decode_timed(np.zeros(m, np.uint8), "fast")
    assert (dec.prefilter_hits, dec.escalations) == (0, 0)


# ---- AutoDecoder ---------------------------------------------------------------------------

def small_code(n_qubits):
    return [[i, i + 1] for i in range(n_qubits - 1)], n_qubits


@pytest.mark.parametrize("kwargs,backend", [
    ({}, "Blossom"),
    ({"distance": 3}, "LookupTable"),
    ({"distance": 3, "n_qubits": 17}, "Blossom"),
    ({"distance": 5, "noise_rate": 0.049}, "Blossom"),
    ({"distance": 5, "noise_rate": 0.05}, "FastUnionFind"),
    ({"distance": 5, "noise_rate": float("nan")}, "FastUnionFind"),
    ({"distance": 12}, "FastUnionFind"),
    ({"distance": 13}, "SparseBlossom"),
    ({"is_qldpc": True, "distance": 3, "batch_size": 5000}, "BP-OSD"),
    ({"batch_size": 1025}, "CPUBatch"),
    ({"batch_size": 1024}, "Blossom"),
])
def test_auto_backend_selection(kwargs, backend):
    checks, n = small_code(10)
    kwargs.setdefault("n_qubits", n)
    assert sd.AutoDecoder(checks, **kwargs).backend_name == backend


@pytest.mark.parametrize("kwargs,backend", [
    ({}, "Blossom"),
    ({"distance": 7}, None),
    ({"distance": 13}, "SparseBlossom"),
    ({"batch_size": 2000, "distance": 13}, "SparseBlossom"),
    ({"batch_size": 2000, "distance": 5}, None),
])
def test_auto_backend_selection_with_a_hyperedge(kwargs, backend):
    checks, n = HYPEREDGE_CODE
    if backend is None:
        with pytest.raises(ValueError) as info:
            sd.AutoDecoder(checks, n, **kwargs)
        assert str(info.value) == hyperedge_message(checks, n)
    else:
        assert sd.AutoDecoder(checks, n, **kwargs).backend_name == backend


@pytest.mark.parametrize("kwargs", [{}, {"distance": 3}, {"distance": 9}, {"distance": 13}, {"is_qldpc": True},
                                    {"batch_size": 4096}])
def test_auto_batch_paths_agree_with_single_decode(kwargs):
    checks, n = planar_code(5)
    syn, h = random_batch(checks, n, 0.05, 64, seed=11)
    dec = sd.AutoDecoder(checks, n, **kwargs)
    batch = dec.batch_decode(syn)
    assert batch.shape == (64, n)
    np.testing.assert_array_equal(np.array([dec.decode(s) for s in syn]), batch)
    if dec.backend_name != "BP-OSD":
        assert reproduces(h, batch, syn), dec.backend_name


def test_auto_lookup_table_backend_is_the_live_union_find_decode():
    checks, n = small_code(9)
    dec = sd.AutoDecoder(checks, n, distance=3)
    assert dec.backend_name == "LookupTable"
    uf = sd.UnionFindDecoder(checks, n)
    every = np.array(list(itertools.product([0, 1], repeat=len(checks))), np.uint8)
    np.testing.assert_array_equal(dec.batch_decode(every), uf.batch_decode(every))


def test_auto_wrong_length_decode_is_refused():
    checks, n = small_code(10)
    m = len(checks)
    for kwargs in [{}, {"distance": 3}, {"distance": 9}, {"distance": 13}, {"is_qldpc": True}]:
        dec = sd.AutoDecoder(checks, n, **kwargs)
        for length in [0, m - 1, m + 5]:
            with pytest.raises(ValueError, match=rf"^Syndrome length mismatch: {length} != {m}$"):
                dec.decode(np.ones(length, np.uint8))


def test_auto_strided_batch_ignores_padding():
    checks, n = planar_code(5)
    m = len(checks)
    syn, _ = random_batch(checks, n, 0.05, 16, seed=5)
    dec = sd.AutoDecoder(checks, n)
    padded = np.concatenate([syn, np.full((16, 1), 7, np.uint8)], axis=1)
    with pytest.raises(ValueError, match=rf"^syndromes must have shape \(batch, {m}\), got \[16, {m + 1}\]$"):
        dec.batch_decode(padded)
    expected = dec.batch_decode(syn)
    np.testing.assert_array_equal(dec.batch_decode_strided(padded), expected)
    np.testing.assert_array_equal(dec.batch_decode_strided(padded, stride=m + 1), expected)
    np.testing.assert_array_equal(dec.batch_decode_strided(syn), expected)
    # The aligned buffer passes the strict contract's stride test; its start depends on the allocator.
    buf = sd.aligned_syndrome_buffer(16, m)
    buf[:, :m] = syn
    if sd.syndrome_buffer_geometry(buf.reshape(-1))["simd_aligned"]:
        np.testing.assert_array_equal(dec.batch_decode_strided(buf, buf.shape[1], True), expected)
    assert dec.batch_decode_strided(np.zeros((0, m + 3), np.uint8)).shape == (0, n)


def test_auto_strided_batch_messages():
    checks, n = planar_code(3)
    m = len(checks)
    dec = sd.AutoDecoder(checks, n)
    raw = np.zeros(64 * 8 + 64, np.uint8)
    start = (-raw.ctypes.data) % 64
    aligned = raw[start:start + 64 * 8].reshape(8, 64)
    shifted = raw[start + 4:start + 4 + 60 * 8].reshape(8, 60)
    cases = [
        (dict(syndromes=np.zeros((m + 1, 3), np.uint8).T),
         "^syndromes must be C-contiguous: The given array is not contiguous or is misaligned.$"),
        (dict(syndromes=np.zeros((2, m + 1), np.uint8), stride=m),
         rf"^stride {m} must equal the array's row width {m + 1}$"),
        (dict(syndromes=np.zeros((2, m - 1), np.uint8)), rf"^stride {m - 1} is smaller than n_checks {m}$"),
        (dict(syndromes=shifted, require_alignment=True),
         r"^require_alignment: buffer starts at a 4-byte boundary, not 64\. Allocate with aligned_syndrome_buffer\(\), "
         r"or pass require_alignment=False \(unaligned input decodes correctly\)\.$"),
        (dict(syndromes=np.zeros((0, 64), np.uint8), require_alignment=True),
         "^require_alignment: buffer starts at a 1-byte boundary, not 64"),
        (dict(syndromes=raw[start:start + 8 * (m + 2)].reshape(8, m + 2), require_alignment=True),
         rf"^require_alignment: stride {m + 2} is not a multiple of 64, so only every 64th row would start aligned\. "
         rf"Use aligned_syndrome_buffer\(8, {m}\) for a padded stride\.$"),
    ]
    for kwargs, msg in cases:
        with pytest.raises(ValueError, match=msg):
            dec.batch_decode_strided(**kwargs)
    # Unaligned input is valid unless the caller asks for the strict contract.
    assert dec.batch_decode_strided(shifted).shape == (8, n)
    assert dec.batch_decode_strided(aligned, 64, True).shape == (8, n)
    with pytest.raises(TypeError, match="require_alignment"):
        dec.batch_decode_strided(aligned, 64, 1)


def test_auto_signature_docstrings_and_messages():
    assert str(inspect.signature(sd.AutoDecoder)) == (
        "(check_to_qubits, n_qubits=None, distance=5, noise_rate=0.01, batch_size=1, is_qldpc=False)")
    assert sd.AutoDecoder.__doc__ == ""
    assert sd.AutoDecoder.decode.__doc__ is None
    assert sd.AutoDecoder.batch_decode.__doc__.startswith("C2-01: batched decode `(batch, n_checks) -> (batch, n_qubits)`")
    assert "see [`simd_geometry`] for why rejecting it" in sd.AutoDecoder.batch_decode_strided.__doc__
    assert str(inspect.signature(sd.AutoDecoder.batch_decode_strided)) == (
        "(self, /, syndromes, stride=None, require_alignment=False)")
    with pytest.raises(ValueError, match="^check_to_qubits must be non-empty$"):
        sd.AutoDecoder([], is_qldpc=True)
    with pytest.raises(TypeError, match="is_qldpc"):
        sd.AutoDecoder([[0, 1]], is_qldpc=1)
    dec = sd.AutoDecoder([[0, 1], [1, 2]], 3)
    with pytest.raises(ValueError, match="^Invalid syndrome array: The given array is not contiguous"):
        dec.decode(np.zeros(4, np.uint8)[::2])
    with pytest.raises(ValueError, match="^Invalid syndromes array: The given array is not contiguous"):
        dec.batch_decode(np.zeros((2, 3), np.uint8).T)
    with pytest.raises(TypeError):
        dec.decode(np.zeros(2, np.int64))


# ---- TwoStageDecoder -----------------------------------------------------------------------

def css_like_code():
    """Z family: the d=3 planar code's checks; X family: horizontal pairs on the same nine qubits."""
    z_checks, n = planar_code(3)
    x_checks = [[r * 3 + c, r * 3 + c + 1] for r in range(3) for c in range(2)]
    return x_checks, z_checks, n


def test_two_stage_is_x_stage_then_residual_z_stage():
    x_checks, z_checks, n = css_like_code()
    # Interleave the families so that the syndrome layout (X bytes first) is exercised.
    checks, types = [], []
    for pair in itertools.zip_longest(x_checks, z_checks):
        for t, c in zip([1, 0], pair):
            if c is not None:
                checks.append(c)
                types.append(t)
    dec = sd.TwoStageDecoder(checks, types, n)
    assert (dec.n_qubits, dec.n_checks) == (n, len(checks))
    x_dec, z_dec = sd.BlossomDecoder(x_checks, n, None), sd.BlossomDecoder(z_checks, n, None)
    _, hz = syndromes_of(z_checks, n, np.zeros((1, n), np.uint8))
    rng = np.random.default_rng(2)
    syn = (rng.random((50, len(checks))) < 0.3).astype(np.uint8)
    batch = dec.batch_decode(syn)
    for s, out in zip(syn, batch):
        sx, sz = s[:len(x_checks)], s[len(x_checks):]
        cx = x_dec.decode(sx)
        residual = (sz.astype(np.int64) + hz.astype(np.int64) @ cx) % 2
        expected = cx ^ z_dec.decode(residual.astype(np.uint8))
        np.testing.assert_array_equal(out, expected)
        np.testing.assert_array_equal(dec.decode(s), expected)
        assert ((hz.astype(np.int64) @ out) % 2 == sz).all()


def test_two_stage_stage_kinds_agree_on_matching_codes():
    x_checks, z_checks, n = css_like_code()
    checks, types = x_checks + z_checks, [1] * len(x_checks) + [0] * len(z_checks)
    syn = (np.random.default_rng(4).random((30, len(checks))) < 0.2).astype(np.uint8)
    _, hz = syndromes_of(z_checks, n, np.zeros((1, n), np.uint8))
    for x, z in [("Sparse-Blossom", "UF"), ("uf", "sparse_blossom"), ("unionfind", "BP-OSD:0.01:2"),
                 (None, "bposd:abc")]:
        out = sd.TwoStageDecoder(checks, types, n, x, z).batch_decode(syn)
        # The Z part of every correction satisfies the Z checks whatever the stages.
        assert ((out.astype(np.int64) @ hz.T.astype(np.int64)) % 2 == syn[:, len(x_checks):]).all(), (x, z)


def test_two_stage_messages():
    checks, n = planar_code(3)
    cases = [
        (dict(check_types=[0] * len(checks)), "^TwoStageDecoder needs both X and Z checks$"),
        (dict(check_types=[1, 0]), rf"^check_types length 2 != check_to_qubits length {len(checks)}$"),
        (dict(check_types=[1, 0, 1, 0], x_decoder="Mystery-Box"),
         "^unknown stage decoder: mystery_box. Use blossom, sparse_blossom, unionfind, or bposd$"),
    ]
    for kwargs, msg in cases:
        with pytest.raises(ValueError, match=msg):
            sd.TwoStageDecoder(checks, **kwargs)
    hyper, hn = HYPEREDGE_CODE
    with pytest.raises(ValueError) as info:
        sd.TwoStageDecoder(hyper + [[0, 1]], [0, 0, 0, 1], hn, "blossom", "uf")
    assert str(info.value) == "UnionFind stage: " + hyperedge_message(hyper, hn)
    with pytest.raises(OverflowError):
        sd.TwoStageDecoder(checks, [256, 0, 1, 0])
    dec = sd.TwoStageDecoder(checks, [1, 0, 1, 0], n)
    with pytest.raises(ValueError, match="^Syndrome length mismatch: 3 != 4$"):
        dec.decode(np.zeros(3, np.uint8))
    with pytest.raises(ValueError, match=r"^Expected shape \(batch, 4\), got \[2, 5\]$"):
        dec.batch_decode(np.zeros((2, 5), np.uint8))
    with pytest.raises(ValueError, match="^Invalid syndromes: The given array is not contiguous"):
        dec.batch_decode(np.zeros((4, 2), np.uint8).T)
    assert str(inspect.signature(sd.TwoStageDecoder)) == (
        "(check_to_qubits, check_types, n_qubits=None, x_decoder='blossom', z_decoder='blossom')")
    assert sd.TwoStageDecoder.batch_decode.__doc__.startswith("Batch decode (NumPy 2D array, shape `(batch, n_checks)`).")
