"""The tool server from Python: run_mcp_server() and the sylvix-mcp command over raw lines,
and a whole session with the official MCP client as the peer."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import sylvix_decoder_v3 as sd

LIMIT = 10485760
PY_SERVER = [sys.executable, "-c", "import sylvix_decoder_v3 as sd; sd.run_mcp_server()"]


def native_command():
    exe = Path(sys.executable).with_name("sylvix-mcp")
    return str(exe) if exe.exists() else shutil.which("sylvix-mcp")


COMMANDS = {"python": PY_SERVER, "native": [native_command()]}


def serve(cmd, data: bytes, timeout=120):
    """Feeds raw bytes, closes standard input, returns (response objects, stderr)."""
    p = subprocess.run(cmd, input=data, capture_output=True, timeout=timeout)
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode()
    assert out == "" or out.endswith("\n")
    return [json.loads(line) for line in out.splitlines()], p.stderr


def req(method, id=1, **params):
    msg = {"jsonrpc": "2.0", "id": id, "method": method}
    if params:
        msg["params"] = params
    return json.dumps(msg)


def test_the_command_is_installed_beside_the_interpreter():
    assert native_command() is not None
    out = subprocess.run([native_command(), "--version"], capture_output=True, text=True, timeout=30)
    assert out.stdout == "sylvix-decoder-v3 1.0.0\n"


def converse(cmd, lines, timeout=120):
    """Sends each raw line followed by a ping and waits for that ping's answer, so the bounded
    queue never overflows; returns every other response, including those after end of input."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    watchdog = threading.Timer(timeout, p.kill)
    watchdog.start()
    try:
        out = []
        for i, line in enumerate(lines):
            p.stdin.write(line + b"\n" + req("ping", id=f"sync-{i}").encode() + b"\n")
            p.stdin.flush()
            while True:
                r = json.loads(p.stdout.readline())
                if r["id"] == f"sync-{i}":
                    break
                out.append(r)
        p.stdin.close()
        out += [json.loads(line) for line in p.stdout.read().decode().splitlines()]
        assert p.wait() == 0
        return out
    finally:
        watchdog.cancel()


@pytest.mark.parametrize("kind", sorted(COMMANDS))
def test_raw_lines(kind):
    ids = [0, -1, 2**64 - 1, 1.5, "s", "", True, False, [1, {"a": None}], {"k": []}]
    lines = [json.dumps({"jsonrpc": "2.0", "id": i, "method": "ping"}).encode() for i in ids] + [
        json.dumps({"jsonrpc": "2.0", "method": "ping"}).encode(),
        json.dumps({"jsonrpc": "2.0", "id": None, "method": "ping"}).encode(),
        req("notifications/initialized", id=7).encode(),
        req("no/such", id="a").encode(),
        b"{not json",
        b"",
        b"   ",
        b'{"jsonrpc":"2.0","id":"u","method":"x\xff"}',
        b"[" * 100000 + b"]" * 100000,
        b'{"jsonrpc":"2.0","id":1,"method":"ping","id":2}',
    ]
    responses = converse(COMMANDS[kind], lines)
    pings = [r for r in responses if "result" in r]
    assert [r["id"] for r in pings] == ids and all(r["result"] == {} for r in pings)
    errors = {json.dumps(r["id"]): r["error"] for r in responses if "error" in r and r["id"] is not None}
    assert errors == {'"a"': {"code": -32601, "message": "Method not found: no/such"},
                      '"u"': {"code": -32601, "message": "Method not found: x\ufffd"}}
    nulls = [r for r in responses if r["id"] is None]
    assert len(nulls) == 3 and all(r["error"]["code"] == -32700 for r in nulls)
    assert all(r["error"]["message"].startswith("Parse error: ") for r in nulls)


def padded_ping(i, size):
    line = req("ping", id=i)
    return (line[:-1] + " " * (size - len(line)) + "}").encode()


def test_line_limit_counts_the_newline():
    data = padded_ping(1, LIMIT) + b"\n" + padded_ping(2, LIMIT - 1) + b"\n"
    responses, _ = serve(COMMANDS["native"], data)
    assert responses[0] == {"jsonrpc": "2.0", "id": None, "error": {
        "code": -32600, "message": "Request exceeds max_content_length (10485760 bytes)"}}
    assert responses[1] == {"jsonrpc": "2.0", "id": 2, "result": {}}


def test_flood_is_answered_once_each_and_input_end_drains_the_queue():
    n = 2000
    call = {"name": "decode_syndrome_blossom",
            "arguments": {"check_to_qubits": [[0, 1], [1, 2]], "syndrome": [1, 1]}}
    data = "".join(req("tools/call", id=i, **call) + "\n" for i in range(n)).encode()
    responses, _ = serve(COMMANDS["python"], data)
    assert len(responses) == n
    ids = [r["id"] for r in responses if r["id"] is not None]
    assert len(ids) == len(set(ids))
    busy = [r for r in responses if r["id"] is None]
    assert all(r["error"] == {"code": -32603, "message": "Server is busy; request queue is full"} for r in busy)
    assert all("result" in r for r in responses if r["id"] is not None)


