/*
 * Connects Python callers to the native code. It parses vectorcall and tuple/dict arguments into
 * fixed slots, converts Python values into range-checked integers, floats, strings and vectors,
 * and builds NumPy arrays that own native buffers through capsules. Every failure sets a Python
 * exception and throws ErrorAlreadySet, so the C++ stack unwinds with the error already pending.
 * Caller arrays are checked for dtype, dimension count and byte order, then borrowed through
 * CallBorrows. CallBorrows records each array's byte extent in a process-wide, mutex-guarded
 * registry and releases it in its destructor; overlapping borrows are refused when either side
 * writes. ensure_numpy runs before any NumPy API use.
 */
#include "python/binding.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/format.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace sylvix::py {

using core::fmt;

// ---- Errors -------------------------------------------------------------------------------

void raise(PyObject* type, const std::string& message) {
  // The whole text, an embedded NUL included (a caller's text can carry one into a message).
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // Decoding with "replace" turns invalid UTF-8 bytes into replacement characters. If decoding
  // still fails, PyErr_SetString replaces that error, and its text stops at the first NUL. Either
  // way the function then throws.
  if (text.get()) {
    PyErr_SetObject(type, text.get());
  } else {
    PyErr_SetString(type, message.c_str());
  }
  throw ErrorAlreadySet{};
}

void raise_current() { throw ErrorAlreadySet{}; }

// Creates the exception type on first use; a function-local static is initialised once even when
// threads race. If creation fails, its error is cleared and SystemError is used instead. The
// reference is kept for the life of the process.
PyObject* panic_exception_type() {
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "sylvix_decoder_v3.PanicException",
        "Raised when a native invariant breaks or a caller-owned array cannot be borrowed.\n"
        "Derives from BaseException, so `except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
    if (!t) {
      PyErr_Clear();
      t = Py_NewRef(PyExc_SystemError);
    }
    return t;
  }();
  return type;
}

void raise_panic(const std::string& message) { raise(panic_exception_type(), message); }

void raise_error(const core::Error& error) {
  // Maps each error kind onto a Python exception class. Every raise throws, so no case falls
  // through. The raise_panic after the switch covers a kind value outside the listed enumerators.
  switch (error.kind) {
    case core::ErrorKind::kInvalidInput: raise(PyExc_ValueError, error.message);
    case core::ErrorKind::kResource: raise(PyExc_RuntimeError, error.message);
    case core::ErrorKind::kType: raise(PyExc_TypeError, error.message);
    case core::ErrorKind::kOverflow: raise(PyExc_OverflowError, error.message);
    case core::ErrorKind::kInvariant: raise_panic(error.message);
  }
  raise_panic(error.message);
}

void require_owner_thread(const ThreadAffinity& affinity, const char* class_name) {
  // Off the owner thread, raises a PanicException whose text is kMsgWrongThread formatted with
  // class_name.
  if (!affinity.on_owner_thread()) raise_panic(fmt(kMsgWrongThread, class_name));
}

namespace {

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Prefixes the pending TypeError with the argument's name; other errors pass unchanged.
[[noreturn]] void reraise_for_argument(const char* argname) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_current();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // PyErr_Fetch takes the pending TypeError out of the error indicator. Normalising makes value an
  // exception instance, so str() gives its message. For example, "'float' object cannot be
  // interpreted as an integer" becomes "argument 'distance': 'float' object cannot be interpreted
  // as an integer".
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref text(value ? PyObject_Str(value) : nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  const char* utf8 = text.get() ? PyUnicode_AsUTF8(text.get()) : nullptr;
  std::string msg = utf8 ? utf8 : "invalid value";
  // Clears anything PyObject_Str or PyUnicode_AsUTF8 left pending before the new TypeError is set.
  PyErr_Clear();
  raise(PyExc_TypeError, fmt("argument '{}': {}", argname, msg));
}

}  // namespace

// ---- Arguments ----------------------------------------------------------------------------

