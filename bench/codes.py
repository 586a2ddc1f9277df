"""Codes, noise, timing and the command line shared by the benchmarks."""
import argparse
import importlib
import json
import time

import numpy as np


def planar_code(d):
    """Z checks of the rotated planar surface code of odd distance d: every qubit touches at most
    two checks, boundary checks of weight two on the top and bottom rows."""
    checks = []
    for r in range(-1, d):
        for c in range(-1, d):
            if (r + c) % 2:
                continue
            inside = [(i, j) for i, j in [(r, c), (r, c + 1), (r + 1, c), (r + 1, c + 1)] if 0 <= i < d and 0 <= j < d]
            if len(inside) == 4 or (r in (-1, d - 1) and 0 <= c < d - 1):
                checks.append(sorted(i * d + j for i, j in inside))
    return checks, d * d


def parity_matrix(checks, n):
    h = np.zeros((len(checks), n), dtype=np.int64)
    for i, c in enumerate(checks):
        h[i, c] = 1
    return h


def sample(checks, n, p, shots, rng):
    """Bit-flip errors at rate p and their syndromes."""
    h = parity_matrix(checks, n)
    errors = (rng.random((shots, n)) < p).astype(np.uint8)
    return errors, (errors @ h.T % 2).astype(np.uint8), h


def logical_failures(d, errors, corrections, h):
    """Per shot: True when error + correction flips the logical (a Z string down column 0)."""
    residual = errors ^ corrections
    assert not ((residual.astype(np.int64) @ h.T) % 2).any(), "correction does not reproduce the syndrome"
    return residual[:, [r * d for r in range(d)]].sum(axis=1) % 2 == 1


def timed_single(dec, syndromes):
    """Corrections of `dec.decode` shot by shot, and the mean µs per shot."""
    t0 = time.perf_counter()
    out = [dec.decode(s) for s in syndromes]
    us = (time.perf_counter() - t0) / len(syndromes) * 1e6
    return np.array(out), us


def bench_args():
    """The benchmarks' command line: --quick (fewer shots) and --json PATH."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer shots, for a smoke run")
    ap.add_argument("--json", help="also write the rows to this JSON file")
    return ap.parse_args()


def write_rows(rows, path):
    """Writes the rows as JSON when a path was given."""
    if path:
        with open(path, "w") as f:
            json.dump(rows, f, indent=2)


def installed_peer(module):
    """An established peer package when it is installed in this environment (a benchmark-only
    dependency: `pip install -r bench/requirements.txt`), else None."""
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


def peer_matching():
    """The established matcher, or None."""
    return installed_peer("pymatching")


def peer_bposd():
    """The established BP-OSD package, or None."""
    return installed_peer("ldpc")
