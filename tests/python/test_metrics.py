"""Decode telemetry entry points."""
import subprocess
import sys

import pytest

import sylvix_decoder_v3 as sd

PREFIX = "Failed to start metrics server: metrics: built without the Prometheus exporter"


def test_quantiles_are_none_before_any_decode():
    code = "import sylvix_decoder_v3 as sd; print(sd.get_latency_quantiles())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "None"


@pytest.mark.parametrize("args,kwargs", [((), {}), (("0.0.0.0:9100",), {}), ((), {"addr": "not an address"})])
def test_metrics_server_always_reports_the_missing_exporter(args, kwargs):
    with pytest.raises(RuntimeError) as info:
        sd.start_metrics_server(*args, **kwargs)
    assert str(info.value).startswith(PREFIX)


def test_metrics_server_address_must_be_a_string():
    with pytest.raises(TypeError, match="argument 'addr'"):
        sd.start_metrics_server(9090)
