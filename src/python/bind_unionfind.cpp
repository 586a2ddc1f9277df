// The Union-Find classes: UnionFindDecoder, FastUnionFindDecoder, BatchDecoder, CPUBatchDecoder.
// All four hold one decoding graph; they differ in methods, messages and work splitting.
#include <span>

#include "core/metrics.h"
#include "python/binding.h"
#include "unionfind/batch.h"
#include "unionfind/cpu_batch.h"
#include "unionfind/decoder.h"
#include "unionfind/fast_uf.h"
#include "unionfind/uf_core.h"

namespace sylvix::py {

namespace {

using core::fmt;
using Graph = core::DecodingGraph;
using Self = Instance<Graph>;

// ---- shared pieces ------------------------------------------------------------------------

// Graph construction shared by every constructor; `with_policy` adds the hyperedge_policy argument.
PyObject* construct(PyTypeObject* type, const char* fname, bool with_policy, PyObject* args, PyObject* kwargs) {
  // entry runs the lambda, so a failure during parsing or building ends the constructor with a
  // Python exception.
  return entry([&] {
    // Starts zeroed, so any optional argument the caller leaves out stays null in its slot.
    PyObject* v[4] = {};
    // Two keyword lists: the classes with a policy take four parameters, and BatchDecoder and
    // CPUBatchDecoder take three.
    static constexpr const char* kWithPolicy[] = {"check_to_qubits", "n_qubits", "hyperedge_policy", "edge_weights"};
    static constexpr const char* kWithout[] = {"check_to_qubits", "n_qubits", "edge_weights"};
    // policy_arg starts null so that, for the classes without the parameter, the policy conversion
    // below sees a missing argument.
    PyObject *checks_arg, *n_qubits_arg, *policy_arg = nullptr, *weights_arg;
    if (with_policy) {
      // Four parameters, with only check_to_qubits required.
      parse_tuple_args(fname, kWithPolicy, 4, 1, args, kwargs, v);
      checks_arg = v[0], n_qubits_arg = v[1], policy_arg = v[2], weights_arg = v[3];
    } else {
      // Three parameters, so edge_weights moves to the third position for the classes without a
      // policy.
      parse_tuple_args(fname, kWithout, 3, 1, args, kwargs, v);
      checks_arg = v[0], n_qubits_arg = v[1], weights_arg = v[2];
    }
    const core::CheckList checks = to_check_list(checks_arg, "check_to_qubits");
    const auto n_qubits = to_optional_u32(n_qubits_arg, "n_qubits");
    const auto policy = to_optional_str(policy_arg, "hyperedge_policy");
    const auto weights = to_optional_f64_vector(weights_arg, "edge_weights");
    // Every one of the four classes builds the same kind of graph here; only their method tables
    // differ.
    Graph graph = unwrap(uf::build_uf_decoder(checks, n_qubits, policy, weights));
    // The graph is moved into the new Python object, which owns it from then on.
    return new_instance(type, std::move(graph));
  });
}

// A format with two placeholders, shared by every batch_decode-style method in this file.
constexpr const char* kShapeMessage = "Expected shape (batch, {}), got {}";

// Multiplies in 128 bits, so no pair of 64-bit values can overflow. For example, 2^40 shots times
// a stride of 2^30 gives 2^70, which would wrap in 64 bits but compares correctly here.
unsigned __int128 product(uint64_t a, uint64_t b) { return static_cast<unsigned __int128>(a) * b; }

// Flat input: length = num_shots × stride (computed without overflow).
void require_flat_length(const ArrayRef& syn, uint64_t num_shots, uint64_t stride) {
  // The buffer must hold exactly num_shots × stride bytes, neither more nor less.
  if (product(num_shots, stride) != syn.size) {
    raise(PyExc_ValueError,
          fmt("Expected {} bytes for {} shots \xC3\x97 stride {}, got {}", product(num_shots, stride), num_shots, stride,
              syn.size));
  }
}

// A stride below n_checks would make the last shot run past the input.
void require_stride(uint64_t num_shots, uint64_t stride, const Graph& g) {
  // An empty batch is accepted with any stride. Otherwise, for example, a stride of 6 with 8
  // checks raises, because each shot needs n_checks bytes starting at i × stride.
  if (num_shots > 0 && stride < g.n_checks) {
    raise(PyExc_ValueError, fmt("stride {} is smaller than n_checks {}", stride, g.n_checks));
  }
}

// Decodes rows on the pool with the interpreter lock released, recording metrics if asked.
void decode_rows_unlocked(const Graph& g, const uint8_t* syndromes, size_t stride, size_t n_shots, uint8_t* out,
                          size_t min_task, bool record) {
  // The lock is released for the decode and the metrics recording; it is taken back when nogil
  // leaves scope.
  ReleaseGil nogil;
  // Times only the pool decode, not the argument checks before it.
  Stopwatch clock;
  uf::parallel_batch_decode(g, syndromes, stride, n_shots, out, min_task);
  // One record covers the whole batch: n_shots shots and the total elapsed microseconds.
  if (record) core::record_decode(n_shots, clock.elapsed_us());
}

// Rows decoded in parallel with at least `min_task` rows per task.
std::vector<uint8_t> parallel_rows_of(const Graph& g, const uint8_t* syndromes, size_t batch, size_t min_task) {
  // The output is zero-filled, and the stride is n_checks, so the input rows are packed tightly
  // with no padding.
  std::vector<uint8_t> out(batch * g.n_qubits, 0);
  uf::parallel_batch_decode(g, syndromes, g.n_checks, batch, out.data(), min_task);
  return out;
}

// One syndrome into a new correction. UnionFindDecoder and FastUnionFindDecoder decode with a
// scratch of their own and record the shot; CPUBatchDecoder uses the thread's scratch and
// records nothing. The length template takes (length, n_checks).
enum class SingleDecode { kRecordedOneShot, kThreadScratch };

PyObject* decode_single(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname,
                        const char* prefix, const char* length_tmpl, SingleDecode how) {
  // The single syndrome argument is required.
  auto a = parse_args<1>(fname, {"syndrome"}, 1, args, nargs, kw);
  // Decoding reads the graph only, so shared access is enough; set_edge_weights is the only method
  // here that takes exclusive access.
  SharedAccess access(self.access);
  const Graph& g = self.value();
  CallBorrows borrows;
  // Checks dtype, contiguity and length against n_checks, using the caller's prefix and length
  // template so that each class keeps its own messages.
  ArrayRef syn = syndrome_input(borrows, a[0], "syndrome", g.n_checks, prefix, length_tmpl);
  std::vector<uint8_t> out;
  if (how == SingleDecode::kThreadScratch) {
    // The thread-scratch path returns a result that must be unwrapped, and its time is not
    // recorded.
    out = unwrap(uf::thread_scratch_decode(g, bytes_of(syn)));
  } else {
    // The one-shot path is timed around the decode alone and records one shot.
    Stopwatch clock;
    out = uf::decode_one_shot(g, bytes_of(syn));
    core::record_decode(1, clock.elapsed_us());
  }
  // Always a 1-D array of n_qubits bytes.
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(g.n_qubits)});
}

