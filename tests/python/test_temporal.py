"""SpaceTimeDecoder from Python: arguments and messages, the window, and many shots at once."""
import numpy as np
import pytest

import sylvix_decoder_v3 as sd
from conftest import planar_code

CHAIN = [[0, 1], [1, 2], [2, 3]]


def chain_decoder(rounds=3, p=0.01):
    return sd.SpaceTimeDecoder(CHAIN, [0, 0, 0], rounds, [p] * 4, [p] * 3)


def test_signature_docstrings_and_getters():
    assert sd.SpaceTimeDecoder.__text_signature__ == "(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)"
    assert sd.SpaceTimeDecoder.update.__doc__ == ("Ingest one raw syndrome round. Raises `ValueError` on a length\n"
                                                  "mismatch rather than panicking.")
    assert sd.SpaceTimeDecoder.reset.__doc__ == "Discard all buffered rounds, resetting to a fresh (empty) window."
    d = chain_decoder()
    assert (d.n_qubits, d.n_checks, d.n_rounds, d.n_rounds_buffered, d.fallback_count) == (4, 3, 3, 0, 0)
    assert d.last_decode_used_fallback is False


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((CHAIN, [0, 0], 3, [0.1] * 4, [0.1] * 3), {}, ValueError, "check_types length 2 must match check_to_qubits length 3"),
    ((CHAIN, [0, 0, 0], 0, [0.1] * 4, [0.1] * 3), {}, ValueError, "n_rounds must be > 0"),
    ((CHAIN, [0, 0, 0], 3, [0.1] * 4, [0.1, 1.0, 0.1]), {}, ValueError, "p_meas[1] = 1 must be in [0.0, 1.0)"),
    ((CHAIN, [0, 0, 0], 3, [0.1, float("nan"), 0.1, 0.1], [0.1] * 3), {}, ValueError,
     "p_data[1] = NaN must be in [0.0, 1.0)"),
    ((CHAIN, [0, 0, 0], 3, [0.1] * 4, [0.1] * 3), {"n_qubits": 5}, ValueError, "p_data length 4 must match n_qubits 5"),
    ((CHAIN, [2, 2, 2], 3, [0.1] * 4, [0.1] * 3), {}, ValueError, "no non-empty check lattice could be built"),
    ((CHAIN, [0, 256, 0], 3, [0.1] * 4, [0.1] * 3), {}, OverflowError, None),
    ((CHAIN, [0, 0, 0], -1, [0.1] * 4, [0.1] * 3), {}, OverflowError, None),
    ((CHAIN, [0, 0, 0], 3, "abc", [0.1] * 3), {}, TypeError, None),
])
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        sd.SpaceTimeDecoder(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_window_updates_and_fallback():
    d = chain_decoder(rounds=2)
    assert d.decode_history().tolist() == [0, 0, 0, 0]
    for r in ([0, 1, 1], [0, 1, 1], [0, 1, 1]):
        d.update(np.array(r, np.uint8))
    assert d.n_rounds_buffered == 2
    # A data error on qubit 2 before the window: events in the oldest round only, paired in space.
    assert d.decode_history().tolist() == [0, 0, 1, 0]
    with pytest.raises(ValueError, match=r"^round_syndrome length 2 must match n_checks 3$"):
        d.update(np.zeros(2, np.uint8))
    with pytest.raises(ValueError, match=r"^Invalid syndrome: "):
        d.update(np.zeros(6, np.uint8)[::2])
    assert d.n_rounds_buffered == 2
    # A defect on a check of no lattice always ends in the fallback; reset keeps the count.
    typed = sd.SpaceTimeDecoder(CHAIN, [0, 0, 2], 2, [0.05] * 4, [0.05] * 3)
    typed.update(np.array([0, 0, 1], np.uint8))
    typed.decode_history()
    assert typed.last_decode_used_fallback and typed.fallback_count == 1
    typed.reset()
    assert typed.n_rounds_buffered == 0 and typed.fallback_count == 1


def phenomenological(checks, n, rounds, p, shots, rng):
    """Shots of `rounds` noisy measurements: data errors accumulate round by round, each
    measurement flips with probability p. Returns (histories, final data errors)."""
    h = np.zeros((len(checks), n), np.int64)
    for i, c in enumerate(checks):
        h[i, c] = 1
    data = np.zeros((shots, n), np.uint8)
    hist = np.zeros((shots, rounds, len(checks)), np.uint8)
    for t in range(rounds):
        data ^= (rng.random((shots, n)) < p).astype(np.uint8)
        syn = (data.astype(np.int64) @ h.T % 2).astype(np.uint8)
        hist[:, t] = syn ^ (rng.random(syn.shape) < p).astype(np.uint8)
    return hist, data


def test_decode_histories_rows_equal_single_decodes():
    checks, n = planar_code(5)
    m = len(checks)
    d = sd.SpaceTimeDecoder(checks, [0] * m, 5, [0.02] * n, [0.02] * m)
    hist, _ = phenomenological(checks, n, 5, 0.02, 60, np.random.default_rng(3))
    d.update(np.ones(m, np.uint8))  # the batch leaves this window alone
    out = d.decode_histories(hist)
    assert out.shape == (60, n) and d.n_rounds_buffered == 1
    single = sd.SpaceTimeDecoder(checks, [0] * m, 5, [0.02] * n, [0.02] * m)
    for shot, row in zip(hist, out):
        single.reset()
        for r in shot:
            single.update(r)
        np.testing.assert_array_equal(row, single.decode_history())
    assert d.decode_histories(np.zeros((0, 5, m), np.uint8)).shape == (0, n)


def test_decode_histories_refuses_bad_arrays():
    d = chain_decoder()
    with pytest.raises(ValueError, match=r"^histories must have shape \(shots, 3, 3\), got \[2, 3, 4\]$"):
        d.decode_histories(np.zeros((2, 3, 4), np.uint8))
    with pytest.raises(TypeError):
        d.decode_histories(np.zeros((2, 3, 3), np.int64))
    with pytest.raises(TypeError):
        d.decode_histories(np.zeros((3, 3), np.uint8))
    with pytest.raises(ValueError, match=r"^Invalid histories: "):
        d.decode_histories(np.zeros((2, 3, 6), np.uint8)[:, :, ::2])


def test_space_time_decoding_beats_the_last_round_alone():
    # Under measurement noise the last round alone misleads a decoder; the history does not. A shot
    # fails when the residual error has a syndrome or flips the logical operator.
    checks, n = planar_code(5)
    m = len(checks)
    p, rounds = 0.01, 5
    hist, data = phenomenological(checks, n, rounds, p, 3000, np.random.default_rng(8))
    d = sd.SpaceTimeDecoder(checks, [0] * m, rounds, [p] * n, [p] * m)
    ours = d.decode_histories(hist)
    last = sd.BlossomDecoder(checks, n, None).batch_decode(np.ascontiguousarray(hist[:, -1]))
    h = np.zeros((m, n), np.int64)
    for i, c in enumerate(checks):
        h[i, c] = 1

    def failure_rate(correction):
        residual = data ^ correction
        left = (residual.astype(np.int64) @ h.T % 2).any(axis=1)
        return (left | (residual[:, [r * 5 for r in range(5)]].sum(axis=1) % 2 == 1)).mean()

    assert failure_rate(ours) < 0.8 * failure_rate(last)


# ---- SlidingWindowDecoder and StreamingDecoder ----------------------------------------------

SW_MIXED = ("check_types, p_data and p_meas must be provided together (space-time mode) or all omitted "
            "(legacy decay mode)")
SR_MIXED = ("check_types, p_data and p_meas must be provided together (space-time mode) or all omitted "
            "(legacy OR mode)")
RATES = {"check_types": [0, 0, 0], "p_data": [0.01] * 4, "p_meas": [0.01] * 3}


def test_legacy_modes_warn_and_a_raising_filter_stops_construction():
    import warnings
    for cls, word in ((sd.SlidingWindowDecoder, "decay"), (sd.StreamingDecoder, "OR")):
        with pytest.warns(DeprecationWarning, match=f"uses deprecated {word} accumulation"):
            dec = cls(CHAIN)
        assert not dec.is_space_time
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning):
                cls(CHAIN)
            assert cls(CHAIN, **RATES).is_space_time  # no warning in space-time mode
    with pytest.raises(ValueError) as info:
        sd.SlidingWindowDecoder(CHAIN, check_types=[0, 0, 0])
    assert str(info.value) == SW_MIXED
    with pytest.raises(ValueError) as info:
        sd.StreamingDecoder(CHAIN, p_data=[0.1] * 4, p_meas=[0.1] * 3)
    assert str(info.value) == SR_MIXED


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_sliding_window_messages_and_space_time_mode():
    with pytest.raises(ValueError, match=r"^window_size must be > 0$"):
        sd.SlidingWindowDecoder(CHAIN, window_size=0)
    with pytest.raises(ValueError, match=r"^decay_factors\[0\] must be in \[0\.0, 1\.0\]$"):
        sd.SlidingWindowDecoder(CHAIN, decay_factor=1.5)
    legacy = sd.SlidingWindowDecoder(CHAIN, decay_factor=1)
    assert legacy.decay_factor == 1.0 and legacy.window_size == 10
    with pytest.raises(ValueError, match=r"^Expected syndrome length 3, got 2$"):
        legacy.update(np.zeros(2, np.uint8))
    assert legacy.current_round == 0
    legacy.update(np.array([0, 1, 0], np.uint8))
    assert [bytes(r) for r in legacy.detector_history()] == [bytes([0, 1, 0])]
    legacy.flush()
    assert legacy.current_round == 0 and legacy.decode().tolist() == [0, 0, 0, 0]
    st = sd.SlidingWindowDecoder(CHAIN, window_size=3, **RATES)
    twin = sd.SpaceTimeDecoder(CHAIN, [0, 0, 0], 3, [0.01] * 4, [0.01] * 3)
    for r in ([0, 1, 1], [0, 1, 1], [1, 0, 0], [0, 0, 1]):
        r = np.array(r, np.uint8)
        twin.update(r)
        np.testing.assert_array_equal(st.update(r), twin.decode_history())
    assert st.decay_factor == 1.0 and st.detector_history() == [] and st.current_round == 4


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_streaming_decode_rounds_equals_updates_and_checks_its_array():
    rng = np.random.default_rng(2)
    rows = rng.integers(0, 3, (7, 3)).astype(np.uint8)
    for kwargs in ({"history_size": 2}, dict(history_size=4, **RATES)):
        block, step = sd.StreamingDecoder(CHAIN, **kwargs), sd.StreamingDecoder(CHAIN, **kwargs)
        for t in range(len(rows) + 1):
            want = np.zeros(4, np.uint8)
            step.flush()
            for r in rows[:t]:
                want = step.update(r)
            np.testing.assert_array_equal(block.decode_rounds(np.ascontiguousarray(rows[:t])), want)
            assert block.detector_history() == step.detector_history()
    dec = sd.StreamingDecoder(CHAIN, history_size=2)
    with pytest.raises(ValueError, match=r"^rounds must have shape \(n_rounds, 3\), got \[3, 4\]$"):
        dec.decode_rounds(np.zeros((3, 4), np.uint8))
    with pytest.raises(ValueError, match=r"^Invalid rounds array \(must be C-contiguous\): "):
        dec.decode_rounds(np.zeros((3, 6), np.uint8)[:, ::2])
    with pytest.raises(ValueError, match=r"^history_size must be > 0$"):
        sd.StreamingDecoder(CHAIN, history_size=0)
    with pytest.raises(ValueError, match=r"^n_rounds must be > 0$"):
        sd.StreamingDecoder(CHAIN, history_size=0, **RATES)
