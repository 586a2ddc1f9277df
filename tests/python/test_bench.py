"""Benchmarks from Python and from the command line: JSON layouts, statistics, seeds, errors."""
import inspect
import json
import os
import pathlib
import pty
import re
import subprocess
import sys

import pytest

import sylvix_decoder_v3 as sd

CHAIN = [[i, i + 1] for i in range(8)]  # 8 checks over 9 qubits
SUITE_KEYS = ["version", "decoder_type", "n_samples", "phys_error", "n_defects_mean", "latency_mean_us",
              "latency_p50_us", "latency_p99_us", "latency_min_us", "latency_max_us", "throughput", "n_unfaithful",
              "unfaithful_rate", "unfaithful_rate_wilson95", "timestamp"]
LER_KEYS = ["name", "distance", "phys_error", "shots", "sylvix_ler", "blossom_ler", "sylvix_errors", "blossom_errors",
            "noise_model"]
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
CLI = [sys.executable, "-m", "sylvix_decoder_v3.bench"]


def report(*args, **kw):
    return json.loads(sd.BenchmarkSuite(*args, **kw).run())


def test_signatures_and_no_docstrings():
    assert str(inspect.signature(sd.LERBenchmark)) == "()"
    assert str(inspect.signature(sd.BenchmarkSuite)) == "(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)"
    assert sd.LERBenchmark.run_all.__text_signature__ == "($self)"
    assert sd.BenchmarkSuite.run.__text_signature__ == "($self)"
    for member in (sd.LERBenchmark, sd.BenchmarkSuite, sd.LERBenchmark.run_all, sd.BenchmarkSuite.run):
        assert not member.__doc__


def test_empty_report_layout_is_exact():
    text = sd.BenchmarkSuite(CHAIN, None, 0, 1).run()
    stamp = json.loads(text)["timestamp"]
    assert RFC3339.match(stamp), stamp
    assert text == (
        '{\n  "version": "1.0.0",\n  "decoder_type": "Blossom",\n  "n_samples": 0,\n  "phys_error": 0.01,\n'
        '  "n_defects_mean": 0.0,\n  "latency_mean_us": 0.0,\n  "latency_p50_us": 0.0,\n  "latency_p99_us": 0.0,\n'
        '  "latency_min_us": 0.0,\n  "latency_max_us": 0.0,\n  "throughput": 0,\n  "n_unfaithful": 0,\n'
        '  "unfaithful_rate": 0.0,\n  "unfaithful_rate_wilson95": [\n    0.0,\n    1.0\n  ],\n'
        f'  "timestamp": "{stamp}"\n}}')


def test_report_keys_statistics_and_wilson_interval():
    r = report(CHAIN, None, 100, 3, 0.05)
    assert list(r) == SUITE_KEYS
    assert r["n_samples"] == 100 and r["decoder_type"] == "Blossom" and r["n_unfaithful"] == 0
    assert r["latency_min_us"] <= r["latency_p50_us"] <= r["latency_p99_us"] <= r["latency_max_us"]
    assert r["throughput"] == int(1e6 / max(r["latency_mean_us"], 0.001)) or r["throughput"] > 0
    lo, hi = r["unfaithful_rate_wilson95"]
    assert abs(lo) < 1e-17 and hi == pytest.approx(0.03699349820698568, rel=1e-15)
    assert RFC3339.match(r["timestamp"])


def test_same_seed_same_syndromes_and_defaults():
    a, b = report(CHAIN, None, 300, 5, 0.05), report(CHAIN, None, 300, 5, 0.05)
    assert (a["n_defects_mean"], a["n_unfaithful"]) == (b["n_defects_mean"], b["n_unfaithful"])
    assert report(CHAIN, None, 300, 6, 0.05)["n_defects_mean"] != a["n_defects_mean"]
    # seed None is 42, phys_error None is 0.01, n_samples None is 10000.
    assert report(CHAIN, None, 300, None, None)["n_defects_mean"] == report(CHAIN, None, 300, 42, 0.01)["n_defects_mean"]
    assert report(CHAIN, 9, None, 1)["n_samples"] == 10000