PyObject* decode_flat_new(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname) {
  // All three arguments are required.
  auto a = parse_args<3>(fname, {"syndromes", "num_shots", "stride"}, 3, args, nargs, kw);
  // num_shots and stride are converted before any access is taken or any array is borrowed, so a
  // bad integer fails first.
  const uint64_t num_shots = to_u64(a[1], "num_shots");
  const uint64_t stride = to_u64(a[2], "stride");
  SharedAccess access(self.access);
  const Graph& g = self.value();
  CallBorrows borrows;
  ArrayRef syn = borrows.input(a[0], "syndromes", DType::kU8, 1);
  require_contiguous(syn, "Invalid syndromes array: ");
  // The length check runs before the stride check. With a 24-byte buffer, 4 shots and stride 6,
  // the length is correct, and the stride check then rejects it when n_checks exceeds 6.
  require_flat_length(syn, num_shots, stride);
  require_stride(num_shots, stride, g);
  // Not zero-filled on purpose; the parallel decode writes every byte.
  std::vector<uint8_t> out(num_shots * g.n_qubits);  // every byte is written by the decode
  // Uses a minimum task of one row and records metrics, matching the per-row work splitting of
  // UnionFindDecoder.batch_decode.
  decode_rows_unlocked(g, syn.ptr<uint8_t>(), stride, num_shots, out.data(), 1, true);
  // The result stays flat, 1-D with num_shots × n_qubits bytes, and is not reshaped to 2-D.
  const auto n = static_cast<int64_t>(out.size());
  return to_numpy_u8(std::move(out), {n});
}