void parse_args(const char* fname, const char* const* names, size_t n_names, size_t n_required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // out must hold n_names slots that are all null on entry. A filled slot is read as already given
  // and a null one as missing. More positional arguments than n_names is a TypeError.
  if (static_cast<size_t>(nargs) > n_names) {
    raise(PyExc_TypeError, fmt("{}() takes at most {} argument{} ({} given)", fname, n_names,
                               n_names == 1 ? "" : "s", nargs));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // Finds the keyword's slot by linear search over names; slot == n_names means no name matched.
    size_t slot = n_names;
    for (size_t j = 0; j < n_names; ++j) {
      if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) {
        slot = j;
        break;
      }
    }
    if (slot == n_names) {
      const char* given = PyUnicode_AsUTF8(key);  // NULL for a name that has no UTF-8 form
      if (!given) raise_current();
      raise(PyExc_TypeError, fmt("{}() got an unexpected keyword argument '{}'", fname, given));
    }
    // Example: with names {"check_to_qubits", "n_qubits"}, f(h, check_to_qubits=h) fills slot 0 by
    // position. The keyword then finds the slot taken, and the error reports position 1.
    if (out[slot]) {
      raise(PyExc_TypeError,
            fmt("argument for {}() given by name ('{}') and position ({})", fname, names[slot], slot + 1));
    }
    // In vectorcall, keyword values follow the positional ones in args, so the value for
    // kwnames[k] is args[nargs + k].
    out[slot] = args[nargs + k];
  }
  // Only the first n_required names are checked; later slots stay null when not given.
  for (size_t j = 0; j < n_required; ++j) {
    if (!out[j]) raise(PyExc_TypeError, fmt("{}() missing required argument '{}' (pos {})", fname, names[j], j + 1));
  }
}

// Adapts the tuple-and-dict convention to parse_args by copying the positional items and then the
// dict's values into one array, laid out as vectorcall passes them. The keys go into a new tuple
// holding a reference to each; the values are borrowed from the dict.
void parse_tuple_args(const char* fname, const char* const* names, size_t n_names, size_t n_required, PyObject* args,
                      PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> flat(PyTuple_GET_SIZE(args) + (kwargs ? PyDict_GET_SIZE(kwargs) : 0));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
  Ref kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
      flat[nargs + k++] = value;
    }
  }
  parse_args(fname, names, n_names, n_required, flat.data(), nargs, kwnames.get(), out);
}

// Takes ints and int subclasses directly and anything else through __index__, so a float gets a
// TypeError naming the argument. Negative or wider-than-64-bit values leave
// PyLong_AsUnsignedLongLong's OverflowError set.
uint64_t to_u64(PyObject* o, const char* argname) {
  Ref index;
  if (!PyLong_Check(o)) {
    index = Ref(PyNumber_Index(o));
    if (!index.get()) reraise_for_argument(argname);
    o = index.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // The error return, -1 cast to unsigned, is also the valid value 2**64 - 1, so only a pending
  // error marks failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_current();
  return v;
}

uint32_t to_u32(PyObject* o, const char* argname) {
  uint64_t v = to_u64(o, argname);
  // Example: 2**32 passes to_u64 and is refused here with an OverflowError that does not name the
  // argument.
  if (v > UINT32_MAX) raise(PyExc_OverflowError, "Python int too large for C unsigned int");
  return static_cast<uint32_t>(v);
}

uint8_t to_u8(PyObject* o, const char* argname) {
  uint64_t v = to_u64(o, argname);
  if (v > UINT8_MAX) raise(PyExc_OverflowError, "Python int too large for C unsigned char");
  return static_cast<uint8_t>(v);
}

std::optional<uint32_t> to_optional_u32(PyObject* o, const char* argname) {
  if (is_none_or_missing(o)) return std::nullopt;
  return to_u32(o, argname);
}

// Requires an actual str and returns its UTF-8 bytes with the reported length, so an embedded NUL
// is kept. A str with no UTF-8 form, such as one holding lone surrogates, leaves that error set.
std::string to_str(PyObject* o, const char* argname) {
  if (!PyUnicode_Check(o)) raise(PyExc_TypeError, fmt("argument '{}': expected str, got {}", argname, type_name(o)));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) raise_current();
  return std::string(s, static_cast<size_t>(len));
}

std::optional<std::string> to_optional_str(PyObject* o, const char* argname) {
  if (is_none_or_missing(o)) return std::nullopt;
  return to_str(o, argname);
}

