#!/usr/bin/env python3
"""Fuzz driver that keeps the sylvix_decoder_v3 Python module crash-free.

    python tests/fuzz/fuzz_module.py --seed S --calls N [--timeout-per-call T] [--mem-limit-gib G]

Every public function, class, method and getter of the module is found by introspection
(`dir()`, the classes' own attributes and their text signatures) and called with random and
adversarial arguments: wrong types, objects whose `__index__` / `__float__` raise or mutate the
list they sit in, check lists of many shapes and sizes, NumPy arrays of the wrong dtype, number of
dimensions, length, layout or writability, syndromes holding bytes other than 0/1, non-finite
weights, huge and negative counts, and valid small codes so that the decoding paths run too.
Argument hints are keyed by parameter name; a parameter without a hint gets generic values.

Work is cut into cases. A case is one call of a module function, or one constructor call followed
by a few calls of the new object's methods and getters (sometimes from a second thread, or with an
argument whose conversion resizes an array passed in the same call). Case `i` of seed `S` is
generated as Python source from `random.Random(f"{S}/{i}")` alone, so any case can be regenerated
and printed as a stand-alone reproducer (`--case i`). `--calls` counts the calls into the module.

A parent process runs the cases in a child worker limited by RLIMIT_AS (4 GiB by default, so a
call that tries to allocate gigabytes fails fast). Before each call the child reports its position
on a pipe, so the parent can name the call that crashed the child or went silent for longer than
the per-call timeout; it then restarts a child at the next case. The summary prints one reproducer per
distinct finding, without the calls that came before the failing one when it fails alike without
them.

Findings:
  crash        the child died (signal, abort, std::terminate, a fatal Python error);
  hang         one call ran longer than --timeout-per-call seconds;
  SystemError  a C-level call returned an inconsistent result (e.g. NULL without an exception);
  base         an exception outside Exception (KeyboardInterrupt, SystemExit, ...);
  panic        the module's PanicException (it derives from BaseException) for anything other
               than what it is documented for: "NotWriteable" / "AlreadyBorrowed" for caller-owned
               arrays and the cross-thread refusal.
Any ordinary Exception (TypeError, ValueError, OverflowError, MemoryError, ...) is fine.

GPU classes: when SYLVIX_CUDA_DRIVER_LIBRARY is unset and the tests' CUDA driver is built
(build/native/libsylvix_test_cuda_driver.so, or $SYLVIX_TEST_CUDA_DRIVER), the workers select it, so
that the GPU decoders are built and decode (kernels run on the host) instead of failing at once
for want of a driver. Reproducers then need the same variable.

Exit status: 0 when nothing was found, 1 when something was, 2 when the run could not be made.
"""

import argparse
import inspect
import os
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import types

MODULE = "sylvix_decoder_v3"

# Blocks or serves: never called. LERBenchmark.run_all takes no input and runs for seconds.
SKIP = re.compile(r"server|mcp|listen|socket|stdin|^run_all$", re.IGNORECASE)

# PanicException messages the module documents as its answer to a misused caller-owned array or
# an object used off its owner thread; every other panic is an internal failure.
INTENDED_PANICS = re.compile(r"^(NotWriteable|AlreadyBorrowed)$|is bound to the thread that created it")

# Buffers sized from a decoder's getters are capped so a decoder that accepted a huge n_qubits
# does not make the driver itself allocate gigabytes.
SIZE_CAP = 1 << 20

# ---- Helpers available to every case -------------------------------------------------------
# A reproducer carries the definitions of the ones its case mentions.

HELPERS = {
    "_bits": """\
def _bits(shape, seed, values=(0, 1)):
    # uint8 array of the given shape drawn from `values`, reproducible from `seed`.
    return np.random.default_rng(seed).choice(np.array(values, np.uint8), size=shape)
""",
    "_sparse": """\
def _sparse(shape, seed, p):
    # uint8 array of the given shape, each byte 1 with probability p.
    return (np.random.default_rng(seed).random(shape) < p).astype(np.uint8)
""",
    "_ro": """\
def _ro(a):
    a.flags.writeable = False
    return a
""",
    "_misaligned": """\
def _misaligned(n, dtype):
    # A 1-D array of n elements whose data starts one byte past an aligned address.
    raw = np.zeros(n * np.dtype(dtype).itemsize + 1, np.uint8)
    return raw[1:].view(dtype)
""",
    "_sizes": """\
def _sizes(obj, nc, nq):
    nc = getattr(obj, "n_checks", nc)
    nq = getattr(obj, "n_qubits", nq)
    return min(nc, %d), min(nq, %d)
""" % (SIZE_CAP, SIZE_CAP),
    "Idx": """\
class Idx:
    def __init__(self, v):
        self.v = v
    def __index__(self):
        return self.v
    def __float__(self):
        return float(self.v)
""",
    "Bad": """\
class Bad:
    # Conversion to int or float raises.
    def __index__(self):
        raise ValueError("no index")
    def __float__(self):
        raise ValueError("no float")
""",
    "Mut": """\
class Mut:
    # Converting it changes `target` (the list it sits in, or a list around that): `how` is
    # "clear", "grow", "shrink" or "swap"; then it converts to `v`.
    def __init__(self, target, how, v):
        self.target, self.how, self.v = target, how, v
    def _mutate(self):
        t = self.target
        if self.how == "clear":
            t.clear()
        elif self.how == "grow":
            t.extend([self.v] * 1000)
        elif self.how == "shrink":
            del t[len(t) // 2:]
        elif self.how == "swap":
            t[:] = [object()] * len(t)
    def __index__(self):
        self._mutate()
        return int(self.v)
    def __float__(self):
        self._mutate()
        return float(self.v)
""",
    "Reenter": """\
class Reenter:
    # Converting it calls back into the module first (ordinary errors of the callback ignored).
    def __init__(self, fn, v):
        self.fn, self.v = fn, v
    def _call(self):
        try:
            self.fn()
        except Exception:
            pass
    def __index__(self):
        self._call()
        return int(self.v)
    def __float__(self):
        self._call()
        return float(self.v)
""",
    "LyingSeq": """\
class LyingSeq:
    # A sequence whose length promises more items than indexing delivers.
    def __init__(self, items, claimed):
        self.items, self.claimed = list(items), claimed
    def __len__(self):
        return self.claimed
    def __getitem__(self, i):
        return self.items[i]
""",
    "_planar": """\
def _planar(d):
    # Z checks of the rotated planar code of odd distance d on d*d qubits.
    checks = []
    for r in range(-1, d):
        for c in range(-1, d):
            if (r + c) % 2:
                continue
            cell = [(i, j) for i, j in ((r, c), (r, c + 1), (r + 1, c), (r + 1, c + 1))
                    if 0 <= i < d and 0 <= j < d]
            if len(cell) == 4 or (r in (-1, d - 1) and 0 <= c < d - 1):
                checks.append(sorted(i * d + j for i, j in cell))
    return checks
""",
    "_ldpc": """\
def _ldpc(n_qubits, n_checks, seed, col_weight):
    # Each qubit in `col_weight` distinct random checks; empty checks dropped.
    rng = np.random.default_rng(seed)
    rows = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        for c in rng.choice(n_checks, size=min(col_weight, n_checks), replace=False):
            rows[int(c)].append(q)
    return [r for r in rows if r]
""",
    "_concurrent": """\
def _concurrent(f, g):
    # Runs f on a second thread while g runs here; re-raises the most serious failure.
    import threading
    errors = []
    def run(fn):
        try:
            fn()
        except BaseException as e:
            errors.append(e)
    t = threading.Thread(target=run, args=(f,))
    t.start()
    run(g)
    t.join()
    rank = lambda e: (isinstance(e, Exception), not isinstance(e, SystemError))
    if errors:
        raise sorted(errors, key=rank)[0]
""",
    "_wpath": """\
def _wpath(name):
    # A path in this worker's own scratch folder (removed at exit), shared by the cases it runs.
    import atexit, os, shutil, tempfile
    global _WDIR
    if "_WDIR" not in globals():
        _WDIR = tempfile.mkdtemp(prefix="sylvix_fuzz_")
        atexit.register(shutil.rmtree, _WDIR, True)
    return os.path.join(_WDIR, name)
""",
    "_off_thread": """\
def _off_thread(fn):
    # Calls fn on a new thread and re-raises what it raised.
    import threading
    errors = []
    def run():
        try:
            fn()
        except BaseException as e:
            errors.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if errors:
        raise errors[0]
""",
}

