// The temporal decoders' classes: SpaceTimeDecoder.
#include "python/binding.h"
#include "temporal/space_time_decoder.h"

namespace sylvix::py {

using core::fmt;

namespace {

using temporal::SpaceTimeDecoder;
using STSelf = Instance<SpaceTimeDecoder>;

// ---- SpaceTimeDecoder ---------------------------------------------------------------------------

PyObject* space_time_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_tuple_args<6>("SpaceTimeDecoder",
                                 {"check_to_qubits", "check_types", "n_rounds", "p_data", "p_meas", "n_qubits"}, 5,
                                 args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const std::vector<uint8_t> types = to_u8_vector(a[1], "check_types");
    const uint64_t n_rounds = to_u64(a[2], "n_rounds");
    const std::vector<double> p_data = to_f64_vector(a[3], "p_data");
    const std::vector<double> p_meas = to_f64_vector(a[4], "p_meas");
    const auto n_qubits = to_optional_u32(a[5], "n_qubits");
    return new_instance(type, unwrap(temporal::build_space_time(checks, types, n_rounds, p_data, p_meas, n_qubits)));
  });
}

PyObject* space_time_update(STSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("SpaceTimeDecoder.update", {"round_syndrome"}, 1, args, nargs, kw);
  ExclusiveAccess access(self.access);
  SpaceTimeDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef round = syndrome_input(borrows, a[0], "round_syndrome", dec.n_checks, "Invalid syndrome: ",
                                  temporal::kMsgStRoundLength);
  unwrap(temporal::space_time_update(dec, bytes_of(round)));
  Py_RETURN_NONE;
}

PyObject* space_time_decode_history(STSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("SpaceTimeDecoder.decode_history", {}, 0, args, nargs, kw);
  SharedAccess access(self.access);
  const SpaceTimeDecoder& dec = self.value();
  return to_numpy_u8(temporal::space_time_decode_history(dec), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* space_time_reset(STSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("SpaceTimeDecoder.reset", {}, 0, args, nargs, kw);
  ExclusiveAccess access(self.access);
  temporal::space_time_reset(self.value());
  Py_RETURN_NONE;
}

PyObject* space_time_decode_histories(STSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("SpaceTimeDecoder.decode_histories", {"histories"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const SpaceTimeDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef h = borrows.input(a[0], "histories", DType::kU8, 3);
  require_contiguous(h, "Invalid histories: ");
  if (static_cast<uint64_t>(h.shape[1]) != dec.n_rounds || static_cast<uint64_t>(h.shape[2]) != dec.n_checks) {
    raise(PyExc_ValueError, fmt(temporal::kMsgStHistoriesShape, dec.n_rounds, dec.n_checks, h.shape_list()));
  }
  const auto shots = static_cast<size_t>(h.shape[0]);
  std::vector<uint8_t> out;
  {
    ReleaseGil nogil;
    out = temporal::space_time_decode_histories(dec, h.ptr<const uint8_t>(), shots);
  }
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(shots), static_cast<int64_t>(dec.n_qubits)});
}

PyObject* st_n_rounds(const SpaceTimeDecoder& d) { return PyLong_FromUnsignedLongLong(d.n_rounds); }
PyObject* st_buffered(const SpaceTimeDecoder& d) { return PyLong_FromUnsignedLongLong(d.buffered); }
PyObject* st_fallback_count(const SpaceTimeDecoder& d) { return PyLong_FromUnsignedLongLong(d.fallback_count->load()); }
PyObject* st_last_fallback(const SpaceTimeDecoder& d) { return PyBool_FromLong(d.last_decode_used_fallback->load()); }

PyMethodDef kSpaceTimeMethods[] = {
    {"update", SYLVIX_FASTCALL((method<SpaceTimeDecoder, space_time_update>)), kFast,
     "update($self, round_syndrome)\n--\n\n"
     "Ingest one raw syndrome round. Raises `ValueError` on a length\nmismatch rather than panicking."},
    {"decode_history", SYLVIX_FASTCALL((method<SpaceTimeDecoder, space_time_decode_history>)), kFast,
     "decode_history($self)\n--\n\n"
     "Decode the currently-buffered rounds (XOR-differenced 3D matching,\n"
     "UF-fallback on the final round if the result is not\n"
     "syndrome-faithful). Returns an all-zero correction if no rounds have\n"
     "been buffered yet."},
    {"reset", SYLVIX_FASTCALL((method<SpaceTimeDecoder, space_time_reset>)), kFast,
     "reset($self)\n--\n\n"
     "Discard all buffered rounds, resetting to a fresh (empty) window."},
    {"decode_histories", SYLVIX_FASTCALL((method<SpaceTimeDecoder, space_time_decode_histories>)), kFast,
     "decode_histories($self, histories)\n--\n\n"
     "Decode many shots at once: `histories` is a C-contiguous uint8 array of shape\n"
     "(shots, n_rounds, n_checks), each shot its raw rounds oldest first. Returns\n"
     "(shots, n_qubits) corrections, row i equal to reset(), n_rounds update() calls\n"
     "and decode_history() on that shot. Shots run in parallel without the\n"
     "interpreter lock; the buffered window is left as it is; fallbacks are counted."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSpaceTimeGetset[] = {
    {"n_qubits", getter<SpaceTimeDecoder, n_qubits_of<SpaceTimeDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<SpaceTimeDecoder, n_checks_of<SpaceTimeDecoder>>, nullptr, nullptr, nullptr},
    {"n_rounds", getter<SpaceTimeDecoder, st_n_rounds>, nullptr, nullptr, nullptr},
    {"n_rounds_buffered", getter<SpaceTimeDecoder, st_buffered>, nullptr, nullptr, nullptr},
    {"fallback_count", getter<SpaceTimeDecoder, st_fallback_count>, nullptr, nullptr, nullptr},
    {"last_decode_used_fallback", getter<SpaceTimeDecoder, st_last_fallback>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_space_time(PyObject* module) {
  return make_class<SpaceTimeDecoder>(
      module,
      {"sylvix_decoder_v3.SpaceTimeDecoder",
       "SpaceTimeDecoder(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)\n--\n\n"
       "Fault-tolerant temporal decoding of repeated syndrome rounds. Detectors are the XOR\n"
       "of consecutive rounds; they are matched on a 3D (space x time) graph whose space\n"
       "edges stand for data errors (weighted from `p_data`) and time edges for measurement\n"
       "errors (weighted from `p_meas`), one lattice per check type (0 and 1). Unlike the\n"
       "OR-accumulation of `SlidingWindowDecoder` and `StreamingDecoder`, which is not\n"
       "fault-tolerant, a measurement error here is told apart from a data error.",
       space_time_new, kSpaceTimeMethods, kSpaceTimeGetset});
}

}  // namespace

void registrations_temporal(std::vector<Registration>& out) {
  out.push_back({"SpaceTimeDecoder", nullptr, make_space_time});
}

}  // namespace sylvix::py