namespace {

// Calls fn(item) for every item of a sequence (a str is refused). The items are read from a
// tuple snapshot that holds a reference to each of them: converting an item can run Python code
// (__index__, __float__) that changes or empties the sequence, and must not free what is read.
template <class F>
void for_each_item(PyObject* seq, const char* argname, F&& fn) {
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    raise(PyExc_TypeError, fmt("argument '{}': expected a sequence, got {}", argname, type_name(seq)));
  }
  Ref snapshot = Ref::check(PySequence_Tuple(seq));
  const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.get());
  for (Py_ssize_t i = 0; i < n; ++i) fn(PyTuple_GET_ITEM(snapshot.get(), i));
}

}  // namespace

std::vector<uint64_t> to_u64_vector(PyObject* o, const char* argname) {
  std::vector<uint64_t> values;
  for_each_item(o, argname, [&](PyObject* item) { values.push_back(to_u64(item, argname)); });
  return values;
}

std::vector<uint8_t> to_u8_vector(PyObject* o, const char* argname) {
  std::vector<uint8_t> values;
  for_each_item(o, argname, [&](PyObject* item) { values.push_back(to_u8(item, argname)); });
  return values;
}

// Accepts only Python bool and NumPy's bool scalar, the latter matched by type name. Ints such as
// 0 or 1 are refused, and the closing raise throws.
bool to_bool(PyObject* o, const char* argname) {
  if (PyBool_Check(o)) return o == Py_True;
  const std::string name = type_name(o);
  if (name == "numpy.bool" || name == "numpy.bool_") {
    const int v = PyObject_IsTrue(o);
    if (v < 0) raise_current();
    return v == 1;
  }
  raise(PyExc_TypeError, fmt("argument '{}': expected bool, got {}", argname, name));
}

// Uses the object's float conversion. -1.0 is a valid result, so only a pending error marks
// failure, and a TypeError then gets the argument name prefixed.
double to_f64(PyObject* o, const char* argname) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) reraise_for_argument(argname);
  return v;
}

std::optional<uint64_t> to_optional_u64(PyObject* o, const char* argname) {
  if (is_none_or_missing(o)) return std::nullopt;
  return to_u64(o, argname);
}

// Function-pointer form of for_each_item; ctx is passed through unchanged to each call.
void for_each_sequence_item(PyObject* seq, const char* argname, void (*fn)(PyObject* item, void* ctx), void* ctx) {
  for_each_item(seq, argname, [&](PyObject* item) { fn(item, ctx); });
}

// Each item must itself be a sequence of exactly two numbers; any other count is a TypeError that
// gives how many values it had.
std::vector<std::pair<double, double>> to_f64_pairs(PyObject* o, const char* argname) {
  std::vector<std::pair<double, double>> pairs;
  for_each_item(o, argname, [&](PyObject* item) {
    std::vector<double> xy;
    for_each_item(item, argname, [&](PyObject* v) { xy.push_back(to_f64(v, argname)); });
    if (xy.size() != 2) {
      raise(PyExc_TypeError, fmt("argument '{}': expected (x, y) pairs, got a sequence of {} values", argname, xy.size()));
    }
    pairs.emplace_back(xy[0], xy[1]);
  });
  return pairs;
}

std::optional<std::vector<std::pair<double, double>>> to_optional_f64_pairs(PyObject* o, const char* argname) {
  if (is_none_or_missing(o)) return std::nullopt;
  return to_f64_pairs(o, argname);
}

std::optional<std::vector<uint8_t>> to_optional_u8_vector(PyObject* o, const char* argname) {
  if (is_none_or_missing(o)) return std::nullopt;
  return to_u8_vector(o, argname);
}

std::vector<std::vector<double>> to_f64_rows(PyObject* o, const char* argname) {
  std::vector<std::vector<double>> rows;
  for_each_item(o, argname, [&](PyObject* row) { rows.push_back(to_f64_vector(row, argname)); });
  return rows;
}

// Unlike to_f64_pairs, each item must be an actual 2-tuple, so a list [i, w] is refused. The index
// is converted before the weight.
std::vector<std::pair<uint32_t, double>> to_index_weight_pairs(PyObject* o, const char* argname) {
  std::vector<std::pair<uint32_t, double>> pairs;
  for_each_item(o, argname, [&](PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      raise(PyExc_TypeError, fmt("argument '{}': expected a 2-tuple (index, weight), got {}", argname, type_name(item)));
    }
    const uint32_t index = to_u32(PyTuple_GET_ITEM(item, 0), argname);
    pairs.emplace_back(index, to_f64(PyTuple_GET_ITEM(item, 1), argname));
  });
  return pairs;
}

