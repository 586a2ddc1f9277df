// The neural classes: DetectorGraph, GNNPredecoder, GNNTrainer, HybridDecoder, NeuralPredecoder.
#include <span>

#include "neural/gnn_graph.h"
#include "neural/gnn_predecoder.h"
#include "neural/gnn_trainer.h"
#include "neural/hybrid_decoder.h"
#include "neural/neural_predecoder.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

using core::fmt;
using neural::DetectorGraph;
using neural::GnnPredecoder;
using neural::GnnTrainer;
using neural::HybridDecoder;
using neural::NeuralPredecoder;
using GraphSelf = Instance<DetectorGraph>;
using GnnSelf = Instance<GnnPredecoder>;
using TrainerSelf = Instance<GnnTrainer>;
using HybridSelf = Instance<HybridDecoder>;
using NeuralSelf = Instance<NeuralPredecoder>;

// The types, for the arguments that must be instances of them (the types are immutable and not
// subclassable, so an exact type test suffices). Set when the module registers them.
PyTypeObject* g_graph_type = nullptr;
// Set by make_gnn; until then it is null and every GNNPredecoder argument check fails.
PyTypeObject* g_gnn_type = nullptr;

// T is the Instance wrapper, e.g. GraphSelf; a null type counts as a mismatch and raises a
// TypeError naming the expected and actual types.
template <class T>
T& instance_of(PyObject* o, PyTypeObject* type, const char* type_name, const char* argname) {
  if (type == nullptr || Py_TYPE(o) != type) {
    raise(PyExc_TypeError, fmt("argument '{}': expected {}, got {}", argname, type_name, Py_TYPE(o)->tp_name));
  }
  // The cast relies on the exact type test above: only objects of the registered type share the
  // Instance layout.
  return *reinterpret_cast<T*>(o);
}

// Builds a new list of floats; a failed float raises through Ref::check and the list is dropped.
PyObject* float_list(std::span<const double> values) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::check(PyFloat_FromDouble(values[i])).release());
  }
  return list.release();
}

template <class T>
PyObject* int_list(const std::vector<T>& values) {
  // Each element is cast to unsigned long long, so any unsigned index type can be listed.
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    Ref::check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(values[i]))).release());
  }
  return list.release();
}

// flat is row-major with width values per row: row r starts at r × width, e.g. width 8 puts row 2
// at index 16; flat must hold rows × width values.
PyObject* rows_list(const std::vector<double>& flat, uint64_t rows, uint64_t width) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(rows)));
  for (uint64_t r = 0; r < rows; ++r) {
    // float_list returns a new reference that PyList_SET_ITEM steals.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), float_list({flat.data() + r * width, width}));
  }
  return list.release();
}

// Returns a new reference to None as an expression, for bodies that return it from several places.
PyObject* none() { Py_RETURN_NONE; }

// ---- DetectorGraph ----------------------------------------------------------------------------

struct GraphArgs {
  // Check list converted from check_to_qubits; its check count drives validation of the syndrome
  // and per-check lists.
  core::CheckList checks;
  std::vector<uint8_t> syndrome;
  // Optional per-check lists stay unset when the argument is absent, so validation skips their
  // lengths.
  std::optional<std::vector<std::pair<double, double>>> positions;
  std::optional<std::vector<uint8_t>> types;
  std::optional<std::vector<double>> base_weights;
  // Unset when not given; passed through to the builder unchanged.
  std::optional<uint64_t> n_qubits;
};

// Reads the six leading slots in kGraphParams order; the enriched factory reads its seventh slot
// on its own.
GraphArgs read_graph_args(PyObject* const* a) {
  GraphArgs g;
  g.checks = to_check_list(a[0], "check_to_qubits");
  g.syndrome = to_u8_vector(a[1], "syndrome");
  g.positions = to_optional_f64_pairs(a[2], "check_positions");
  g.types = to_optional_u8_vector(a[3], "check_types");
  g.base_weights = to_optional_f64_vector(a[4], "base_weights");
  g.n_qubits = to_optional_u64(a[5], "n_qubits");
  return g;
}

// Validation sees n_checks, the syndrome length and the lengths of positions and types when
// present; a rejection is raised before any graph is built.
DetectorGraph build_graph(const GraphArgs& g) {
  unwrap(neural::validate_graph_input(g.checks.n_checks(), g.syndrome.size(),
                                      g.positions ? std::optional<size_t>(g.positions->size()) : std::nullopt,
                                      g.types ? std::optional<size_t>(g.types->size()) : std::nullopt));
  return neural::build_detector_graph(g.checks, g.syndrome, g.positions, g.types, g.base_weights, g.n_qubits);
}

// Shared by the constructor so the parse order matches the slots read_graph_args expects.
constexpr std::array<const char*, 6> kGraphParams = {"check_to_qubits", "syndrome", "check_positions",
                                                     "check_types", "base_weights", "n_qubits"};

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Only check_to_qubits and syndrome are required.
    auto a = parse_tuple_args<6>("DetectorGraph", kGraphParams, 2, args, kwargs);
    return new_instance(type, build_graph(read_graph_args(a.data())));
  });
}

