"""A short fuzz run over every public name of the module: no crash, hang, SystemError or stray
panic. `bash scripts/fuzz.sh` runs the same driver for longer."""
import pathlib
import subprocess
import sys

DRIVER = pathlib.Path(__file__).resolve().parents[1] / "fuzz" / "fuzz_module.py"


def test_short_fuzz_run_finds_nothing():
    run = subprocess.run([sys.executable, str(DRIVER), "--seed", "0", "--calls", "3000"],
                         capture_output=True, text=True, timeout=600)
    status, report = run.returncode, run.stdout + run.stderr
    # On failure the report names each failing call and gives a reproducer for it.
    assert status == 0, report
    assert "3000 calls" in report