PRELUDE = "import numpy as np\nimport %s as sd\n" % MODULE


def helper_source(text):
    """The helper definitions that `text` uses, in a fixed order."""
    used = [name for name in HELPERS if re.search(r"\b%s\b" % re.escape(name), text)]
    return "".join(HELPERS[name] for name in used)


# ---- Introspection ------------------------------------------------------------------------


class Member:
    def __init__(self, name, kind, params):
        self.name, self.kind, self.params = name, kind, params  # params: [(name, has_default)] or None


class Target:
    def __init__(self, name, kind, params, members=()):
        self.name, self.kind, self.params, self.members = name, kind, params, list(members)


def signature_params(obj, drop_self):
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    params = [(p.name, p.default is not inspect.Parameter.empty) for p in sig.parameters.values()
              if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    if drop_self and params and params[0][0] in ("self", "$self"):
        params = params[1:]
    return params


def discover(mod):
    targets = []
    for name in sorted(dir(mod)):
        if name.startswith("_") or SKIP.search(name):
            continue
        obj = getattr(mod, name)
        if isinstance(obj, type):
            if issubclass(obj, BaseException):
                continue
            members = []
            for attr, value in sorted(vars(obj).items()):
                if attr.startswith("_") or SKIP.search(attr):
                    continue
                if isinstance(value, (property, types.GetSetDescriptorType, types.MemberDescriptorType)):
                    members.append(Member(attr, "getter", None))
                elif callable(value):
                    members.append(Member(attr, "method", signature_params(value, drop_self=True)))
            targets.append(Target(name, "class", signature_params(obj, drop_self=False), members))
        elif callable(obj):
            targets.append(Target(name, "function", signature_params(obj, drop_self=False)))
    return targets


# ---- Case generation ------------------------------------------------------------------------

NAN, INF = "float('nan')", "float('inf')"

HUGE_INTS = ["2**31 - 1", "2**31", "2**32 - 1", "2**32", "2**63 - 1", "2**63", "2**64 - 1", "2**64",
             "-1", "-2**63", "10**30"]
GENERIC = ["None", "True", "0", "-1", "1", "2**32 - 1", "2**64", "-2**63", "1.5", NAN, INF, "''", "'abc'",
           "'\\ud800'", "b'\\x00\\x01'", "bytearray(b'\\x01')", "[]", "[[]]", "{}", "{'a': 1}", "()", "object()",
           "Idx(3)", "Idx(2**64)", "Bad()", "np.int64(-1)", "np.uint64(2**64 - 1)", "np.float32('nan')",
           "complex(1, 2)", "range(5)", "memoryview(b'ab')", "len", "Ellipsis", "10**400",
           "iter([1, 2])", "np.zeros(3, np.uint8)", "np.zeros((2, 2))", "np.array(3.0)", "[None]", "[1, 'a']",
           "LyingSeq([1, 2], 10)", "(x for x in [1])", "{0, 1}", "np.bool_(True)", "-0.0", "1e308",
           "5e-324", "'blossom'", "[0.5] * 4", "[[0, 1], [1, 2]]"]

# Valid codes: (expression of the check list, expression of n_qubits).
VALID_CODES = [
    ("[[0, 1], [1, 2], [2, 3]]", "4"),
    ("[[0, 1]]", "2"),
    ("[[0], [0, 1], [1]]", "2"),
    ("[[i, (i + 1) % 5] for i in range(5)]", "5"),
    ("[[i, (i + 1) % 12] for i in range(12)]", "12"),
    ("[[i, i + 1] for i in range(30)]", "31"),
    ("_planar(3)", "9"),
    ("_planar(5)", "25"),
    ("_planar(7)", "49"),
    ("[[0, 1, 2], [1, 2, 3], [2, 3, 4], [0, 3, 4]]", "5"),
    ("[[0, 1, 2, 3], [2, 3, 4, 5], [4, 5, 6, 0]]", "7"),
    ("_ldpc(24, 12, 7, 3)", "24"),
    ("_ldpc(40, 20, 11, 2)", "40"),
]
# Codes made by the module's own generators: (call, distances).
GENERATED_CODES = [
    ("sd.py_generate_repetition_code_checks(%d)", (2, 3, 5, 9)),
    ("sd.py_generate_ring_code_checks(%d)", (3, 4, 7)),
    ("sd.py_generate_surface_code_checks(%d)", (2, 3, 4)),
    ("sd.py_generate_toy_code_checks(%d)", (3, 5)),
    ("sd.py_generate_triangular_color_code_4_8_8_checks(%d)", (3, 5)),
]
# Large codes (thousands of checks, or a qubit in thousands of checks).
LARGE_CODES = [
    ("[[i, i + 1] for i in range(5000)]", "5001"),
    ("[[0, i] for i in range(1, 3000)]", "3000"),
    ("[[0]] * 3000", "1"),
    ("[list(range(3000))]", "3000"),
    ("[[i, (i + 1) % 4000] for i in range(4000)]", "4000"),
    ("[[i % 50, 50 + i] for i in range(2500)]", "2550"),
    ("_ldpc(2000, 1000, 5, 3)", "2000"),
]
# Large check lists passed in place of the case's code.
LARGE_LISTS = ["[[i, i + 1] for i in range(0, 20000, 2)]", "[[0, 1]] * 2000", "[[i] for i in range(3000)]",
               "[list(range(0, 6000, 2))]", "[[i, i + 1] for i in range(20000)]", "[[i, 2**32 - 2] for i in range(2000)]"]
# Class-name fragments of decoders whose decoding cost grows fast with the code (elimination,
# tables, exhaustive repair): on large codes they only see the all-zero syndrome.
HEAVY = ("BPOSD", "Ambiguity", "Lookup", "TwoStage", "Cascade", "Auto", "Observable")

STRING_CHOICES = {
    "bp_method": ["'exact'", "'min_sum'", "'relay'"],
    "escalation": ["'blossom'", "'bposd'"],
    "hyperedge_policy": ["'reject'", "'best_effort_verified'"],
    "x_decoder": ["'blossom'", "'sparse_blossom'", "'uf'", "'bposd:0.01:2'", "'relay'", "'blossom:2.5'"],
    "z_decoder": ["'blossom'", "'sparseblossom'", "'unionfind'", "'bp_osd:0.05:1'", "'bposd'"],
    "decoder": ["'auto'", "'unionfind'", "'blossom'", "'sparse_blossom'", "'cascade'", "'bposd'"],
}
BAD_STRINGS = ["''", "'x'", "'BLOSSOM'", "'blossom\\x00'", "'\\ud800'", "'é' * 3", "'a' * 100000", "'bposd:'",
               "'bposd:nan:99999999999999999999'", "'bposd:-1:-1'", "'bposd:1e400:18446744073709551616'",
               "'blossom:inf'", "'blossom:-0'", "'uf:1:2:3:4'", "':::'", "'bposd::'", "'relay:0.5:4294967296'",
               "'sparse_blossom:nan'", "'min_sum '", "b'exact'", "1", "['exact']"]

FLOATS_VALID = ["0.01", "0.05", "0.1", "0.001", "0.3"]
FLOATS_BAD = [NAN, INF, "-" + INF, "-0.01", "0.0", "1.0", "1.5", "5e-324", "1e-300", "1e300", "-1e300", "2",
              "10**400", "True", "'0.1'", "None", "Bad()", "Idx(1)", "np.float64('nan')", "np.float32(0.1)",
              "[0.1]", "np.array([0.1])", "-0.0"]
WEIGHT_VALUES = ["1.0", "0.5", "2.0", "0.0", "-1.0", NAN, INF, "-" + INF, "5e-324", "1e308", "1e-308", "-0.0",
                 "1e15", "3"]

# Networks cost time in proportion to edges x hidden width squared, every sample and epoch: the
# neural classes get small codes only, small widths and few samples and epochs.
NEURAL = ("DetectorGraph", "GNNPredecoder", "GNNTrainer", "HybridDecoder", "NeuralPredecoder")
TRAINING_COUNTS = ("n_samples", "n_epochs", "max_bp_iter")

COUNT_LIMITS = {"n_samples": 6, "n_epochs": 4, "max_bp_iter": 20, "hidden_size": 12, "gnn_hidden_size": 12,
                "n_layers": 3, "gnn_n_layers": 3, "node_feat_dim": 13, "edge_feat_dim": 8, "n_input": 40,
                "n_output": 40, "n_hidden1": 20, "n_hidden2": 20, "osd_order": 6, "max_cluster_size": 14, "max_entries": 5000, "max_iterations": 60, "k": 8,
                "max_accept_weight": 10, "batch_size": 5000, "distance": 12, "rounds": 4, "degree": 6,
                "shots": 300, "n_checks": 300, "num_shots": 6, "stride": 80}


class Gen:
    """Generates the source of one case."""

    def __init__(self, rng, adversarial, target_name):
        self.rng = rng
        self.adv = adversarial  # probability that a generated argument is adversarial
        self.large = False  # thousands of checks: few rows, and few defects for heavy decoders
        self.heavy = any(h in target_name for h in HEAVY)
        self.neural = target_name in NEURAL
        self.target = target_name
        self.steps = []
        self.counter = 0

    # -- small utilities

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq):
        return self.rng.choice(seq)

    def bad(self):
        return self.chance(self.adv)

    def bad_scalar(self):
        # Extreme rates and orders on a code of thousands of checks ask for minutes of honest
        # work (an error rate of 0.5 or more sends even a zero syndrome through OSD), so large
        # codes only get sensible scalars.
        return not self.large and self.bad()

    def seed(self):
        return self.rng.randrange(1 << 30)

    def var(self, prefix="v"):
        self.counter += 1
        return "%s%d" % (prefix, self.counter)

    def setup(self, line):
        self.steps.append(line)

    # -- codes

    def choose_code(self):
        r = self.rng.random()
        if r < 0.1 and not self.neural:
            self.large = True
            self.setup("checks, n = %s, %s" % self.pick(LARGE_CODES))
        elif r < 0.25:
            call, distances = self.pick(GENERATED_CODES)
            self.setup("checks, n = %s" % (call % self.pick(distances)))
        else:
            self.setup("checks, n = %s, %s" % self.pick(VALID_CODES))

    def mutating_list(self, items, how=None, v="1"):
        """A list that holds a Mut over itself at a random position."""
        name = self.var("m")
        how = how or self.pick(["clear", "grow", "shrink", "swap"])
        self.setup("%s = %s" % (name, items))
        self.setup("%s.insert(%d, Mut(%s, %r, %s))" % (name, self.rng.randrange(3), name, how, v))
        return name

    def checks_arg(self):
        if not self.bad():
            return "checks"
        options = [
            "[]", "[[]]", "[[], []]", "[[0], []]", "[[0]]", "[[0, 0]]", "[[0, 0, 0]]", "[[5]]", "[[0, 1], [1, 0]]",
            "[[2**32 - 1]]", "[[0, 2**32 - 1]]", "[[2**32 - 2, 2**32 - 1]]", "[[2**32]]", "[[2**64]]", "[[-1]]",
            "[[0, 1.5]]", "[['a']]", "[None]", "'abc'", "b'ab'", "[b'\\x00\\x01', b'\\x01\\x02']", "{0: [1]}",
            "((0, 1), (1, 2))", "np.array([[0, 1], [1, 2]])", "np.array([[0, 1]], np.uint64)",
            "[np.array([0, 2**64 - 1], np.uint64)]", "[[np.int64(-1)]]", "[[Idx(0), Idx(1)]]", "[[Bad()]]",
            "[[Idx(2**32)]]", "[range(3)]", "[LyingSeq([0, 1], 5)]", "LyingSeq([[0, 1]], 3)", "[[0, 1], 'ab']",
            "LyingSeq([[0, 1]], 2**62)", "LyingSeq([[0, 1]], -1)", "[LyingSeq([0, 1], 2**40)]",
            "[[0, 1, 0, 1]]", "[[0, 1], [1, 2], [2, 2**31]]",
            "[[1, 2], [2, 3]]", "[[0, 1], [3, 4]]", "[[2**31 - 1, 2**31]]", "None", "3", "[[True, False]]",
        ]
        if self.chance(0.1) and not self.neural:
            self.large = True
            return self.pick(LARGE_LISTS)
        if self.chance(0.2):
            inner = self.mutating_list("[0, 1]", v=self.pick(["0", "1", "2"]))
            outer = self.var("c")
            self.setup("%s = [[1, 2], %s, [2, 3]]" % (outer, inner))
            if self.chance(0.5):  # the inner item empties the outer list instead
                self.setup("%s.append(Mut(%s, 'clear', 3))" % (inner, outer))
            return outer
        return self.pick(options)

    def n_qubits_arg(self, code_n="n"):
        if not self.bad():
            return self.pick([code_n, code_n, "None"])
        value = self.pick(["0", "1", code_n + " - 1", code_n + " + 1", code_n + " + 1000", "2**20", "True",
                           "float(%s)" % code_n, "Idx(%s)" % code_n, "'%s'" % code_n, "Bad()", "-1"] + HUGE_INTS)
        if value.startswith("2**"):
            self.large = True  # a decoder that accepts it has a million idle qubits or more
        return value

    # -- scalars

    def count(self, name):
        hi = COUNT_LIMITS.get(name, 10)
        if not self.bad_scalar():
            return str(self.rng.randint(0, hi) if self.chance(0.8) else self.rng.randint(1, 3))
        return self.pick(HUGE_INTS + ["0", "1", "True", "3.0", "'3'", "None", "Idx(3)", "Idx(2**64)", "Bad()",
                                      "np.int64(-1)", "np.uint64(2**64 - 1)", "np.uint8(7)", "[3]"])

    def float_arg(self, name):
        if not self.bad_scalar():
            if name in ("max_latency_ms",):
                return self.pick(["0.5", "5.0", "50.0", "0.0", "1e-3"])
            if name == "scale":
                return self.pick(["1000.0", "1.0", "10.0", "1e6"])
            if name == "ambig_threshold":
                return self.pick(["0.5", "0.1", "1.0", "2.0"])
            return self.pick(FLOATS_VALID)
        return self.pick(FLOATS_BAD)

    def str_arg(self, name):
        if not self.bad() and name in STRING_CHOICES:
            return self.pick(STRING_CHOICES[name] + ["None"])
        return self.pick(BAD_STRINGS + ["None"])

    def bool_arg(self):
        if not self.bad():
            return self.pick(["True", "False"])
        return self.pick(["1", "0", "None", "np.bool_(True)", "'True'", "2", "Idx(1)"])

    # -- arrays

    def syn_values(self):
        if self.chance(0.75):
            return "(0, 1)"
        return self.pick(["(0, 1, 2, 3)", "(0, 255)", "(1,)", "(0, 1, 2, 3, 255)", "(254, 255)"])

    def syndrome(self, out_len="nc"):
        """A 1-D uint8 syndrome of `out_len` bytes, or something that is not one."""
        if self.large:
            return self.large_rows(out_len)
        if not self.bad():
            return self.pick(["_bits(%s, %d, %s)" % (out_len, self.seed(), self.syn_values()),
                              "np.zeros(%s, np.uint8)" % out_len, "np.ones(%s, np.uint8)" % out_len])
        s = self.seed()
        return self.pick([
            "_bits(%s + 1, %d)" % (out_len, s), "_bits(max(%s - 1, 0), %d)" % (out_len, s),
            "np.zeros(0, np.uint8)", "_bits(2 * %s + 3, %d)" % (out_len, s),
            "_bits(%s, %d).astype(np.bool_)" % (out_len, s), "_bits(%s, %d).astype(np.int64)" % (out_len, s),
            "_bits(%s, %d).astype(np.float64)" % (out_len, s), "_bits(%s, %d).view(np.int8)" % (out_len, s),
            "_bits((1, %s), %d)" % (out_len, s), "np.array(1, np.uint8)", "_bits(2 * %s, %d)[::2]" % (out_len, s),
            "_bits(%s, %d)[::-1]" % (out_len, s), "_ro(_bits(%s, %d))" % (out_len, s),
            "np.broadcast_to(np.uint8(1), (%s,))" % out_len, "_misaligned(%s, np.uint8)" % out_len,
            "list(_bits(%s, %d))" % (out_len, s), "bytes(%s)" % out_len, "bytearray(%s)" % out_len,
            "'0' * %s" % out_len, "None", "{}", "np.zeros(%s, np.uint16)" % out_len,
            "np.zeros(%s, dtype=[('a', 'u1')])" % out_len, "np.ma.masked_array(np.zeros(%s, np.uint8))" % out_len,
            "_bits(%s, %d, (2, 3, 255))" % (out_len, s), "np.full(%s, 255, np.uint8)" % out_len,
            "np.zeros((%s, 1), np.uint8)[:, 0]" % out_len, "np.zeros((1, %s), np.uint8, order='F')[0]" % out_len,
            "np.zeros(%s, np.uint8).T" % out_len, "memoryview(bytes(%s))" % out_len,
        ])

    def large_rows(self, shape):
        """Syndromes for a code of thousands of checks: all-zero for the decoders whose cost grows
        fast with the code, else zero, two defects or one defect in a hundred checks."""
        r = self.rng.random()
        if self.heavy or r < 0.3:
            return "np.zeros(%s, np.uint8)" % shape
        if r < 0.65:
            v = self.var("s")
            self.setup("%s = np.zeros(%s, np.uint8); %s[..., %d %% max(nc, 1)] = 1; %s[..., -1:] = 1"
                       % (v, shape, v, self.rng.randrange(5000), v))
            return v
        return "_sparse(%s, %d, 0.01)" % (shape, self.seed())

    def batch(self, width="nc"):
        """A 2-D uint8 batch of rows of `width` bytes, or something that is not one."""
        if self.large:
            return self.large_rows("(%d, %s)" % (self.pick([0, 1, 2]), width))
        rows = self.pick([0, 1, 2, 3, 8, 33, 64, 200])
        if self.chance(0.03):
            rows = self.pick([1000, 4096])
        s = self.seed()
        if not self.bad():
            return "_bits((%d, %s), %d, %s)" % (rows, width, s, self.syn_values())
        return self.pick([
            "_bits((%d, %s + 1), %d)" % (rows, width, s), "_bits((%d, max(%s - 1, 0)), %d)" % (rows, width, s),
            "np.zeros((%d, 0), np.uint8)" % rows, "np.zeros((0, %s), np.uint8)" % width,
            "_bits(%s, %d)" % (width, s), "_bits((2, %d, %s), %d)" % (rows, width, s),
            "_bits((%d, %s), %d).astype(np.int8)" % (rows, width, s),
            "_bits((%d, %s), %d).astype(np.bool_)" % (rows, width, s),
            "np.asfortranarray(_bits((%d, %s), %d))" % (rows, width, s),
            "_bits((%d, 2 * %s), %d)[:, ::2]" % (rows, width, s), "_bits((2 * %d, %s), %d)[::2]" % (rows, width, s),
            "_bits((%d, %s), %d)[::-1]" % (rows, width, s), "_ro(_bits((%d, %s), %d))" % (rows, width, s),
            "np.broadcast_to(_bits(%s, %d), (%d, %s))" % (width, s, rows, width),
            "_bits((%d, %s), %d, (0, 1, 2, 3, 255))" % (rows, width, s),
            "np.full((%d, %s), 255, np.uint8)" % (rows, width),
            "_misaligned(%d * %s, np.uint8).reshape(%d, %s)" % (rows, width, rows, width),
            "[[0] * %s] * %d" % (width, rows), "None", "b''", "np.zeros((%d, %s), np.uint8)" % (rows, width),
            "sd.aligned_syndrome_buffer(%d, %s)" % (rows, width),
            "sd.aligned_syndrome_buffer(%d, %s)[:, :%s]" % (rows, width, width),
        ])

    def output(self, shape):
        """A writable uint8 output of `shape` (an expression), or something that is not one."""
        if not self.bad():
            return "np.zeros(%s, np.uint8)" % shape
        return self.pick([
            "_ro(np.zeros(%s, np.uint8))" % shape, "np.zeros(%s, np.int8)" % shape, "np.zeros(0, np.uint8)",
            "np.zeros(1, np.uint8)", "np.zeros(%s, np.float64)" % shape, "bytearray(8)", "None",
            "np.zeros(2 * np.prod(%s, dtype=np.int64) + 2, np.uint8)[::2]" % shape,
            "np.broadcast_to(np.uint8(0), np.atleast_1d(np.asarray(%s)))" % shape,
            "np.zeros(np.prod(%s, dtype=np.int64) + 1, np.uint8)" % shape,
            "np.zeros((1, np.prod(%s, dtype=np.int64)), np.uint8)" % shape,
            "_misaligned(int(np.prod(%s, dtype=np.int64)), np.uint8)" % shape,
        ])

    def weights_list(self, length="nq"):
        """Per-qubit weights (a list or a float64 array of `length`), or something that is not."""
        if not self.bad():
            kind = self.rng.random()
            if kind < 0.4:
                return "[%s] * %s" % (self.pick(["1.0", "0.5", "2.0", "0.25"]), length)
            if kind < 0.7:
                return "list(np.random.default_rng(%d).uniform(0.1, 3.0, %s))" % (self.seed(), length)
            return "np.random.default_rng(%d).uniform(0.1, 3.0, %s)" % (self.seed(), length)
        r = self.rng.random()
        if r < 0.35:
            values = ", ".join(self.pick(WEIGHT_VALUES) for _ in range(4))
            return "([%s] * (%s // 4 + 1))[:%s]" % (values, length, length)
        if r < 0.5:
            return self.mutating_list("[0.5] * max(%s - 1, 0)" % length, v="1.0")
        if r < 0.55:  # one element calls back into the decoder being given the weights
            return "[Reenter(lambda: obj.decode(np.zeros(nc, np.uint8)), 1.0)] + [1.0] * max(%s - 1, 0)" % length
        return self.pick([
            "[1.0] * (%s + 1)" % length, "[1.0] * max(%s - 1, 0)" % length, "[]", "[1.0] * 100000",
            "np.ones(%s, np.float32)" % length, "np.ones((1, %s))" % length, "np.ones(%s)[::-1]" % length,
            "np.ones(2 * %s)[::2]" % length, "_misaligned(%s, np.float64)" % length,
            "np.ones(%s, '>f8')" % length, "np.full(%s, np.nan)" % length, "np.full(%s, -np.inf)" % length,
            "[1] * %s" % length, "[True] * %s" % length, "['1.0'] * %s" % length, "[None] * %s" % length,
            "[Bad()] * %s" % length, "[Idx(2)] * %s" % length, "[10**400] * %s" % length, "'1.0'", "b'\\x01'",
            "None", "1.0", "{0: 1.0}", "[complex(1, 1)] * %s" % length, "LyingSeq([1.0], %s + 5)" % length,
            "_ro(np.ones(%s))" % length, "np.zeros(%s, np.int64)" % length,
        ])

    # -- parameter dispatch

    def arg(self, owner, fname, pname):
        """Source of the argument `pname` of `fname` (a method of `owner` or a function)."""
        if pname in ("check_to_qubits",):
            return self.checks_arg()
        if pname == "n_qubits":
            if fname == "py_generate_biconnected_qldpc_checks":
                return self.count("n_qubits") if self.bad() else str(self.rng.randint(0, 40))
            return self.n_qubits_arg()
        if pname == "syndrome":
            return self.syndrome()
        if pname == "syndromes":
            return self.batch()
        if pname == "bit_packed_detection_event_data":
            # One bit per detector (one detector per check), eight to a byte.
            return self.batch("((nc + 7) // 8)")
        if pname == "observables":
            return self.checks_arg() if self.bad() else self.pick(["[]", "[[0]]", "[[0, 1], []]", "[list(range(nq))]"])
        if pname in ("correction",):
            return self.output("nq")
        if pname in ("corrections",):
            return self.output("(%s, nq)" % "r_rows")
        if pname in ("edge_weights", "weights"):
            if fname == "batch_decode_weighted":
                return self.weights_2d()
            if fname == "decode_with_weights":
                return self.index_weights()
            return self.weights_list()
        if pname == "path":
            return self.weights_path()
        if pname == "graph":
            return self.graph_arg()
        if pname == "graphs":
            if self.bad():
                return self.pick(["[None]", "[1]", "'abc'", "None", "[%s, 3]" % self.graph_arg(), "[]"])
            return "[%s for _ in range(%d)]" % (self.graph_arg(), self.rng.randint(0, 3))
        if pname == "targets":
            return self.pick(["[[0.5] * 400] * 3", "[]", "[[0.25] * 40, [1.0] * 40]", "[[float('nan')] * 40]",
                              "[[float('inf'), -1.0, 1e308] * 20]", "None", "[['a']]", "[None]", "[[Bad()]]"])
        if pname == "gnn":
            if self.bad():
                return self.pick(["None", "obj", "1", "sd.GNNPredecoder(13, 8, 4, 1)", "sd.GNNPredecoder(10, 8, 4, 0)"])
            return "sd.GNNPredecoder(10, 8, %d, %d)" % (self.rng.randint(0, 8), self.rng.randint(0, 2))
        if pname == "check_positions":
            if not self.bad():
                return self.pick(["None", "[(float(i), float(i %% 3)) for i in range(nc0)]"])
            return self.pick(["[(0.0, 0.0)] * (nc0 + 1)", "[(float('nan'), 1e308)] * nc0", "[(1,)] * nc0",
                              "[(1, 2, 3)] * nc0", "['ab'] * nc0", "[None] * nc0", "'xy'", "[(Bad(), 0)] * nc0"])
        if pname in ("base_weights", "llr_priors"):
            return self.pick(["None", self.weights_list()])
        if pname == "learning_rate":
            return self.float_arg(pname)
        if pname == "n_samples" and self.target == "BenchmarkSuite":
            # None means 10000 samples of 8 to 128 timed decodes each: minutes on a large code.
            if self.bad():
                return self.pick(["0", "1", "2**64", "-1", "1.5", "Idx(2)", "Bad()", "'3'"])
            return str(self.rng.randint(0, COUNT_LIMITS[pname]))
        if pname == "phys_error":
            return self.float_arg(pname)
        if pname in TRAINING_COUNTS:
            # Training runs every epoch and sample it is asked for: no huge counts.
            if self.bad():
                return self.pick(["0", "1", "2**64", "-1", "None", "1.5", "Idx(2)", "Bad()"])
            return str(self.rng.randint(0, COUNT_LIMITS[pname]))
        if pname in ("error_rate", "noise_rate", "ambig_threshold", "max_latency_ms", "scale"):
            return self.float_arg(pname)
        if pname in STRING_CHOICES or pname == "addr":
            return self.str_arg(pname)
        if pname in ("is_qldpc", "require_alignment"):
            return self.bool_arg()
        if pname == "check_types":
            return self.check_types()
        if pname == "defects":
            return self.defects()
        if pname == "history":
            return self.history()
        if pname == "arr":
            return self.buffer_1d()
        if pname in COUNT_LIMITS or pname in ("n", "size", "count", "seed"):
            if fname == "bp_decode" and pname == "max_iterations":
                # BP runs every iteration it is asked for when it does not converge: no huge counts.
                if self.bad():
                    return self.pick(["0", "1", "2**32", "2**64", "-1", "None", "1.5", "Idx(3)", "Bad()"])
                return str(self.rng.randint(0, 60))
            return self.count(pname)
        return self.pick(GENERIC)

    def weights_path(self):
        """A path in the worker's scratch folder (so saves and loads of a case meet), or a bad one."""
        if not self.bad():
            return "_wpath(%r)" % self.pick(["a.safetensors", "b.safetensors"])
        return self.pick(["_wpath('no/such/dir/w.safetensors')", "_wpath('')", "''", "'\\x00'", "None", "1",
                          "b'w'", "_wpath('a.safetensors') + '\\x00x'"])

    def graph_arg(self):
        if self.bad():
            return self.pick(["None", "1", "checks", "obj", "sd.DetectorGraph([[0, 0], [0]], [1, 1])",
                              "sd.DetectorGraph.from_check_to_qubits_enriched(checks, [0] * nc0)"])
        return "sd.DetectorGraph(checks, list(_bits(nc0, %d)))" % self.seed()

    def weights_2d(self):
        """Per-shot weights, shape (r_rows, nq), or something that is not."""
        rows = "r_rows"
        if not self.bad():
            return "np.random.default_rng(%d).uniform(0.1, 3.0, (%s, nq))" % (self.seed(), rows)
        return self.pick([
            "np.ones((%s, nq + 1))" % rows, "np.ones((%s + 1, nq))" % rows, "np.ones(nq)",
            "np.ones((%s, nq), np.float32)" % rows, "np.asfortranarray(np.ones((%s, nq)))" % rows,
            "np.ones((%s, 2 * nq))[:, ::2]" % rows, "np.full((%s, nq), np.nan)" % rows,
            "np.full((%s, nq), -np.inf)" % rows, "np.full((%s, nq), np.inf)" % rows,
            "np.full((%s, nq), -1.0)" % rows, "np.full((%s, nq), 1e308)" % rows, "np.zeros((%s, nq))" % rows,
            "np.ones((%s, nq), '>f8')" % rows, "_misaligned(%s * nq, np.float64).reshape(%s, nq)" % (rows, rows),
            "[[1.0] * nq] * %s" % rows, "None",
        ])

    def index_weights(self):
        if not self.bad():
            return "[(i, %s) for i in range(0, nq, %d)]" % (self.pick(["0.5", "0.9", "0.01", "1.0"]),
                                                             self.rng.randint(1, 3))
        return self.pick([
            "[(0, %s)]" % self.pick(WEIGHT_VALUES), "[(nq, 0.5)]", "[(2**32 - 1, 0.5)]", "[(2**32, 0.5)]",
            "[(-1, 0.5)]", "[(0, 0.5, 1)]", "[[0, 0.5]]", "[(0,)]", "[0.5]", "[(0, 'a')]", "[(0, Bad())]",
            "[(i % max(nq, 1), 0.0) for i in range(10000)]", "[(0, 0.5)] * 5000", "[]", "None", "'x'",
            "[(Idx(0), 0.5)]", "[(0, float('nan')), (1, float('inf'))]", "[(i, -1.0) for i in range(nq)]",
            "[(i, 5e-324) for i in range(nq)]", "[(i, 1e308) for i in range(nq)]",
        ])

    def check_types(self):
        if not self.bad():
            # Both families present (the decoder refuses a code without X or without Z checks).
            return self.pick(["[c % 2 for c in range(nc0)]", "[(c // 3) % 2 for c in range(nc0)]",
                              "[int(c >= nc0 // 2) for c in range(nc0)]", "bytes(c % 2 for c in range(nc0))",
                              "[0, 1] + list(_bits(max(nc0 - 2, 0), %d))" % self.seed()])
        return self.pick(["[0] * nc0", "[1] * nc0", "bytes(nc0)", "[2] * nc0", "[255] * nc0", "[256] * nc0",
                          "[-1] * nc0", "[0] * (nc0 + 1)",
                          "[0] * max(nc0 - 1, 0)", "[]", "'0' * nc0", "None", "[0.5] * nc0", "[Bad()] * nc0",
                          "np.zeros(nc0, np.uint8)", "np.zeros(nc0, np.int64) - 1", "bytearray([1]) * nc0",
                          "LyingSeq([0, 1], nc0 + 3)", "[True] * nc0"])

    def defects(self):
        if not self.bad():
            k = self.rng.randint(0, 6)
            return "sorted(set(int(x) for x in np.random.default_rng(%d).integers(0, max(nc, 1), %d)))" % (
                self.seed(), k)
        return self.pick(["[nc]", "[2**32 - 1]", "[2**64 - 1]", "[2**64]", "[-1]", "[0, 0, 0]", "[0] * 5000",
                          "list(range(nc)) * 3", "[None]", "'01'", "None", "[Bad()]", "[1.0]", "[]",
                          "list(range(2 * nc + 5))", "[Idx(0), Idx(1)]", "LyingSeq([0], 4)"])

    def history(self):
        if not self.bad():
            rows, width = self.rng.randint(0, 6), self.rng.randint(0, 40)
            form = self.pick(["bytes(_bits(%d, %d + i))", "list(_bits(%d, %d + i))", "bytearray(_bits(%d, %d + i))"])
            return "[%s for i in range(%d)]" % (form % (width, self.seed()), rows)
        if self.chance(0.2):
            return self.mutating_list("[[0, 1], [1, 1]]", v="1")
        return self.pick([
            "[b'\\x00\\x01', b'\\x01']", "[b'', b'\\x01']", "[[0, 1], [1, 0, 1]]", "[[256]]", "[[-1]]",
            "[b'\\xff\\x02', b'\\x00\\x03']", "['01']", "[None]", "[[None]]", "'abc'", "None", "[]", "[b'']",
            "[bytes(2000)] * 200", "[bytes(i) for i in range(300)]", "[memoryview(b'ab')]", "[[Bad()]]",
            "[[Idx(1), Idx(0)]]", "[range(4), range(4)]", "[b'\\x01' * 100000, b'\\x00' * 100000]",
            "[[0, 1]] * 20000", "[LyingSeq([1], 3)]", "[[1.0]]", "[[2**64]]",
        ])

    def buffer_1d(self):
        s = self.seed()
        return self.pick([
            "_bits(%d, %d)" % (self.rng.randint(0, 300), s), "np.zeros(0, np.uint8)",
            "sd.aligned_syndrome_buffer(3, 70).reshape(-1)", "sd.aligned_syndrome_buffer(3, 70).reshape(-1)[%d:]"
            % self.rng.randint(0, 80), "_bits(200, %d)[%d::%d]" % (s, self.rng.randint(0, 5), self.rng.randint(1, 4)),
            "_bits(100, %d)[::-1]" % s, "_ro(_bits(64, %d))" % s, "np.broadcast_to(np.uint8(0), (10,))",
            "_bits((4, 4), %d)" % s, "np.zeros(8, np.int8)", "_misaligned(100, np.uint8)", "None", "b'abc'",
            "np.zeros(100, np.uint8)[%d:%d]" % (self.rng.randint(0, 64), self.rng.randint(0, 100)),
            "np.array(7, np.uint8)",
        ])

    # -- calls

    def call_args(self, owner, fname, params):
        """Source of the argument list of a call, including misuses of the calling convention."""
        if params is None:  # no signature: a few generic positional arguments
            return ", ".join(self.pick(GENERIC) for _ in range(self.rng.randint(0, 3)))
        names = [p for p, _ in params]
        joint = self.joint_args(fname, names)
        values = []
        for pname, has_default in params:
            if has_default and pname not in joint and self.chance(0.3):
                values.append((pname, None))  # left out
                continue
            values.append((pname, joint[pname] if pname in joint else self.arg(owner, fname, pname)))
        if self.chance(0.15):
            self.resize_during_call(fname, names, values)
        parts, by_name = [], self.chance(0.2)  # parts: (keyword or None, source)
        for pname, src in values:
            if src is None:
                by_name = True  # later parameters must be passed by name
                continue
            by_name = by_name or self.chance(0.1)
            parts.append((pname if by_name else None, src))
        r = self.rng.random()
        if r < 0.02 and parts:
            parts.pop(self.rng.randrange(len(parts)))  # a missing argument
        elif r < 0.04:
            parts.append((None, self.pick(["unexpected=1", "**{'\\ud800': 1}", "**{'': 1}",
                                           "**{'%s\\x00': 1}" % (names[0] if names else "x")])))
        elif r < 0.06 and parts and parts[0][0] is None:
            parts.append((names[0], parts[0][1]))  # given by position and by name
        elif r < 0.08 and all(kw is None for kw, _ in parts):
            parts.append((None, self.pick(GENERIC)))  # one too many
        return ", ".join(src if kw is None else "%s=%s" % (kw, src) for kw, src in parts)

    def resize_during_call(self, fname, names, values):
        """Makes converting one argument resize an array passed in the same call, so that a
        binding which holds the array's data pointer while it runs Python code reads freed
        memory. Batches are made larger than 32 MiB: such buffers have a mapping of their own
        that is unmapped when freed, so the read faults instead of passing unnoticed."""
        arrays = [i for i, (p, src) in enumerate(values) if p in ("syndrome", "syndromes") and src]
        others = [i for i, (p, src) in enumerate(values) if p not in ("syndrome", "syndromes", "correction",
                                                                       "corrections") and src]
        if not arrays or not others:
            return
        i, j = arrays[0], self.pick(others)
        array = self.var("a")
        pname, src = values[i]
        if pname == "syndromes" and "num_shots" in names:
            src = "np.zeros(%d, np.uint8)" % (40 << 20)
        elif pname == "syndromes":
            src = "np.zeros(((32 << 20) // max(nc, 1) + 1, nc), np.uint8)"
        self.setup("%s = %s" % (array, src))
        values[i] = (pname, array)
        shrink = "lambda: %s.resize(0, refcheck=False)" % array
        other = values[j][0]
        if fname == "decode_with_weights" and other == "weights":
            values[j] = (other, "[(0, Reenter(%s, 0.5))]" % shrink)
        elif other in ("edge_weights", "weights"):
            values[j] = (other, "[Reenter(%s, 1.0)] + [1.0] * max(nq - 1, 0)" % shrink)
        elif other == "stride":
            width = "%s.shape[-1]" % array if "num_shots" not in names else "nc"
            values[j] = (other, "Reenter(%s, %s)" % (shrink, width))
        elif other in ("max_latency_ms", "scale", "error_rate"):
            values[j] = (other, "Reenter(%s, 5.0)" % shrink)
        else:
            values[j] = (other, "Reenter(%s, %s)" % (shrink, self.rng.randint(0, 3)))

    def joint_args(self, fname, names):
        """Arguments that only make sense together: a flat batch with its shot count and stride."""
        out = {}
        if "num_shots" in names and "stride" in names:
            shots = self.rng.randint(0, 5)
            stride = self.pick(["nc", "nc", "nc + 3", "64 * ((nc + 63) // 64)", "nc + 64"])
            length = "%d * (%s)" % (shots, stride)
            if not self.bad():
                out["syndromes"] = ("np.zeros(%s, np.uint8)" % length if self.large
                                    else "_bits(%s, %d)" % (length, self.seed()))
                out["num_shots"], out["stride"] = str(shots), stride
                self.setup("r_rows = %d" % shots)
                if "corrections" in names:
                    out["corrections"] = self.output("%d * nq" % shots)
                return out
            # Counts whose product wraps around 2**64 to something small, and other mismatches.
            shots_src, stride_src = self.pick([
                ("2**63", "2"), ("2**62", "4"), ("2**32", "2**32"), ("2**64 - 1", "1"), ("2**64 - 1", "nc"),
                ("1", "2**64 - 1"), ("0", "2**64 - 1"), ("2**63 + 1", "2"), ("2**61", "8"), ("3", "0"),
                ("%d" % shots, "max(nc - 1, 0)"), ("%d" % (shots + 1), stride), ("%d" % shots, "nc + 1"),
                ("2**64", "nc"), ("-1", "nc"), ("Idx(2)", "Idx(nc)"), ("None", "nc"), ("1.0", "nc"),
                ("2**64 // max(nc, 1) + 1", "nc"), ("2**64 // max(nq, 1) + 1", "nc"),
            ])
            out["num_shots"], out["stride"] = shots_src, stride_src
            out["syndromes"] = self.pick(["_bits(%s, %d)" % (length, self.seed()), "np.zeros(0, np.uint8)",
                                          "np.zeros(64, np.uint8)", "_bits((2, nc), 1)", "np.zeros(%s, np.int8)" % length,
                                          "_ro(np.zeros(%s, np.uint8))" % length,
                                          "np.zeros(2 * %s, np.uint8)[::2]" % length])
            self.setup("r_rows = %d" % shots)
            if "corrections" in names:
                out["corrections"] = self.pick([
                    "np.zeros(%d * nq, np.uint8)" % shots, "np.zeros(0, np.uint8)", "np.zeros(64, np.uint8)",
                    "np.zeros(%d * nq + 1, np.uint8)" % shots, "_ro(np.zeros(%d * nq, np.uint8))" % shots,
                    "np.zeros((%d, nq), np.uint8)" % shots, "syn_alias"])
                if out["corrections"] == "syn_alias":
                    self.setup("syn_alias = np.zeros(%s + nq, np.uint8)" % length)
                    out["syndromes"] = "syn_alias[:%s]" % length
        if "stride" in names and "syndromes" in names and "num_shots" not in names:
            rows = self.pick([0, 1, 2, 5])
            if not self.bad():
                width = self.pick(["nc", "64 * ((nc + 63) // 64)", "nc + 5"])
                rows_src = (self.large_rows("(%d, %s)" % (rows, width)) if self.large
                            else "_bits((%d, %s), %d)" % (rows, width, self.seed()))
                out["syndromes"] = self.pick([rows_src, "sd.aligned_syndrome_buffer(%d, nc)" % rows])
                out["stride"] = self.pick([width, "None"])
            else:
                out["syndromes"] = self.batch()
                out["stride"] = self.pick(["0", "nc - 1", "nc + 1", "2**63", "2**64 - 1", "2**64", "-1", "64",
                                           "1", "None", "Idx(64)", "1.5"])
        if fname == "batch_decode_weighted" and "syndromes" in names and "weights" in names and not self.bad():
            rows = self.pick([0, 1, 2, 5, 17]) if not self.large else self.pick([0, 1])
            self.setup("r_rows = %d" % rows)
            out["syndromes"] = (self.large_rows("(%d, nc)" % rows) if self.large
                                else "_bits((%d, nc), %d)" % (rows, self.seed()))
            out["weights"] = self.weights_2d()
        if "syndromes" in names and "corrections" in names and "num_shots" not in names:
            rows = self.pick([0, 1, 2, 7, 40]) if not self.large else self.pick([0, 1, 2])
            self.setup("r_rows = %d" % rows)
            if self.bad():
                out["syndromes"] = self.batch()
            elif self.large:
                out["syndromes"] = self.large_rows("(%d, nc)" % rows)
            else:
                out["syndromes"] = "_bits((%d, nc), %d)" % (rows, self.seed())
            if self.chance(0.1):
                self.setup("both = np.zeros((%d, max(nc, nq)), np.uint8)" % rows)
                out["syndromes"], out["corrections"] = "both[:, :nc]", "both[:, :nq]"
            else:
                out["corrections"] = self.output("(%d, nq)" % rows)
        return out