// Static factory: it gets no type argument, so it builds through g_graph_type and returns an
// instance of the registered DetectorGraph.
PyObject* graph_enriched(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
  return entry([&] {
    auto a = parse_args<7>("from_check_to_qubits_enriched",
                           {"check_to_qubits", "syndrome", "check_positions", "check_types", "base_weights", "n_qubits",
                            "llr_priors"},
                           2, args, nargs, kw);
    const GraphArgs g = read_graph_args(a.data());
    const auto priors = to_optional_f64_vector(a[6], "llr_priors");
    DetectorGraph graph = build_graph(g);
    // Enrichment runs on the freshly built graph before it is wrapped; priors may be absent.
    neural::enrich_features(graph, priors);
    return new_instance(g_graph_type, std::move(graph));
  });
}

PyObject* graph_update(GraphSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("DetectorGraph.update_syndrome", {"syndrome"}, 1, args, nargs, kw);
  // Converted before exclusive access is taken; a conversion can run Python code.
  const std::vector<uint8_t> syndrome = to_u8_vector(a[0], "syndrome");
  ExclusiveAccess access(self.access);
  // The checked update raises through unwrap when the syndrome does not fit the graph.
  unwrap(neural::update_syndrome_checked(self.value(), syndrome));
  return none();
}

PyObject* graph_enrich(GraphSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("DetectorGraph.enrich_features", {"llr_priors"}, 1, args, nargs, kw);
  const auto priors = to_optional_f64_vector(a[0], "llr_priors");
  ExclusiveAccess access(self.access);
  // Enrichment returns no status, so nothing is unwrapped.
  neural::enrich_features(self.value(), priors);
  return none();
}

// Static dimension queries; they read constants and touch no instance.
PyObject* graph_node_dim(PyObject*, PyObject*) noexcept { return PyLong_FromUnsignedLongLong(neural::kNodeFeatureDim); }
PyObject* graph_edge_dim(PyObject*, PyObject*) noexcept { return PyLong_FromUnsignedLongLong(neural::kEdgeFeatureDim); }
PyObject* graph_node_dim_v2(PyObject*, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(neural::kNodeFeatureDimV2);
}

PyObject* graph_n_nodes(const DetectorGraph& g) { return PyLong_FromUnsignedLongLong(g.n_nodes); }
PyObject* graph_n_edges(const DetectorGraph& g) { return PyLong_FromUnsignedLongLong(g.n_edges); }
// Node rows use the graph's own node_dim, which enrichment changes, while edge rows use the fixed
// kEdgeFeatureDim.
PyObject* graph_node_features(const DetectorGraph& g) { return rows_list(g.node_features, g.n_nodes, g.node_dim); }
PyObject* graph_edge_features(const DetectorGraph& g) {
  return rows_list(g.edge_features, g.n_edges, neural::kEdgeFeatureDim);
}
// Index lists come back as Python ints in edge order, one per edge.
PyObject* graph_edge_src(const DetectorGraph& g) { return int_list(g.edge_src); }
PyObject* graph_edge_dst(const DetectorGraph& g) { return int_list(g.edge_dst); }
PyObject* graph_edge_qubit_id(const DetectorGraph& g) { return int_list(g.edge_qubit_id); }

