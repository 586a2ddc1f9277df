// The matching classes: BlossomDecoder (messages in French) and SparseBlossomDecoder.
#include <span>

#include "core/metrics.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

using core::fmt;
using matching::BlossomDecoder;
using matching::SparseBlossomDecoder;
using BSelf = Instance<BlossomDecoder>;
using SSelf = Instance<SparseBlossomDecoder>;

// Wraps a flat row-major buffer as a (batch, n_qubits) array; out must hold batch × n_qubits
// bytes, e.g. 3 shots on 5 qubits means 15 bytes.
PyObject* new_2d_result(std::vector<uint8_t>&& out, size_t batch, uint64_t n_qubits) {
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(batch), static_cast<int64_t>(n_qubits)});
}

// ---- BlossomDecoder -----------------------------------------------------------------------

PyObject* blossom_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // All three arguments are required here, unlike SparseBlossomDecoder, which needs only
    // check_to_qubits; the last two still go through the optional converters.
    auto a = parse_tuple_args<3>("BlossomDecoder", {"check_to_qubits", "n_qubits", "edge_weights"}, 3, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u64(a[1], "n_qubits");
    const auto weights = to_optional_f64_vector(a[2], "edge_weights");
    return new_instance(type, unwrap(matching::build_blossom(checks, n_qubits, weights)));
  });
}