// Flattens the checks: each check's qubit indices are appended to qubits, then the new end
// position is appended to offsets. Example: [[0, 1], [2]] appends qubits 0, 1, 2 and offsets 2
// then 3. An empty check adds an offset equal to the previous one.
core::CheckList to_check_list(PyObject* o, const char* argname) {
  core::CheckList checks;
  for_each_item(o, argname, [&](PyObject* check) {
    for_each_item(check, argname, [&](PyObject* q) { checks.qubits.push_back(to_u32(q, argname)); });
    checks.offsets.push_back(checks.qubits.size());
  });
  return checks;
}

// bytes and bytearray rows are copied directly. Any other row must be a sequence of ints in
// 0..255, and a str row is refused by for_each_item.
std::vector<std::vector<uint8_t>> to_byte_rows(PyObject* o, const char* argname) {
  std::vector<std::vector<uint8_t>> rows;
  for_each_item(o, argname, [&](PyObject* row) {
    if (PyBytes_Check(row)) {
      const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(row));
      rows.emplace_back(p, p + PyBytes_GET_SIZE(row));
    } else if (PyByteArray_Check(row)) {
      const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(row));
      rows.emplace_back(p, p + PyByteArray_GET_SIZE(row));
    } else {
      std::vector<uint8_t> bytes;
      for_each_item(row, argname, [&](PyObject* b) { bytes.push_back(to_u8(b, argname)); });
      rows.push_back(std::move(bytes));
    }
  });
  return rows;
}

// ---- Arrays -------------------------------------------------------------------------------

namespace {

// Acquire and release ordering make the table that _import_array filled in visible to any thread
// that reads true here.
std::atomic<bool> g_numpy_ready{false};

// NumPy's C interface is looked up on the first use of an array, never at module load.
void ensure_numpy() {
  if (g_numpy_ready.load(std::memory_order_acquire)) return;
  if (_import_array() < 0) raise_current();
  g_numpy_ready.store(true, std::memory_order_release);
}

// The return after the switch covers a DType value outside the listed enumerators, as it does in
// dtype_name.
int numpy_type(DType d) {
  switch (d) {
    case DType::kU8: return NPY_UINT8;
    case DType::kF32: return NPY_FLOAT32;
    case DType::kF64: return NPY_FLOAT64;
  }
  return NPY_UINT8;
}

const char* dtype_name(DType d) {
  switch (d) {
    case DType::kU8: return "uint8";
    case DType::kF32: return "float32";
    case DType::kF64: return "float64";
  }
  return "?";
}

// Describes a rejected argument for error text: a plain type name for a non-array, otherwise its
// dtype string and dimension count. A failure to render the dtype is cleared and shown as "?".
std::string describe(PyObject* o) {
  if (!PyArray_Check(o)) return type_name(o);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  Ref dt(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
  const char* utf8 = dt.get() ? PyUnicode_AsUTF8(dt.get()) : nullptr;
  if (!utf8) PyErr_Clear();
  std::string name = utf8 ? utf8 : "?";
  return fmt("numpy.ndarray of dtype {} with {} dimension{}", name, PyArray_NDIM(a), PyArray_NDIM(a) == 1 ? "" : "s");
}

// ndim < 0: any number of dimensions.
ArrayRef convert(PyObject* o, const char* argname, DType dtype, int ndim) {
  // Must come before PyArray_Check, which goes through NumPy's imported API table.
  ensure_numpy();
  // The type number says nothing of byte order: a byte-swapped float64 array would be misread.
  if (!PyArray_Check(o) || !PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)), numpy_type(dtype)) ||
      (ndim >= 0 && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) != ndim) ||
      !PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(o))) {
    if (ndim < 0) {
      raise(PyExc_TypeError, fmt("argument '{}': expected a numpy.ndarray of dtype {}, got {}", argname,
                                 dtype_name(dtype), describe(o)));
    }
    raise(PyExc_TypeError, fmt("argument '{}': expected a numpy.ndarray of dtype {} with {} dimension{}, got {}",
                               argname, dtype_name(dtype), ndim, ndim == 1 ? "" : "s", describe(o)));
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  ArrayRef r;
  r.obj = o;
  r.data = static_cast<char*>(PyArray_DATA(a));
  r.ndim = PyArray_NDIM(a);
  r.size = static_cast<size_t>(PyArray_SIZE(a));
  // dims keeps every dimension, but only the first three are copied into shape and strides.
  for (int i = 0; i < r.ndim; ++i) {
    r.dims.push_back(static_cast<uint64_t>(PyArray_DIM(a, i)));
    if (i < 3) {
      r.shape[i] = PyArray_DIM(a, i);
      r.strides[i] = PyArray_STRIDE(a, i);
    }
  }
  // An empty array counts as contiguous whatever its flags; any other array must be C-contiguous
  // and have its data aligned for the dtype.
  r.contiguous = r.size == 0 || (PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a));
  return r;
}

