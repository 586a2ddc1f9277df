// The GPU family: CUDABatchDecoder, CUDABpOsdDecoder and cuda_is_available(). The decoder objects
// are bound to the thread that created them (their context is made current there); every member
// refuses other threads.
#include <memory>

#include "gpu/cuda_batch.h"
#include "gpu/cuda_bp_osd.h"
#include "gpu/cuda_runtime.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

// Class name handed to constructor argument parsing and to each owner-thread check, so refusals
// and parse errors name the Python class.
constexpr const char* kClassName = "CUDABatchDecoder";

// Pairs the decoder with the thread affinity captured when the object is built; batch_decode,
// reset and every getter test affinity before reaching dec.
struct GpuBatchBox {
  ThreadAffinity affinity;
  std::unique_ptr<gpu::CudaBatchDecoder> dec;
};
using Self = Instance<GpuBatchBox>;

// Only check_to_qubits is required (the count 1 after the names); n_qubits and edge_weights may be
// left out and are read through the optional converters.
PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_tuple_args<3>(kClassName, {"check_to_qubits", "n_qubits", "edge_weights"}, 1, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u64(a[1], "n_qubits");
    const auto weights = to_optional_f64_vector(a[2], "edge_weights");
    // The device ordinal is read from the environment on each construction and handed to the
    // builder with the converted arguments.
    const uint64_t ordinal = gpu::device_ordinal_from_env();
    // A failed build is turned into a Python exception by unwrap before any instance exists, so a
    // live object always holds a non-null decoder.
    auto dec = unwrap(gpu::build_cuda_batch_decoder(checks, n_qubits, weights, ordinal));
    // ThreadAffinity is built here, on the constructing thread, and is the value every later
    // require_owner_thread compares against.
    return new_instance(type, GpuBatchBox{ThreadAffinity(), std::move(dec)});
  });
}

// The interpreter lock stays held: the CPU twin's pool work and the device work both finish
// before the call returns, and the object never leaves its thread.
PyObject* batch_decode(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The thread test runs before argument parsing and before any access is taken, so a foreign
  // thread is refused without touching the decoder or its access state.
  require_owner_thread(self.value().affinity, kClassName);
  auto a = parse_args<1>("CUDABatchDecoder.batch_decode", {"syndromes"}, 1, args, nargs, kw);
  // Shared, not exclusive: decoding may overlap getters, while reset below takes exclusive access.
  SharedAccess access(self.access);
  gpu::CudaBatchDecoder& dec = *self.value().dec;
  CallBorrows borrows;
  // The array must have n_checks columns; the first message prefixes array errors and the second
  // formats a shape mismatch with n_checks and the actual shape.
  ArrayRef syn = batch_input(borrows, a[0], "syndromes", dec.n_checks, "Invalid syndromes: ",
                             "Expected shape (batch, {}), got {}");
  // The row count is the batch size; the result is batch rows of n_qubits bytes, e.g. 4 syndromes
  // on a 9-qubit decoder give a (4, 9) uint8 array.
  const auto batch = static_cast<uint64_t>(syn.shape[0]);
  // A failed decode result is raised as a Python exception through unwrap; the flat output vector
  // is moved into the array without a copy here.
  std::vector<uint8_t> out = unwrap(gpu::cuda_batch_decode(dec, syn.ptr<const uint8_t>(), batch, syn.size));
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(batch), static_cast<int64_t>(dec.n_qubits)});
}

PyObject* reset(Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  require_owner_thread(self.value().affinity, kClassName);
  parse_args<0>("CUDABatchDecoder.reset", {}, 0, args, nargs, kw);
  // Exclusive access because reset changes decoder state, so no shared holder can be mid-decode or
  // mid-read.
  ExclusiveAccess access(self.access);
  gpu::cuda_batch_reset(*self.value().dec);
  Py_RETURN_NONE;
}

// Static, needs no instance, so it has no owner-thread check and answers from any thread.
PyObject* is_available(PyObject*, PyObject*) {
  return entry([] { return PyBool_FromLong(gpu::cuda_available()); });
}