// `corrections_message` is the length message of the class (with or without the qubit count).
PyObject* decode_flat_into(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname,
                           bool message_names_qubits) {
  // All four arguments are required, including the caller's output buffer.
  auto a = parse_args<4>(fname, {"syndromes", "num_shots", "stride", "corrections"}, 4, args, nargs, kw);
  const uint64_t num_shots = to_u64(a[1], "num_shots");
  const uint64_t stride = to_u64(a[2], "stride");
  SharedAccess access(self.access);
  const Graph& g = self.value();
  CallBorrows borrows;
  ArrayRef syn = borrows.input(a[0], "syndromes", DType::kU8, 1);
  // The output borrow must be a writable 1-D uint8 array, which the decode fills in place.
  ArrayRef out = borrows.output(a[3], "corrections", DType::kU8, 1);
  require_contiguous(syn, "Invalid syndromes array: ");
  require_flat_length(syn, num_shots, stride);
  require_contiguous(out, "Invalid corrections array: ");
  // The expected output size is also computed in 128 bits. For example, 3 shots with 10 qubits
  // needs exactly 30 bytes.
  const unsigned __int128 expected = product(num_shots, g.n_qubits);
  if (expected != out.size) {
    // UnionFindDecoder passes true and FastUnionFindDecoder passes false; only the wording of the
    // error differs.
    if (message_names_qubits) {
      raise(PyExc_ValueError, fmt("Expected {} bytes for {} shots \xC3\x97 {} qubits, got {}", expected, num_shots,
                                  g.n_qubits, out.size));
    }
    raise(PyExc_ValueError, fmt("Expected {} bytes for {} shots, got {}", expected, num_shots, out.size));
  }
  // The stride is checked last, so a wrongly sized output buffer is reported before a too-small
  // stride.
  require_stride(num_shots, stride, g);
  // Writes straight into the caller's buffer, which stays borrowed for the whole lock-free decode.
  decode_rows_unlocked(g, syn.ptr<uint8_t>(), stride, num_shots, out.ptr<uint8_t>(), 1, true);
  Py_RETURN_NONE;
}

PyObject* set_edge_weights(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname) {
  auto a = parse_args<1>(fname, {"edge_weights"}, 1, args, nargs, kw);
  // The weights are converted before exclusive access is taken, so a bad argument never waits on
  // or blocks other users.
  const std::vector<double> weights = to_f64_vector(a[0], "edge_weights");
  // Exclusive access, because the weights are replaced in place while decodes on other threads may
  // hold shared access.
  ExclusiveAccess access(self.access);
  unwrap(uf::set_growth_weights(self.value(), weights));
  Py_RETURN_NONE;
}

// The graph counts as weighted exactly when growth_lengths holds a value.
PyObject* get_is_weighted(const Graph& g) { return PyBool_FromLong(g.growth_lengths.has_value()); }

constexpr const char* kSetWeightsDoc =
    "set_edge_weights($self, edge_weights)\n--\n\nReplace the per-mechanism weights in place (no graph rebuild).";
constexpr const char* kIsWeightedDoc = "True iff this decoder grows with per-mechanism weights (UF-01).";
constexpr const char* kBatchIsWeightedDoc = "True iff cluster growth uses per-mechanism weights (UF-01).";