@pytest.mark.parametrize("p,stored,defects", [(-0.5, 0.0, 0.0), (2.0, 1.0, 0.0), (float("nan"), 0.01, None)])
def test_error_rate_is_clamped(p, stored, defects):
    r = report(CHAIN, None, 20, 1, p)
    assert r["phys_error"] == stored
    if defects is not None:  # every qubit of the chain flipped leaves every check quiet
        assert r["n_defects_mean"] == defects


@pytest.mark.parametrize("seed", [0, 2**64 - 1])
def test_seeds_at_the_ends_of_their_range(seed):
    assert report(CHAIN, None, 10, seed)["n_samples"] == 10


@pytest.mark.parametrize("args,exc,message", [
    ((CHAIN, None, 10, 2**64), OverflowError, None),
    ((CHAIN, None, 10, -1), OverflowError, None),
    ((CHAIN, None, -1, 1), OverflowError, None),
    ((CHAIN, None, "3", 1), TypeError, None),
    ((CHAIN, None, 10, 1, "0.1"), TypeError, None),
    ((CHAIN, 3, 10, 1), ValueError, "Qubit index 3 >= n_qubits 3"),
    (([], None, 10, 1), ValueError, "check_to_qubits must contain at least one check"),
])
def test_bad_arguments(args, exc, message):
    with pytest.raises(exc) as info:
        sd.BenchmarkSuite(*args)
    if message:
        assert str(info.value) == message


def test_missing_arguments_are_refused():
    with pytest.raises(TypeError):
        sd.BenchmarkSuite(CHAIN, None, 10)
    with pytest.raises(TypeError):
        sd.LERBenchmark(1)


def test_run_takes_exclusive_access():
    suite = sd.BenchmarkSuite(CHAIN, None, 5, 1)
    seen = []

    def progress(stage, done, total):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            suite.run()
        seen.append((stage, done, total))

    suite._run(progress)
    assert seen[-1] == (1, 5, 5)
    assert json.loads(suite.run())["n_samples"] == 5  # released afterwards


def test_suite_by_decoder_name():
    for name, label in [("Sparse-Blossom", "SparseBlossom"), ("belief_matching", "Blossom"), ("UF", "FastUnionFind"),
                        ("bp-osd", "BPOSD"), ("cascade", "HybridCascade"), ("lookup_table", "LookupTable")]:
        s = sd.BenchmarkSuite._build(CHAIN, None, 20, 1, 0.05, name)
        assert json.loads(s.run())["decoder_type"] == label
    with pytest.raises(ValueError, match="only support stabilizer codes"):
        sd.BenchmarkSuite._build([[0, 1], [0, 2], [0, 3]], None, 20, 1, 0.05, "uf")


# ---- command line -------------------------------------------------------------------------------

def run_cli(*args, env=None, **kw):
    return subprocess.run(CLI + list(args), capture_output=True, text=True, env=env, timeout=900, **kw)


@pytest.fixture(scope="module")
def ler_run(tmp_path_factory):
    """One LER run of the command line with a JSON report and a plot (the scenarios take a while)."""
    d = tmp_path_factory.mktemp("ler")
    out = run_cli("ler", "--json", str(d / "ler.json"), "--plot", str(d / "ler.png"))
    return out, d


