// The algebraic decoders' classes: BPOSDDecoder, LookupTableDecoder, AmbiguityClusterDecoder.
#include "algebraic/ambig_cluster.h"
#include "algebraic/bp_osd.h"
#include "algebraic/lookup_table.h"
#include "core/metrics.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

using algebraic::AmbiguityClusterDecoder;
using algebraic::BpOsdDecoder;
using ASelf = Instance<AmbiguityClusterDecoder>;
using algebraic::LookupTableDecoder;
using BpSelf = Instance<BpOsdDecoder>;
using LSelf = Instance<LookupTableDecoder>;

// ---- BPOSDDecoder -------------------------------------------------------------------------

PyObject* bp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Converts the five arguments in order, each conversion naming its argument. unwrap is applied
  // to the parsed bp_method and to the built decoder before new_instance wraps the decoder in an
  // object of type.
  return entry([&] {
    auto a = parse_tuple_args<5>("BPOSDDecoder", {"check_to_qubits", "n_qubits", "error_rate", "bp_method", "osd_order"},
                                 3, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u64(a[1], "n_qubits");
    const double error_rate = to_f64(a[2], "error_rate");
    const auto method_text = to_optional_str(a[3], "bp_method");
    // A None or missing osd_order becomes 0, while bp_method goes to parse_bp_method just as
    // to_optional_str returns it.
    const uint64_t osd_order = is_none_or_missing(a[4]) ? 0 : to_u64(a[4], "osd_order");
    const algebraic::BpMethod method = unwrap(algebraic::parse_bp_method(method_text));
    return new_instance(type, unwrap(algebraic::build_bp_osd(checks, n_qubits, error_rate, method, osd_order)));
  });
}

// Used by decode, decode_timed and bp_decode. The syndrome must have n_checks entries, and this
// prefix and length message are used for refusals.
ArrayRef bp_syndrome(CallBorrows& borrows, PyObject* o, const BpOsdDecoder& dec) {
  return syndrome_input(borrows, o, "syndrome", dec.n_checks, "Invalid syndrome: ", algebraic::kMsgBpSyndromeLength);
}

