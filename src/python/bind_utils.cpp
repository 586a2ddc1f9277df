// Module functions over the code model: code constructions, the parity-check matrix, the
// distance estimate, detector differences, and the padded syndrome-buffer helpers.
#include <cmath>

#include "core/format.h"
#include "core/utils.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

using core::fmt;

// Rows between two looks for Ctrl-C: a generated code of tens of millions of entries takes
// seconds to turn into Python lists.
constexpr size_t kSignalCheckRows = size_t{1} << 16;

// Builds a list of lists of ints, one inner list per check, in check order. Each finished row is
// released into its slot because PyList_SET_ITEM takes over that reference. If any step throws,
// the outer Ref drops the partly filled list, whose unset slots are still NULL.
PyObject* check_list_to_py(const core::CheckList& checks) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(checks.n_checks())));
  for (size_t c = 0; c < checks.n_checks(); ++c) {
    // Looks for a pending signal once per 65536 rows, at c = 65535, 131071 and so on. A Ctrl-C
    // during a long conversion then stops it with the handler's exception instead of finishing the
    // whole list.
    if (c % kSignalCheckRows == kSignalCheckRows - 1 && PyErr_CheckSignals() != 0) raise_current();
    auto qubits = checks.check(c);
    Ref row = Ref::check(PyList_New(static_cast<Py_ssize_t>(qubits.size())));
    for (size_t i = 0; i < qubits.size(); ++i) {
      PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromUnsignedLong(qubits[i])).release());
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(c), row.release());
  }
  return list.release();
}

// Returns the pair (checks, n_qubits). PyTuple_Pack takes its own references to both items, so the
// two Refs still release theirs when they go out of scope.
PyObject* code_to_py(const core::GeneratedCode& code) {
  Ref checks(check_list_to_py(code.checks));
  Ref n = Ref::check(PyLong_FromUnsignedLong(code.n_qubits));
  return Ref::check(PyTuple_Pack(2, checks.get(), n.get())).release();
}

using Generator1 = core::Result<core::GeneratedCode> (*)(uint32_t);

// Shared body of the five generators that take a single distance. There is one required argument,
// given by position or as keyword "distance", and it is converted to a uint32; 2**32 or more is an
// OverflowError. fname is the name used in argument error messages.
PyObject* generate_from_distance(const char* fname, Generator1 gen, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return entry([&] {
    auto a = parse_args<1>(fname, {"distance"}, 1, args, nargs, kwnames);
    return code_to_py(unwrap(gen(to_u32(a[0], "distance"))));
  });
}

PyObject* py_generate_surface_code_checks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return generate_from_distance("py_generate_surface_code_checks", core::generate_surface_code_checks, args, nargs, kw);
}
PyObject* py_generate_toy_code_checks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return generate_from_distance("py_generate_toy_code_checks", core::generate_toy_code_checks, args, nargs, kw);
}
PyObject* py_generate_ring_code_checks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return generate_from_distance("py_generate_ring_code_checks", core::generate_ring_code_checks, args, nargs, kw);
}
PyObject* py_generate_repetition_code_checks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return generate_from_distance("py_generate_repetition_code_checks", core::generate_repetition_code_checks, args,
                                nargs, kw);
}
PyObject* py_generate_triangular_color_code_4_8_8_checks(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                         PyObject* kw) {
  return generate_from_distance("py_generate_triangular_color_code_4_8_8_checks",
                                core::generate_triangular_color_code_4_8_8_checks, args, nargs, kw);
}

// Both arguments are required and are converted in order, so a bad distance is reported before
// rounds is looked at.
PyObject* py_generate_space_time_surface_code_checks(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kw) {
  return entry([&] {
    auto a = parse_args<2>("py_generate_space_time_surface_code_checks", {"distance", "rounds"}, 2, args, nargs, kw);
    const uint32_t distance = to_u32(a[0], "distance");
    const uint32_t rounds = to_u32(a[1], "rounds");
    return code_to_py(unwrap(core::generate_space_time_surface_code_checks(distance, rounds)));
  });
}

// n_qubits and degree are both required uint32 values, passed unchanged to the generator.
PyObject* py_generate_biconnected_qldpc_checks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return entry([&] {
    auto a = parse_args<2>("py_generate_biconnected_qldpc_checks", {"n_qubits", "degree"}, 2, args, nargs, kw);
    const uint32_t n_qubits = to_u32(a[0], "n_qubits");
    const uint32_t degree = to_u32(a[1], "degree");
    return code_to_py(unwrap(core::generate_biconnected_qldpc_checks(n_qubits, degree)));
  });
}

