"""Decoders for stim detector error models and sinter sampling runs.

``sinter_decoders()`` returns one ``sinter.Decoder`` per decoder family, keyed by name, so that
``sinter.collect(..., custom_decoders=sylvix_decoder_v3.sinter.sinter_decoders())`` decodes with
them. ``from_detector_error_model`` turns a model into check lists, weights and an observable
matrix; ``from_check_matrix`` turns a NumPy or SciPy parity-check matrix into check lists.

stim and sinter are optional (``pip install sylvix_decoder_v3[sinter]``): this module imports
without them, and only the sinter classes need them. Importing ``sylvix_decoder_v3`` alone never
imports this module.
"""
from __future__ import annotations

import math
import pathlib
from typing import Any, NamedTuple

import numpy as np

from . import ObservableDecoder

try:  # the base classes sinter checks for; plain objects when sinter is absent
    import sinter as _sinter

    _DecoderBase: Any = _sinter.Decoder
    _CompiledBase: Any = _sinter.CompiledDecoder
except ImportError:  # pragma: no cover - exercised only without the extra
    _sinter = None
    _DecoderBase = object
    _CompiledBase = object

__all__ = ["DetectorModelColumns", "SylvixSinterDecoder", "CompiledSylvixDecoder", "from_detector_error_model",
           "from_check_matrix", "sinter_decoders"]

FAMILIES = ("unionfind", "blossom", "sparse_blossom", "cascade", "bposd", "auto")


class DetectorModelColumns(NamedTuple):
    """A detector error model as a decoding problem.

    check_to_qubits: one list per detector, the columns (error mechanisms) that flip it.
    weights: float64, one per column, ln((1 - p) / p) (0 for p >= 1/2).
    observables: uint8 matrix (n_observables, n_columns); row k marks the columns that flip observable k.
    """
    check_to_qubits: list[list[int]]
    weights: np.ndarray
    observables: np.ndarray


def _weight(p: float) -> float:
    # p >= 1/2 is no evidence for a minimum-weight decoder (an exact treatment would flip the
    # syndrome deterministically, which a matching graph cannot express): weight 0, never negative.
    return math.log((1.0 - p) / p) if p < 0.5 else 0.0


def from_detector_error_model(dem: Any, *, split_decomposed: bool = True) -> DetectorModelColumns:
    """Check lists, weights and observable matrix of a ``stim.DetectorErrorModel``.

    Every error mechanism becomes a column. With ``split_decomposed`` (for matching and
    Union-Find), each ``^``-separated component of a decomposed mechanism is a column of its own
    with the mechanism's probability; without it, the components are combined into one column
    (the full hyperedge, for BP-OSD). Columns with the same detectors and observables are merged,
    their probabilities combined as independent flips: p = p1 (1 - p2) + p2 (1 - p1).
    Mechanisms of probability 0 never happen and are dropped, as are components that flip no
    detector (no decoder can see them). Probabilities at or above 1/2 get weight 0.
    """
    n_det = int(dem.num_detectors)
    n_obs = int(dem.num_observables)
    columns: dict[tuple[tuple[int, ...], tuple[int, ...]], int] = {}
    probs: list[float] = []
    keys: list[tuple[tuple[int, ...], tuple[int, ...]]] = []
    for inst in dem.flattened():
        if inst.type != "error":
            continue
        p = float(inst.args_copy()[0])
        if not 0.0 <= p <= 1.0:
            raise ValueError(f"error probability {p} is outside [0, 1]")
        if p == 0.0:
            continue
        parts: list[tuple[set[int], set[int]]] = [(set(), set())]
        for t in inst.targets_copy():
            if t.is_separator():
                if split_decomposed:
                    parts.append((set(), set()))
            elif t.is_relative_detector_id():
                parts[-1][0].symmetric_difference_update((t.val,))
            elif t.is_logical_observable_id():
                parts[-1][1].symmetric_difference_update((t.val,))
        for dets, obs in parts:
            if not dets:
                continue
            key = (tuple(sorted(dets)), tuple(sorted(obs)))
            col = columns.get(key)
            if col is None:
                columns[key] = len(probs)
                probs.append(p)
                keys.append(key)
            else:
                q = probs[col]
                probs[col] = q * (1.0 - p) + p * (1.0 - q)
    checks: list[list[int]] = [[] for _ in range(n_det)]
    observables = np.zeros((n_obs, len(keys)), dtype=np.uint8)
    for col, (dets, obs) in enumerate(keys):
        for d in dets:
            checks[d].append(col)
        for o in obs:
            observables[o, col] = 1
    weights = np.array([_weight(p) for p in probs], dtype=np.float64)
    return DetectorModelColumns(checks, weights, observables)


def _is_graph_like(check_to_qubits: list[list[int]], n_columns: int) -> bool:
    counts = np.zeros(n_columns, dtype=np.int64)
    for row in check_to_qubits:
        counts[row] += 1
    return bool((counts <= 2).all())