PyMethodDef kGraphMethods[] = {
    {"update_syndrome", SYLVIX_FASTCALL((method<DetectorGraph, graph_update>)), kFast,
     "update_syndrome($self, syndrome)\n--\n\n"},
    {"from_check_to_qubits_enriched", SYLVIX_FASTCALL(graph_enriched), kFast | METH_STATIC,
     "from_check_to_qubits_enriched(check_to_qubits, syndrome, check_positions=None, check_types=None, "
     "base_weights=None, n_qubits=None, llr_priors=None)\n--\n\n"
     "Build a v2-enriched graph (T5-12). Same signature as the v1\nconstructor plus an optional `llr_priors` slice."},
    {"enrich_features", SYLVIX_FASTCALL((method<DetectorGraph, graph_enrich>)), kFast,
     "enrich_features($self, llr_priors)\n--\n\n"
     "In-place enrichment : upgrade an existing v1 graph to the v2 13-dim\nnode-feature layout. Edge features stay at "
     "8-dim."},
    {"node_feature_dim", graph_node_dim, METH_NOARGS | METH_STATIC, "node_feature_dim()\n--\n\n"},
    {"edge_feature_dim", graph_edge_dim, METH_NOARGS | METH_STATIC, "edge_feature_dim()\n--\n\n"},
    {"node_feature_dim_v2", graph_node_dim_v2, METH_NOARGS | METH_STATIC,
     "node_feature_dim_v2()\n--\n\nDimension of the v2 (enriched) node-feature vector."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGraphGetset[] = {
    {"n_nodes", getter<DetectorGraph, graph_n_nodes>, nullptr, nullptr, nullptr},
    {"n_edges", getter<DetectorGraph, graph_n_edges>, nullptr, nullptr, nullptr},
    {"node_features", getter<DetectorGraph, graph_node_features>, nullptr, nullptr, nullptr},
    {"edge_features", getter<DetectorGraph, graph_edge_features>, nullptr, nullptr, nullptr},
    {"edge_src", getter<DetectorGraph, graph_edge_src>, nullptr, nullptr, nullptr},
    {"edge_dst", getter<DetectorGraph, graph_edge_dst>, nullptr, nullptr, nullptr},
    {"edge_qubit_id", getter<DetectorGraph, graph_edge_qubit_id>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_graph(PyObject* module) {
  PyObject* t = make_class<DetectorGraph>(
      module, {"sylvix_decoder_v3.DetectorGraph",
               "DetectorGraph(check_to_qubits, syndrome, check_positions=None, check_types=None, base_weights=None, "
               "n_qubits=None)\n--\n\n",
               graph_new, kGraphMethods, kGraphGetset});
  // Stored so graph arguments and the enriched factory can find the type; graph arguments fail
  // until this runs.
  g_graph_type = reinterpret_cast<PyTypeObject*>(t);
  return t;
}

// A graph argument, read under shared access to it.
template <class F>
auto with_graph(PyObject* o, const char* argname, F&& fn) {
  // The graph is read under its own shared access only while fn runs; fn returns by value so no
  // reference leaves the scope.
  auto& g = instance_of<GraphSelf>(o, g_graph_type, "DetectorGraph", argname);
  SharedAccess access(g.access);
  return fn(static_cast<const DetectorGraph&>(g.value()));
}

// ---- GNNPredecoder ----------------------------------------------------------------------------

PyObject* gnn_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // All four sizes are required; make_gnn rejects bad combinations through unwrap.
    auto a = parse_tuple_args<4>("GNNPredecoder", {"node_feat_dim", "edge_feat_dim", "hidden_size", "n_layers"}, 4,
                                 args, kwargs);
    const uint64_t nf = to_u64(a[0], "node_feat_dim"), ef = to_u64(a[1], "edge_feat_dim");
    const uint64_t h = to_u64(a[2], "hidden_size"), layers = to_u64(a[3], "n_layers");
    return new_instance(type, unwrap(neural::make_gnn(nf, ef, h, layers)));
  });
}

PyObject* gnn_forward(GnnSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("GNNPredecoder.forward", {"graph"}, 1, args, nargs, kw);
  // The network is held shared while the graph is held shared inside with_graph, so both stay
  // unchanged during the forward pass.
  SharedAccess access(self.access);
  const std::vector<double> w =
      with_graph(a[0], "graph", [&](const DetectorGraph& g) { return unwrap(neural::gnn_forward(self.value(), g)); });
  return float_list(w);
}

PyObject* gnn_predict(GnnSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("GNNPredecoder.predict_with_node_probs", {"graph"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const auto r = with_graph(a[0], "graph", [&](const DetectorGraph& g) {
    return unwrap(neural::gnn_predict_with_node_probs(self.value(), g));
  });
  Ref weights(float_list(r.first));
  Ref probs(float_list(r.second));
  // PyTuple_Pack takes its own references; the two Refs drop theirs on return.
  return Ref::check(PyTuple_Pack(2, weights.get(), probs.get())).release();
}

// Callback for for_each_sequence_item: each item must be a DetectorGraph and is copied under its
// shared access, so later edits to it do not reach training.
void copy_graph_item(PyObject* item, void* ctx) {
  auto* out = static_cast<std::vector<DetectorGraph>*>(ctx);
  out->push_back(with_graph(item, "graphs", [](const DetectorGraph& g) { return g; }));
}

PyObject* gnn_train(GnnSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<3>("GNNPredecoder.train", {"graphs", "targets", "n_epochs"}, 3, args, nargs, kw);
  // Everything is converted (the graphs copied) before the network is taken: a conversion can run
  // Python code.
  std::vector<DetectorGraph> graphs;
  // The graphs are copied before the network is locked, so training holds no locks on the graph
  // objects.
  for_each_sequence_item(a[0], "graphs", copy_graph_item, &graphs);
  const std::vector<std::vector<double>> targets = to_f64_rows(a[1], "targets");
  const uint64_t n_epochs = to_u64(a[2], "n_epochs");
  // Exclusive access because training rewrites the network.
  ExclusiveAccess access(self.access);
  std::optional<core::Result<neural::TrainEnd>> result;
  {
    // The result is kept in an optional so it is unwrapped only after the interruptible scope
    // ends, as in hybrid_run_training.
    InterruptibleCall call;
    result.emplace(neural::gnn_train(self.value(), graphs, targets, n_epochs, call.cancel()));
    call.finish();
  }
  // Only a failure matters; the successful end value is dropped and None returned.
  unwrap(std::move(*result));
  return none();
}

PyObject* gnn_save(GnnSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("GNNPredecoder.save_weights", {"path"}, 1, args, nargs, kw);
  const std::string path = to_str(a[0], "path");
  // Saving only reads the network, so shared access; load_weights takes exclusive access.
  SharedAccess access(self.access);
  unwrap(neural::gnn_save(self.value(), path));
  return none();
}

PyObject* gnn_load(GnnSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("GNNPredecoder.load_weights", {"path"}, 1, args, nargs, kw);
  const std::string path = to_str(a[0], "path");
  ExclusiveAccess access(self.access);
  // A failed load is raised through unwrap.
  unwrap(neural::gnn_load(self.value(), path));
  return none();
}

// Getter with its own entry wrapper, read under shared access.
PyObject* gnn_get_lr(PyObject* self, void*) noexcept {
  return entry([&] {
    auto& inst = instance<GnnPredecoder>(self);
    SharedAccess access(inst.access);
    return PyFloat_FromDouble(inst.value().learning_rate);
  });
}

PyObject* gnn_get_l2(PyObject* self, void*) noexcept {
  return entry([&] {
    auto& inst = instance<GnnPredecoder>(self);
    SharedAccess access(inst.access);
    return PyFloat_FromDouble(inst.value().l2_lambda);
  });
}

// Shared setter body selected by pointer-to-member; a null value means deletion and is refused
// with a TypeError.
template <double GnnPredecoder::*Field>
int gnn_set(PyObject* self, PyObject* value, const char* argname) noexcept {
  PyObject* r = entry([&]() -> PyObject* {
    if (value == nullptr) raise(PyExc_TypeError, fmt("cannot delete {}", argname));
    // Converted before exclusive access is taken; argname names the attribute in conversion
    // errors.
    const double v = to_f64(value, argname);
    auto& inst = instance<GnnPredecoder>(self);
    ExclusiveAccess access(inst.access);
    inst.value().*Field = v;
    return none();
  });
  // entry gives null when the body raises, which the setter protocol reports as -1; on success the
  // None from the body is dropped and 0 returned.
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int gnn_set_lr(PyObject* self, PyObject* value, void*) noexcept {
  return gnn_set<&GnnPredecoder::learning_rate>(self, value, "lr");
}
int gnn_set_l2(PyObject* self, PyObject* value, void*) noexcept {
  // The name passed here is the one conversion errors will show.
  return gnn_set<&GnnPredecoder::l2_lambda>(self, value, "val");
}

PyMethodDef kGnnMethods[] = {
    {"forward", SYLVIX_FASTCALL((method<GnnPredecoder, gnn_forward>)), kFast, "forward($self, graph)\n--\n\n"},
    {"predict_with_node_probs", SYLVIX_FASTCALL((method<GnnPredecoder, gnn_predict>)), kFast,
     "predict_with_node_probs($self, graph)\n--\n\n"},
    {"train", SYLVIX_FASTCALL((method<GnnPredecoder, gnn_train>)), kFast,
     "train($self, graphs, targets, n_epochs)\n--\n\n"},
    {"save_weights", SYLVIX_FASTCALL((method<GnnPredecoder, gnn_save>)), kFast, "save_weights($self, path)\n--\n\n"},
    {"load_weights", SYLVIX_FASTCALL((method<GnnPredecoder, gnn_load>)), kFast, "load_weights($self, path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGnnGetset[] = {
    {"learning_rate", gnn_get_lr, gnn_set_lr, nullptr, nullptr},
    {"l2_lambda", gnn_get_l2, gnn_set_l2, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_gnn(PyObject* module) {
  PyObject* t = make_class<GnnPredecoder>(
      module, {"sylvix_decoder_v3.GNNPredecoder",
               "GNNPredecoder(node_feat_dim, edge_feat_dim, hidden_size, n_layers)\n--\n\n", gnn_new, kGnnMethods,
               kGnnGetset});
  // Stored so trainer calls can check their gnn argument.
  g_gnn_type = reinterpret_cast<PyTypeObject*>(t);
  return t;
}

// ---- GNNTrainer -------------------------------------------------------------------------------

PyObject* trainer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // All three are required; n_qubits is a plain integer here, not optional, and the fields are
    // set with no further validation.
    auto a = parse_tuple_args<3>("GNNTrainer", {"check_to_qubits", "n_qubits", "error_rate"}, 3, args, kwargs);
    GnnTrainer t;
    t.check_to_qubits = to_check_list(a[0], "check_to_qubits");
    t.n_qubits = to_u64(a[1], "n_qubits");
    t.error_rate = to_f64(a[2], "error_rate");
    return new_instance(type, std::move(t));
  });
}

template <class Run>
PyObject* trainer_run(TrainerSelf& self, PyObject* gnn_arg, Run&& run) {
  // The gnn argument must be exactly a GNNPredecoder; the trainer is held shared while the network
  // is held exclusive, since training rewrites the network.
  auto& gnn = instance_of<GnnSelf>(gnn_arg, g_gnn_type, "GNNPredecoder", "gnn");
  SharedAccess access(self.access);
  ExclusiveAccess gnn_access(gnn.access);
  // The interpreter lock stays held; Ctrl-C is still seen between epochs and samples.
  SignalCheck check;
  // run receives the cancel token and returns a result that is unwrapped only after check.finish.
  auto loss = run(self.value(), gnn.value(), check.cancel());
  check.finish();
  // The final loss is returned as a float; a failure or cancellation result is raised through
  // unwrap.
  return PyFloat_FromDouble(unwrap(std::move(loss)));
}

PyObject* trainer_train(TrainerSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<3>("GNNTrainer.train", {"gnn", "n_samples", "n_epochs"}, 3, args, nargs, kw);
  const uint64_t n_samples = to_u64(a[1], "n_samples"), n_epochs = to_u64(a[2], "n_epochs");
  // Adapts trainer_train to the common trainer_run call shape.
  return trainer_run(self, a[0], [&](const GnnTrainer& t, GnnPredecoder& g, const core::Cancel* c) {
    return neural::trainer_train(t, g, n_samples, n_epochs, c);
  });
}

PyObject* trainer_train_bp(TrainerSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<4>("GNNTrainer.train_bp", {"gnn", "n_samples", "n_epochs", "max_bp_iter"}, 4, args, nargs, kw);
  const uint64_t n_samples = to_u64(a[1], "n_samples"), n_epochs = to_u64(a[2], "n_epochs");
  // Converted with the 32-bit converter, so an out-of-range count is refused there.
  const uint32_t max_bp_iter = to_u32(a[3], "max_bp_iter");
  return trainer_run(self, a[0], [&](const GnnTrainer& t, GnnPredecoder& g, const core::Cancel* c) {
    return neural::trainer_train_bp(t, g, n_samples, n_epochs, max_bp_iter, c);
  });
}

PyObject* trainer_generate(TrainerSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("GNNTrainer.generate_dataset", {"n_samples"}, 1, args, nargs, kw);
  const uint64_t n_samples = to_u64(a[0], "n_samples");
  // Shared access: dataset generation only reads the trainer; the generated size is returned.
  SharedAccess access(self.access);
  SignalCheck check;
  // Same cancel and finish order as trainer_run, with the interpreter lock held.
  auto n = neural::trainer_generate_dataset(self.value(), n_samples, check.cancel());
  check.finish();
  return PyLong_FromUnsignedLongLong(unwrap(std::move(n)));
}

PyMethodDef kTrainerMethods[] = {
    {"train", SYLVIX_FASTCALL((method<GnnTrainer, trainer_train>)), kFast,
     "train($self, gnn, n_samples, n_epochs)\n--\n\n"
     "Entra\xC3\xAEne un GNNPredecoder et retourne la loss finale.\n\nArgs:\n    gnn: GNNPredecoder \xC3\xA0 entra\xC3\xAEner "
     "(modifi\xC3\xA9 en place)\n    n_samples: nombre d'exemples de training \xC3\xA0 g\xC3\xA9n\xC3\xA9rer\n    n_epochs: "
     "nombre d'epochs d'entra\xC3\xAEnement\n\nReturns:\n    Loss MSE moyenne sur le dernier epoch."},
    {"generate_dataset", SYLVIX_FASTCALL((method<GnnTrainer, trainer_generate>)), kFast,
     "generate_dataset($self, n_samples)\n--\n\nG\xC3\xA9n\xC3\xA8re un dataset de training et retourne la taille."},
    {"train_bp", SYLVIX_FASTCALL((method<GnnTrainer, trainer_train_bp>)), kFast,
     "train_bp($self, gnn, n_samples, n_epochs, max_bp_iter)\n--\n\n"
     "Entra\xC3\xAEne un GNNPredecoder avec cibles marginales BP et retourne la loss finale.\n\nArgs:\n    gnn: "
     "GNNPredecoder \xC3\xA0 entra\xC3\xAEner (modifi\xC3\xA9 en place)\n    n_samples: nombre d'exemples de training \xC3\xA0 "
     "g\xC3\xA9n\xC3\xA9rer\n    n_epochs: nombre d'epochs d'entra\xC3\xAEnement\n    max_bp_iter: nombre d'it\xC3\xA9rations "
     "BP pour les marginales (d\xC3\xA9" "faut: 20)\n\nReturns:\n    Loss MSE moyenne sur le dernier epoch."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make_trainer(PyObject* module) {
  // No getset table: the trainer exposes methods only.
  return make_class<GnnTrainer>(module, {"sylvix_decoder_v3.GNNTrainer",
                                         "GNNTrainer(check_to_qubits, n_qubits, error_rate)\n--\n\n"
                                         "Wrapper Python de l'entra\xC3\xAEneur de GNNPredecoder.",
                                         trainer_new, kTrainerMethods, nullptr});
}

// ---- HybridDecoder ----------------------------------------------------------------------------

PyObject* hybrid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Only check_to_qubits is required; the remaining six may be left out.
    auto a = parse_tuple_args<7>("HybridDecoder",
                                 {"check_to_qubits", "n_qubits", "check_positions", "check_types", "base_weights",
                                  "gnn_hidden_size", "gnn_n_layers"},
                                 1, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u64(a[1], "n_qubits");
    auto positions = to_optional_f64_pairs(a[2], "check_positions");
    auto types = to_optional_u8_vector(a[3], "check_types");
    auto base = to_optional_f64_vector(a[4], "base_weights");
    const auto hidden = to_optional_u64(a[5], "gnn_hidden_size");
    const auto layers = to_optional_u64(a[6], "gnn_n_layers");
    // The optional vectors are moved into the builder; a failed build raises through unwrap.
    return new_instance(type, unwrap(neural::build_hybrid(checks, n_qubits, std::move(positions), std::move(types),
                                                          std::move(base), hidden, layers)));
  });
}

// One body for the three single-shot decoders; exclusive access because each decode takes a
// mutable HybridDecoder, and the interpreter lock stays held.
template <core::Result<std::vector<uint8_t>> (*Decode)(HybridDecoder&, std::span<const uint8_t>)>
PyObject* hybrid_single(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname) {
  auto a = parse_args<1>(fname, {"syndrome"}, 1, args, nargs, kw);
  ExclusiveAccess access(self.access);
  HybridDecoder& dec = self.value();
  CallBorrows borrows;
  // The length mismatch message comes from the neural module and is formatted against n_checks.
  ArrayRef syn = syndrome_input(borrows, a[0], "syndrome", dec.n_checks, "Invalid syndrome: ",
                                neural::kMsgHybridSyndromeLength);
  std::vector<uint8_t> out = unwrap(Decode(dec, bytes_of(syn)));
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

// Gives neural::decode_standard the exact function-pointer type the template parameter requires.
core::Result<std::vector<uint8_t>> standard_mut(HybridDecoder& d, std::span<const uint8_t> s) {
  return neural::decode_standard(d, s);
}

PyObject* hybrid_decode_hybrid(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return hybrid_single<neural::decode_hybrid>(self, args, nargs, kw, "HybridDecoder.decode_hybrid");
}
PyObject* hybrid_decode_heuristic(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return hybrid_single<neural::decode_heuristic>(self, args, nargs, kw, "HybridDecoder.decode_heuristic");
}
PyObject* hybrid_decode_standard(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return hybrid_single<standard_mut>(self, args, nargs, kw, "HybridDecoder.decode_standard");
}

template <core::Result<std::vector<uint8_t>> (*Rows)(HybridDecoder&, const uint8_t*, size_t)>
PyObject* hybrid_batch(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname) {
  auto a = parse_args<1>(fname, {"syndromes"}, 1, args, nargs, kw);
  ExclusiveAccess access(self.access);
  HybridDecoder& dec = self.value();
  CallBorrows borrows;
  // Taken at any rank, then checked here: it must be 2-D with n_checks columns, so a 1-D array of
  // length n_checks is refused.
  ArrayRef syn = borrows.input_any_ndim(a[0], "syndromes", DType::kU8);
  require_contiguous(syn, "Invalid syndromes: ");
  if (syn.ndim != 2 || syn.dims[1] != dec.n_checks) {
    // The shape message is formatted with n_checks and the actual shape.
    raise(PyExc_ValueError, fmt(neural::kMsgHybridBatchShape, dec.n_checks, syn.shape_list()));
  }
  const size_t batch = static_cast<size_t>(syn.dims[0]);
  std::optional<core::Result<std::vector<uint8_t>>> out;
  {
    // The lock is released while exclusive access is held; the result is unwrapped after the lock
    // returns.
    ReleaseGil nogil;
    out.emplace(Rows(dec, syn.ptr<const uint8_t>(), batch));
  }
  // Rows become a (batch, n_qubits) array.
  return to_numpy_u8(unwrap(std::move(*out)), {static_cast<int64_t>(batch), static_cast<int64_t>(dec.n_qubits)});
}

// Adapter giving batch_decode_standard the row-pointer signature the batch template requires.
core::Result<std::vector<uint8_t>> standard_rows(HybridDecoder& d, const uint8_t* s, size_t batch) {
  return neural::batch_decode_standard(d, s, batch);
}

PyObject* hybrid_batch_hybrid(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return hybrid_batch<neural::batch_decode_hybrid>(self, args, nargs, kw, "HybridDecoder.batch_decode_hybrid");
}
PyObject* hybrid_batch_standard(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return hybrid_batch<standard_rows>(self, args, nargs, kw, "HybridDecoder.batch_decode_standard");
}

PyObject* hybrid_save(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("HybridDecoder.save_weights", {"path"}, 1, args, nargs, kw);
  const std::string path = to_str(a[0], "path");
  SharedAccess access(self.access);
  // Only the embedded predecoder's weights are written.
  unwrap(neural::gnn_save(self.value().predecoder, path));
  return none();
}

PyObject* hybrid_load(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("HybridDecoder.load_weights", {"path"}, 1, args, nargs, kw);
  const std::string path = to_str(a[0], "path");
  ExclusiveAccess access(self.access);
  // Loading replaces the predecoder's weights under exclusive access.
  unwrap(neural::gnn_load(self.value().predecoder, path));
  return none();
}

template <class Run>
PyObject* hybrid_run_training(HybridSelf& self, Run&& run) {
  // Exclusive for the whole run, so no decode overlaps training.
  ExclusiveAccess access(self.access);
  std::optional<core::Result<double>> loss;
  {
    // Without the interpreter lock; Ctrl-C stops it between epochs (the predecoder keeps its best
    // whole candidate so far).
    InterruptibleCall call;
    // Held in an optional so it is unwrapped after the lock returns, since raising needs the lock.
    loss.emplace(run(self.value(), call.cancel()));
    call.finish();
  }
  return PyFloat_FromDouble(unwrap(std::move(*loss)));
}

PyObject* hybrid_train(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<3>("HybridDecoder.train", {"n_samples", "n_epochs", "error_rate"}, 3, args, nargs, kw);
  const uint64_t n_samples = to_u64(a[0], "n_samples"), n_epochs = to_u64(a[1], "n_epochs");
  const double error_rate = to_f64(a[2], "error_rate");
  // Adapts hybrid_train to the common training runner.
  return hybrid_run_training(self, [&](HybridDecoder& d, const core::Cancel* c) {
    return neural::hybrid_train(d, n_samples, n_epochs, error_rate, c);
  });
}

PyObject* hybrid_train_bp(HybridSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<4>("HybridDecoder.train_bp", {"n_samples", "n_epochs", "error_rate", "max_bp_iter"}, 4, args,
                         nargs, kw);
  const uint64_t n_samples = to_u64(a[0], "n_samples"), n_epochs = to_u64(a[1], "n_epochs");
  const double error_rate = to_f64(a[2], "error_rate");
  // The iteration count goes through the 32-bit converter.
  const uint32_t max_bp_iter = to_u32(a[3], "max_bp_iter");
  return hybrid_run_training(self, [&](HybridDecoder& d, const core::Cancel* c) {
    return neural::hybrid_train_bp(d, n_samples, n_epochs, error_rate, max_bp_iter, c);
  });
}

PyMethodDef kHybridMethods[] = {
    {"decode_hybrid", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_decode_hybrid>)), kFast,
     "decode_hybrid($self, syndrome)\n--\n\n"},
    {"decode_heuristic", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_decode_heuristic>)), kFast,
     "decode_heuristic($self, syndrome)\n--\n\n"},
    {"decode_standard", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_decode_standard>)), kFast,
     "decode_standard($self, syndrome)\n--\n\n"},
    {"batch_decode_hybrid", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_batch_hybrid>)), kFast,
     "batch_decode_hybrid($self, syndromes)\n--\n\n"},
    {"batch_decode_standard", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_batch_standard>)), kFast,
     "batch_decode_standard($self, syndromes)\n--\n\n"},
    {"save_weights", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_save>)), kFast, "save_weights($self, path)\n--\n\n"},
    {"load_weights", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_load>)), kFast, "load_weights($self, path)\n--\n\n"},
    {"train", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_train>)), kFast,
     "train($self, n_samples, n_epochs, error_rate)\n--\n\n"
     "Entra\xC3\xAEne le GNN interne avec un g\xC3\xA9n\xC3\xA9rateur de dataset int\xC3\xA9gr\xC3\xA9.\n\nArgs:\n    "
     "n_samples: nombre d'exemples de training \xC3\xA0 g\xC3\xA9n\xC3\xA9rer\n    n_epochs: nombre d'epochs "
     "d'entra\xC3\xAEnement\n    error_rate: taux d'erreur pour la g\xC3\xA9n\xC3\xA9ration de syndromes (d\xC3\xA9"
     "faut: 0.1)\n\nReturns:\n    Loss MSE moyenne sur le dernier epoch."},
    {"train_bp", SYLVIX_FASTCALL((method<HybridDecoder, hybrid_train_bp>)), kFast,
     "train_bp($self, n_samples, n_epochs, error_rate, max_bp_iter)\n--\n\n"
     "Entra\xC3\xAEne le GNN avec des cibles marginales BP (Belief Propagation).\n\nArgs:\n    n_samples: nombre "
     "d'exemples de training \xC3\xA0 g\xC3\xA9n\xC3\xA9rer\n    n_epochs: nombre d'epochs d'entra\xC3\xAEnement\n    "
     "error_rate: taux d'erreur pour la g\xC3\xA9n\xC3\xA9ration de syndromes (d\xC3\xA9" "faut: 0.1)\n    max_bp_iter: "
     "nombre d'it\xC3\xA9rations BP (d\xC3\xA9" "faut: 20)\n\nReturns:\n    Loss MSE moyenne sur le dernier epoch."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kHybridGetset[] = {
    {"n_qubits", getter<HybridDecoder, n_qubits_of<HybridDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<HybridDecoder, n_checks_of<HybridDecoder>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_hybrid(PyObject* module) {
  return make_class<HybridDecoder>(
      module, {"sylvix_decoder_v3.HybridDecoder",
               "HybridDecoder(check_to_qubits, n_qubits=None, check_positions=None, check_types=None, "
               "base_weights=None, gnn_hidden_size=None, gnn_n_layers=None)\n--\n\n",
               hybrid_new, kHybridMethods, kHybridGetset});
}

// ---- NeuralPredecoder -------------------------------------------------------------------------

PyObject* neural_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // All four must be passed; the two hidden sizes go through the optional converter.
    auto a = parse_tuple_args<4>("NeuralPredecoder", {"n_input", "n_output", "n_hidden1", "n_hidden2"}, 4, args,
                                 kwargs);
    const uint64_t ni = to_u64(a[0], "n_input"), no = to_u64(a[1], "n_output");
    const auto h1 = to_optional_u64(a[2], "n_hidden1"), h2 = to_optional_u64(a[3], "n_hidden2");
    return new_instance(type, unwrap(neural::make_neural_predecoder(ni, no, h1, h2)));
  });
}