// Returns a list of (a, b) int tuples, one per pair that check_to_edges yields, in the order it
// yields them.
PyObject* py_check_to_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return entry([&] {
    auto a = parse_args<1>("py_check_to_edges", {"check_to_qubits"}, 1, args, nargs, kw);
    const auto edges = core::check_to_edges(to_check_list(a[0], "check_to_qubits"));
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(edges.size())));
    for (size_t i = 0; i < edges.size(); ++i) {
      PyObject* pair = Py_BuildValue("(kk)", static_cast<unsigned long>(edges[i].first),
                                     static_cast<unsigned long>(edges[i].second));
      // A NULL from Py_BuildValue leaves its exception set; throwing here lets the list's Ref drop
      // the partly filled list.
      if (!pair) raise_current();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
  });
}

// check_to_qubits is required; n_qubits may be left out or None, which passes std::nullopt to
// parity_check_matrix. The matrix bytes are then moved into a NumPy array of shape (rows, cols)
// without copying; to_numpy_u8 panics if rows * cols differs from the byte count.
PyObject* py_generate_parity_check_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return entry([&] {
    auto a = parse_args<2>("py_generate_parity_check_matrix", {"check_to_qubits", "n_qubits"}, 1, args, nargs, kw);
    const auto checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u32(a[1], "n_qubits");
    core::DenseMatrix h = unwrap(core::parity_check_matrix(checks, n_qubits));
    return to_numpy_u8(std::move(h.data), {static_cast<int64_t>(h.rows), static_cast<int64_t>(h.cols)});
  });
}

PyObject* py_estimate_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return entry([&] {
    auto a = parse_args<2>("py_estimate_distance", {"check_to_qubits", "n_qubits"}, 1, args, nargs, kw);
    const auto checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u32(a[1], "n_qubits");
    // Same argument rules as the parity-check matrix; the estimate comes back as a Python int.
    return Ref::check(PyLong_FromUnsignedLong(core::estimate_distance(checks, n_qubits))).release();
  });
}

PyObject* py_compute_detector_differences(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return entry([&] {
    auto a = parse_args<1>("py_compute_detector_differences", {"history"}, 1, args, nargs, kw);
    const auto rounds = to_byte_rows(a[0], "history");
    // The views only point into the vectors owned by rounds, so rounds must stay alive until
    // detector_differences returns; the result rows are copied into new bytes objects.
    std::vector<std::span<const uint8_t>> views(rounds.begin(), rounds.end());
    return to_bytes_list(core::detector_differences(views));
  });
}

// Byte boundary used by both buffer helpers below, and reported to Python as "simd_align".
constexpr uint64_t kSimdAlign = 64;

// Reports where a 1-D uint8 array's data starts. The array is borrowed for reading during the
// call, so a PanicException results if a running call holds a write borrow on overlapping bytes.
// For a non-contiguous array, alignment and prologue stay 0 and simd_aligned stays false.
PyObject* syndrome_buffer_geometry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return entry([&] {
    auto a = parse_args<1>("syndrome_buffer_geometry", {"arr"}, 1, args, nargs, kw);
    CallBorrows borrows;
    const ArrayRef arr = borrows.input(a[0], "arr", DType::kU8, 1);
    uint64_t alignment = 0, prologue = 0;
    bool simd_aligned = false;
    if (arr.contiguous) {
      // An empty array owns no storage; it is reported at the smallest alignment, like a
      // buffer that starts one byte past an aligned address.
      const uint64_t addr = arr.size == 0 ? 1 : reinterpret_cast<uintptr_t>(arr.data);
      alignment = 1;
      while (alignment < kSimdAlign && addr % (alignment * 2) == 0) alignment *= 2;
      simd_aligned = addr % kSimdAlign == 0;
      // The outer % 64 makes the prologue 0, not 64, for an address already on a boundary; for the
      // address ending in 48 it is (64 - 48) % 64 = 16.
      prologue = (kSimdAlign - addr % kSimdAlign) % kSimdAlign;
    }
    Ref d = Ref::check(PyDict_New());
    // Takes ownership of each new value and throws if creating or inserting it failed.
    // PyDict_SetItemString adds its own reference, so v's reference is dropped on return. Keys go
    // in the order the docstring lists.
    auto put = [&](const char* key, PyObject* value) {
      Ref v = Ref::check(value);
      if (PyDict_SetItemString(d.get(), key, v.get()) < 0) raise_current();
    };
    put("contiguous", PyBool_FromLong(arr.contiguous));
    put("len", PyLong_FromSize_t(arr.size));
    put("alignment", PyLong_FromUnsignedLongLong(alignment));
    put("simd_aligned", PyBool_FromLong(simd_aligned));
    put("prologue_bytes", PyLong_FromUnsignedLongLong(prologue));
    put("simd_align", PyLong_FromUnsignedLongLong(kSimdAlign));
    return d.release();
  });
}