def test_cli_ler_table_json_and_plot(ler_run):
    out, d = ler_run
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""  # no progress bar when standard error is not a terminal
    assert "hybrid LER (fails)" in out.stdout and "Rotated Surface d=5, p=0.01" in out.stdout
    text = (d / "ler.json").read_text()
    results = json.loads(text)
    assert [r["name"] for r in results] == [s[0] for s in sd.LERBenchmark._scenarios()]
    assert text.startswith('[\n  {\n    "name": "Rotated Surface d=5, p=0.01",\n    "distance": 5,\n')
    for r in results:
        assert list(r) == LER_KEYS and r["noise_model"] == "code_capacity"
        assert r["sylvix_ler"] == r["sylvix_errors"] / r["shots"]
        assert r["blossom_ler"] == r["blossom_errors"] / r["shots"]
    empty = results[3]
    assert (empty["name"], empty["shots"], empty["phys_error"]) == ("Empty syndrome (d=5)", 1000, 0.0)
    assert empty["sylvix_errors"] == empty["blossom_errors"] == 0
    png = (d / "ler.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 20000
    width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
    assert (width, height) == (900, 600)


def test_cli_suite_table_and_json(tmp_path):
    path = tmp_path / "suite.json"
    out = run_cli("suite", "--decoder", "Sparse-Blossom", "--code", "repetition", "--distance", "7",
                  "--samples", "200", "--seed", "18446744073709551615", "--json", str(path))
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    assert "latency p50 (us)" in out.stdout and "SparseBlossom" in out.stdout
    r = json.loads(path.read_text())
    assert list(r) == SUITE_KEYS and r["decoder_type"] == "SparseBlossom" and r["n_samples"] == 200


def test_cli_progress_bar_on_a_terminal(tmp_path):
    master, slave = pty.openpty()
    proc = subprocess.Popen(CLI + ["suite", "--code", "repetition", "--samples", "3000"], stdout=subprocess.PIPE,
                            stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    proc.wait(timeout=300)
    os.close(master)
    err = b"".join(chunks).decode()
    assert proc.returncode == 0
    assert "samples" in err and "ETA" in err and "Blossom repetition d=5" in err
    assert err.endswith("\r\x1b[K")  # the bar clears its line when done


@pytest.mark.parametrize("args,message", [
    (["suite", "--decoder", "blosom"], "unknown decoder 'blosom'; choose one of: blossom, sparse_blossom, uf, bposd, "
                                       "cascade, lookup_table"),
    (["suite", "--samples", "0"], "--samples must be at least 1"),
    (["suite", "--seed", str(2**64)], "--seed must be between 0 and 18446744073709551615"),
    (["suite", "--seed", "-1"], "--seed must be between 0 and 18446744073709551615"),
    (["suite", "--p", "1.5"], "--p must be a probability between 0 and 1"),
    (["suite", "--decoder", "uf"], "cannot build the surface code of distance 5 for FastUnionFind"),
    (["suite", "--json", "/nonexistent-dir/x.json"], "cannot write --json file '/nonexistent-dir/x.json'"),
    (["ler", "--json", "/nonexistent-dir/x.json"], "cannot write --json file '/nonexistent-dir/x.json'"),
    (["ler", "--plot", "out.jpg"], "--plot writes a PNG image"),
])
def test_cli_refuses_bad_input_before_any_work(args, message):
    out = run_cli(*args)
    assert out.returncode == 2
    assert message in out.stderr
    assert out.stdout == ""


def test_cli_plot_without_matplotlib_says_how_to_get_it(tmp_path):
    (tmp_path / "matplotlib.py").write_text("raise ImportError('no matplotlib here')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    out = run_cli("ler", "--plot", str(tmp_path / "x.png"), env=env)
    assert out.returncode == 2
    assert "--plot needs matplotlib" in out.stderr and "pip install 'sylvix_decoder_v3[plot]'" in out.stderr
    assert not (tmp_path / "x.png").exists()


def test_cli_keeps_an_existing_json_file_when_refusing(tmp_path):
    path = tmp_path / "keep.json"
    path.write_text("old")
    out = run_cli("suite", "--samples", "0", "--json", str(path))
    assert out.returncode == 2 and path.read_text() == "old"


def test_python_wilson_interval_of_the_plot_matches_the_report():
    from sylvix_decoder_v3 import bench
    lo, hi = bench.wilson95(5, 100)
    assert lo == pytest.approx(0.021544, abs=1e-6) and hi == pytest.approx(0.111750, abs=1e-6)
    assert bench.wilson95(0, 100)[1] == pytest.approx(0.03699349820698568, rel=1e-15)