# ---- the official MCP client --------------------------------------------------------------

mcp = pytest.importorskip("mcp")
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.shared.exceptions import McpError  # noqa: E402

CODE = [[0, 1], [1, 2]]
VALID = {
    "decode_syndrome": {"check_to_qubits": CODE, "syndrome": [1, 0]},
    "batch_decode": {"check_to_qubits": CODE, "syndromes_flat": [1, 0, 0, 1], "batch_size": 2},
    "decode_hyperedge": {"check_to_qubits": [[0, 1], [0, 2], [0, 3]], "syndrome": [1, 1, 1]},
    "decode_syndrome_blossom": {"check_to_qubits": CODE, "syndrome": [1, 1]},
    "batch_decode_blossom": {"check_to_qubits": CODE, "syndromes_flat": [1, 1], "batch_size": 1},
    "decode_syndrome_cascade": {"check_to_qubits": CODE, "syndrome": [1, 1], "max_accept_weight": 3},
    "benchmark_decoder": {"check_to_qubits": CODE, "n_samples": 10},
    "get_decoder_info": {},
    "get_backend_health": {},
    "clear_decoder_cache": {},
    "get_server_env": {},
    "recommend_decoder": {"distance": 7},
}
INVALID = {
    "decode_syndrome": ({"check_to_qubits": CODE, "syndrome": [0, 2]},
                        "Invalid params: syndrome must be binary (0/1) \u2014 decode_syndrome: found value 2"),
    "batch_decode": ({"check_to_qubits": CODE, "syndromes_flat": [0, 1, 0], "batch_size": 2},
                     "Invalid params: syndromes_flat length 3 != batch_size 2 * n_checks 2"),
    "decode_hyperedge": ({"check_to_qubits": CODE, "syndrome": [0, 0], "decoder_type": "union-find"},
                         "Invalid params: Unknown decoder_type 'union-find'. Valid: [\"unionfind\", \"fastunionfind\", "
                         "\"blossom\", \"sparseblossom\", \"bposd\", \"cascade\", \"hybrid\", \"lookuptable\", "
                         "\"slidingwindow\", \"streaming\", \"auto\", \"batchdecoder\", \"cpubatchdecoder\", "
                         "\"cudabatchdecoder\", \"openclbatchdecoder\", \"neuralpredecoder\", \"gnnpredecoder\", "
                         "\"beliefmatching\"]"),
    "decode_syndrome_blossom": ({"syndrome": [1]}, "decode_syndrome_blossom: missing check_to_qubits"),
    "batch_decode_blossom": ({"check_to_qubits": CODE, "syndromes_flat": [1, 1]},
                             "batch_decode_blossom: missing batch_size"),
    "decode_syndrome_cascade": ({"check_to_qubits": CODE, "syndrome": "11"},
                                "decode_syndrome_cascade: missing or invalid syndrome"),
    "benchmark_decoder": ({"check_to_qubits": CODE, "n_samples": 1000001},
                          "benchmark_decoder: n_samples too large (1000001 > 1000000)"),
}


async def official_session(cmd):
    params = StdioServerParameters(command=cmd[0], args=cmd[1:], env=dict(os.environ))
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            init = await session.initialize()
            assert init.serverInfo.name == "sylvix-decoder-v3"
            assert init.serverInfo.version == "1.0.0"
            assert init.protocolVersion == "2024-11-05"
            tools = (await session.list_tools()).tools
            assert [t.name for t in tools][0] == "decode_syndrome" and len(tools) == 13
            assert tools[-1].name == "recommend_decoder"
            await session.send_ping()
            results = {}
            for name, args in VALID.items():
                res = await session.call_tool(name, args)
                assert not res.isError
                results[name] = json.loads(res.content[0].text)
            for name, (args, message) in INVALID.items():
                with pytest.raises(McpError) as err:
                    await session.call_tool(name, args)
                assert err.value.error.code == -32602
                assert err.value.error.message == message
            with pytest.raises(McpError) as err:
                await session.call_tool("no_such_tool", {})
            assert (err.value.error.code, err.value.error.message) == (-32601, "Unknown tool: no_such_tool")
            return results


@pytest.mark.parametrize("kind", sorted(COMMANDS))
def test_official_client_session(kind):
    results = asyncio.run(asyncio.wait_for(official_session(COMMANDS[kind]), timeout=300))
    assert results["decode_syndrome"]["decoder_used"] == "UnionFind"
    assert results["decode_syndrome"]["faithful"] is True
    assert results["batch_decode"]["corrections_flat"] == [1, 0, 0, 0, 0, 1]
    assert results["decode_hyperedge"]["decoder_used"] == "BPOSD"
    assert results["decode_syndrome_blossom"]["correction"] == [0, 1, 0]
    assert results["decode_syndrome_cascade"]["decoder_used"] == "HybridCascade"
    assert results["get_server_env"]["PKG_VERSION"] == "1.0.0"
    assert results["recommend_decoder"]["recommended_decoder"] == "SparseBlossom"
    assert len(results["get_decoder_info"]["decoder_types"]) == 13
    assert results["get_backend_health"]["status"] == "healthy"
    assert results["clear_decoder_cache"]["cleared"] is True
