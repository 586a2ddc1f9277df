"""The neural classes: detector graphs, the graph predecoder and its weights file (checked against
the PyPI `safetensors` package), the trainer, the hybrid decoder and the fully connected predecoder."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

import sylvix_decoder_v3 as sd
from conftest import planar_code

CHAIN = [[0, 1], [1, 2], [2, 3]]


# ---- DetectorGraph ---------------------------------------------------------------------------

def test_graph_features_and_structure():
    g = sd.DetectorGraph(CHAIN, [1, 0, 1])
    assert (g.n_nodes, g.n_edges) == (3, 2)
    assert (g.edge_src, g.edge_dst, g.edge_qubit_id) == ([0, 1], [1, 2], [1, 2])
    assert g.node_features[1] == [1 / 3, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.0, 1.0]
    assert g.edge_features[0] == [1.0, 1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0]
    assert (sd.DetectorGraph.node_feature_dim(), sd.DetectorGraph.edge_feature_dim(),
            sd.DetectorGraph.node_feature_dim_v2()) == (10, 8, 13)
    empty = sd.DetectorGraph([], [])
    assert (empty.n_nodes, empty.n_edges) == (0, 0)


def test_graph_update_equals_a_fresh_build_and_enrichment_appends():
    checks, _ = planar_code(5)
    syndrome = [(i * 7) % 5 == 0 for i in range(len(checks))]
    g = sd.DetectorGraph(checks, [0] * len(checks), base_weights=np.linspace(0.5, 2, 25))
    g.enrich_features([0.3] * len(checks))
    g.update_syndrome(np.array(syndrome, np.uint8))
    fresh = sd.DetectorGraph.from_check_to_qubits_enriched(checks, syndrome, base_weights=np.linspace(0.5, 2, 25),
                                                          llr_priors=[0.3] * len(checks))
    assert g.node_features == fresh.node_features
    assert all(len(v) == 13 for v in g.node_features)
    g.enrich_features(None)
    assert all(len(v) == 16 for v in g.node_features)


@pytest.mark.parametrize("call,message", [
    (lambda: sd.DetectorGraph(CHAIN, [0, 0]), "syndrome length 2 != n_checks 3"),
    (lambda: sd.DetectorGraph(CHAIN, [0, 0, 0], check_positions=[(0, 0)] * 4, check_types=[0]),
     "check_positions length 4 != n_checks 3"),
    (lambda: sd.DetectorGraph(CHAIN, [0, 0, 0], check_types=[0]), "check_types length 1 != n_checks 3"),
    (lambda: sd.DetectorGraph.from_check_to_qubits_enriched(CHAIN, [0]), "syndrome length 1 != n_checks 3"),
    (lambda: sd.DetectorGraph(CHAIN, [0, 0, 0]).update_syndrome([0] * 4), "syndrome length 4 != n_nodes 3"),
])
def test_graph_messages(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_graph_docstrings_and_conversion_errors():
    assert sd.DetectorGraph.from_check_to_qubits_enriched.__doc__ == (
        "Build a v2-enriched graph (T5-12). Same signature as the v1\nconstructor plus an optional `llr_priors` slice.")
    assert sd.DetectorGraph.enrich_features.__doc__ == (
        "In-place enrichment : upgrade an existing v1 graph to the v2 13-dim\n"
        "node-feature layout. Edge features stay at 8-dim.")
    for bad, exc in (("abc", TypeError), ([256, 0, 0], OverflowError), ([-1, 0, 0], OverflowError)):
        with pytest.raises(exc):
            sd.DetectorGraph(CHAIN, bad)


# ---- GNNPredecoder and its weights file --------------------------------------------------------

def wyrand_weights(seed, rows, fan_in, count_rows=None):
    """The initialisation written out from its definition, in float32."""
    mask = (1 << 64) - 1
    state = seed
    out = np.empty(rows * fan_in, np.float32)
    scale = np.sqrt(np.float32(2.0) / np.float32(fan_in), dtype=np.float32) if fan_in else np.float32(0)
    i = 0
    while i < out.size:
        state = (state + 0x2d358dccaa6c78a5) & mask
        x = state ^ 0x8bb84b93962eacc9
        t = x * state
        r = ((t >> 64) ^ (t & mask)) >> 1
        u = np.float32(r) * np.float32(2.0 ** -63)
        if u >= 1.0:
            continue
        out[i] = scale * (np.float32(2.0) * u - np.float32(1.0))
        i += 1
    return out, state


def expected_initial_tensors(nf, ef, h, layers):
    mask = (1 << 64) - 1
    t = {}
    for i in range(layers):
        inp = nf if i == 0 else h
        seed = ((h ^ 0x9e3779b96e684f51) ^ ((inp + ef) << 32)) & mask
        wm, state = wyrand_weights(seed, h, inp + ef)
        wu, _ = wyrand_weights(state, h, h + inp)
        t[f"layers.{i}.w_message"] = wm.reshape(h, inp + ef)
        t[f"layers.{i}.b_message"] = np.zeros(h, np.float32)
        t[f"layers.{i}.w_update"] = wu.reshape(h, inp + h)
        t[f"layers.{i}.b_update"] = np.zeros(h, np.float32)
    seed = (h ^ ((2 * h + ef) << 32) ^ 0x9e3779b92a2c0b9d) & mask
    w1, state = wyrand_weights(seed, h, 2 * h + ef)
    w2, _ = wyrand_weights(state, 1, h)
    t["edge_readout.w1"] = w1.reshape(h, 2 * h + ef)
    t["edge_readout.b1"] = np.zeros(h, np.float32)
    t["edge_readout.w2"] = w2.reshape(1, h)
    t["edge_readout.b2"] = np.zeros(1, np.float32)
    return t


def test_initial_weights_are_the_defined_ones_bit_for_bit(tmp_path):
    gnn = sd.GNNPredecoder(10, 8, 6, 2)
    gnn.save_weights(str(tmp_path / "w.safetensors"))
    ours = load_file(str(tmp_path / "w.safetensors"))
    expected = expected_initial_tensors(10, 8, 6, 2)
    assert sorted(ours) == sorted(expected)
    for name, value in expected.items():
        assert ours[name].dtype == np.float64 and ours[name].shape == value.shape, name
        assert np.array_equal(ours[name], value.astype(np.float64)), name
    assert (gnn.learning_rate, gnn.l2_lambda) == (0.01, 1e-5)


def test_forward_range_node_probabilities_and_input_checks():
    checks, _ = planar_code(5)
    g = sd.DetectorGraph(checks, [i % 3 == 0 for i in range(len(checks))])
    gnn = sd.GNNPredecoder(10, 8, 8, 2)
    w = gnn.forward(g)
    assert len(w) == g.n_edges and all(1e-6 <= x <= 100 for x in w)
    assert w == sd.GNNPredecoder(10, 8, 8, 2).forward(g)
    edges, probs = gnn.predict_with_node_probs(sd.DetectorGraph([[0], [1]], [1, 0]))
    assert edges == [] and probs == [1 / (math.e + 1)] * 2
    with pytest.raises(ValueError, match="graph node vectors hold 13 values, the predecoder expects 10"):
        gnn.forward(sd.DetectorGraph.from_check_to_qubits_enriched(checks, [0] * len(checks)))
    with pytest.raises(ValueError, match="graph edge 0 feature 0 is not finite in single precision"):
        gnn.forward(sd.DetectorGraph(checks, [0] * len(checks), base_weights=[float("nan")] * 25))
    with pytest.raises(TypeError, match="argument 'graph': expected DetectorGraph"):
        gnn.forward([g])


def training_set():
    checks, _ = planar_code(3)
    graphs = [sd.DetectorGraph(checks, [(i + s) % 3 == 0 for i in range(len(checks))]) for s in range(4)]
    targets = [[(e + s) % 2 * 0.75 for e in range(g.n_edges)] for s, g in enumerate(graphs)]
    return graphs, targets


def test_train_rules(tmp_path):
    graphs, targets = training_set()
    a, b = sd.GNNPredecoder(10, 8, 6, 2), sd.GNNPredecoder(10, 8, 6, 2)
    a.train(graphs, targets, 0)
    assert a.forward(graphs[0]) == b.forward(graphs[0])
    # A target list of the wrong length is skipped; the others still train.
    a.train(graphs, [targets[0][:-1]] + targets[1:], 2)
    b.train(graphs[1:], targets[1:], 2)
    assert a.forward(graphs[0]) == b.forward(graphs[0])
    with pytest.raises(ValueError, match="target 1 of graph 0 is NaN"):
        b.train(graphs, [[0.5, float("nan")] + targets[0][2:]] + targets[1:], 1)
    with pytest.raises(ValueError, match="train needs one target list per graph, got 4 graphs and 3 target lists"):
        b.train(graphs, targets[:3], 1)
    b.learning_rate = float("inf")
    with pytest.raises(ValueError, match="learning_rate must be finite to train, got inf"):
        b.train(graphs, targets, 1)
    b.learning_rate = 1e30  # finite, but every weight overflows: the epoch is undone
    before = b.forward(graphs[0])
    with pytest.raises(ValueError, match="training diverged in epoch 0"):
        b.train(graphs, targets, 1)
    assert b.forward(graphs[0]) == before


def test_weights_file_interoperates_with_the_safetensors_package(tmp_path):
    graphs, targets = training_set()
    ours = sd.GNNPredecoder(10, 8, 6, 2)
    ours.train(graphs, targets, 3)
    path = str(tmp_path / "ours.safetensors")
    ours.save_weights(path)
    tensors = load_file(path)
    assert tensors["layers.1.w_update"].shape == (6, 12) and tensors["edge_readout.b2"].shape == (1,)
    # Their file, with values we choose (float32-exact), loads into ours and reads back unchanged.
    theirs = {k: (v * 0.5).astype(np.float32).astype(np.float64) for k, v in tensors.items()}
    their_path = str(tmp_path / "theirs.safetensors")
    save_file(theirs, their_path)
    other = sd.GNNPredecoder(10, 8, 6, 2)
    other.load_weights(their_path)
    other.save_weights(path)
    back = load_file(path)
    for k, v in theirs.items():
        assert np.array_equal(back[k], v), k
    # Save and load reproduce forward exactly.
    ours.save_weights(path)
    copy = sd.GNNPredecoder(10, 8, 6, 2)
    copy.load_weights(path)
    assert copy.forward(graphs[1]) == ours.forward(graphs[1])


def test_bad_weight_files_are_refused_and_change_nothing(tmp_path):
    gnn = sd.GNNPredecoder(10, 8, 4, 1)
    good = tmp_path / "good.safetensors"
    gnn.save_weights(str(good))
    raw = good.read_bytes()
    n = int.from_bytes(raw[:8], "little")
    tensors = load_file(str(good))
    f32 = dict(tensors, **{"edge_readout.b2": tensors["edge_readout.b2"].astype(np.float32)})
    save_file(f32, str(tmp_path / "f32.safetensors"))
    missing = {k: v for k, v in tensors.items() if k != "edge_readout.w2"}
    save_file(missing, str(tmp_path / "missing.safetensors"))
    cases = {
        "truncated": raw[:-5],
        "short": raw[:6],
        "oversized": (2 ** 62).to_bytes(8, "little") + raw[8:],
        "misaligned": (n + 1).to_bytes(8, "little") + raw[8:8 + n] + b" " + raw[8 + n:],
        "garbage": (4).to_bytes(8, "little") + b"\xff\xfe{}",
    }
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
    expectations = [
        ("truncated", "SafeTensors deserialization error: tensor 'edge_readout.b2'"),
        ("short", "SafeTensors deserialization error: header too small"),
        ("oversized", "SafeTensors deserialization error: header too large"),
        ("misaligned", "SafeTensors deserialization error: misaligned data of tensor 'layers.0.w_message'"),
        ("garbage", "SafeTensors deserialization error: invalid header"),
        ("f32.safetensors", "Dtype mismatch for 'edge_readout.b2': expected F64, got F32"),
        ("missing.safetensors", "Tensor not found: edge_readout.w2"),
        ("absent", "IO error: cannot open"),
    ]
    graph = sd.DetectorGraph(CHAIN, [1, 0, 1])
    before = gnn.forward(graph)
    for name, prefix in expectations:
        with pytest.raises(RuntimeError) as info:
            gnn.load_weights(str(tmp_path / name))
        assert str(info.value).startswith(prefix), (name, str(info.value))
        assert gnn.forward(graph) == before
    with pytest.raises(RuntimeError, match=r"Shape mismatch for 'layers.0.w_message': expected \[5, 18\], got \[4, 18\]"):
        sd.GNNPredecoder(10, 8, 5, 1).load_weights(str(good))
    # A save that cannot be made leaves the folder as it was.
    with pytest.raises(RuntimeError, match="IO error: cannot create a temporary file beside"):
        gnn.save_weights(str(tmp_path / "no" / "such" / "dir.safetensors"))
    (tmp_path / "sub").mkdir()
    listing = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(RuntimeError, match="IO error: cannot write"):
        gnn.save_weights(str(tmp_path / "sub"))
    assert sorted(p.name for p in tmp_path.iterdir()) == listing


# ---- Trainer and reproducibility ---------------------------------------------------------------

TRAINER_DOC = ("Entraîne un GNNPredecoder et retourne la loss finale.\n\nArgs:\n    gnn: GNNPredecoder à entraîner "
               "(modifié en place)\n    n_samples: nombre d'exemples de training à générer\n    n_epochs: nombre "
               "d'epochs d'entraînement\n\nReturns:\n    Loss MSE moyenne sur le dernier epoch.")


def test_trainer_rules():
    checks, n = planar_code(3)
    trainer = sd.GNNTrainer(checks, n, 0.1)
    assert sd.GNNTrainer.train.__doc__ == TRAINER_DOC
    assert (trainer.generate_dataset(5), trainer.generate_dataset(0)) == (5, 0)
    g = sd.GNNPredecoder(10, 8, 6, 2)
    g.learning_rate = 0.03
    graph = sd.DetectorGraph(checks, [1] + [0] * (len(checks) - 1))
    before = g.forward(graph)
    assert trainer.train(g, 0, 5) == 0.0 and g.forward(graph) == before
    untrained = trainer.train(g, 10, 0)
    assert g.forward(graph) == before
    assert trainer.train(g, 10, 3) <= untrained
    assert g.learning_rate == 0.03
    assert math.isfinite(trainer.train_bp(g, 4, 2, 10))
    with pytest.raises(ValueError, match="check 0 lists qubit 3 >= n_qubits 2"):
        sd.GNNTrainer([[0, 3]], 2, 0.1).generate_dataset(1)
    with pytest.raises(TypeError, match="argument 'gnn': expected GNNPredecoder"):
        trainer.train(graph, 1, 1)


REPRO = textwrap.dedent("""
    import hashlib, os, sys, tempfile
    import sylvix_decoder_v3 as sd
    sys.path.insert(0, {tests!r})
    from conftest import planar_code
    checks, n = planar_code(3)
    gnn = sd.GNNPredecoder(10, 8, 6, 2)
    loss = sd.GNNTrainer(checks, n, 0.08).train(gnn, 12, 2)
    hybrid = sd.HybridDecoder(checks, gnn_hidden_size=6, gnn_n_layers=2)
    hloss = hybrid.train(8, 2, 0.1)
    with tempfile.TemporaryDirectory() as d:
        gnn.save_weights(os.path.join(d, "a"))
        hybrid.save_weights(os.path.join(d, "b"))
        digest = [hashlib.sha256(open(os.path.join(d, f), "rb").read()).hexdigest() for f in "ab"]
    print(repr(loss), repr(hloss), *digest)