PyObject* blossom_decode(BSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("BlossomDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  // Shared access: decode only reads the decoder, while set_edge_weights takes exclusive access.
  SharedAccess access(self.access);
  const BlossomDecoder& dec = self.value();
  CallBorrows borrows;
  // This class reports errors in French; the mismatch template takes two values, the syndrome
  // length and n_checks.
  ArrayRef syn = syndrome_input(borrows, a[0], "syndrome", dec.n_checks, "Tableau syndrome invalide: ",
                                "Longueur du syndrome ({}) ne correspond pas \xC3\xA0 n_checks ({})");
  // The clock starts after input validation, so only the decode itself is timed and recorded as
  // one sample.
  Stopwatch clock;
  // blossom_decode returns the vector directly, with no unwrap step.
  std::vector<uint8_t> out = matching::blossom_decode(dec, dec.graph, bytes_of(syn));
  core::record_decode(1, clock.elapsed_us());
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* blossom_batch_decode(BSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Delegates to the shared batch helper with this class's French messages and the batch decode
  // function.
  return batch_decode_method(self, args, nargs, kw, "BlossomDecoder.batch_decode", "Tableau syndromes invalide: ",
                             "Forme attendue (batch, {}), obtenue {}", true, matching::blossom_batch_decode);
}

PyObject* blossom_set_edge_weights(BSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("BlossomDecoder.set_edge_weights", {"weights"}, 1, args, nargs, kw);
  // Converted before access is taken: a conversion can run Python code.
  const std::vector<double> weights = to_f64_vector(a[0], "weights");
  // Exclusive access because the weights are replaced in place on the decoder that decode and
  // batch calls read.
  ExclusiveAccess access(self.access);
  // The length and value checks the docstring states are done by set_blossom_weights; a rejection
  // is raised here through unwrap.
  unwrap(matching::set_blossom_weights(self.value(), weights));
  Py_RETURN_NONE;
}

PyObject* blossom_batch_decode_weighted(BSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<2>("BlossomDecoder.batch_decode_weighted", {"syndromes", "weights"}, 2, args, nargs, kw);
  SharedAccess access(self.access);
  const BlossomDecoder& dec = self.value();
  CallBorrows borrows;
  // Both arrays must first be two-dimensional, of their dtype and contiguous, before their shapes
  // are compared with the decoder.
  ArrayRef syn = borrows.input(a[0], "syndromes", DType::kU8, 2);
  require_contiguous(syn, "Tableau syndromes invalide: ");
  ArrayRef w = borrows.input(a[1], "weights", DType::kF64, 2);
  require_contiguous(w, "Tableau weights invalide: ");
  // Columns of syndromes must equal n_checks; with 6 checks, a (4, 5) array is refused and its
  // shape is reported.
  if (static_cast<uint64_t>(syn.shape[1]) != dec.n_checks) {
    raise(PyExc_ValueError, fmt("syndromes: forme attendue (batch, {}), obtenue {}", dec.n_checks, syn.shape_list()));
  }
  // weights must match syndromes row for row and carry one column per qubit: 4 shots on a 10-qubit
  // decoder need a (4, 10) array.
  if (w.shape[0] != syn.shape[0] || static_cast<uint64_t>(w.shape[1]) != dec.n_qubits) {
    raise(PyExc_ValueError,
          fmt("weights: forme attendue ({}, {}), obtenue {}", syn.shape[0], dec.n_qubits, w.shape_list()));
  }
  const size_t batch = static_cast<size_t>(syn.shape[0]);
  // Held in an optional so the result can be built inside the scope without the interpreter lock
  // and unwrapped after it, since raising a Python error needs the lock.
  std::optional<core::Result<std::vector<uint8_t>>> result;
  {
    // The lock is dropped for the whole batch; the arrays stay borrowed through borrows, and
    // shared access stays held across the call.
    ReleaseGil nogil;
    Stopwatch clock;
    result.emplace(matching::blossom_batch_decode_weighted(dec, bytes_of(syn), {w.ptr<const double>(), w.size}, batch));
    core::record_decode(batch, clock.elapsed_us());
  }
  // unwrap raises on a failed batch; on success the rows become a (batch, n_qubits) array.
  return new_2d_result(unwrap(std::move(*result)), batch, dec.n_qubits);
}


PyObject* blossom_get_edges(const BlossomDecoder& d) {
  // Builds a list of (first, second) tuples; the "k" format takes unsigned long, hence the casts.
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(d.edges.size())));
  for (size_t i = 0; i < d.edges.size(); ++i) {
    PyObject* pair = Py_BuildValue("(kk)", static_cast<unsigned long>(d.edges[i].first),
                                   static_cast<unsigned long>(d.edges[i].second));
    // On failure the partly filled list is still owned by Ref and is dropped as the error
    // propagates.
    if (!pair) raise_current();
    // PyList_SET_ITEM steals the tuple's reference, so pair needs no release of its own.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* blossom_get_edge_weights(const BlossomDecoder& d) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(d.edge_weights.size())));
  for (size_t i = 0; i < d.edge_weights.size(); ++i) {
    // Ref::check raises on a null float before it can be stored; release hands ownership to the
    // list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::check(PyFloat_FromDouble(d.edge_weights[i])).release());
  }
  return list.release();
}

PyMethodDef kBlossomMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<BlossomDecoder, blossom_decode>)), kFast, "decode($self, syndrome)\n--\n\n"},
    {"batch_decode", SYLVIX_FASTCALL((method<BlossomDecoder, blossom_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"},
    {"set_edge_weights", SYLVIX_FASTCALL((method<BlossomDecoder, blossom_set_edge_weights>)), kFast,
     "set_edge_weights($self, weights)\n--\n\n"
     "A10-01: replace all edge weights in place (`O(E)`, no graph rebuild).\n\n"
     "`weights` must contain exactly `n_qubits` finite, non-negative values.\n"
     "A subsequent `decode` is bit-identical to decoding with a freshly\n"
     "constructed decoder carrying those weights."},
    {"batch_decode_weighted", SYLVIX_FASTCALL((method<BlossomDecoder, blossom_batch_decode_weighted>)), kFast,
     "batch_decode_weighted($self, syndromes, weights)\n--\n\n"
     "A10-03: decode a batch with one weight vector per shot.\n\n"
     "`syndromes` is a uint8 array of shape (batch, n_checks) and `weights` a float64 array of\n"
     "shape (batch, n_qubits). Row i is decoded with the graph reweighted by `weights[i]`; one\n"
     "graph copy is made per worker task and reweighted in place per shot, so the decoder's own\n"
     "weights never change. The interpreter lock is released for the whole batch."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBlossomGetset[] = {
    {"n_qubits", getter<BlossomDecoder, n_qubits_of<BlossomDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<BlossomDecoder, n_checks_of<BlossomDecoder>>, nullptr, nullptr, nullptr},
    {"edges", getter<BlossomDecoder, blossom_get_edges>, nullptr, nullptr, nullptr},
    {"edge_weights", getter<BlossomDecoder, blossom_get_edge_weights>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_blossom(PyObject* module) {
  return make_class<BlossomDecoder>(module, {"sylvix_decoder_v3.BlossomDecoder",
                                             "BlossomDecoder(check_to_qubits, n_qubits, edge_weights)\n--\n\n",
                                             blossom_new, kBlossomMethods, kBlossomGetset});
}

// ---- SparseBlossomDecoder -----------------------------------------------------------------

PyObject* sparse_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Only check_to_qubits is required; n_qubits and edge_weights may be left out.
    auto a = parse_tuple_args<3>("SparseBlossomDecoder", {"check_to_qubits", "n_qubits", "edge_weights"}, 1, args,
                                 kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u64(a[1], "n_qubits");
    const auto weights = to_optional_f64_vector(a[2], "edge_weights");
    return new_instance(type, unwrap(matching::build_sparse_blossom(checks, n_qubits, weights)));
  });
}

// Shared by decode and decode_with_weights, so both report the same English messages against
// n_checks.
ArrayRef sparse_syndrome(CallBorrows& borrows, PyObject* o, const SparseBlossomDecoder& dec) {
  return syndrome_input(borrows, o, "syndrome", dec.n_checks, "Invalid syndrome: ", "Syndrome length mismatch: {} != {}");
}

PyObject* sparse_decode(SSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("SparseBlossomDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const SparseBlossomDecoder& dec = self.value();
  CallBorrows borrows;
  // Validates the syndrome length against n_checks before the decode starts.
  ArrayRef syn = sparse_syndrome(borrows, a[0], dec);
  Stopwatch clock;
  // Unlike the dense class, a failed sparse decode is raised through unwrap.
  std::vector<uint8_t> out = unwrap(matching::sparse_decode(dec, bytes_of(syn)));
  core::record_decode(1, clock.elapsed_us());
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* sparse_decode_with_weights(SSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<2>("SparseBlossomDecoder.decode_with_weights", {"syndrome", "weights"}, 2, args, nargs, kw);
  // Converted before the array is taken: a conversion can run Python code that frees its buffer.
  const auto weights = to_index_weight_pairs(a[1], "weights");
  // Exclusive access although dec is bound as const below, so this call runs alone on the decoder,
  // unlike plain decode.
  ExclusiveAccess access(self.access);
  const SparseBlossomDecoder& dec = self.value();
  CallBorrows borrows;
  // The syndrome is borrowed only after the weights are converted and access is taken.
  ArrayRef syn = sparse_syndrome(borrows, a[0], dec);
  Stopwatch clock;
  std::vector<uint8_t> out = unwrap(matching::sparse_decode_with_weights(dec, bytes_of(syn), weights));
  core::record_decode(1, clock.elapsed_us());
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* sparse_set_weight_scale(SSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("SparseBlossomDecoder.set_weight_scale", {"scale"}, 1, args, nargs, kw);
  // Converted before access is taken; set_weight_scale returns no status, so a rejected scale
  // raises nothing here.
  const double scale = to_f64(a[0], "scale");
  ExclusiveAccess access(self.access);
  matching::set_weight_scale(self.value(), scale);
  Py_RETURN_NONE;
}

PyObject* sparse_k_nearest(SSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<2>("SparseBlossomDecoder.k_nearest_via_radix", {"defects", "k"}, 2, args, nargs, kw);
  // Both arguments are converted before shared access is taken.
  const std::vector<uint64_t> defects = to_u64_vector(a[0], "defects");
  const uint64_t k = to_u64(a[1], "k");
  SharedAccess access(self.access);
  // Each report carries two endpoints, a distance and a mask; a failure is raised through unwrap.
  const auto reports = unwrap(matching::k_nearest_via_radix(self.value(), defects, k));
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(reports.size())));
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    // Tuple order is (a, b, distance, mask); "K" is unsigned long long and "k" unsigned long,
    // matching the casts.
    PyObject* t = Py_BuildValue("(KKkK)", static_cast<unsigned long long>(r.a), static_cast<unsigned long long>(r.b),
                                static_cast<unsigned long>(r.distance), static_cast<unsigned long long>(r.mask));
    if (!t) raise_current();
    // Reports keep the order k_nearest_via_radix returned them in.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

// Raised by batch_decode when the decoder has no qubits, as output rows would have zero width.
constexpr const char* kMsgNoQubits = "batch_decode needs n_qubits > 0";

PyObject* sparse_batch_decode(SSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("SparseBlossomDecoder.batch_decode", {"syndromes"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const SparseBlossomDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = batch_input(borrows, a[0], "syndromes", dec.n_checks, "Invalid syndromes: ",
                             "Expected shape (batch, {}), got {}");
  // Checked after the shape, so a wrongly shaped array reports its shape first.
  if (dec.n_qubits == 0) raise(PyExc_ValueError, kMsgNoQubits);
  const size_t batch = static_cast<size_t>(syn.shape[0]);
  std::vector<uint8_t> out;
  {
    // The lock is released for the batch; the syndrome buffer stays borrowed and shared access
    // stays held.
    ReleaseGil nogil;
    Stopwatch clock;
    // sparse_batch_decode returns a plain vector, so no unwrap follows.
    out = matching::sparse_batch_decode(dec, syn.ptr<uint8_t>(), batch);
    core::record_decode(batch, clock.elapsed_us());
  }
  return new_2d_result(std::move(out), batch, dec.n_qubits);
}

PyObject* sparse_get_weight_scale(const SparseBlossomDecoder& d) { return PyFloat_FromDouble(d.weight_scale); }
PyObject* sparse_get_decode_count(const SparseBlossomDecoder& d) {
  // The counter sits behind a pointer, so it can be read through the const decoder that the getter
  // receives.
  return PyLong_FromUnsignedLongLong(d.decode_count->load());
}
PyObject* sparse_get_fallback_count(const SparseBlossomDecoder& d) {
  return PyLong_FromUnsignedLongLong(d.fallback_count->load());
}

PyMethodDef kSparseMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<SparseBlossomDecoder, sparse_decode>)), kFast,
     "decode($self, syndrome)\n--\n\n"},
    {"decode_with_weights", SYLVIX_FASTCALL((method<SparseBlossomDecoder, sparse_decode_with_weights>)), kFast,
     "decode_with_weights($self, syndrome, weights)\n--\n\n"},
    {"set_weight_scale", SYLVIX_FASTCALL((method<SparseBlossomDecoder, sparse_set_weight_scale>)), kFast,
     "set_weight_scale($self, scale)\n--\n\n"
     "Set the fixed-point scale factor used when converting GNN float\n"
     "weights into integer edge costs (`cost = scale / weight`). Default\n"
     "is 1000.0. Must be positive and finite; invalid values are ignored."},
    {"k_nearest_via_radix", SYLVIX_FASTCALL((method<SparseBlossomDecoder, sparse_k_nearest>)), kFast,
     "k_nearest_via_radix($self, defects, k)\n--\n\n"
     "v0.6.7: Public event-driven k-nearest-defect discovery.\n\n"
     "Returns a list of ``(source, target, distance, observables)`` tuples\n"
     "sorted by ascending distance.\n\n"
     "The same radix-heap search backs the native nearest-defect discovery of this decoder."},
    {"batch_decode", SYLVIX_FASTCALL((method<SparseBlossomDecoder, sparse_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSparseGetset[] = {
    {"weight_scale", getter<SparseBlossomDecoder, sparse_get_weight_scale>, nullptr, nullptr, nullptr},
    {"n_qubits", getter<SparseBlossomDecoder, n_qubits_of<SparseBlossomDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<SparseBlossomDecoder, n_checks_of<SparseBlossomDecoder>>, nullptr, nullptr, nullptr},
    {"decode_count", getter<SparseBlossomDecoder, sparse_get_decode_count>, nullptr,
     "Total `decode` calls made on this decoder (PHASE 7.3 telemetry).", nullptr},
    {"fallback_count", getter<SparseBlossomDecoder, sparse_get_fallback_count>, nullptr,
     "`decode` calls that fell back to the exact BlossomDecoder safety net.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_sparse(PyObject* module) {
  return make_class<SparseBlossomDecoder>(
      module, {"sylvix_decoder_v3.SparseBlossomDecoder",
               "SparseBlossomDecoder(check_to_qubits, n_qubits=None, edge_weights=None)\n--\n\n", sparse_new,
               kSparseMethods, kSparseGetset});
}

}  // namespace

// Both entries are classes, so each carries a factory and no method definition.
void registrations_matching(std::vector<Registration>& out) {
  out.push_back({"BlossomDecoder", nullptr, make_blossom});
  out.push_back({"SparseBlossomDecoder", nullptr, make_sparse});
}

}  // namespace sylvix::py
