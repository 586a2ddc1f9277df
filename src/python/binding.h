// Shared helpers of the Python bindings: argument reading against text signatures, number and
// sequence conversion with the exact exception types, NumPy array intake with the borrow
// registry, results handed to NumPy without a copy, the panic exception, error mapping and
// releasing the interpreter lock. No algorithm lives here.
#pragma once

#include <Python.h>

#include <array>
#include <chrono>
#include <span>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/format.h"
#include "core/metrics.h"
#include "core/result.h"
#include "core/utils.h"
#include "python/access.h"

namespace sylvix::py {

// ---- Errors -------------------------------------------------------------------------------

// Thrown inside binding code once a Python exception is set; `entry` turns it into NULL.
struct ErrorAlreadySet {};

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_error(const core::Error& error);  // ValueError, RuntimeError, ...
[[noreturn]] void raise_panic(const std::string& message);
[[noreturn]] void raise_current();  // a Python error is already set

// The binding layer's panic exception (derives from BaseException), created on first use.
PyObject* panic_exception_type();

template <class T>
T unwrap(core::Result<T>&& r) {
  if (!r.ok()) raise_error(r.error());
  return std::move(r).value();
}
inline void unwrap(const core::Status& s) {
  if (!s.ok()) raise_error(s.error());
}

// Runs a binding body; every C++ failure becomes a Python exception and NULL.
template <class F>
PyObject* entry(F&& body) noexcept {
  try {
    return body();
  } catch (const ErrorAlreadySet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(panic_exception_type(), e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(panic_exception_type(), "unknown native failure");
    return nullptr;
  }
}

// Owned reference; raises the pending Python error when constructed from NULL via `check`.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    Py_XDECREF(p_);
    p_ = std::exchange(o.p_, nullptr);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  static Ref check(PyObject* p) {
    if (!p) raise_current();
    return Ref(p);
  }

 private:
  PyObject* p_ = nullptr;
};

// ---- Arguments ----------------------------------------------------------------------------

// Reads fastcall arguments against a parameter list: the first `n_required` are required,
// the rest optional (their slots stay NULL when absent). `fname` is the name used in messages.
void parse_args(const char* fname, const char* const* names, size_t n_names, size_t n_required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for a constructor's positional tuple and keyword dict.
void parse_tuple_args(const char* fname, const char* const* names, size_t n_names, size_t n_required, PyObject* args,
                      PyObject* kwargs, PyObject** out);

template <size_t N>
std::array<PyObject*, N> parse_tuple_args(const char* fname, const std::array<const char*, N>& names,
                                          size_t n_required, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  parse_tuple_args(fname, names.data(), N, n_required, args, kwargs, out.data());
  return out;
}

template <size_t N>
std::array<PyObject*, N> parse_args(const char* fname, const std::array<const char*, N>& names, size_t n_required,
                                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  parse_args(fname, names.data(), N, n_required, args, nargs, kwnames, out.data());
  return out;
}

inline bool is_none_or_missing(PyObject* o) { return o == nullptr || o == Py_None; }

// Integer conversion: TypeError naming the argument for non-integers, OverflowError with the
// interpreter's wording for negative or too-large values.
uint64_t to_u64(PyObject* o, const char* argname);
uint32_t to_u32(PyObject* o, const char* argname);
uint8_t to_u8(PyObject* o, const char* argname);
std::optional<uint32_t> to_optional_u32(PyObject* o, const char* argname);
std::string to_str(PyObject* o, const char* argname);
std::optional<std::string> to_optional_str(PyObject* o, const char* argname);

// A sequence (not str) of numbers, or a 1-D float64 array: the weights form.
std::vector<double> to_f64_vector(PyObject* o, const char* argname);
std::optional<std::vector<double>> to_optional_f64_vector(PyObject* o, const char* argname);

// A sequence (not str) of non-negative integers.
std::vector<uint64_t> to_u64_vector(PyObject* o, const char* argname);
// A sequence (not str) of integers 0..255.
std::vector<uint8_t> to_u8_vector(PyObject* o, const char* argname);
// A Python bool (or NumPy bool scalar); anything else is a TypeError naming the argument.
bool to_bool(PyObject* o, const char* argname);
// A sequence of (x, y) pairs of floats, each pair itself a sequence of exactly two numbers.
std::vector<std::pair<double, double>> to_f64_pairs(PyObject* o, const char* argname);
std::optional<std::vector<std::pair<double, double>>> to_optional_f64_pairs(PyObject* o, const char* argname);
std::optional<std::vector<uint8_t>> to_optional_u8_vector(PyObject* o, const char* argname);
// A sequence of sequences of floats (each inner one as in to_f64_vector).
std::vector<std::vector<double>> to_f64_rows(PyObject* o, const char* argname);
// Calls fn(item) for every item of a sequence (a str is refused), read from a snapshot that
// holds a reference to every item while fn runs.
void for_each_sequence_item(PyObject* seq, const char* argname, void (*fn)(PyObject* item, void* ctx), void* ctx);
// A sequence of 2-tuples (u32 index, float).
std::vector<std::pair<uint32_t, double>> to_index_weight_pairs(PyObject* o, const char* argname);
double to_f64(PyObject* o, const char* argname);
std::optional<uint64_t> to_optional_u64(PyObject* o, const char* argname);

// A sequence (not str) of sequences of u32: the check_to_qubits form.
core::CheckList to_check_list(PyObject* o, const char* argname);
// A sequence of rows, each bytes, bytearray or a sequence of ints 0..255.
std::vector<std::vector<uint8_t>> to_byte_rows(PyObject* o, const char* argname);

// ---- Arrays -------------------------------------------------------------------------------

enum class DType { kU8, kF32, kF64 };

struct ArrayRef {
  PyObject* obj = nullptr;  // borrowed
  char* data = nullptr;
  int ndim = 0;
  std::array<int64_t, 3> shape{0, 0, 0};
  std::array<int64_t, 3> strides{0, 0, 0};
  size_t size = 0;          // number of elements
  bool contiguous = false;  // C-ordered and aligned (empty arrays always are)
  std::vector<uint64_t> dims;  // every dimension (shape and strides above hold the first three)

  template <class T>
  T* ptr() const { return reinterpret_cast<T*>(data); }
  core::Shape shape_list() const;
};

inline constexpr const char* kMsgNotContiguous = "The given array is not contiguous or is misaligned.";

// The borrows of one call: arrays taken through it are registered process-wide for the
// duration of the call, so an output that overlaps an input of a call (or an array another
// call is writing) is refused with the panic exception instead of read while written.
class CallBorrows {
 public:
  CallBorrows() = default;
  CallBorrows(const CallBorrows&) = delete;
  CallBorrows& operator=(const CallBorrows&) = delete;
  ~CallBorrows();

  // Exact element type and number of dimensions, else TypeError naming the argument.
  ArrayRef input(PyObject* o, const char* argname, DType dtype, int ndim);
  // As input, with any number of dimensions (the caller judges the shape).
  ArrayRef input_any_ndim(PyObject* o, const char* argname, DType dtype);
  // As input, read-write: "NotWriteable" / "AlreadyBorrowed" panics.
  ArrayRef output(PyObject* o, const char* argname, DType dtype, int ndim);

 private:
  std::vector<uint64_t> ids_;
};

// A 1-D uint8 input: contiguity (message `prefix` + the contiguity text), then
// `length_tmpl` filled with (length, expected) when the length differs.
ArrayRef syndrome_input(CallBorrows& borrows, PyObject* o, const char* argname, uint64_t expected, const char* prefix,
                        const char* length_tmpl);
// A 2-D uint8 input of `width` columns: contiguity, then `shape_tmpl` filled with (width, shape).
ArrayRef batch_input(CallBorrows& borrows, PyObject* o, const char* argname, uint64_t width, const char* prefix,
                     const char* shape_tmpl);

inline std::span<const uint8_t> bytes_of(const ArrayRef& a) { return {a.ptr<const uint8_t>(), a.size}; }

// ValueError "<prefix>The given array is not contiguous or is misaligned." unless contiguous.
void require_contiguous(const ArrayRef& a, std::string_view prefix);

// A new writeable C-ordered uint8 array that takes over `buffer` (no copy). 1 or 2 dimensions.
PyObject* to_numpy_u8(std::vector<uint8_t>&& buffer, std::initializer_list<int64_t> shape);
// A new list of `bytes`, one per row.
PyObject* to_bytes_list(const std::vector<std::vector<uint8_t>>& rows);
// A new float64 array that takes over `buffer` (no copy). 1-D.
PyObject* to_numpy_f64(std::vector<double>&& buffer);
// A new zero-filled C-ordered uint8 array.
PyObject* zeros_u8(std::initializer_list<int64_t> shape);
// A new zero-filled C-ordered 2-D uint8 array whose data starts on an `alignment` boundary.
PyObject* zeros_u8_aligned(int64_t rows, int64_t cols, size_t alignment);

// ---- Interpreter lock and timing -----------------------------------------------------------

// Wall-clock microseconds of a decoding phase, for the decode metrics.
class Stopwatch {
 public:
  double elapsed_us() const {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// A long native call without the interpreter lock that Ctrl-C can still stop: the call polls
// `cancel()`, which takes the lock back for a moment and runs the signal handlers (they run on
// the main thread only). `finish()` takes the lock back for good and raises what a handler raised.
class InterruptibleCall {
 public:
  InterruptibleCall() : state_(PyEval_SaveThread()) {}
  ~InterruptibleCall() {
    if (state_) PyEval_RestoreThread(state_);
  }
  InterruptibleCall(const InterruptibleCall&) = delete;
  InterruptibleCall& operator=(const InterruptibleCall&) = delete;

  const core::Cancel* cancel() { return &cancel_; }
  void finish() {
    PyEval_RestoreThread(state_);
    state_ = nullptr;
    if (interrupted_) raise_current();
  }

 private:
  static bool poll(void* ctx) {
    auto* self = static_cast<InterruptibleCall*>(ctx);
    if (self->interrupted_) return true;
    PyEval_RestoreThread(self->state_);
    self->interrupted_ = PyErr_CheckSignals() != 0;
    self->state_ = PyEval_SaveThread();
    return self->interrupted_;
  }

  PyThreadState* state_;
  bool interrupted_ = false;
  core::Cancel cancel_{&InterruptibleCall::poll, this};
};

// The same polling with the interpreter lock held throughout (calls whose lock stays held):
// the signal handlers run at each poll. `finish()` raises what a handler raised.
class SignalCheck {
 public:
  SignalCheck() = default;
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;

  const core::Cancel* cancel() { return &cancel_; }
  void finish() {
    if (interrupted_) raise_current();
  }

 private:
  static bool poll(void* ctx) {
    auto* self = static_cast<SignalCheck*>(ctx);
    if (!self->interrupted_) self->interrupted_ = PyErr_CheckSignals() != 0;
    return self->interrupted_;
  }

  bool interrupted_ = false;
  core::Cancel cancel_{&SignalCheck::poll, this};
};

// ---- Object access --------------------------------------------------------------------------

class SharedAccess {
 public:
  explicit SharedAccess(AccessCounter& c) : c_(c) {
    if (!c_.try_shared()) raise(PyExc_RuntimeError, kMsgAlreadyMutablyBorrowed);
  }
  ~SharedAccess() { c_.release_shared(); }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  AccessCounter& c_;
};

class ExclusiveAccess {
 public:
  explicit ExclusiveAccess(AccessCounter& c) : c_(c) {
    if (!c_.try_exclusive()) raise(PyExc_RuntimeError, kMsgAlreadyBorrowed);
  }
  ~ExclusiveAccess() { c_.release_exclusive(); }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

 private:
  AccessCounter& c_;
};

// Panics unless called on the thread that created the object.
void require_owner_thread(const ThreadAffinity& affinity, const char* class_name);

// ---- Classes --------------------------------------------------------------------------------

// Instance layout of every class: the access counter and the native value, constructed in place.
template <class T>
struct Instance {
  PyObject_HEAD
  AccessCounter access;
  bool constructed;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
Instance<T>& instance(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self);
}

// Allocates an instance of `type` that takes over `value`.
template <class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) raise_current();
  auto& inst = instance<T>(self);
  new (&inst.access) AccessCounter();
  new (inst.storage) T(std::move(value));
  inst.constructed = true;
  return self;
}

template <class T>
void dealloc_instance(PyObject* self) {
  auto& inst = instance<T>(self);
  if (inst.constructed) inst.value().~T();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A method body receives the instance; the wrapper turns C++ failures into Python exceptions.
template <class T>
using MethodBody = PyObject* (*)(Instance<T>&, PyObject* const*, Py_ssize_t, PyObject*);

template <class T, MethodBody<T> Body>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return entry([&] { return Body(instance<T>(self), args, nargs, kwnames); });
}

// A getter reads the value under shared access.
template <class T, PyObject* (*Body)(const T&)>
PyObject* getter(PyObject* self, void*) noexcept {
  return entry([&] {
    auto& inst = instance<T>(self);
    SharedAccess access(inst.access);
    return Body(inst.value());
  });
}

// The size getters every decoder class offers.
template <class T>
PyObject* n_qubits_of(const T& decoder) {
  return PyLong_FromUnsignedLongLong(decoder.n_qubits);
}
template <class T>
PyObject* n_checks_of(const T& decoder) {
  return PyLong_FromUnsignedLongLong(decoder.n_checks);
}

struct ClassSpec {
  const char* qualified_name;  // "sylvix_decoder_v3.Name"
  const char* doc;             // "Name(params)\n--\n\n" then the docstring, if any
  newfunc tp_new;
  PyMethodDef* methods;
  PyGetSetDef* getset;
};

// Creates the (immutable, not subclassable) type; a new reference, or NULL with an error set.
template <class T>
PyObject* make_class(PyObject* module, const ClassSpec& spec) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(spec.tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<T>)},
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_methods, spec.methods},
      {Py_tp_getset, spec.getset},
      {0, nullptr},
  };
  PyType_Spec type_spec = {spec.qualified_name, static_cast<int>(sizeof(Instance<T>)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return PyType_FromModuleAndSpec(module, &type_spec, nullptr);
}

// The 2-D batch method every decoder offers: shared access, a (batch, n_checks) uint8 input
// checked with the class's messages, rows decoded by decode_rows(decoder, syndromes, batch) with
// the interpreter lock released (recorded with the decode metrics when asked), and a new
// (batch, n_qubits) result.
template <class T, class DecodeRows>
PyObject* batch_decode_method(Instance<T>& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              const char* fname, const char* prefix, const char* shape_tmpl, bool record,
                              DecodeRows&& decode_rows) {
  auto a = parse_args<1>(fname, {"syndromes"}, 1, args, nargs, kwnames);
  SharedAccess access(self.access);
  const T& dec = self.value();
  CallBorrows borrows;
  ArrayRef syn = batch_input(borrows, a[0], "syndromes", dec.n_checks, prefix, shape_tmpl);
  const size_t batch = static_cast<size_t>(syn.shape[0]);
  std::vector<uint8_t> out;
  {
    ReleaseGil nogil;
    Stopwatch clock;
    out = decode_rows(dec, syn.template ptr<const uint8_t>(), batch);
    if (record) core::record_decode(batch, clock.elapsed_us());
  }
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(batch), static_cast<int64_t>(dec.n_qubits)});
}

// ---- Registration ---------------------------------------------------------------------------

// Fastcall functions with keywords take (self, args, nargs, kwnames); the method table stores
// them as PyCFunction.
#define SYLVIX_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// One name of the module registry and how to add it to the module.
struct Registration {
  const char* name;
  PyMethodDef* function = nullptr;             // a module-level function
  PyObject* (*make_class)(PyObject* module) = nullptr;  // a class: returns a new reference
};

}  // namespace sylvix::py