""")


def test_training_is_bit_identical_across_fresh_processes():
    import pathlib
    code = REPRO.format(tests=str(pathlib.Path(__file__).parent))
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
            for _ in range(2)]
    assert runs[0] == runs[1] and len(runs[0].split()) == 4


INTERRUPT = textwrap.dedent("""
    import math, signal
    import numpy as np
    import sylvix_decoder_v3 as sd
    checks = [[0, 1], [1, 2], [2, 3]]
    g = sd.DetectorGraph(checks, [1, 0, 1])
    targets = [[0.5, 0.25]]
    fresh = sd.GNNPredecoder(10, 8, 4, 1)
    gnn = sd.GNNPredecoder(10, 8, 4, 1)
    hybrid = sd.HybridDecoder(checks, gnn_hidden_size=4, gnn_n_layers=1)
    net = sd.NeuralPredecoder(3, 4, 4, 4)

    def interrupt(*_):
        raise KeyboardInterrupt

    # The alarm stands in for Ctrl-C; the call would otherwise run for ages.
    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted")
    print({check})
""")

HUGE = 10 ** 12


@pytest.mark.parametrize("call,check", [
    # Whole epochs only: the weights are finite, trained, and the network still works.
    (f"gnn.train([g], targets, {HUGE})",
     "gnn.forward(g) != fresh.forward(g) and all(map(math.isfinite, gnn.forward(g)))"),
    # The first restart never finishes: the untrained network is the best and stays, rate unchanged.
    (f"sd.GNNTrainer(checks, 4, 0.3).train(gnn, 3, {HUGE})",
     "gnn.forward(g) == fresh.forward(g) and gnn.learning_rate == 0.01"),
    (f"hybrid.train(3, {HUGE}, 0.3)",
     "np.array_equal(hybrid.decode_hybrid(np.array([1, 0, 1], np.uint8)), "
     "sd.HybridDecoder(checks, gnn_hidden_size=4, gnn_n_layers=1).decode_hybrid(np.array([1, 0, 1], np.uint8)))"),
    (f"net.train(np.ones(3, np.uint8), np.ones(4, np.uint8), {HUGE}, 0.1)",
     "bool(np.isfinite(net.predict(np.ones(3, np.uint8))).all())"),
])
def test_ctrl_c_stops_training_at_an_epoch_boundary(call, check):
    out = subprocess.run([sys.executable, "-c", INTERRUPT.format(call=call, check=check)], capture_output=True,
                         text=True, timeout=300)
    assert out.stdout.split() == ["interrupted", "True"], out.stderr


# ---- HybridDecoder -----------------------------------------------------------------------------

def test_hybrid_paths(tmp_path):
    checks, n = planar_code(5)
    rng = np.random.default_rng(3)
    hp = sd.py_generate_parity_check_matrix(checks, n).astype(np.int64)
    errors = (rng.random((20, n)) < 0.05).astype(np.uint8)
    syndromes = (errors @ hp.T % 2).astype(np.uint8)
    a = sd.HybridDecoder(checks, gnn_hidden_size=8, gnn_n_layers=2)
    assert (a.n_qubits, a.n_checks) == (25, 12)
    rows = np.array([a.decode_hybrid(s) for s in syndromes])
    assert np.array_equal(a.batch_decode_hybrid(syndromes), rows)
    for out in (rows, a.batch_decode_standard(syndromes), np.array([a.decode_heuristic(s) for s in syndromes])):
        assert not ((errors ^ out).astype(np.int64) @ hp.T % 2).any()
    zero = np.zeros(12, np.uint8)
    for f in (a.decode_hybrid, a.decode_heuristic, a.decode_standard):
        assert not f(zero).any()
    standard = a.batch_decode_standard(syndromes)
    assert math.isfinite(a.train(10, 2, 0.05))
    assert np.array_equal(a.batch_decode_standard(syndromes), standard)
    a.save_weights(str(tmp_path / "h"))
    b = sd.HybridDecoder(checks, gnn_hidden_size=8, gnn_n_layers=2)
    b.load_weights(str(tmp_path / "h"))
    assert np.array_equal(b.batch_decode_hybrid(syndromes), a.batch_decode_hybrid(syndromes))
    with pytest.raises(RuntimeError, match="Shape mismatch for 'layers.0.w_message'"):
        sd.HybridDecoder(checks).load_weights(str(tmp_path / "h"))
    lonely = sd.HybridDecoder([[0], [1], [2]])
    s = np.array([1, 0, 1], np.uint8)
    assert np.array_equal(lonely.decode_hybrid(s), lonely.decode_standard(s))


@pytest.mark.parametrize("call,message", [
    (lambda h: sd.HybridDecoder(CHAIN, check_positions=[(0, 0)] * 2, check_types=[0]),
     "check_positions length 2 != n_checks 3"),
    (lambda h: sd.HybridDecoder(CHAIN, check_types=[0]), "check_types length 1 != n_checks 3"),
    (lambda h: h.decode_hybrid(np.zeros(4, np.uint8)), "Syndrome length 4 != n_checks 3"),
    (lambda h: h.decode_standard(np.zeros(6, np.uint8)[::2]),
     "Invalid syndrome: The given array is not contiguous or is misaligned."),
    (lambda h: h.batch_decode_hybrid(np.zeros((2, 4), np.uint8)), "Expected shape (batch, 3), got [2, 4]"),
    (lambda h: h.batch_decode_standard(np.zeros(3, np.uint8)), "Expected shape (batch, 3), got [3]"),
    (lambda h: h.batch_decode_hybrid(np.zeros((3, 2), np.uint8).T),
     "Invalid syndromes: The given array is not contiguous or is misaligned."),
])
def test_hybrid_messages(call, message):
    h = sd.HybridDecoder(CHAIN, gnn_hidden_size=4, gnn_n_layers=1)
    with pytest.raises(ValueError) as info:
        call(h)
    assert str(info.value) == message


def test_hybrid_defaults_and_docstrings():
    a, b = sd.HybridDecoder(CHAIN), sd.HybridDecoder(CHAIN)
    s = np.array([1, 1, 0], np.uint8)
    assert np.array_equal(a.decode_hybrid(s), b.decode_hybrid(s))
    assert sd.HybridDecoder.train.__doc__.startswith("Entraîne le GNN interne avec un générateur de dataset intégré.")
    assert sd.HybridDecoder.train_bp.__doc__.endswith(
        "max_bp_iter: nombre d'itérations BP (défaut: 20)\n\nReturns:\n    Loss MSE moyenne sur le dernier epoch.")
    assert sd.HybridDecoder.decode_hybrid.__doc__ is None


# ---- NeuralPredecoder --------------------------------------------------------------------------

def test_neural_predecoder():
    a = sd.NeuralPredecoder(10, 6, None, None)
    assert (a.n_input, a.n_output, a.n_hidden1, a.n_hidden2) == (10, 6, 8, 8)
    zero = np.zeros(10, np.uint8)
    assert np.array_equal(a.predict(zero), np.full(6, 0.5)) and a.decode(zero).tolist() == [1] * 6
    syn = (np.arange(40) % 3 == 0).astype(np.uint8).reshape(4, 10)
    cor = (np.arange(24) % 5 == 0).astype(np.uint8).reshape(4, 6)
    b, c = sd.NeuralPredecoder(10, 6, 8, 8), sd.NeuralPredecoder(10, 6, 8, 8)
    for args in ((syn, cor, 0, 0.1), (syn.reshape(-1)[:-1], cor, 3, 0.1), (syn, cor.reshape(-1)[:-1], 3, 0.1)):
        b.train(*args)
        assert np.array_equal(b.predict(syn[0]), c.predict(syn[0]))
    b.train(syn, cor, 3, 5.0)
    c.train(syn, cor, 3, 1.0)
    assert np.array_equal(b.predict(syn[1]), c.predict(syn[1]))
    with pytest.raises(ValueError, match=r"^Syndrome length 11 != n_input 10$"):
        a.predict(np.zeros(11, np.uint8))
    with pytest.raises(ValueError, match="^Invalid syndromes: The given array is not contiguous or is misaligned.$"):
        a.train(syn[:, ::2], cor, 1, 0.1)
    with pytest.raises(ValueError, match="^Invalid corrections: "):
        a.train(syn, cor[:, ::2], 1, 0.1)
    with pytest.raises(ValueError, match="learning_rate must be a number, got NaN"):
        a.train(syn, cor, 1, float("nan"))