def make_case(targets, seed, index):
    """The steps (Python statements) of case `index`, and a short title."""
    rng = random.Random("%s/%d" % (seed, index))
    classes = [t for t in targets if t.kind == "class"]
    functions = [t for t in targets if t.kind == "function"]
    target = rng.choice(classes if (rng.random() < 0.75 or not functions) else functions)
    g = Gen(rng, rng.choice([0.05, 0.2, 0.5, 0.9]), target.name)
    g.choose_code()
    g.setup("nc0, nq0 = len(checks), n")
    g.setup("nc, nq = min(nc0, %d), min(nq0, %d)" % (SIZE_CAP, SIZE_CAP))
    g.setup("r_rows = 1")
    if target.kind == "function":
        for _ in range(rng.choice([1, 1, 2])):
            g.setup("r = sd.%s(%s)" % (target.name, g.call_args(None, target.name, target.params)))
        return target.name, g.steps
    g.setup("obj = sd.%s(%s)" % (target.name, g.call_args(target.name, target.name, target.params)))
    g.setup("nc, nq = _sizes(obj, nc0, nq0)")
    for _ in range(rng.randint(1, 5)):
        if not target.members:
            break
        member = rng.choice(target.members)
        if member.kind == "getter":
            g.setup("r = obj.%s" % member.name)
            continue
        call = "obj.%s(%s)" % (member.name, g.call_args(target.name, member.name, member.params))
        r = rng.random()
        if r < 0.05:
            other = rng.choice(target.members)
            other_call = ("obj.%s" % other.name if other.kind == "getter" else
                          "obj.%s(%s)" % (other.name, g.call_args(target.name, other.name, other.params)))
            g.setup("_concurrent(lambda: %s, lambda: %s)" % (call, other_call))
        elif r < 0.08:
            g.setup("_off_thread(lambda: %s)" % call)
        elif r < 0.12:
            g.setup("r = %s" % rng.choice(["repr(obj)", "__import__('copy').copy(obj)", "obj == obj",
                                           "hash(obj)", "__import__('copy').deepcopy(obj)", "obj.__reduce_ex__(2)"]))
        elif r < 0.14:
            wrong_self = rng.choice(["None", "1", "checks", "np.zeros(3, np.uint8)"])
            g.setup("r = type(obj).%s(%s)" % (member.name, wrong_self))
        else:
            g.setup("r = " + call)
    return target.name, g.steps