// Process-wide registry of the arrays that running calls have borrowed, by byte extent.
struct BorrowEntry {
  uint64_t id;
  uintptr_t lo;
  uintptr_t hi;  // one past the last byte
  // True for an output borrow; a write entry conflicts with every overlapping borrow.
  bool write;
};
// g_borrow_mu guards both g_borrows and g_next_borrow_id.
std::mutex g_borrow_mu;
std::vector<BorrowEntry> g_borrows;
uint64_t g_next_borrow_id = 1;

// Returns 0 when the array has no bytes (nothing to protect).
uint64_t register_borrow(const ArrayRef& a, bool write) {
  if (a.size == 0) return 0;
  auto* arr = reinterpret_cast<PyArrayObject*>(a.obj);
  // The extent starts at data and is widened per dimension by (dim - 1) * stride, toward lo for a
  // negative stride. Example: 4 float64 items with stride -8 at address A give span -24, so lo = A
  // - 24, and after the item size is added, hi = A + 8.
  intptr_t lo = reinterpret_cast<intptr_t>(a.data), hi = lo;
  for (int i = 0; i < PyArray_NDIM(arr); ++i) {
    const intptr_t span = static_cast<intptr_t>(PyArray_DIM(arr, i) - 1) * PyArray_STRIDE(arr, i);
    (span < 0 ? lo : hi) += span;
  }
  hi += PyArray_ITEMSIZE(arr);
  std::lock_guard<std::mutex> lock(g_borrow_mu);
  for (const BorrowEntry& e : g_borrows) {
    // The intervals are half-open, so ranges that only touch do not overlap. Two reads may share
    // bytes. A write conflicts with any overlapping borrow, including one taken earlier in the
    // same call.
    const bool overlap = static_cast<uintptr_t>(lo) < e.hi && e.lo < static_cast<uintptr_t>(hi);
    if (overlap && (write || e.write)) return UINT64_MAX;
  }
  // Ids start at 1, so a real entry can never be 0 (no bytes) or, in practice, UINT64_MAX
  // (conflict).
  const uint64_t id = g_next_borrow_id++;
  g_borrows.push_back({id, static_cast<uintptr_t>(lo), static_cast<uintptr_t>(hi), write});
  return id;
}

// Removes an entry by moving the last one into its place, since entry order does not matter; an
// unknown id is ignored.
void release_borrow(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_borrow_mu);
  auto it = std::find_if(g_borrows.begin(), g_borrows.end(), [&](const BorrowEntry& e) { return e.id == id; });
  if (it != g_borrows.end()) {
    *it = g_borrows.back();
    g_borrows.pop_back();
  }
}

}  // namespace

std::vector<double> to_f64_vector(PyObject* o, const char* argname) {
  std::vector<double> values;
  // A native-order float64 array is read directly; anything else (a byte-swapped one included)
  // goes through the sequence protocol, which converts every element.
  ensure_numpy();
  if (PyArray_Check(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) == NPY_FLOAT64 &&
      PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) == 1 && PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(o))) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const npy_intp n = PyArray_DIM(a, 0), stride = PyArray_STRIDE(a, 0);
    const char* p = static_cast<const char*>(PyArray_DATA(a));
    values.resize(static_cast<size_t>(n));
    // Copying each element with memcpy follows any stride, including a negative one, and tolerates
    // data not aligned for double.
    for (npy_intp i = 0; i < n; ++i) std::memcpy(&values[i], p + i * stride, sizeof(double));
    return values;
  }
  for_each_item(o, argname, [&](PyObject* item) { values.push_back(to_f64(item, argname)); });
  return values;
}