// Accepts a uint8 array of any shape as long as it is contiguous; its bytes are passed on flat
// with no shape check here.
ArrayRef bytes_input(CallBorrows& borrows, PyObject* o, const char* argname, const char* prefix) {
  ArrayRef a = borrows.input_any_ndim(o, argname, DType::kU8);
  require_contiguous(a, prefix);
  return a;
}

PyObject* neural_train(NeuralSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<4>("NeuralPredecoder.train", {"syndromes", "corrections", "n_epochs", "learning_rate"}, 4, args,
                         nargs, kw);
  // Scalars are converted before exclusive access is taken.
  const uint64_t n_epochs = to_u64(a[2], "n_epochs");
  const double lr = to_f64(a[3], "learning_rate");
  ExclusiveAccess access(self.access);
  CallBorrows borrows;
  ArrayRef syn = bytes_input(borrows, a[0], "syndromes", "Invalid syndromes: ");
  ArrayRef cor = bytes_input(borrows, a[1], "corrections", "Invalid corrections: ");
  // The lock stays held; Ctrl-C is seen through the cancel token, and the status is unwrapped only
  // after finish.
  SignalCheck check;
  const core::Status s = neural::neural_train(self.value(), bytes_of(syn), bytes_of(cor), n_epochs, lr, check.cancel());
  check.finish();
  unwrap(s);
  return none();
}

