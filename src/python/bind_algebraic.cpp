// The algebraic decoders' classes: LookupTableDecoder.
#include "algebraic/lookup_table.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

using algebraic::LookupTableDecoder;
using LSelf = Instance<LookupTableDecoder>;

PyObject* lut_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_tuple_args<2>("LookupTableDecoder", {"check_to_qubits", "n_qubits"}, 2, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u32(a[1], "n_qubits");
    return new_instance(type, unwrap(algebraic::build_lookup_table_decoder(checks, n_qubits)));
  });
}

PyObject* lut_build_table(LSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("LookupTableDecoder.build_table", {"max_entries"}, 1, args, nargs, kw);
  const uint64_t max_entries = to_u64(a[0], "max_entries");
  ExclusiveAccess access(self.access);
  unwrap(algebraic::lut_build_table(self.value(), max_entries));
  Py_RETURN_NONE;
}

PyObject* lut_decode(LSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("LookupTableDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const LookupTableDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = syndrome_input(borrows, a[0], "syndrome", dec.n_checks, "Invalid syndrome: ",
                                algebraic::kMsgLutSyndromeLength);
  std::vector<uint8_t> out = algebraic::lut_decode(dec, bytes_of(syn));
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* lut_batch_decode(LSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("LookupTableDecoder.batch_decode", {"syndromes"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  const LookupTableDecoder& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = batch_input(borrows, a[0], "syndromes", dec.n_checks, "Invalid syndromes: ",
                             algebraic::kMsgLutBatchShape);
  const size_t batch = static_cast<size_t>(syn.shape[0]);
  std::vector<uint8_t> out;
  {
    ReleaseGil nogil;
    out = algebraic::lut_batch_decode(dec, bytes_of(syn), batch);
  }
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(batch), static_cast<int64_t>(dec.n_qubits)});
}

PyObject* lut_get_n_qubits(const LookupTableDecoder& d) { return PyLong_FromUnsignedLong(d.n_qubits); }
PyObject* lut_get_n_checks(const LookupTableDecoder& d) { return PyLong_FromUnsignedLong(d.n_checks); }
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
    {"n_qubits", getter<LookupTableDecoder, lut_get_n_qubits>, nullptr, nullptr, nullptr},
    {"n_checks", getter<LookupTableDecoder, lut_get_n_checks>, nullptr, nullptr, nullptr},
    {"table_size", getter<LookupTableDecoder, lut_get_table_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_lookup_table(PyObject* module) {
  return make_class<LookupTableDecoder>(module, {"sylvix_decoder_v3.LookupTableDecoder",
                                                 "LookupTableDecoder(check_to_qubits, n_qubits)\n--\n\n", lut_new,
                                                 kLutMethods, kLutGetset});
}

}  // namespace

void registrations_algebraic(std::vector<Registration>& out) {
  out.push_back({"LookupTableDecoder", nullptr, make_lookup_table});
}

}  // namespace sylvix::py