std::optional<std::vector<double>> to_optional_f64_vector(PyObject* o, const char* argname) {
  if (is_none_or_missing(o)) return std::nullopt;
  return to_f64_vector(o, argname);
}

// Copies each row into a new bytes object; on failure the partly filled list is dropped through
// its Ref.
PyObject* to_bytes_list(const std::vector<std::vector<uint8_t>>& rows) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rows[i].data()),
                                            static_cast<Py_ssize_t>(rows[i].size()));
    if (!b) raise_current();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
  }
  return list.release();
}

core::Shape ArrayRef::shape_list() const { return core::Shape(dims); }

// Releases every borrow this call took, also when an exception unwinds through it, so its registry
// entries do not outlive the call.
CallBorrows::~CallBorrows() {
  for (uint64_t id : ids_) release_borrow(id);
}

// Registers a read borrow. Id 0 (an empty array) is not recorded, and UINT64_MAX, meaning an
// overlapping write borrow exists, becomes a PanicException.
ArrayRef CallBorrows::input(PyObject* o, const char* argname, DType dtype, int ndim) {
  ArrayRef a = convert(o, argname, dtype, ndim);
  const uint64_t id = register_borrow(a, false);
  if (id == UINT64_MAX) raise_panic("AlreadyBorrowed");
  if (id) ids_.push_back(id);
  return a;
}

ArrayRef CallBorrows::input_any_ndim(PyObject* o, const char* argname, DType dtype) {
  ArrayRef a = convert(o, argname, dtype, -1);
  const uint64_t id = register_borrow(a, false);
  if (id == UINT64_MAX) raise_panic("AlreadyBorrowed");
  if (id) ids_.push_back(id);
  return a;
}

// Refuses a read-only array before borrowing. A write borrow conflicts with every overlapping
// borrow, so passing the same array as both an input and an output of one call fails with
// AlreadyBorrowed.
ArrayRef CallBorrows::output(PyObject* o, const char* argname, DType dtype, int ndim) {
  ArrayRef a = convert(o, argname, dtype, ndim);
  if (!PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(o))) raise_panic("NotWriteable");
  const uint64_t id = register_borrow(a, true);
  if (id == UINT64_MAX) raise_panic("AlreadyBorrowed");
  if (id) ids_.push_back(id);
  return a;
}

void require_contiguous(const ArrayRef& a, std::string_view prefix) {
  if (!a.contiguous) raise(PyExc_ValueError, std::string(prefix) + kMsgNotContiguous);
}

// Accepts a contiguous 1-D uint8 array of exactly expected bytes; length_tmpl receives the actual
// size, then expected.
ArrayRef syndrome_input(CallBorrows& borrows, PyObject* o, const char* argname, uint64_t expected, const char* prefix,
                        const char* length_tmpl) {
  ArrayRef a = borrows.input(o, argname, DType::kU8, 1);
  require_contiguous(a, prefix);
  if (a.size != expected) raise(PyExc_ValueError, fmt(length_tmpl, a.size, expected));
  return a;
}

// The 2-D counterpart: only the column count is checked against width, and shape_tmpl receives
// width, then the full shape.
ArrayRef batch_input(CallBorrows& borrows, PyObject* o, const char* argname, uint64_t width, const char* prefix,
                     const char* shape_tmpl) {
  ArrayRef a = borrows.input(o, argname, DType::kU8, 2);
  require_contiguous(a, prefix);
  if (static_cast<uint64_t>(a.shape[1]) != width) raise(PyExc_ValueError, fmt(shape_tmpl, width, a.shape_list()));
  return a;
}

namespace {

constexpr const char* kBufferCapsule = "sylvix_decoder_v3.buffer";

// Capsule destructor for to_numpy_u8's arrays: it deletes the heap vector whose storage the array
// points into.
void free_buffer(PyObject* capsule) {
  delete static_cast<std::vector<uint8_t>*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}

}  // namespace

// Builds a zero-filled uint8 array whose shape has one or two entries.
PyObject* zeros_u8(std::initializer_list<int64_t> shape) {
  ensure_numpy();
  npy_intp dims[2] = {0, 0};
  int nd = 0;
  for (int64_t d : shape) dims[nd++] = static_cast<npy_intp>(d);
  return Ref::check(PyArray_ZEROS(nd, dims, NPY_UINT8, 0)).release();
}