// Decodes one syndrome into a 1-D uint8 array of n_qubits entries and records one decode with its
// elapsed time.
PyObject* bp_decode_method(BpSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("BPOSDDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  // The guard is created before the decoder is read. As a local, it is destroyed only when the
  // function returns, after the result array is built.
  SharedAccess access(self.access);
  const BpOsdDecoder& dec = self.value();
  // syn is obtained through borrows, which outlives every use of syn in this function.
  CallBorrows borrows;
  ArrayRef syn = bp_syndrome(borrows, a[0], dec);
  // The clock starts before the interruptible block and is read after it, so the recorded time
  // covers the block's setup and finish as well as the decode.
  Stopwatch clock;
  std::vector<uint8_t> out;
  {
    // A high osd_order can make one decode take seconds: without the lock, and Ctrl-C stops it.
    InterruptibleCall call;
    out = algebraic::bp_osd_decode(dec, bytes_of(syn), call.cancel());
    // finish() runs inside the block before the call object leaves scope, and out is used only
    // afterwards.
    call.finish();
  }
  // Counts exactly one decode for this call.
  core::record_decode(1, clock.elapsed_us());
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

// Delegates to batch_decode_method. The lambda receives a pointer to batch rows of n_checks bytes
// each and gives the parallel batch routine a span of exactly batch * n_checks bytes.
PyObject* bp_batch_decode(BpSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return batch_decode_method(self, args, nargs, kw, "BPOSDDecoder.batch_decode", "Invalid syndromes: ",
                             algebraic::kMsgBpBatchShape, true,
                             [](const BpOsdDecoder& dec, const uint8_t* syn, size_t batch) {
                               return algebraic::bp_osd_decode_batch_parallel(dec, {syn, batch * dec.n_checks}, batch);
                             });
}

PyObject* bp_decode_batch_flat(BpSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // All three arguments are converted before access is taken, so a bad num_shots or stride fails
  // before the decoder is touched.
  auto a = parse_args<3>("BPOSDDecoder.decode_batch_flat", {"syndromes", "num_shots", "stride"}, 3, args, nargs, kw);
  const uint64_t num_shots = to_u64(a[1], "num_shots");
  const uint64_t stride = to_u64(a[2], "stride");
  SharedAccess access(self.access);
  const BpOsdDecoder& dec = self.value();
  CallBorrows borrows;
  // Unlike batch_decode, the input is a flat 1-D uint8 array, which must be contiguous, and
  // num_shots and stride are passed on as given.
  ArrayRef syn = borrows.input(a[0], "syndromes", DType::kU8, 1);
  require_contiguous(syn, "Invalid syndromes array: ");
  // Shots run in order on the calling thread with the interpreter lock held.
  Stopwatch clock;
  std::vector<uint8_t> out = unwrap(algebraic::bp_osd_decode_batch_flat(dec, bytes_of(syn), num_shots, stride));
  // Records num_shots decodes for the whole call.
  core::record_decode(num_shots, clock.elapsed_us());
  // The result stays 1-D with the decoder's output length; it is not reshaped by num_shots.
  const auto n = static_cast<int64_t>(out.size());
  return to_numpy_u8(std::move(out), {n});
}

// Runs without an InterruptibleCall and records no metrics; max_latency_ms is converted to a
// double and passed as the budget.
PyObject* bp_decode_timed(BpSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<2>("BPOSDDecoder.decode_timed", {"syndrome", "max_latency_ms"}, 2, args, nargs, kw);
  const double budget_ms = to_f64(a[1], "max_latency_ms");
  SharedAccess access(self.access);
  const BpOsdDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = bp_syndrome(borrows, a[0], dec);
  std::vector<uint8_t> out = algebraic::bp_osd_decode_timed(dec, bytes_of(syn), budget_ms);
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

// Returns the BP posteriors as a float64 array instead of a correction. max_iterations goes
// through to_u32, and like decode the work runs inside an InterruptibleCall, but no metrics are
// recorded.
PyObject* bp_bp_decode(BpSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<2>("BPOSDDecoder.bp_decode", {"syndrome", "max_iterations"}, 2, args, nargs, kw);
  const uint32_t max_iterations = to_u32(a[1], "max_iterations");
  SharedAccess access(self.access);
  const BpOsdDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = bp_syndrome(borrows, a[0], dec);
  std::vector<double> posterior;
  {
    InterruptibleCall call;
    posterior = algebraic::bp_osd_bp_only(dec, bytes_of(syn), max_iterations, call.cancel());
    call.finish();
  }
  return to_numpy_f64(std::move(posterior));
}


// Each docstring opens with CPython's text-signature form, name($self, ...) followed by a line of
// two dashes, and the table ends with the all-null sentinel.
PyMethodDef kBpMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<BpOsdDecoder, bp_decode_method>)), kFast, "decode($self, syndrome)\n--\n\n"},
    {"batch_decode", SYLVIX_FASTCALL((method<BpOsdDecoder, bp_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"},
    {"decode_batch_flat", SYLVIX_FASTCALL((method<BpOsdDecoder, bp_decode_batch_flat>)), kFast,
     "decode_batch_flat($self, syndromes, num_shots, stride)\n--\n\n"},
    {"decode_timed", SYLVIX_FASTCALL((method<BpOsdDecoder, bp_decode_timed>)), kFast,
     "decode_timed($self, syndrome, max_latency_ms)\n--\n\n"},
    {"bp_decode", SYLVIX_FASTCALL((method<BpOsdDecoder, bp_bp_decode>)), kFast,
     "bp_decode($self, syndrome, max_iterations)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only properties, because every setter slot is nullptr.
PyGetSetDef kBpGetset[] = {
    {"n_qubits", getter<BpOsdDecoder, n_qubits_of<BpOsdDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<BpOsdDecoder, n_checks_of<BpOsdDecoder>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_bp_osd(PyObject* module) {
  // Passes the qualified type name, a constructor signature in the same text-signature form, the
  // constructor and both tables.
  return make_class<BpOsdDecoder>(
      module, {"sylvix_decoder_v3.BPOSDDecoder",
               "BPOSDDecoder(check_to_qubits, n_qubits, error_rate, bp_method=None, osd_order=None)\n--\n\n", bp_new,
               kBpMethods, kBpGetset});
}

// ---- LookupTableDecoder -------------------------------------------------------------------

PyObject* lut_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_tuple_args<2>("LookupTableDecoder", {"check_to_qubits", "n_qubits"}, 2, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    // Here n_qubits goes through to_optional_u32, whereas BPOSDDecoder uses to_optional_u64.
    const auto n_qubits = to_optional_u32(a[1], "n_qubits");
    return new_instance(type, unwrap(algebraic::build_lookup_table_decoder(checks, n_qubits)));
  });
}

// The only method in this file that takes ExclusiveAccess; it passes self.value() to
// lut_build_table as the table to build, after max_entries has been converted.
PyObject* lut_build_table(LSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("LookupTableDecoder.build_table", {"max_entries"}, 1, args, nargs, kw);
  const uint64_t max_entries = to_u64(a[0], "max_entries");
  ExclusiveAccess access(self.access);
  core::Status built = core::Status::success();
  {
    // A build over millions of patterns takes seconds: without the lock, and Ctrl-C stops it.
    InterruptibleCall call;
    built = algebraic::lut_build_table(self.value(), max_entries, call.cancel());
    call.finish();
  }
  // The build status is unwrapped only after the block has closed and finish() has run.
  unwrap(built);
  Py_RETURN_NONE;
}

PyObject* lut_decode(LSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("LookupTableDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const LookupTableDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = syndrome_input(borrows, a[0], "syndrome", dec.n_checks, "Invalid syndrome: ",
                                algebraic::kMsgLutSyndromeLength);
  // Decoded without an InterruptibleCall, and no metrics are recorded.
  std::vector<uint8_t> out = algebraic::lut_decode(dec, bytes_of(syn));
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

// Follows BPOSDDecoder.batch_decode, but passes false where that passes true and calls
// lut_batch_decode on batch rows of n_checks bytes.
PyObject* lut_batch_decode(LSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return batch_decode_method(self, args, nargs, kw, "LookupTableDecoder.batch_decode", "Invalid syndromes: ",
                             algebraic::kMsgLutBatchShape, false,
                             [](const LookupTableDecoder& dec, const uint8_t* syn, size_t batch) {
                               return algebraic::lut_batch_decode(dec, {syn, batch * dec.n_checks}, batch);
                             });
}

// The table_size getter returns lut_table_size as a Python int.
PyObject* lut_get_table_size(const LookupTableDecoder& d) { return PyLong_FromSize_t(algebraic::lut_table_size(d)); }

PyMethodDef kLutMethods[] = {
    {"build_table", SYLVIX_FASTCALL((method<LookupTableDecoder, lut_build_table>)), kFast,
     "build_table($self, max_entries)\n--\n\nBuild the lookup table by enumerating errors up to `max_entries`."},
    {"decode", SYLVIX_FASTCALL((method<LookupTableDecoder, lut_decode>)), kFast,
     "decode($self, syndrome)\n--\n\nDecode a single syndrome (NumPy array)."},
    {"batch_decode", SYLVIX_FASTCALL((method<LookupTableDecoder, lut_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\nBatch decode (NumPy 2D array, shape (batch, n_checks))."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kLutGetset[] = {
    {"n_qubits", getter<LookupTableDecoder, n_qubits_of<LookupTableDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<LookupTableDecoder, n_checks_of<LookupTableDecoder>>, nullptr, nullptr, nullptr},
    {"table_size", getter<LookupTableDecoder, lut_get_table_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_lookup_table(PyObject* module) {
  return make_class<LookupTableDecoder>(module, {"sylvix_decoder_v3.LookupTableDecoder",
                                                 "LookupTableDecoder(check_to_qubits, n_qubits)\n--\n\n", lut_new,
                                                 kLutMethods, kLutGetset});
}

// ---- AmbiguityClusterDecoder --------------------------------------------------------------

PyObject* ambig_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_tuple_args<5>("AmbiguityClusterDecoder",
                                 {"check_to_qubits", "n_qubits", "error_rate", "ambig_threshold", "max_cluster_size"},
                                 1, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u32(a[1], "n_qubits");
    // These defaults apply only when the argument is absent, and they match the constructor
    // signature in the class docstring: 0.05, 0.5 and 12.
    const double error_rate = a[2] ? to_f64(a[2], "error_rate") : 0.05;
    const double threshold = a[3] ? to_f64(a[3], "ambig_threshold") : 0.5;
    const uint64_t max_cluster_size = a[4] ? to_u64(a[4], "max_cluster_size") : 12;
    return new_instance(type, unwrap(algebraic::build_ambiguity_cluster_decoder(checks, n_qubits, error_rate, threshold,
                                                                               max_cluster_size)));
  });
}

PyObject* ambig_decode(ASelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("AmbiguityClusterDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const AmbiguityClusterDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = syndrome_input(borrows, a[0], "syndrome", dec.n_checks, "Invalid syndrome: ",
                                algebraic::kMsgAmbigSyndromeLength);
  // out is sized and zeroed here, then passed to ambig_decode to write into.
  std::vector<uint8_t> out(dec.n_qubits, 0);
  {
    // A large exhaustive repair can take seconds: without the lock, and Ctrl-C stops it.
    InterruptibleCall call;
    // The scratch is created inside the block and destroyed with it, so every decode call starts
    // with a fresh one.
    algebraic::AmbigScratch scratch;
    algebraic::ambig_decode(dec, bytes_of(syn), scratch, out, call.cancel());
    call.finish();
  }
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* ambig_batch_decode(ASelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("AmbiguityClusterDecoder.batch_decode", {"syndromes"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const AmbiguityClusterDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = batch_input(borrows, a[0], "syndromes", dec.n_checks, "Invalid syndromes: ",
                             algebraic::kMsgAmbigBatchShape);
  // The batch size is the first dimension of the accepted array; out holds that many rows of
  // n_qubits zeros.
  const auto batch = static_cast<size_t>(syn.shape[0]);
  std::vector<uint8_t> out(batch * dec.n_qubits, 0);
  {
    InterruptibleCall call;
    algebraic::AmbigScratch scratch;
    algebraic::ambig_batch_decode(dec, bytes_of(syn), batch, scratch, out, call.cancel());
    call.finish();
  }
  // Returned as a 2-D array of shape (batch, n_qubits).
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(batch), static_cast<int64_t>(dec.n_qubits)});
}


PyMethodDef kAmbigMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<AmbiguityClusterDecoder, ambig_decode>)), kFast,
     "decode($self, syndrome)\n--\n\nDecode a single syndrome (NumPy array)."},
    {"batch_decode", SYLVIX_FASTCALL((method<AmbiguityClusterDecoder, ambig_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"
     "Batch decode (NumPy 2D array, shape `(batch, n_checks)`).\n\n"
     "Reuses one [`AmbigScratch`] across the batch, so the per-shot BP and\n"
     "cluster buffers are allocated once rather than once per syndrome."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAmbigGetset[] = {
    {"n_qubits", getter<AmbiguityClusterDecoder, n_qubits_of<AmbiguityClusterDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<AmbiguityClusterDecoder, n_checks_of<AmbiguityClusterDecoder>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_ambiguity_cluster(PyObject* module) {
  return make_class<AmbiguityClusterDecoder>(
      module, {"sylvix_decoder_v3.AmbiguityClusterDecoder",
               "AmbiguityClusterDecoder(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, "
               "max_cluster_size=12)\n--\n\n",
               ambig_new, kAmbigMethods, kAmbigGetset});
}

}  // namespace

// Appends one registration per class, in this order, each with its Python name and the function
// that builds its type.
void registrations_algebraic(std::vector<Registration>& out) {
  out.push_back({"BPOSDDecoder", nullptr, make_bp_osd});
  out.push_back({"LookupTableDecoder", nullptr, make_lookup_table});
  out.push_back({"AmbiguityClusterDecoder", nullptr, make_ambiguity_cluster});
}

}  // namespace sylvix::py
