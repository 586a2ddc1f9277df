// ObservableDecoder: a detector error model's checks, weights and observables behind one
// backend, decoding bit-packed detection events to bit-packed observable predictions (the
// batch interface of circuit-level sampling tools).
#include "composite/observable_decoder.h"
#include "core/metrics.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

using composite::ObservableDecoder;
using OSelf = Instance<ObservableDecoder>;

// Parses up to six arguments, of which the first four are required, converts each to its native
// type, builds the decoder and attaches it to a new instance of type; the whole body runs inside
// entry.
PyObject* observable_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_tuple_args<6>("ObservableDecoder",
                                 {"check_to_qubits", "n_qubits", "weights", "observables", "decoder", "osd_order"}, 4,
                                 args, kwargs);
    const core::CheckList detectors = to_check_list(a[0], "check_to_qubits");
    const uint64_t n_qubits = to_u64(a[1], "n_qubits");
    const std::vector<double> weights = to_f64_vector(a[2], "weights");
    const core::CheckList observables = to_check_list(a[3], "observables");
    // A missing or None decoder falls back to "auto" and a missing or None osd_order to 0,
    // matching the defaults in the class docstring.
    const std::string decoder = is_none_or_missing(a[4]) ? std::string("auto") : to_str(a[4], "decoder");
    const uint64_t osd_order = is_none_or_missing(a[5]) ? 0 : to_u64(a[5], "osd_order");
    // build_observable_decoder returns a result that unwrap unpacks before new_instance stores the
    // decoder.
    return new_instance(
        type, unwrap(composite::build_observable_decoder(detectors, n_qubits, weights, observables, decoder, osd_order)));
  });
}

// Decodes a single shot: the syndrome must have dec.n_detectors entries, and the result is the
// per-mechanism correction of length n_qubits, not the observable predictions.
PyObject* observable_decode(OSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("ObservableDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  // Shared access to self is taken before self.value() is read and is held until the method
  // returns.
  SharedAccess access(self.access);
  const ObservableDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = syndrome_input(borrows, a[0], "syndrome", dec.n_detectors, "Invalid syndrome: ",
                                "Syndrome length mismatch: {} != {}");
  // Starts as n_qubits zero bytes; observable_decode_correction writes the correction into it in
  // place.
  std::vector<uint8_t> out(dec.n_qubits, 0);
  Stopwatch clock;
  composite::observable_decode_correction(dec, bytes_of(syn), out);
  // Counted as one decode with its elapsed microseconds.
  core::record_decode(1, clock.elapsed_us());
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

// Decodes a batch: each row of the input is one shot of packed_bytes(n_detectors) bytes; with 20
// detectors that is ceil(20 / 8) = 3 bytes per row.
PyObject* observable_decode_packed(OSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("ObservableDecoder.decode_shots_bit_packed", {"bit_packed_detection_event_data"}, 1, args,
                         nargs, kw);
  SharedAccess access(self.access);
  const ObservableDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef det = batch_input(borrows, a[0], "bit_packed_detection_event_data", composite::packed_bytes(dec.n_detectors),
                             "Invalid bit-packed detection events: ",
                             "Expected bit-packed detection events of shape (shots, {}), got {}");
  // The row count taken from the input's first dimension is the shot count passed to the decoder
  // and used for the output shape.
  const size_t shots = static_cast<size_t>(det.shape[0]);
  // The optional lets the result be created inside the block without the interpreter lock and read
  // after the lock is taken back.
  std::optional<core::Result<std::vector<uint8_t>>> result;
  {
    // Nothing in this block creates or touches Python objects; the input buffer stays borrowed
    // through borrows until the method returns.
    ReleaseGil nogil;
    Stopwatch clock;
    result.emplace(composite::observable_decode_packed(dec, bytes_of(det), shots));
    core::record_decode(shots, clock.elapsed_us());
  }
  // The output has one row per shot and packed_bytes(n_observables) bytes per row, so two
  // observables give one byte per shot.
  return to_numpy_u8(unwrap(std::move(*result)),
                     {static_cast<int64_t>(shots), static_cast<int64_t>(composite::packed_bytes(dec.n_observables))});
}

// Each getter reads a field of the decoder and returns a new Python object.
PyObject* observable_n_detectors(const ObservableDecoder& d) { return PyLong_FromUnsignedLongLong(d.n_detectors); }
PyObject* observable_n_observables(const ObservableDecoder& d) { return PyLong_FromUnsignedLongLong(d.n_observables); }
PyObject* observable_backend(const ObservableDecoder& d) {
  return PyUnicode_FromString(composite::observable_backend_name(d.kind));
}

// The null entry ends the method table.
PyMethodDef kObservableMethods[] = {
    {"decode", SYLVIX_FASTCALL((method<ObservableDecoder, observable_decode>)), kFast,
     "decode($self, syndrome)\n--\n\n"
     "The correction (one byte per error mechanism) for one shot of n_detectors bytes."},
    {"decode_shots_bit_packed", SYLVIX_FASTCALL((method<ObservableDecoder, observable_decode_packed>)), kFast,
     "decode_shots_bit_packed($self, bit_packed_detection_event_data)\n--\n\n"
     "Bit-packed observable predictions, shape (shots, ceil(n_observables / 8)), for bit-packed\n"
     "detection events of shape (shots, ceil(n_detectors / 8)) (uint8, little-endian bit order:\n"
     "bit k of byte j is detector 8j + k). Unpacking, decoding and the observable product run\n"
     "natively on all cores with the interpreter lock released."},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is nullptr, so all four attributes are read-only.
PyGetSetDef kObservableGetset[] = {
    {"n_detectors", getter<ObservableDecoder, observable_n_detectors>, nullptr, nullptr, nullptr},
    {"n_qubits", getter<ObservableDecoder, n_qubits_of<ObservableDecoder>>, nullptr, nullptr, nullptr},
    {"n_observables", getter<ObservableDecoder, observable_n_observables>, nullptr, nullptr, nullptr},
    {"backend_name", getter<ObservableDecoder, observable_backend>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring begins with a text signature line followed by "--", which Python uses to expose
// the constructor's signature.
PyObject* make_observable(PyObject* module) {
  return make_class<ObservableDecoder>(
      module, {"sylvix_decoder_v3.ObservableDecoder",
               "ObservableDecoder(check_to_qubits, n_qubits, weights, observables, decoder='auto', osd_order=0)\n--\n\n"
               "Decodes a detector error model to logical observables: detectors are the checks, error\n"
               "mechanisms the qubits (weights ln((1 - p) / p)), observables lists of mechanisms.\n"
               "decoder: 'auto' (sparse blossom on a graph-like model, else BP-OSD), 'unionfind',\n"
               "'blossom', 'sparse_blossom', 'cascade' or 'bposd'.",
               observable_new, kObservableMethods, kObservableGetset});
}

}  // namespace

// Appends the class's registration entry to out.
void registrations_observable(std::vector<Registration>& out) {
  out.push_back({"ObservableDecoder", nullptr, make_observable});
}

}  // namespace sylvix::py