namespace {

constexpr const char* kAlignedCapsule = "sylvix_decoder_v3.aligned_buffer";

void free_aligned(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kAlignedCapsule)); }

}  // namespace

// Allocates alignment extra bytes and starts the data at the first multiple of alignment inside
// the block; alignment must be nonzero. Example: with alignment 64 and a block at an address
// ending in 40, the data starts 24 bytes in. The capsule keeps the original pointer, which
// free_aligned hands to std::free.
PyObject* zeros_u8_aligned(int64_t rows, int64_t cols, size_t alignment) {
  ensure_numpy();
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // calloc keeps large buffers lazily zeroed; the spare bytes let the data start on a boundary.
  void* raw = std::calloc(bytes + alignment, 1);
  if (!raw) {
    PyErr_NoMemory();
    raise_current();
  }
  PyObject* capsule = PyCapsule_New(raw, kAlignedCapsule, free_aligned);
  if (!capsule) {
    std::free(raw);
    raise_current();
  }
  Ref cap(capsule);
  const uintptr_t addr = reinterpret_cast<uintptr_t>(raw);
  char* data = static_cast<char*>(raw) + (alignment - addr % alignment) % alignment;
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  npy_intp strides[2] = {static_cast<npy_intp>(cols), 1};  // the row stride holds even for empty rows
  Ref arr = Ref::check(PyArray_New(&PyArray_Type, 2, dims, NPY_UINT8, strides, data, 0, NPY_ARRAY_CARRAY, nullptr));
  // PyArray_SetBaseObject steals the capsule reference, so cap releases it. From then on the block
  // lives as long as the array.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0) raise_current();
  return arr.release();
}

namespace {

constexpr const char* kF64Capsule = "sylvix_decoder_v3.f64_buffer";

void free_f64(PyObject* capsule) { delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, kF64Capsule)); }

}  // namespace

// An empty vector is not wrapped, since its data() may be null; a fresh zero-length array is
// returned instead. Otherwise the vector moves to the heap, the array points into it without
// copying, and the capsule base deletes it when the array is freed.
PyObject* to_numpy_f64(std::vector<double>&& buffer) {
  ensure_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(buffer.size())};
  if (buffer.empty()) return Ref::check(PyArray_ZEROS(1, dims, NPY_FLOAT64, 0)).release();
  auto* holder = new std::vector<double>(std::move(buffer));
  PyObject* capsule = PyCapsule_New(holder, kF64Capsule, free_f64);
  if (!capsule) {
    delete holder;
    raise_current();
  }
  Ref cap(capsule);
  // The new array does not own this memory, which is why the capsule is attached as its base right
  // after.
  Ref arr = Ref::check(PyArray_SimpleNewFromData(1, dims, NPY_FLOAT64, holder->data()));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0) raise_current();
  return arr.release();
}

PyObject* to_numpy_u8(std::vector<uint8_t>&& buffer, std::initializer_list<int64_t> shape) {
  ensure_numpy();
  npy_intp dims[2] = {0, 0};
  int nd = 0;
  size_t total = 1;
  for (int64_t d : shape) {
    dims[nd++] = static_cast<npy_intp>(d);
    total *= static_cast<size_t>(d);
  }
  // Example: shape {3, 4} needs 12 bytes, so a 10-byte buffer raises a PanicException. An empty
  // buffer goes through zeros_u8 with the same shape; otherwise it is wrapped as in to_numpy_f64.
  if (total != buffer.size()) raise_panic(fmt("result buffer holds {} bytes, shape needs {}", buffer.size(), total));
  if (buffer.empty()) return zeros_u8(shape);
  auto* holder = new std::vector<uint8_t>(std::move(buffer));
  PyObject* capsule = PyCapsule_New(holder, kBufferCapsule, free_buffer);
  if (!capsule) {
    delete holder;
    raise_current();
  }
  Ref cap(capsule);
  Ref arr = Ref::check(PyArray_SimpleNewFromData(nd, dims, NPY_UINT8, holder->data()));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0) raise_current();
  return arr.release();
}

}  // namespace sylvix::py