def from_check_matrix(H: Any) -> tuple[list[list[int]], int]:
    """``(check_to_qubits, n_qubits)`` of a parity-check matrix: a 2-D NumPy array (any integer,
    boolean or float dtype) or a SciPy sparse matrix or array (CSR, CSC or any other format).

    Row i lists the columns where H[i] is 1, in increasing order; n_qubits is the column count.
    Entries must be 0 or 1: anything else is a ValueError naming its position. Explicitly stored
    zeros of a sparse matrix are zeros (left out); duplicate sparse entries are summed first, as
    SciPy defines them, so two stored ones at one position are a 2 and refused.
    """
    if hasattr(H, "tocsr") and hasattr(H, "nnz"):
        csr = H.tocsr()
        if not csr.has_canonical_format:
            csr = csr.copy()
            csr.sum_duplicates()
        data = np.asarray(csr.data)
        bad = np.flatnonzero((data != 0) & (data != 1))
        if bad.size:
            k = int(bad[0])
            row = int(np.searchsorted(csr.indptr, k, side="right") - 1)
            raise ValueError(f"check matrix entries must be 0 or 1, found {data[k]} at ({row}, {int(csr.indices[k])})")
        n_rows, n_cols = (int(x) for x in csr.shape)
        indptr, indices = csr.indptr, csr.indices
        keep = data != 0
        checks = []
        for i in range(n_rows):
            lo, hi = int(indptr[i]), int(indptr[i + 1])
            checks.append(indices[lo:hi][keep[lo:hi]].tolist())
        return checks, n_cols
    arr = np.asarray(H)
    if arr.ndim != 2:
        raise ValueError(f"check matrix must have 2 dimensions, got {arr.ndim}")
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"check matrix must hold numbers, got dtype {arr.dtype}")
    bad = np.argwhere((arr != 0) & (arr != 1))
    if bad.size:
        r, c = (int(x) for x in bad[0])
        raise ValueError(f"check matrix entries must be 0 or 1, found {arr[r, c]} at ({r}, {c})")
    return [np.flatnonzero(row).tolist() for row in arr], int(arr.shape[1])


class CompiledSylvixDecoder(_CompiledBase):
    """A decoder compiled for one detector error model: bit-packed detection events in,
    bit-packed observable predictions out, the whole batch in native code on all cores."""

    def __init__(self, native: ObservableDecoder):
        self.native = native

    def decode_shots_bit_packed(self, *, bit_packed_detection_event_data: np.ndarray) -> np.ndarray:
        data = bit_packed_detection_event_data
        if isinstance(data, np.ndarray) and not data.flags.c_contiguous:
            data = np.ascontiguousarray(data)
        return self.native.decode_shots_bit_packed(data)


class SylvixSinterDecoder(_DecoderBase):
    """A ``sinter.Decoder`` for one family: 'unionfind', 'blossom', 'sparse_blossom', 'cascade',
    'bposd' or 'auto' (sparse blossom when the split model is graph-like, else BP-OSD)."""

    def __init__(self, decoder: str = "auto", *, osd_order: int = 0):
        if decoder not in FAMILIES:
            raise ValueError(f"unknown decoder '{decoder}': expected one of {', '.join(FAMILIES)}")
        self.decoder = decoder
        self.osd_order = osd_order

    def __repr__(self) -> str:
        return f"SylvixSinterDecoder({self.decoder!r})"

    def compile_for_columns(self, dem: Any) -> ObservableDecoder:
        family = self.decoder
        cols = from_detector_error_model(dem, split_decomposed=family != "bposd")
        if family == "auto":
            if _is_graph_like(cols.check_to_qubits, cols.weights.size):
                family = "sparse_blossom"
            else:
                family = "bposd"
                cols = from_detector_error_model(dem, split_decomposed=False)
        observables = [np.flatnonzero(row).tolist() for row in cols.observables]
        return ObservableDecoder(cols.check_to_qubits, int(cols.weights.size), cols.weights, observables, family,
                                 self.osd_order)

    def compile_decoder_for_dem(self, *, dem: Any) -> CompiledSylvixDecoder:
        return CompiledSylvixDecoder(self.compile_for_columns(dem))

    def decode_via_files(self, *, num_shots: int, num_dets: int, num_obs: int, dem_path: pathlib.Path,
                         dets_b8_in_path: pathlib.Path, obs_predictions_b8_out_path: pathlib.Path,
                         tmp_dir: pathlib.Path) -> None:
        import stim

        native = self.compile_for_columns(stim.DetectorErrorModel.from_file(dem_path))
        dets = np.fromfile(dets_b8_in_path, dtype=np.uint8).reshape(num_shots, (num_dets + 7) // 8)
        native.decode_shots_bit_packed(dets).tofile(obs_predictions_b8_out_path)


def sinter_decoders(*, osd_order: int = 0) -> dict[str, SylvixSinterDecoder]:
    """Every family as a sinter decoder, keyed 'sylvix_<family>', for ``custom_decoders``."""
    return {f"sylvix_{family}": SylvixSinterDecoder(family, osd_order=osd_order) for family in FAMILIES}