// Shared by UnionFindDecoder and FastUnionFindDecoder. All three getters are read-only.
PyGetSetDef kDecoderGetset[] = {
    {"n_qubits", getter<Graph, n_qubits_of<Graph>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<Graph, n_checks_of<Graph>>, nullptr, nullptr, nullptr},
    {"is_weighted", getter<Graph, get_is_weighted>, nullptr, kIsWeightedDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The batch classes word the weighted getter's docstring their own way.
PyGetSetDef kBatchGetset[] = {
    {"n_qubits", getter<Graph, n_qubits_of<Graph>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<Graph, n_checks_of<Graph>>, nullptr, nullptr, nullptr},
    {"is_weighted", getter<Graph, get_is_weighted>, nullptr, kBatchIsWeightedDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- UnionFindDecoder ---------------------------------------------------------------------

PyObject* uf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The UnionFindDecoder constructor accepts hyperedge_policy.
  return construct(type, "UnionFindDecoder", true, args, kwargs);
}

PyObject* uf_decode(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Uses the one-shot path with its own scratch, and records each call as one shot.
  return decode_single(self, args, nargs, kw, "UnionFindDecoder.decode", "Invalid syndrome array: ",
                       "Syndrome length ({}) does not match n_checks ({})", SingleDecode::kRecordedOneShot);
}

PyObject* uf_decode_into(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Both arguments are required, and the correction buffer is written in place.
  auto a = parse_args<2>("UnionFindDecoder.decode_into", {"syndrome", "correction"}, 2, args, nargs, kw);
  SharedAccess access(self.access);
  const Graph& g = self.value();
  CallBorrows borrows;
  ArrayRef syn = borrows.input(a[0], "syndrome", DType::kU8, 1);
  ArrayRef out = borrows.output(a[1], "correction", DType::kU8, 1);
  require_contiguous(syn, "Invalid syndrome array: ");
  // Checked here rather than through syndrome_input so that the input is validated before the
  // output buffer.
  if (syn.size != g.n_checks) {
    raise(PyExc_ValueError, fmt("Syndrome length ({}) does not match n_checks ({})", syn.size, g.n_checks));
  }
  require_contiguous(out, "Invalid correction array: ");
  // A correction buffer of any length other than n_qubits raises ValueError before any decoding.
  if (out.size != g.n_qubits) {
    raise(PyExc_ValueError, fmt("Correction buffer length ({}) does not match n_qubits ({})", out.size, g.n_qubits));
  }
  Stopwatch clock;
  // A fresh scratch for each call, so concurrent shared-access decodes never share one.
  uf::UfScratch scratch;
  // The correction is written through a span over the caller's buffer; no new array is created.
  uf::decode_verified(g, bytes_of(syn), scratch, std::span<uint8_t>(out.ptr<uint8_t>(), out.size));
  // Recorded as one shot with the elapsed time, like decode.
  core::record_decode(1, clock.elapsed_us());
  Py_RETURN_NONE;
}

PyObject* uf_batch_decode(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The row decoder uses a minimum task of one row, so the pool may split the batch as finely as
  // single shots.
  return batch_decode_method(self, args, nargs, kw, "UnionFindDecoder.batch_decode", "Invalid syndromes array: ",
                             kShapeMessage, true, [](const Graph& g, const uint8_t* syn, size_t batch) {
                               return parallel_rows_of(g, syn, batch, 1);
                             });
}

PyObject* uf_decode_batch_flat(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The output is allocated and recorded with this method's name in errors.
  return decode_flat_new(self, args, nargs, kw, "UnionFindDecoder.decode_batch_flat");
}
PyObject* uf_decode_batch_into_flat(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // true: a wrong corrections size is reported with the qubit count.
  return decode_flat_into(self, args, nargs, kw, "UnionFindDecoder.decode_batch_into_flat", true);
}
PyObject* uf_set_edge_weights(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Thin wrapper that supplies this class's name for argument errors.
  return set_edge_weights(self, args, nargs, kw, "UnionFindDecoder.set_edge_weights");
}

constexpr const char* kDecodeBatchFlatDoc =
    "decode_batch_flat($self, syndromes, num_shots, stride)\n--\n\n"
    "Decode a flat batch of syndromes on the worker pool.\n\n"
    "`syndromes` is one contiguous 1-D `uint8` buffer of `num_shots * stride` bytes: shot `i`\n"
    "is the `n_checks` meaningful bytes at offset `i * stride`. `stride` may exceed `n_checks`\n"
    "to leave alignment padding between shots (for example the output of\n"
    "`sylvix_decoder_v3.sylvix_memory_align.align_and_flatten_syndromes`, or a flattened\n"
    "`aligned_syndrome_buffer`); `stride == n_checks` is the tight layout. Padding bytes are\n"
    "never read.\n\n"
    "Returns a flat `uint8` array of `num_shots * n_qubits` bytes, correction `i` at offset\n"
    "`i * n_qubits`; every output byte is written by the parallel decoder.";

constexpr const char* kDecodeBatchIntoFlatDoc =
    "decode_batch_into_flat($self, syndromes, num_shots, stride, corrections)\n--\n\n"
    "Zero-copy flat-batch decode \xE2\x80\x94 writes corrections directly into a\n"
    "caller-owned 1D buffer instead of allocating and returning a new one.\n"
    "Useful in hot loops where the caller reuses one output buffer across\n"
    "many batches.\n\n"
    "- `syndromes`: flat `uint8` array of `num_shots * stride` bytes, C-contiguous; each shot\n"
    "  holds `n_checks` meaningful bytes.\n"
    "- `num_shots`: number of shots in the batch.\n"
    "- `stride`: byte offset between consecutive shots in the input.\n"
    "- `corrections`: writable `uint8` array of `num_shots * n_qubits` bytes, C-contiguous.";

// UnionFindDecoder is the only class with decode_into.
PyMethodDef kUnionFindMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<Graph, uf_decode>)), kFast, "decode($self, syndrome)\n--\n\n"},
    {"decode_into", SYLVIX_FASTCALL((method<Graph, uf_decode_into>)), kFast,
     "decode_into($self, syndrome, correction)\n--\n\n"
     "Decode one syndrome into a NumPy array the caller already owns, so that hot loops can\n"
     "reuse one output buffer instead of allocating a new array per shot.\n\n"
     "`correction` must be a writable, contiguous `uint8` array of length\n"
     "`n_qubits`. Raises `ValueError` on shape/length mismatch."},
    {"batch_decode", SYLVIX_FASTCALL((method<Graph, uf_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"},
    {"decode_batch_flat", SYLVIX_FASTCALL((method<Graph, uf_decode_batch_flat>)), kFast, kDecodeBatchFlatDoc},
    {"decode_batch_into_flat", SYLVIX_FASTCALL((method<Graph, uf_decode_batch_into_flat>)), kFast,
     kDecodeBatchIntoFlatDoc},
    {"set_edge_weights", SYLVIX_FASTCALL((method<Graph, uf_set_edge_weights>)), kFast, kSetWeightsDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Builds the UnionFindDecoder type with the shared decoder getters.
PyObject* make_union_find(PyObject* module) {
  return make_class<Graph>(
      module, {"sylvix_decoder_v3.UnionFindDecoder",
               "UnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)\n--\n\n",
               uf_new, kUnionFindMethods, kDecoderGetset});
}

// ---- FastUnionFindDecoder -----------------------------------------------------------------

PyObject* fast_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Same construction as UnionFindDecoder, hyperedge_policy included.
  return construct(type, "FastUnionFindDecoder", true, args, kwargs);
}

PyObject* fast_decode(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // A shorter prefix and mismatch message than UnionFindDecoder, otherwise the same recorded
  // one-shot decode.
  return decode_single(self, args, nargs, kw, "FastUnionFindDecoder.decode", "Invalid syndrome: ",
                       "Syndrome length mismatch: {} != {}", SingleDecode::kRecordedOneShot);
}

// Large tasks of consecutive shots keep the number of scratches small.
std::vector<uint8_t> fast_rows_of(const Graph& g, const uint8_t* syn, size_t batch) {
  // The minimum task size comes from the qubit count, so the pool hands out fewer, larger tasks
  // than the one-row split.
  return parallel_rows_of(g, syn, batch, uf::fast_batch_min_task(g.n_qubits));
}

PyObject* fast_batch_decode(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Shares the row decoder with CPUBatchDecoder.batch_decode_par.
  return batch_decode_method(self, args, nargs, kw, "FastUnionFindDecoder.batch_decode", "Invalid syndromes: ",
                             kShapeMessage, true, fast_rows_of);
}

PyObject* fast_decode_batch_flat(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return decode_flat_new(self, args, nargs, kw, "FastUnionFindDecoder.decode_batch_flat");
}
PyObject* fast_decode_batch_into_flat(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // false: the output-size error omits the qubit count.
  return decode_flat_into(self, args, nargs, kw, "FastUnionFindDecoder.decode_batch_into_flat", false);
}
PyObject* fast_set_edge_weights(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_edge_weights(self, args, nargs, kw, "FastUnionFindDecoder.set_edge_weights");
}

// No decode_into here, unlike UnionFindDecoder.
PyMethodDef kFastMethods[] = {
    {"set_edge_weights", SYLVIX_FASTCALL((method<Graph, fast_set_edge_weights>)), kFast, kSetWeightsDoc},
    {"decode", SYLVIX_FASTCALL((method<Graph, fast_decode>)), kFast, "decode($self, syndrome)\n--\n\n"},
    {"batch_decode", SYLVIX_FASTCALL((method<Graph, fast_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"},
    {"decode_batch_flat", SYLVIX_FASTCALL((method<Graph, fast_decode_batch_flat>)), kFast,
     "decode_batch_flat($self, syndromes, num_shots, stride)\n--\n\n"},
    {"decode_batch_into_flat", SYLVIX_FASTCALL((method<Graph, fast_decode_batch_into_flat>)), kFast,
     "decode_batch_into_flat($self, syndromes, num_shots, stride, corrections)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Uses the same getter table as UnionFindDecoder.
PyObject* make_fast_union_find(PyObject* module) {
  return make_class<Graph>(
      module,
      {"sylvix_decoder_v3.FastUnionFindDecoder",
       "FastUnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)\n--\n\n",
       fast_new, kFastMethods, kDecoderGetset});
}

// ---- BatchDecoder -------------------------------------------------------------------------

PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // No hyperedge_policy parameter.
  return construct(type, "BatchDecoder", false, args, kwargs);
}

PyObject* batch_parallel(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname) {
  // Both batch_decode and parallel_batch_decode go through here with the same core decode; only
  // the name used in errors differs.
  return batch_decode_method(self, args, nargs, kw, fname, "Invalid syndromes: ", kShapeMessage, false,
                             [](const Graph& g, const uint8_t* syn, size_t batch) {
                               // The output is zero-filled before batch_core_decode writes into
                               // it.
                               std::vector<uint8_t> out(batch * g.n_qubits, 0);
                               uf::batch_core_decode(g, syn, batch, out.data());
                               return out;
                             });
}

PyObject* batch_parallel_batch_decode(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Same path as batch_decode; only the function name in errors differs.
  return batch_parallel(self, args, nargs, kw, "BatchDecoder.parallel_batch_decode");
}
PyObject* batch_batch_decode(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return batch_parallel(self, args, nargs, kw, "BatchDecoder.batch_decode");
}

PyObject* batch_parallel_into(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Both arguments are required. The output must be a caller-owned 2-D array.
  auto a = parse_args<2>("BatchDecoder.parallel_batch_decode_into", {"syndromes", "corrections"}, 2, args, nargs, kw);
  SharedAccess access(self.access);
  const Graph& g = self.value();
  CallBorrows borrows;
  ArrayRef syn = borrows.input(a[0], "syndromes", DType::kU8, 2);
  ArrayRef out = borrows.output(a[1], "corrections", DType::kU8, 2);
  // The syndrome width must equal n_checks; the row count is free.
  if (static_cast<uint64_t>(syn.shape[1]) != g.n_checks) {
    raise(PyExc_ValueError, fmt("Expected syndromes shape (batch, {}), got {}", g.n_checks, syn.shape_list()));
  }
  // The corrections array must have exactly as many rows as the syndromes and n_qubits columns.
  // For example, syndromes of shape (4, n_checks) need corrections of shape (4, n_qubits).
  if (out.shape[0] != syn.shape[0] || static_cast<uint64_t>(out.shape[1]) != g.n_qubits) {
    raise(PyExc_ValueError,
          fmt("Expected corrections shape ({}, {}), got {}", syn.shape[0], g.n_qubits, out.shape_list()));
  }
  // Layout is checked after both shapes, so a shape error is reported first.
  require_contiguous(syn, "Invalid syndromes: ");
  require_contiguous(out, "Invalid corrections array (must be C-contiguous): ");
  // The interpreter lock stays held: callers drive this from a loop that owns the buffer.
  uf::batch_core_decode(g, syn.ptr<uint8_t>(), static_cast<size_t>(syn.shape[0]), out.ptr<uint8_t>());
  // The corrections array was filled in place; the call returns None.
  Py_RETURN_NONE;
}

// Both allocating methods map to the same core decode; only parallel_batch_decode_into writes into
// a caller's buffer.
PyMethodDef kBatchMethods[] = {
    {"parallel_batch_decode", SYLVIX_FASTCALL((method<Graph, batch_parallel_batch_decode>)), kFast,
     "parallel_batch_decode($self, syndromes)\n--\n\n"},
    {"parallel_batch_decode_into", SYLVIX_FASTCALL((method<Graph, batch_parallel_into>)), kFast,
     "parallel_batch_decode_into($self, syndromes, corrections)\n--\n\n"
     "Zero-copy variant: writes corrections directly into a caller-owned\n"
     "2D NumPy array (`shape == (batch, n_qubits)`) instead of allocating\n"
     "and returning a new one. Meant for callers driving a decode loop\n"
     "(e.g. streaming/online decoding) who want to reuse one output buffer\n"
     "across many batches rather than pay a fresh allocation each time."},
    {"batch_decode", SYLVIX_FASTCALL((method<Graph, batch_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"
     "`batch_decode(syndromes: np.ndarray) -> np.ndarray` \xE2\x80\x94 alias for parallel_batch_decode.\n\n"
     "Exists for API consistency with the other batch decoders, which all offer `batch_decode`."},
    {nullptr, nullptr, 0, nullptr},
};

// Uses the batch getter table with its own is_weighted wording.
PyObject* make_batch(PyObject* module) {
  return make_class<Graph>(module, {"sylvix_decoder_v3.BatchDecoder",
                                    "BatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)\n--\n\n",
                                    batch_new, kBatchMethods, kBatchGetset});
}

// ---- CPUBatchDecoder ----------------------------------------------------------------------

PyObject* cpu_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Same construction as BatchDecoder, with no policy parameter.
  return construct(type, "CPUBatchDecoder", false, args, kwargs);
}

PyObject* cpu_decode(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Uses the calling thread's scratch and records no metrics, unlike the other classes' decode.
  return decode_single(self, args, nargs, kw, "CPUBatchDecoder.decode", "Invalid syndrome: ",
                       "Syndrome length {} != n_checks {}", SingleDecode::kThreadScratch);
}

// The pooled sequential paths: `pool_size(batch)` scratches used round-robin.
template <size_t (*PoolSize)(size_t)>
PyObject* cpu_pooled(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname) {
  // Shares the shape message and the flag value with the BatchDecoder batch paths.
  return batch_decode_method(self, args, nargs, kw, fname, "Invalid syndromes: ", kShapeMessage, false,
                             [](const Graph& g, const uint8_t* syn, size_t batch) {
                               std::vector<uint8_t> out(batch * g.n_qubits, 0);
                               // PoolSize is fixed at compile time, so each instantiation bakes in
                               // its own pool-size rule.
                               uf::pooled_batch_decode(g, syn, batch, out.data(), PoolSize(batch));
                               return out;
                             });
}

// Ignores the batch size and always uses kScratchPoolSize scratches.
size_t fixed_pool(size_t) { return uf::kScratchPoolSize; }
// Clamps the pool to between 1 and kScratchPoolSize. For example, a batch of 0 gives 1, a batch
// smaller than kScratchPoolSize gives the batch size, and a larger batch gives kScratchPoolSize.
size_t batch_sized_pool(size_t batch) { return std::max<size_t>(1, std::min(batch, uf::kScratchPoolSize)); }

PyObject* cpu_simd(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // batch_decode_simd always uses the full fixed pool.
  return cpu_pooled<fixed_pool>(self, args, nargs, kw, "CPUBatchDecoder.batch_decode_simd");
}
PyObject* cpu_pooled_method(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // batch_decode_pooled sizes the pool to the batch, so a small batch does not get more scratches
  // than rows.
  return cpu_pooled<batch_sized_pool>(self, args, nargs, kw, "CPUBatchDecoder.batch_decode_pooled");
}

PyObject* cpu_par(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The same parallel row decoder as FastUnionFindDecoder, with the larger minimum task size
  // computed from the qubit count.
  return batch_decode_method(self, args, nargs, kw, "CPUBatchDecoder.batch_decode_par", "Invalid syndromes: ",
                             kShapeMessage, false, fast_rows_of);
}

// CPUBatchDecoder has no flat or into-buffer methods; each batch method returns a new array.
PyMethodDef kCpuMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<Graph, cpu_decode>)), kFast,
     "decode($self, syndrome)\n--\n\n`decode(syndrome: np.ndarray) -> np.ndarray` \xE2\x80\x94 single-syndrome decode."},
    {"batch_decode_simd", SYLVIX_FASTCALL((method<Graph, cpu_simd>)), kFast,
     "batch_decode_simd($self, syndromes)\n--\n\n`batch_decode_simd(syndromes: np.ndarray) -> np.ndarray`"},
    {"batch_decode_pooled", SYLVIX_FASTCALL((method<Graph, cpu_pooled_method>)), kFast,
     "batch_decode_pooled($self, syndromes)\n--\n\n`batch_decode_pooled(syndromes: np.ndarray) -> np.ndarray`\n"
     "Internally allocates the buffer pool and output \xE2\x80\x94 convenient Python API."},
    {"batch_decode_par", SYLVIX_FASTCALL((method<Graph, cpu_par>)), kFast,
     "batch_decode_par($self, syndromes)\n--\n\n`batch_decode_par(syndromes: np.ndarray) -> np.ndarray`"},
    {nullptr, nullptr, 0, nullptr},
};

// Builds the CPUBatchDecoder type with the batch getter table.
PyObject* make_cpu_batch(PyObject* module) {
  return make_class<Graph>(module, {"sylvix_decoder_v3.CPUBatchDecoder",
                                    "CPUBatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)\n--\n\n",
                                    cpu_new, kCpuMethods, kBatchGetset});
}

}  // namespace

// Each entry registers a class name with its factory and no module-level function.
void registrations_unionfind(std::vector<Registration>& out) {
  out.push_back({"UnionFindDecoder", nullptr, make_union_find});
  out.push_back({"FastUnionFindDecoder", nullptr, make_fast_union_find});
  out.push_back({"BatchDecoder", nullptr, make_batch});
  out.push_back({"CPUBatchDecoder", nullptr, make_cpu_batch});
}

}  // namespace sylvix::py
