// The composite decoders' classes: HybridCascadeDecoder, AutoDecoder, TwoStageDecoder.
#include <bit>

#include "composite/auto_decoder.h"
#include "composite/cascade_decoder.h"
#include "composite/two_stage_decoder.h"
#include "python/binding.h"

namespace sylvix::py {

using core::fmt;

namespace {

using composite::AutoDecoder;
using composite::CascadeDecoder;
using composite::TwoStageDecoder;
using CSelf = Instance<CascadeDecoder>;
using ASelf = Instance<AutoDecoder>;
using TSelf = Instance<TwoStageDecoder>;

// Formatted with n_checks and the array's actual shape when a batch input's shape is wrong.
constexpr const char* kShapeMessage = "Expected shape (batch, {}), got {}";

// Wraps the flat correction bytes as a (batch, n_qubits) uint8 array, so out must hold batch times
// n_qubits bytes in row order.
PyObject* batch_result(std::vector<uint8_t>&& out, size_t batch, uint64_t n_qubits) {
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(batch), static_cast<int64_t>(n_qubits)});
}

// ---- HybridCascadeDecoder -----------------------------------------------------------------

PyObject* cascade_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Only check_to_qubits is required; the other five may be omitted or None.
    auto a = parse_tuple_args<6>(
        "HybridCascadeDecoder",
        {"check_to_qubits", "n_qubits", "edge_weights", "max_accept_weight", "escalation", "error_rate"}, 1, args,
        kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u64(a[1], "n_qubits");
    const auto weights = to_optional_f64_vector(a[2], "edge_weights");
    const auto max_accept = to_optional_u64(a[3], "max_accept_weight");
    const auto escalation = to_optional_str(a[4], "escalation");
    // error_rate defaults to 0.01 when None or missing.
    const double error_rate = is_none_or_missing(a[5]) ? 0.01 : to_f64(a[5], "error_rate");
    // An escalation name that parse_escalation does not accept is raised here, before any decoder
    // is built.
    const composite::EscalationKind kind = unwrap(composite::parse_escalation(escalation));
    return new_instance(type,
                        unwrap(composite::build_cascade(checks, n_qubits, weights, max_accept, kind, error_rate)));
  });
}

// Accepts only a syndrome of n_checks bytes; the borrow stays in the caller's CallBorrows, which
// keeps the array alive while the decoder reads it.
ArrayRef cascade_syndrome(CallBorrows& borrows, PyObject* o, const CascadeDecoder& dec) {
  return syndrome_input(borrows, o, "syndrome", dec.n_checks, "Invalid syndrome: ",
                        "Syndrome length {} != n_checks {}");
}