// The first {} receives shots, the second receives the padded row width, or n_checks itself when
// it was too large to pad.
constexpr const char* kMsgBufferTooLarge = "aligned_syndrome_buffer: {} shots of {} bytes exceed the largest array size";

PyObject* aligned_syndrome_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return entry([&] {
    auto a = parse_args<2>("aligned_syndrome_buffer", {"shots", "n_checks"}, 2, args, nargs, kw);
    const uint64_t shots = to_u64(a[0], "shots");
    const uint64_t n_checks = to_u64(a[1], "n_checks");
    const uint64_t limit = static_cast<uint64_t>(PY_SSIZE_T_MAX);
    // Rounds n_checks up to a multiple of 64, e.g. 100 becomes 128 and 0 stays 0. An n_checks
    // above PY_SSIZE_T_MAX is marked with UINT64_MAX instead; below that bound, n_checks + 63
    // cannot wrap a uint64.
    const uint64_t padded = n_checks > limit ? UINT64_MAX : (n_checks + kSimdAlign - 1) / kSimdAlign * kSimdAlign;
    // The product shots * padded must fit in a Py_ssize_t. Dividing limit by padded tests this
    // without multiplying, and padded == 0 skips the division, so zero-width rows are allowed for
    // any shots up to the limit.
    const bool too_large =
        shots > limit || padded > limit || (padded != 0 && shots > limit / padded);
    if (too_large) raise(PyExc_ValueError, fmt(kMsgBufferTooLarge, shots, padded == UINT64_MAX ? n_checks : padded));
    // Rows of a C-ordered array of `padded` columns are exactly `padded` bytes apart, and the
    // buffer itself starts on a 64-byte boundary, so every row does.
    return zeros_u8_aligned(static_cast<int64_t>(shots), static_cast<int64_t>(padded), kSimdAlign);
  });
}

// Each docstring starts with "name(args)\n--\n\n", CPython's text-signature convention:
// inspect.signature reads the part before "--", and help() shows the text after it.
PyMethodDef kCheckToEdges = {"py_check_to_edges", SYLVIX_FASTCALL(py_check_to_edges), kFast,
                             "py_check_to_edges(check_to_qubits)\n--\n\n"
                             "Convert check_to_qubits to edge list (Python-exposed)."};
PyMethodDef kParityCheckMatrix = {
    "py_generate_parity_check_matrix", SYLVIX_FASTCALL(py_generate_parity_check_matrix), kFast,
    "py_generate_parity_check_matrix(check_to_qubits, n_qubits=None)\n--\n\n"
    "Generate the dense binary parity-check matrix `H` (shape `[n_checks, n_qubits]`,\n"
    "dtype `uint8`) from a check\xE2\x86\x92qubit adjacency list \xE2\x80\x94 for direct interop with\n"
    "SciPy / LDPC tooling (`scipy.sparse.csc_matrix(H)` etc.)."};
PyMethodDef kRing = {"py_generate_ring_code_checks", SYLVIX_FASTCALL(py_generate_ring_code_checks), kFast,
                     "py_generate_ring_code_checks(distance)\n--\n\n"
                     "Generate a simple ring code for testing (Python-exposed)."};
PyMethodDef kSurface = {"py_generate_surface_code_checks", SYLVIX_FASTCALL(py_generate_surface_code_checks), kFast,
                        "py_generate_surface_code_checks(distance)\n--\n\n"
                        "Generate the compact periodic surface-code-style layout used by the Python API.\n\n"
                        "The public contract is `d*d` data qubits arranged on a periodic square grid and\n"
                        "`2*d*d` four-body checks.  Indices are always in `0..d*d`, so downstream\n"
                        "decoders can safely trust the returned `n_qubits`."};