// Getters check the thread before anything else.
template <PyObject* (*Body)(const gpu::CudaBatchDecoder&)>
PyObject* gpu_getter(PyObject* self, void*) noexcept {
  return entry([&] {
    auto& inst = instance<GpuBatchBox>(self);
    // The owner check sits inside entry, so a refusal becomes a Python error rather than escaping
    // this noexcept getter.
    require_owner_thread(inst.value().affinity, kClassName);
    SharedAccess access(inst.access);
    return Body(*inst.value().dec);
  });
}

PyObject* get_n_qubits(const gpu::CudaBatchDecoder& d) { return PyLong_FromUnsignedLongLong(d.n_qubits); }
PyObject* get_n_checks(const gpu::CudaBatchDecoder& d) { return PyLong_FromUnsignedLongLong(d.n_checks); }
PyObject* get_device_name(const gpu::CudaBatchDecoder& d) {
  // Decoded with the "replace" error handler, so bytes that are not valid UTF-8 become replacement
  // characters instead of raising.
  return PyUnicode_DecodeUTF8(d.context.name.data(), static_cast<Py_ssize_t>(d.context.name.size()), "replace");
}
PyObject* get_compute_capability(const gpu::CudaBatchDecoder& d) {
  // Returned as a (major, minor) tuple of two ints.
  return Py_BuildValue("(ii)", d.context.major, d.context.minor);
}
PyObject* get_consecutive_failures(const gpu::CudaBatchDecoder& d) {
  // Each counter is an atomic read with one load; two counter getters read at different moments,
  // so they are not a consistent snapshot.
  return PyLong_FromUnsignedLongLong(d.consecutive_failures.load());
}
PyObject* get_total_failures(const gpu::CudaBatchDecoder& d) {
  return PyLong_FromUnsignedLongLong(d.total_failures.load());
}
PyObject* get_gpu_recoveries(const gpu::CudaBatchDecoder& d) {
  return PyLong_FromUnsignedLongLong(d.gpu_recoveries.load());
}
PyObject* get_is_degraded(const gpu::CudaBatchDecoder& d) { return PyBool_FromLong(d.degraded.load()); }