PyObject* neural_predict(NeuralSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("NeuralPredecoder.predict", {"syndrome"}, 1, args, nargs, kw);
  // Prediction only reads the network, so shared access.
  SharedAccess access(self.access);
  CallBorrows borrows;
  ArrayRef syn = bytes_input(borrows, a[0], "syndrome", "Invalid syndrome: ");
  // Predictions come back as a float64 NumPy array.
  return to_numpy_f64(unwrap(neural::neural_predict(self.value(), bytes_of(syn))));
}

PyObject* neural_decode(NeuralSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("NeuralPredecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  CallBorrows borrows;
  ArrayRef syn = bytes_input(borrows, a[0], "syndrome", "Invalid syndrome: ");
  std::vector<uint8_t> out = unwrap(neural::neural_decode(self.value(), bytes_of(syn)));
  // The output length comes from the result, so the array is 1-D of whatever size neural_decode
  // produced.
  const auto n = static_cast<int64_t>(out.size());
  return to_numpy_u8(std::move(out), {n});
}

// Read-only size getters, each read under shared access through getter.
PyObject* neural_n_input(const NeuralPredecoder& n) { return PyLong_FromUnsignedLongLong(n.n_input); }
PyObject* neural_n_output(const NeuralPredecoder& n) { return PyLong_FromUnsignedLongLong(n.n_output); }
PyObject* neural_n_hidden1(const NeuralPredecoder& n) { return PyLong_FromUnsignedLongLong(n.n_hidden1); }
PyObject* neural_n_hidden2(const NeuralPredecoder& n) { return PyLong_FromUnsignedLongLong(n.n_hidden2); }

PyMethodDef kNeuralMethods[] = {
    {"train", SYLVIX_FASTCALL((method<NeuralPredecoder, neural_train>)), kFast,
     "train($self, syndromes, corrections, n_epochs, learning_rate)\n--\n\n"},
    {"predict", SYLVIX_FASTCALL((method<NeuralPredecoder, neural_predict>)), kFast, "predict($self, syndrome)\n--\n\n"},
    {"decode", SYLVIX_FASTCALL((method<NeuralPredecoder, neural_decode>)), kFast, "decode($self, syndrome)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kNeuralGetset[] = {
    {"n_input", getter<NeuralPredecoder, neural_n_input>, nullptr, nullptr, nullptr},
    {"n_output", getter<NeuralPredecoder, neural_n_output>, nullptr, nullptr, nullptr},
    {"n_hidden1", getter<NeuralPredecoder, neural_n_hidden1>, nullptr, nullptr, nullptr},
    {"n_hidden2", getter<NeuralPredecoder, neural_n_hidden2>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_neural(PyObject* module) {
  return make_class<NeuralPredecoder>(
      module, {"sylvix_decoder_v3.NeuralPredecoder", "NeuralPredecoder(n_input, n_output, n_hidden1, n_hidden2)\n--\n\n",
               neural_new, kNeuralMethods, kNeuralGetset});
}

}  // namespace

void registrations_neural(std::vector<Registration>& out) {
  // Each entry is a class with a factory and no method definition.
  out.push_back({"HybridDecoder", nullptr, make_hybrid});
  out.push_back({"NeuralPredecoder", nullptr, make_neural});
  out.push_back({"DetectorGraph", nullptr, make_graph});
  out.push_back({"GNNPredecoder", nullptr, make_gnn});
  out.push_back({"GNNTrainer", nullptr, make_trainer});
}

}  // namespace sylvix::py