def reproducer(steps, upto):
    body = "\n".join(steps[:upto + 1])
    return PRELUDE + helper_source(body) + body + "\n"


# ---- Child worker -------------------------------------------------------------------------

def classify(exc):
    """None when `exc` is an acceptable outcome, else (kind, text)."""
    text = "%s: %s" % (type(exc).__name__, exc)
    if type(exc).__name__ == "PanicException":
        return None if INTENDED_PANICS.search(str(exc)) else ("panic", text)
    if isinstance(exc, SystemError):
        return ("SystemError", text)
    if not isinstance(exc, Exception):
        return ("base", text)
    return None


def worker(args):
    import faulthandler
    import gc
    import resource

    limit = int(args.mem_limit_gib * (1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    faulthandler.enable(all_threads=True)
    out = os.fdopen(args.report_fd, "w", buffering=1)
    mod = import_module()
    import numpy as np

    targets = discover(mod)
    base = {"np": np, "sd": mod}
    exec(compile(PRELUDE + "".join(HELPERS.values()), "<helpers>", "exec"), base)
    budget, case = args.budget, args.start
    while budget > 0:
        title, steps = make_case(targets, args.seed, case)
        ns = dict(base)
        for k, step in enumerate(steps):
            if budget <= 0:
                break
            counted = makes_call(step)
            out.write("S %d %d %d\n" % (case, k, counted))
            budget -= counted
            try:
                exec(compile(step, "<case %d step %d>" % (case, k), "exec"), ns)
            except BaseException as exc:  # every outcome is classified
                finding = classify(exc)
                if finding:
                    out.write("F %d %d %s %s\n" % (case, k, finding[0], one_line(finding[1])))
                if not is_call(step):
                    break  # the code, a buffer or the object could not be made: nothing left to call
        out.write("T %d\n" % case)  # teardown: the case's objects are freed here
        ns.clear()
        gc.collect()
        case += 1
    out.write("D %d\n" % case)
    out.flush()
    return 0


def makes_call(step):
    """True for the steps that call into the module (what --calls counts)."""
    return bool(re.search(r"\b(sd|obj)\.|\bobj\b", step))


def is_call(step):
    """False for the steps that later steps depend on (code, sizes, buffers, the constructor)."""
    return step.startswith(("r = ", "_concurrent(", "_off_thread("))


def one_line(text, limit=300):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit] + "..."


def import_module():
    # The module may be mid-reinstall for a moment: retry briefly before giving up.
    import importlib
    for attempt in range(20):
        try:
            return importlib.import_module(MODULE)
        except ImportError:
            if attempt == 19:
                raise
            time.sleep(1.0)


def check_script(args):
    """Runs one reproducer under the worker's limits; exit status 3 and the kind on stdout when
    it ends in a finding raised in-process (a crash or hang shows in the exit status)."""
    import faulthandler
    import resource

    limit = int(args.mem_limit_gib * (1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    faulthandler.enable()
    with open(args.check) as f:
        source = f.read()
    try:
        exec(compile(source, args.check, "exec"), {"__name__": "__reproducer__"})
    except BaseException as exc:  # every outcome is classified
        finding = classify(exc)
        if finding:
            print(finding[0])
            return 3
    return 0


def fails_alike(args, source, kind):
    """True when `source`, run alone, ends in a finding of the same kind."""
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(source)
    try:
        run = subprocess.run([sys.executable, os.path.abspath(__file__), "--check", f.name, "--mem-limit-gib",
                              str(args.mem_limit_gib)], capture_output=True, text=True,
                             timeout=args.timeout_per_call + 30, start_new_session=True)
    except subprocess.TimeoutExpired:
        return kind == "hang"
    finally:
        os.unlink(f.name)
    if run.returncode < 0 or run.returncode not in (0, 1, 3):
        return kind == "crash"
    return run.returncode == 3 and run.stdout.strip() == kind


def reduced(args, steps, upto, kind):
    """The reproducer without the calls before the failing one, when it still fails alike."""
    if upto < 0 or upto >= len(steps):
        return None
    kept = [st for st in steps[:upto] if not is_call(st)] + [steps[upto]]
    if len(kept) == upto + 1:
        return None
    source = reproducer(kept, len(kept) - 1)
    return source if fails_alike(args, source, kind) else None


# ---- Parent -------------------------------------------------------------------------------

class Finding:
    def __init__(self, kind, case, step, detail):
        self.kind, self.case, self.step, self.detail = kind, case, step, detail


def run_child(args, start, budget, on_line):
    """Runs one child from case `start` for `budget` calls; returns (status, exit code, last
    (case, step) reported, tail of the child's output). status is "done", "crash" or "hang"."""
    read_fd, write_fd = os.pipe()
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--seed", str(args.seed), "--start", str(start),
           "--budget", str(budget), "--report-fd", str(write_fd), "--mem-limit-gib", str(args.mem_limit_gib)]
    err = tempfile.TemporaryFile()
    child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=err, pass_fds=(write_fd,),
                             start_new_session=True)
    os.close(write_fd)
    buf, last, status = b"", None, None
    deadline = time.monotonic() + args.timeout_per_call + 30  # start-up includes the imports
    try:
        while True:
            wait = deadline - time.monotonic()
            if wait <= 0:
                status = "hang"
                break
            ready, _, _ = select.select([read_fd], [], [], wait)
            if not ready:
                continue
            chunk = os.read(read_fd, 65536)
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for line in lines:
                parts = line.decode("utf-8", "replace").split(" ", 4)
                if parts[0] == "S":
                    last = (int(parts[1]), int(parts[2]))
                    deadline = time.monotonic() + args.timeout_per_call
                elif parts[0] == "T":
                    last = (int(parts[1]), -1)
                    deadline = time.monotonic() + args.timeout_per_call
                elif parts[0] == "D":
                    status = "done"
                on_line(parts)
    finally:
        os.close(read_fd)
        if status == "hang":
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        rc = child.wait()
        err.seek(0)
        tail = err.read()[-4000:].decode("utf-8", "replace")
        err.close()
    if status is None:
        status = "crash"  # the report pipe closed before the worker said it was done
    elif status == "done" and rc != 0:
        status, last = "crash", (last[0] if last else 0, -2)  # died on the way out
    return status, rc, last, tail


def crash_lines(tail):
    """The child's last words without the driver's own frames and NumPy's module list."""
    lines = [l.rstrip() for l in tail.splitlines() if l.strip()]
    keep = [l for l in lines if not l.startswith("Extension modules") and os.path.basename(__file__) not in l]
    return keep[-15:]


def describe_exit(rc):
    if rc < 0:
        try:
            return "killed by %s" % signal.Signals(-rc).name
        except ValueError:
            return "killed by signal %d" % -rc
    return "exit status %d" % rc


def parent(args):
    try:
        targets = discover(import_module())
    except ImportError as exc:
        print("cannot import %s: %s" % (MODULE, exc), file=sys.stderr)
        return 2
    findings, calls = [], [0]
    started = time.monotonic()

    def on_line(parts):
        if parts[0] == "S":
            calls[0] += int(parts[3])
        elif parts[0] == "F":
            findings.append(Finding(parts[3], int(parts[1]), int(parts[2]), parts[4] if len(parts) > 4 else ""))

    start, restarts = 0, 0
    while calls[0] < args.calls:
        status, rc, last, tail = run_child(args, start, args.calls - calls[0], on_line)
        if status == "done":
            break
        restarts += 1
        if last is None:
            print("the worker failed before its first call (%s):\n%s" % (describe_exit(rc), tail), file=sys.stderr)
            return 2
        case, step = last
        detail = ("no progress for %gs" % args.timeout_per_call if status == "hang" else describe_exit(rc))
        if step == -1:
            detail += " while freeing the case's objects"
        elif step == -2:
            detail += " at interpreter exit, after the last case"
        if status == "crash":
            detail += "".join("\n      " + line for line in crash_lines(tail))
        findings.append(Finding(status, case, step, detail))
        start = case + 1
        if restarts > args.max_restarts:
            print("stopping after %d restarts" % restarts, file=sys.stderr)
            break

    elapsed = time.monotonic() - started
    print("%s fuzz: seed %s, %d calls in %.1fs, %d worker restart%s" % (
        MODULE, args.seed, calls[0], elapsed, restarts, "" if restarts == 1 else "s"))
    if not findings:
        print("no findings")
        return 0
    groups = {}  # one reproducer per kind of failure
    for f in findings:
        title, steps = make_case(targets, args.seed, f.case)
        upto = len(steps) - 1 if f.step < 0 else min(f.step, len(steps) - 1)
        groups.setdefault(signature(f, title, steps[upto]), []).append((f, title, steps, upto))
    kinds = {}
    for f in findings:
        kinds[f.kind] = kinds.get(f.kind, 0) + 1
    print("findings: %s; %d distinct" % (", ".join("%s %d" % kv for kv in sorted(kinds.items())), len(groups)))
    for shown, (key, group) in enumerate(groups.items()):
        if shown >= args.show:
            print("\n... %d more distinct findings" % (len(groups) - shown))
            break
        f, title, steps, upto = group[0]
        where = {-1: "teardown", -2: "exit"}.get(f.step, "step %d" % f.step)
        print("\n[%s] %s, case %d, %s (%d case%s alike): %s" % (
            f.kind, title, f.case, where, len(group), "" if len(group) == 1 else "s", f.detail))
        print("  call: %s" % one_line(steps[upto], 400))
        short = reduced(args, steps, upto, f.kind) if f.step >= 0 else None
        print("  reproducer%s:" % (" (the calls before it left out)" if short else ""))
        for line in (short or reproducer(steps, upto)).splitlines():
            print("    " + line)
    return 1


def signature(f, title, step):
    """What makes two findings the same: kind, class or function, member called, message shape."""
    member = re.findall(r"\b(?:obj|sd)\.(\w+)", step)
    text = f.detail.splitlines()[0] if f.kind not in ("crash", "hang") else ""
    return (f.kind, title, member[0] if member else step[:40], re.sub(r"\d+", "N", text)[:120])


def select_test_cuda_driver():
    """Points SYLVIX_CUDA_DRIVER_LIBRARY at the tests' driver when it is built and nothing else is set."""
    if os.environ.get("SYLVIX_CUDA_DRIVER_LIBRARY"):
        return
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = os.environ.get("SYLVIX_TEST_CUDA_DRIVER") or os.path.join(root, "build", "native",
                                                                     "libsylvix_test_cuda_driver.so")
    if os.path.exists(path):
        os.environ["SYLVIX_CUDA_DRIVER_LIBRARY"] = path


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--calls", type=int, default=2000, help="library calls to make in total")
    p.add_argument("--timeout-per-call", type=float, default=10.0, help="seconds before a call counts as a hang")
    p.add_argument("--mem-limit-gib", type=float, default=4.0, help="address-space limit of the worker")
    p.add_argument("--show", type=int, default=8, help="reproducers to print")
    p.add_argument("--max-restarts", type=int, default=200, help="give up after this many crashes or hangs")
    p.add_argument("--case", type=int, help="print the source of one case and exit")
    p.add_argument("--check", help=argparse.SUPPRESS)
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--budget", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--report-fd", type=int, default=1, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    select_test_cuda_driver()
    if args.worker:
        return worker(args)
    if args.check:
        return check_script(args)
    if args.case is not None:
        _, steps = make_case(discover(import_module()), args.seed, args.case)
        sys.stdout.write(reproducer(steps, len(steps) - 1))
        return 0
    return parent(args)


if __name__ == "__main__":
    sys.exit(main())