// is_available is a static method with the same body as the module-level cuda_is_available.
PyMethodDef kMethods[] = {
    {"batch_decode", SYLVIX_FASTCALL((method<GpuBatchBox, batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"},
    {"reset", SYLVIX_FASTCALL((method<GpuBatchBox, reset>)), kFast, "reset($self)\n--\n\n"},
    {"is_available", is_available, METH_NOARGS | METH_STATIC, "is_available()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// All getters are read-only (null setter) and go through gpu_getter, so each one is thread-checked
// and read under shared access.
PyGetSetDef kGetset[] = {
    {"n_qubits", gpu_getter<get_n_qubits>, nullptr, nullptr, nullptr},
    {"n_checks", gpu_getter<get_n_checks>, nullptr, nullptr, nullptr},
    {"device_name", gpu_getter<get_device_name>, nullptr, nullptr, nullptr},
    {"compute_capability", gpu_getter<get_compute_capability>, nullptr, nullptr, nullptr},
    {"consecutive_failures", gpu_getter<get_consecutive_failures>, nullptr, nullptr, nullptr},
    {"total_failures", gpu_getter<get_total_failures>, nullptr, nullptr, nullptr},
    {"gpu_recoveries", gpu_getter<get_gpu_recoveries>, nullptr, nullptr, nullptr},
    {"is_degraded", gpu_getter<get_is_degraded>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring signature mirrors batch_new: one required argument and two defaults.
PyObject* make_cuda_batch(PyObject* module) {
  return make_class<GpuBatchBox>(module, {"sylvix_decoder_v3.CUDABatchDecoder",
                                          "CUDABatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)\n--\n\n",
                                          batch_new, kMethods, kGetset});
}

// ---- CUDABpOsdDecoder ----

constexpr const char* kBpOsdClassName = "CUDABpOsdDecoder";

// Same layout and thread rule as GpuBatchBox, for the BP-OSD decoder.
struct GpuBpOsdBox {
  ThreadAffinity affinity;
  std::unique_ptr<gpu::CudaBpOsdDecoder> dec;
};
using BpSelf = Instance<GpuBpOsdBox>;

// Unlike CUDABatchDecoder, all three arguments are required, and error_rate is a plain float
// rather than an optional value.
PyObject* bp_osd_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_tuple_args<3>(kBpOsdClassName, {"check_to_qubits", "n_qubits", "error_rate"}, 3, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u64(a[1], "n_qubits");
    const double error_rate = to_f64(a[2], "error_rate");
    const uint64_t ordinal = gpu::device_ordinal_from_env();
    auto dec = unwrap(gpu::build_cuda_bp_osd_decoder(checks, n_qubits, error_rate, ordinal));
    return new_instance(type, GpuBpOsdBox{ThreadAffinity(), std::move(dec)});
  });
}

// The interpreter lock stays held, as for CUDABatchDecoder; GPU failures come back as the
// processor decoder's answer, never as exceptions.
PyObject* bp_osd_batch_decode(BpSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Same ordering as batch_decode: thread check first, then parsing, then shared access.
  require_owner_thread(self.value().affinity, kBpOsdClassName);
  auto a = parse_args<1>("CUDABpOsdDecoder.batch_decode", {"syndromes"}, 1, args, nargs, kw);
  SharedAccess access(self.access);
  gpu::CudaBpOsdDecoder& dec = *self.value().dec;
  CallBorrows borrows;
  ArrayRef syn = batch_input(borrows, a[0], "syndromes", dec.n_checks, "Invalid syndromes: ",
                             "Expected shape (batch, {}), got {}");
  const auto batch = static_cast<uint64_t>(syn.shape[0]);
  // The result has the same (batch, n_qubits) layout as the batch decoder's.
  std::vector<uint8_t> out = unwrap(gpu::cuda_bp_osd_batch_decode(dec, syn.ptr<const uint8_t>(), batch, syn.size));
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(batch), static_cast<int64_t>(dec.n_qubits)});
}

template <PyObject* (*Body)(const gpu::CudaBpOsdDecoder&)>
PyObject* bp_osd_getter(PyObject* self, void*) noexcept {
  return entry([&] {
    auto& inst = instance<GpuBpOsdBox>(self);
    // Thread check before access, as in gpu_getter.
    require_owner_thread(inst.value().affinity, kBpOsdClassName);
    SharedAccess access(inst.access);
    return Body(*inst.value().dec);
  });
}

PyObject* bp_osd_n_qubits(const gpu::CudaBpOsdDecoder& d) { return PyLong_FromUnsignedLongLong(d.n_qubits); }
PyObject* bp_osd_n_checks(const gpu::CudaBpOsdDecoder& d) { return PyLong_FromUnsignedLongLong(d.n_checks); }

PyMethodDef kBpOsdMethods[] = {
    {"batch_decode", SYLVIX_FASTCALL((method<GpuBpOsdBox, bp_osd_batch_decode>)), kFast,
     "batch_decode($self, syndromes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBpOsdGetset[] = {
    {"n_qubits", bp_osd_getter<bp_osd_n_qubits>, nullptr, nullptr, nullptr},
    {"n_checks", bp_osd_getter<bp_osd_n_checks>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_cuda_bp_osd(PyObject* module) {
  return make_class<GpuBpOsdBox>(module, {"sylvix_decoder_v3.CUDABpOsdDecoder",
                                          "CUDABpOsdDecoder(check_to_qubits, n_qubits, error_rate)\n--\n\n",
                                          bp_osd_new, kBpOsdMethods, kBpOsdGetset});
}

// Module-level twin of the static CUDABatchDecoder.is_available.
PyObject* cuda_is_available(PyObject*, PyObject*) {
  return entry([] { return PyBool_FromLong(gpu::cuda_available()); });
}

// Kept at namespace scope because registrations_gpu stores its address.
PyMethodDef kCudaIsAvailable = {"cuda_is_available", cuda_is_available, METH_NOARGS, "cuda_is_available()\n--\n\n"};

}  // namespace

// Class entries carry a factory and a null method definition; the function entry carries the
// method definition and a null factory.
void registrations_gpu(std::vector<Registration>& out) {
  out.push_back({"CUDABatchDecoder", nullptr, make_cuda_batch});
  out.push_back({"CUDABpOsdDecoder", nullptr, make_cuda_bp_osd});
  out.push_back({"cuda_is_available", &kCudaIsAvailable, nullptr});
}

}  // namespace sylvix::py