PyMethodDef kToy = {"py_generate_toy_code_checks", SYLVIX_FASTCALL(py_generate_toy_code_checks), kFast,
                    "py_generate_toy_code_checks(distance)\n--\n\n"
                    "Generate a toy code (not a proper quantum code) for backward compatibility.\n"
                    "Kept for reference; prefer py_generate_surface_code_checks for real tests."};
PyMethodDef kRepetition = {"py_generate_repetition_code_checks", SYLVIX_FASTCALL(py_generate_repetition_code_checks),
                           kFast,
                           "py_generate_repetition_code_checks(distance)\n--\n\n"
                           "Generate a repetition/chain code for testing (Python-exposed)."};
PyMethodDef kDetectorDifferences = {"py_compute_detector_differences",
                                    SYLVIX_FASTCALL(py_compute_detector_differences), kFast,
                                    "py_compute_detector_differences(history)\n--\n\n"
                                    "Python wrapper for detector difference calculation (T5-04)."};
PyMethodDef kSpaceTime = {"py_generate_space_time_surface_code_checks",
                          SYLVIX_FASTCALL(py_generate_space_time_surface_code_checks), kFast,
                          "py_generate_space_time_surface_code_checks(distance, rounds)\n--\n\n"
                          "Python wrapper for space-time surface code checks (T5-05)."};
PyMethodDef kColor = {"py_generate_triangular_color_code_4_8_8_checks",
                      SYLVIX_FASTCALL(py_generate_triangular_color_code_4_8_8_checks), kFast,
                      "py_generate_triangular_color_code_4_8_8_checks(distance)\n--\n\n"
                      "Python wrapper for 4.8.8 triangular color code (T5-05)."};
PyMethodDef kQldpc = {"py_generate_biconnected_qldpc_checks", SYLVIX_FASTCALL(py_generate_biconnected_qldpc_checks),
                      kFast,
                      "py_generate_biconnected_qldpc_checks(n_qubits, degree)\n--\n\n"
                      "Python wrapper for biconnected qLDPC checks (T5-05)."};
PyMethodDef kEstimateDistance = {"py_estimate_distance", SYLVIX_FASTCALL(py_estimate_distance), kFast,
                                 "py_estimate_distance(check_to_qubits, n_qubits=None)\n--\n\n"
                                 "Python wrapper for estimate_distance."};
PyMethodDef kGeometry = {
    "syndrome_buffer_geometry", SYLVIX_FASTCALL(syndrome_buffer_geometry), kFast,
    "syndrome_buffer_geometry(arr)\n--\n\n"
    "`syndrome_buffer_geometry(arr) -> dict`\n\n"
    "Diagnostic only: reports how a 1-D uint8 syndrome buffer sits in memory. Keys, in order:\n"
    "\"contiguous\", \"len\", \"alignment\" (largest power of two up to 64 dividing the start\n"
    "address, 0 when not contiguous), \"simd_aligned\", \"prologue_bytes\" (bytes before the\n"
    "first 64-byte boundary) and \"simd_align\" (64). Nothing is rejected for alignment."};
PyMethodDef kAlignedBuffer = {
    "aligned_syndrome_buffer", SYLVIX_FASTCALL(aligned_syndrome_buffer), kFast,
    "aligned_syndrome_buffer(shots, n_checks)\n--\n\n"
    "`aligned_syndrome_buffer(shots, n_checks) -> np.ndarray`\n\n"
    "A new zero-filled uint8 array of shape (shots, padded_checks), where padded_checks is\n"
    "n_checks rounded up to a multiple of 64; rows are padded_checks bytes apart and this\n"
    "build also starts the buffer on a 64-byte boundary. Write each syndrome into the first n_checks bytes\n"
    "of a row and pass the flattened buffer with stride=padded_checks to the flat batch methods."};

}  // namespace

// Appends one Registration per method definition above, keyed by its Python name, with the third
// field null for each. The definitions have static storage, so the pointers stay valid after this
// returns.
void registrations_utils(std::vector<Registration>& out) {
  for (PyMethodDef* def : {&kCheckToEdges, &kParityCheckMatrix, &kRing, &kSurface, &kToy, &kRepetition,
                           &kDetectorDifferences, &kSpaceTime, &kColor, &kQldpc, &kEstimateDistance, &kGeometry,
                           &kAlignedBuffer}) {
    out.push_back({def->ml_name, def, nullptr});
  }
}

}  // namespace sylvix::py
