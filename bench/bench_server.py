"""Tool-server overhead: `decode_syndrome` calls on a cached d = 5 blossom decoder, pipelined over
one stdio connection to `sylvix-mcp`, against the same decodes made from Python directly.

The server answers a request beyond its queue bound (one waiting request per worker) with "busy",
so the client keeps at most one request per worker in flight, which can never fill the queue. Prints requests per second, p50 and p99
latency (send to answer) and the per-request overhead of the protocol over the direct decode.

    .venv/bin/python bench/bench_server.py [--requests N] [--window W] [--command PATH]

`--command` runs another build of the server (to compare two builds on the same machine);
`--window 1` gives the latency of one request alone.
"""
import argparse
import json
import os
import subprocess
import sys
import time
from collections import deque
from pathlib import Path

import numpy as np

import sylvix_decoder_v3 as sd


def syndromes(checks, n_qubits, n, p, seed=7):
    rng = np.random.default_rng(seed)
    h = np.zeros((len(checks), n_qubits), dtype=np.uint8)
    for c, qs in enumerate(checks):
        h[c, qs] = 1
    errors = (rng.random((n, n_qubits)) < p).astype(np.uint8)
    return (errors @ h.T % 2).astype(np.uint8)


def percentile(xs, q):
    return float(np.percentile(np.asarray(xs), q))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=5000)
    ap.add_argument("--p", type=float, default=0.05)
    ap.add_argument("--window", type=int, default=os.cpu_count() or 4, help="requests in flight (at most the workers)")
    ap.add_argument("--command", default=str(Path(sys.executable).with_name("sylvix-mcp")))
    args = ap.parse_args()
    checks, n_qubits = sd.py_generate_surface_code_checks(5)
    syn = syndromes(checks, n_qubits, args.requests, args.p)

    dec = sd.BlossomDecoder(checks, n_qubits, None)
    direct = []
    for s in syn:
        t0 = time.perf_counter()
        dec.decode(s)
        direct.append(time.perf_counter() - t0)

    # Buffered both ways: an unbuffered pipe reads a response line one byte per system call,
    # which costs more than the request itself. Writes are flushed per send.
    proc = subprocess.Popen([args.command], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    window = args.window
    lines = [json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {
        "name": "decode_syndrome", "arguments": {"check_to_qubits": checks, "syndrome": s.tolist(),
                                                 "decoder_type": "blossom"}}}).encode() + b"\n"
             for i, s in enumerate(syn)]
    # One call first so that the decoder is cached before timing.
    proc.stdin.write(lines[0])
    proc.stdin.flush()
    proc.stdout.readline()
    sent, latency = {}, []
    pending = deque(range(len(lines)))
    start = time.perf_counter()
    while pending or sent:
        while pending and len(sent) < window:
            i = pending.popleft()
            sent[i] = time.perf_counter()
            proc.stdin.write(lines[i])
            proc.stdin.flush()
        r = json.loads(proc.stdout.readline())
        if "error" in r:  # with at most one request in flight per worker the queue never fills
            raise SystemExit(f"unexpected error answer: {r}")
        latency.append(time.perf_counter() - sent.pop(r["id"]))
    wall = time.perf_counter() - start
    proc.stdin.close()
    proc.wait(timeout=60)

    us = 1e6
    print(f"{'path':<22}{'req/s':>10}{'p50 µs':>10}{'p99 µs':>10}")
    print(f"{'python direct':<22}{len(direct) / sum(direct):>10.0f}{percentile(direct, 50) * us:>10.1f}"
          f"{percentile(direct, 99) * us:>10.1f}")
    print(f"{'mcp stdio (window ' + str(window) + ')':<22}{len(latency) / wall:>10.0f}"
          f"{percentile(latency, 50) * us:>10.1f}{percentile(latency, 99) * us:>10.1f}")
    print(f"protocol overhead per request (p50): {(percentile(latency, 50) - percentile(direct, 50)) * us:.1f} µs;")


if __name__ == "__main__":
    main()