PyObject* cascade_decode(CSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("HybridCascadeDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  // The single-shot path takes exclusive access, whereas cascade_batch takes only shared access.
  ExclusiveAccess access(self.access);
  const CascadeDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = cascade_syndrome(borrows, a[0], dec);
  return to_numpy_u8(composite::cascade_decode(dec, bytes_of(syn)), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* cascade_decode_timed(CSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<2>("HybridCascadeDecoder.decode_timed", {"syndrome", "max_latency_ms"}, 2, args, nargs, kw);
  // The budget is converted before the syndrome is borrowed, the same order batch_decode_strided
  // keeps, so no Python code runs after the array is taken.
  const double budget_ms = to_f64(a[1], "max_latency_ms");
  ExclusiveAccess access(self.access);
  const CascadeDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = cascade_syndrome(borrows, a[0], dec);
  return to_numpy_u8(composite::cascade_decode_timed(dec, bytes_of(syn), budget_ms),
                     {static_cast<int64_t>(dec.n_qubits)});
}

// A budget_ms of nullopt selects the untimed batch decode; the two public batch methods differ
// only in this argument.
PyObject* cascade_batch(CSelf& self, PyObject* syndromes, std::optional<double> budget_ms) {
  SharedAccess access(self.access);
  const CascadeDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = batch_input(borrows, syndromes, "syndromes", dec.n_checks, "Invalid syndromes: ", kShapeMessage);
  const auto batch = static_cast<size_t>(syn.shape[0]);
  // Starts as an empty success so it can be assigned inside the scope below, where the lock is
  // released.
  core::Result<std::vector<uint8_t>> out = std::vector<uint8_t>{};
  {
    // No Python objects are touched while the lock is released; the syndrome buffer stays alive
    // through borrows.
    ReleaseGil nogil;
    out = composite::cascade_batch_decode(dec, bytes_of(syn), batch, budget_ms);
  }
  // Unwrapped only after the lock is held again, because turning a failure into a Python exception
  // needs the lock.
  return batch_result(unwrap(std::move(out)), batch, dec.n_qubits);
}

PyObject* cascade_batch_decode(CSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("HybridCascadeDecoder.batch_decode", {"syndromes"}, 1, args, nargs, kw);
  return cascade_batch(self, a[0], std::nullopt);
}

PyObject* cascade_batch_decode_timed(CSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<2>("HybridCascadeDecoder.batch_decode_timed", {"syndromes", "max_latency_ms"}, 2, args, nargs,
                         kw);
  const double budget_ms = to_f64(a[1], "max_latency_ms");
  return cascade_batch(self, a[0], budget_ms);
}

// Relaxed loads suffice for statistics counters: no other memory is ordered by them, so a read
// taken during a concurrent batch may lag behind it.
uint64_t load(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

PyObject* cascade_hits(const CascadeDecoder& d) {
  return PyLong_FromUnsignedLongLong(load(d.counters->prefilter_hits));
}
PyObject* cascade_escalations(const CascadeDecoder& d) {
  return PyLong_FromUnsignedLongLong(load(d.counters->escalations));
}
PyObject* cascade_hit_rate(const CascadeDecoder& d) {
  return PyFloat_FromDouble(composite::cascade_prefilter_hit_rate(d));
}
PyObject* cascade_prefilter_us(const CascadeDecoder& d) {
  // The counter holds nanoseconds; dividing by 1000 gives microseconds, for example 2500 ns reads
  // as 2.5.
  return PyFloat_FromDouble(static_cast<double>(load(d.counters->prefilter_wall_ns)) / 1000.0);
}
PyObject* cascade_escalation_us(const CascadeDecoder& d) {
  return PyFloat_FromDouble(static_cast<double>(load(d.counters->escalation_wall_ns)) / 1000.0);
}

PyMethodDef kCascadeMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<CascadeDecoder, cascade_decode>)), kFast, "decode($self, syndrome)\n--\n\n"},
    {"decode_timed", SYLVIX_FASTCALL((method<CascadeDecoder, cascade_decode_timed>)), kFast,
     "decode_timed($self, syndrome, max_latency_ms)\n--\n\n"},
    {"batch_decode", SYLVIX_FASTCALL((method<CascadeDecoder, cascade_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"
     "`batch_decode(syndromes: np.ndarray) -> np.ndarray`\n\n"
     "Batch cascade decode \xE2\x80\x94 runs the Union-Find pre-filter in parallel\n"
     "across the whole batch, then escalates only the syndromes UF\n"
     "declines. See [`HybridCascadeDecoder::batch_decode`]."},
    {"batch_decode_timed", SYLVIX_FASTCALL((method<CascadeDecoder, cascade_batch_decode_timed>)), kFast,
     "batch_decode_timed($self, syndromes, max_latency_ms)\n--\n\n"
     "`batch_decode_timed(syndromes, max_latency_ms) -> np.ndarray`\n\n"
     "Batch cascade decode with a wall-clock deadline (ms) on every\n"
     "escalation. See [`HybridCascadeDecoder::batch_decode_timed`]."},
    {nullptr, nullptr, 0, nullptr},
};

// The counter getters only load the atomics, and no setters are defined, so all seven properties
// are read-only.
PyGetSetDef kCascadeGetset[] = {
    {"n_qubits", getter<CascadeDecoder, n_qubits_of<CascadeDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<CascadeDecoder, n_checks_of<CascadeDecoder>>, nullptr, nullptr, nullptr},
    {"prefilter_hits", getter<CascadeDecoder, cascade_hits>, nullptr, nullptr, nullptr},
    {"escalations", getter<CascadeDecoder, cascade_escalations>, nullptr, nullptr, nullptr},
    {"prefilter_hit_rate", getter<CascadeDecoder, cascade_hit_rate>, nullptr, nullptr, nullptr},
    {"prefilter_wall_us", getter<CascadeDecoder, cascade_prefilter_us>, nullptr,
     "Cumulative wall-clock microseconds spent in the pre-filter phase\n"
     "across every `decode`/`decode_timed`/`batch_decode`/`batch_decode_timed`\n"
     "call so far on this decoder instance.",
     nullptr},
    {"escalation_wall_us", getter<CascadeDecoder, cascade_escalation_us>, nullptr,
     "Cumulative wall-clock microseconds spent in the escalation decoder\n"
     "(Blossom or BP-OSD) across every decode call so far.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_cascade(PyObject* module) {
  return make_class<CascadeDecoder>(
      module, {"sylvix_decoder_v3.HybridCascadeDecoder",
               "HybridCascadeDecoder(check_to_qubits, n_qubits=None, edge_weights=None, max_accept_weight=None, "
               "escalation=None, error_rate=None)\n--\n\n",
               cascade_new, kCascadeMethods, kCascadeGetset});
}

// ---- AutoDecoder --------------------------------------------------------------------------

PyObject* auto_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Only check_to_qubits is required; a null slot means the argument was not given.
    auto a = parse_tuple_args<6>("AutoDecoder",
                                 {"check_to_qubits", "n_qubits", "distance", "noise_rate", "batch_size", "is_qldpc"}, 1,
                                 args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u64(a[1], "n_qubits");
    // Defaults when not given: distance 5, noise_rate 0.01, batch_size 1, is_qldpc false.
    const uint64_t distance = a[2] ? to_u64(a[2], "distance") : 5;
    const double noise_rate = a[3] ? to_f64(a[3], "noise_rate") : 0.01;
    const uint64_t batch_size = a[4] ? to_u64(a[4], "batch_size") : 1;
    const bool is_qldpc = a[5] ? to_bool(a[5], "is_qldpc") : false;
    return new_instance(type,
                        unwrap(composite::build_auto(checks, n_qubits, distance, batch_size, is_qldpc, noise_rate)));
  });
}

PyObject* auto_decode(ASelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("AutoDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  ExclusiveAccess access(self.access);
  CallBorrows borrows;
  // Any one-dimensional uint8 array is accepted; its length is not checked here, and the output
  // length comes from the result rather than from n_qubits.
  ArrayRef syn = borrows.input(a[0], "syndrome", DType::kU8, 1);
  require_contiguous(syn, "Invalid syndrome array: ");
  std::vector<uint8_t> out = unwrap(composite::auto_decode(self.value(), bytes_of(syn)));
  const auto n = static_cast<int64_t>(out.size());
  return to_numpy_u8(std::move(out), {n});
}

// Arguments in order: backend name, bytes returned, rows, n_qubits, expected byte count.
constexpr const char* kMsgBackendLength =
    "backend {} returned {} correction bytes for batch={} n_qubits={} (expected {})";

// Runs the backend's batch over `rows` tight rows with the interpreter lock released and checks
// the result's length.
PyObject* auto_rows(const AutoDecoder& dec, const uint8_t* syndromes, size_t rows) {
  // The syndromes pointer must stay valid while the lock is released; callers pass either a
  // borrowed array or a local vector.
  std::vector<uint8_t> out;
  {
    ReleaseGil nogil;
    out = composite::auto_batch_decode(dec, syndromes, rows);
  }
  // Computed in 128 bits so rows times n_qubits cannot wrap; for example 3 rows of 17 qubits
  // expect 51 bytes.
  const unsigned __int128 expected = static_cast<unsigned __int128>(rows) * dec.n_qubits;
  // A backend returning any other length raises RuntimeError naming the backend, rather than
  // building an array of the wrong shape.
  if (out.size() != expected) {
    raise(PyExc_RuntimeError, fmt(kMsgBackendLength, composite::backend_name(dec.kind), out.size(), rows,
                                  dec.n_qubits, expected));
  }
  return batch_result(std::move(out), rows, dec.n_qubits);
}

PyObject* auto_batch_decode(ASelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("AutoDecoder.batch_decode", {"syndromes"}, 1, args, nargs, kw);
  ExclusiveAccess access(self.access);
  const AutoDecoder& dec = self.value();
  CallBorrows borrows;
  // batch_input enforces shape (batch, n_checks), so the rows are already tight and go to the
  // backend with no copy.
  ArrayRef syn = batch_input(borrows, a[0], "syndromes", dec.n_checks, "Invalid syndromes array: ",
                             "syndromes must have shape (batch, {}), got {}");
  return auto_rows(dec, syn.ptr<const uint8_t>(), static_cast<size_t>(syn.shape[0]));
}

constexpr const char* kMsgStrideWidth = "stride {} must equal the array's row width {}";
constexpr const char* kMsgStrideSmall = "stride {} is smaller than n_checks {}";
constexpr const char* kMsgAlignStart =
    "require_alignment: buffer starts at a {}-byte boundary, not {}. Allocate with aligned_syndrome_buffer(), or "
    "pass require_alignment=False (unaligned input decodes correctly).";
constexpr const char* kMsgAlignStride =
    "require_alignment: stride {} is not a multiple of {}, so only every {}th row would start aligned. Use "
    "aligned_syndrome_buffer({}, {}) for a padded stride.";
// The alignment, in bytes, that require_alignment checks for both the base address and the stride.
constexpr uint64_t kSimdAlign = 64;

PyObject* auto_batch_decode_strided(ASelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<3>("AutoDecoder.batch_decode_strided", {"syndromes", "stride", "require_alignment"}, 1, args,
                         nargs, kw);
  // Arguments are converted before the array is taken: a conversion can run Python code that
  // frees the array's buffer.
  const auto given_stride = to_optional_u64(a[1], "stride");
  const bool require_alignment = is_none_or_missing(a[2]) ? false : to_bool(a[2], "require_alignment");
  ExclusiveAccess access(self.access);
  const AutoDecoder& dec = self.value();
  CallBorrows borrows;
  // Two-dimensional uint8 input; unlike batch_decode, the width may exceed n_checks, and the extra
  // bytes in each row are padding.
  ArrayRef syn = borrows.input(a[0], "syndromes", DType::kU8, 2);
  require_contiguous(syn, "syndromes must be C-contiguous: ");
  const auto rows = static_cast<uint64_t>(syn.shape[0]);
  const auto width = static_cast<uint64_t>(syn.shape[1]);
  // A C-contiguous array's row stride equals its width, so a given stride is only accepted when it
  // matches that width.
  const uint64_t stride = given_stride.value_or(width);
  if (stride != width) raise(PyExc_ValueError, fmt(kMsgStrideWidth, stride, width));
  // The message shows stride, which equals width at this point.
  if (width < dec.n_checks) raise(PyExc_ValueError, fmt(kMsgStrideSmall, stride, dec.n_checks));
  if (require_alignment) {
    // An empty array has no first byte: it counts as starting at a 1-byte boundary.
    const uint64_t address = syn.size == 0 ? 1 : reinterpret_cast<uintptr_t>(syn.data);
    if (address % kSimdAlign != 0) {
      // countr_zero gives the largest power of two dividing the address, for example an address
      // ending in 0x30 reports a 16-byte boundary; this line is reached only for nonzero addresses
      // that are not multiples of 64, so the shift is under 64.
      const uint64_t boundary = uint64_t{1} << std::countr_zero(address);
      raise(PyExc_ValueError, fmt(kMsgAlignStart, boundary, kSimdAlign));
    }
    if (stride % kSimdAlign != 0) {
      raise(PyExc_ValueError, fmt(kMsgAlignStride, stride, kSimdAlign, kSimdAlign, rows, dec.n_checks));
    }
  }
  const auto* base = syn.ptr<const uint8_t>();
  // When no padding exists, the rows go straight to the backend with no copy.
  if (width == dec.n_checks) return auto_rows(dec, base, rows);
  // Padding never reaches the backend: one compacting copy of the syndrome bytes.
  std::vector<uint8_t> tight(rows * dec.n_checks);
  // For example, 4 rows of width 64 with n_checks 50 copy the first 50 bytes of each row into a
  // 200-byte buffer.
  for (uint64_t r = 0; r < rows; ++r) {
    std::copy_n(base + r * width, dec.n_checks, tight.data() + r * dec.n_checks);
  }
  return auto_rows(dec, tight.data(), rows);
}

PyObject* auto_backend_name(const AutoDecoder& d) { return PyUnicode_FromString(composite::backend_name(d.kind)); }

PyMethodDef kAutoMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<AutoDecoder, auto_decode>)), kFast, "decode($self, syndrome)\n--\n\n"},
    {"batch_decode", SYLVIX_FASTCALL((method<AutoDecoder, auto_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"
     "C2-01: batched decode `(batch, n_checks) -> (batch, n_qubits)` through\n"
     "the selected backend's own batched path. GIL released for the batch."},
    {"batch_decode_strided", SYLVIX_FASTCALL((method<AutoDecoder, auto_batch_decode_strided>)), kFast,
     "batch_decode_strided($self, syndromes, stride=None, require_alignment=False)\n--\n\n"
     "`batch_decode_strided(syndromes, stride=None, require_alignment=False)`\n\n"
     "Batched decode over a padded row stride, for callers using buffers from\n"
     "[`aligned_syndrome_buffer`]. Each row's first `n_checks` bytes are the\n"
     "syndrome; bytes `n_checks..stride` are padding and are ignored.\n\n"
     "`require_alignment=True` opts into the strict contract: the call fails\n"
     "unless the base is 64-byte aligned and the stride is a multiple of 64, so\n"
     "a caller who has arranged for the split-free layout can *assert* it\n"
     "instead of silently losing it after an upstream reshape. It is opt-in\n"
     "precisely because unaligned input is valid, common, and decodes correctly\n"
     "\xE2\x80\x94 see [`simd_geometry`] for why rejecting it by default would be a\n"
     "breaking change that buys no speed."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAutoGetset[] = {
    {"backend_name", getter<AutoDecoder, auto_backend_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_auto(PyObject* module) {
  return make_class<AutoDecoder>(
      module, {"sylvix_decoder_v3.AutoDecoder",
               "AutoDecoder(check_to_qubits, n_qubits=None, distance=5, noise_rate=0.01, batch_size=1, "
               "is_qldpc=False)\n--\n\n",
               auto_new, kAutoMethods, kAutoGetset});
}

// ---- TwoStageDecoder ----------------------------------------------------------------------

PyObject* two_stage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // check_to_qubits and check_types are required; n_qubits and the two decoder names are
    // optional.
    auto a = parse_tuple_args<5>("TwoStageDecoder", {"check_to_qubits", "check_types", "n_qubits", "x_decoder",
                                                     "z_decoder"},
                                 2, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    // One type byte per check, passed to build_two_stage with the checks to split them into the X
    // and Z stages.
    const std::vector<uint8_t> types = to_u8_vector(a[1], "check_types");
    const auto n_qubits = to_optional_u64(a[2], "n_qubits");
    // An absent or None decoder name becomes "blossom" for either stage.
    const std::string x_spec = to_optional_str(a[3], "x_decoder").value_or("blossom");
    const std::string z_spec = to_optional_str(a[4], "z_decoder").value_or("blossom");
    return new_instance(type, unwrap(composite::build_two_stage(checks, types, n_qubits, x_spec, z_spec)));
  });
}

PyObject* two_stage_decode(TSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("TwoStageDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  // Shared access lets decode calls on one instance overlap, unlike the cascade and auto decoders'
  // single-shot paths.
  SharedAccess access(self.access);
  const TwoStageDecoder& dec = self.value();
  CallBorrows borrows;
  // The syndrome must be one-dimensional with n_checks bytes; the mismatch message shows the given
  // length first.
  ArrayRef syn = syndrome_input(borrows, a[0], "syndrome", dec.n_checks, "Invalid syndrome: ",
                                "Syndrome length mismatch: {} != {}");
  return to_numpy_u8(composite::two_stage_decode(dec, bytes_of(syn)), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* two_stage_batch_decode(TSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Delegates parsing, the (batch, n_checks) shape check and the output array to the shared
  // helper, with composite::two_stage_batch_decode doing the decode.
  return batch_decode_method(self, args, nargs, kw, "TwoStageDecoder.batch_decode", "Invalid syndromes: ",
                             kShapeMessage, false, composite::two_stage_batch_decode);
}

PyMethodDef kTwoStageMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<TwoStageDecoder, two_stage_decode>)), kFast,
     "decode($self, syndrome)\n--\n\n"
     "Decode a single syndrome (NumPy array): the X checks' bytes followed by the\n"
     "Z checks' bytes. Returns a `uint8` correction of `n_qubits` bytes."},
    {"batch_decode", SYLVIX_FASTCALL((method<TwoStageDecoder, two_stage_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"
     "Batch decode (NumPy 2D array, shape `(batch, n_checks)`).\n\n"
     "Reuses one [`TwoStageScratch`] across the batch, so both matching stages\n"
     "run heap-free after the first shot."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kTwoStageGetset[] = {
    {"n_qubits", getter<TwoStageDecoder, n_qubits_of<TwoStageDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<TwoStageDecoder, n_checks_of<TwoStageDecoder>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_two_stage(PyObject* module) {
  return make_class<TwoStageDecoder>(
      module, {"sylvix_decoder_v3.TwoStageDecoder",
               "TwoStageDecoder(check_to_qubits, check_types, n_qubits=None, x_decoder=\"blossom\", "
               "z_decoder=\"blossom\")\n--\n\n",
               two_stage_new, kTwoStageMethods, kTwoStageGetset});
}

}  // namespace

// Adds one Registration per class, pairing its Python name with the function that makes the type
// on the module.
void registrations_composite(std::vector<Registration>& out) {
  out.push_back({"HybridCascadeDecoder", nullptr, make_cascade});
  out.push_back({"AutoDecoder", nullptr, make_auto});
  out.push_back({"TwoStageDecoder", nullptr, make_two_stage});
}

}  // namespace sylvix::py
