// The benchmark classes: LERBenchmark and BenchmarkSuite, both returning their reports as JSON
// text. Both runs keep the interpreter lock; signals are still seen between shots. The private
// members (leading underscore) serve the command line: a suite on a decoder chosen by name, and
// runs that report their progress to a Python callable.
#include <string>

#include "bench/benchmark.h"
#include "bench/ler_benchmark.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

struct LerBench {};
using LerSelf = Instance<LerBench>;
using SuiteSelf = Instance<bench::BenchmarkSuite>;

// Set by make_suite and read by suite_build, a static method that gets no type object of its own;
// it stays null until the BenchmarkSuite class has been made.
PyTypeObject* g_suite_type = nullptr;

// Runs the signal handlers, then the caller's progress callable (if any) with (stage, done,
// total); a raised exception stops the run and is re-raised when it returns.
struct PyProgress {
  // Null means no Python progress calls are made, though signals are still checked on every call.
  PyObject* callable = nullptr;  // borrowed
  // Once set, call returns true at once, so after the first exception no more Python code runs and
  // that pending error is kept for finish to raise.
  bool raised = false;

  // Returns true to ask the run to stop; signals are checked before the callable is invoked, so a
  // pending interrupt wins over a progress report.
  static bool call(void* ctx, uint64_t stage, uint64_t done, uint64_t total) {
    auto* self = static_cast<PyProgress*>(ctx);
    if (self->raised) return true;
    // A nonzero result means a signal handler raised; the assignment yields true, which stops the
    // run.
    if (PyErr_CheckSignals() != 0) return self->raised = true;
    if (self->callable) {
      // "KKK" passes the three counters as Python ints; only failure matters, so the result is
      // dropped at once.
      PyObject* r = PyObject_CallFunction(self->callable, "KKK", static_cast<unsigned long long>(stage),
                                          static_cast<unsigned long long>(done),
                                          static_cast<unsigned long long>(total));
      if (!r) return self->raised = true;
      Py_DECREF(r);
    }
    return false;
  }
  // The Progress holds a pointer to this object, so the PyProgress must outlive the run, as the
  // locals in ler_run and suite_run_with do.
  bench::Progress progress() { return {&PyProgress::call, this}; }
};

// Used on a run's result: the pending Python exception from a signal handler or the progress
// callable is raised in place of the run's own failure, and any other outcome goes through unwrap.
template <class T>
T finish(core::Result<T>&& r, const PyProgress& p) {
  if (!r.ok() && p.raised && PyErr_Occurred()) raise_current();
  return unwrap(std::move(r));
}

PyObject* to_str_object(const std::string& text) {
  // Ownership of the new str passes to the caller through release.
  return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release();
}

PyObject* callable_arg(PyObject* o) {
  // None or an absent argument gives null, so the run still checks signals but reports progress to
  // no one.
  if (is_none_or_missing(o)) return nullptr;
  if (!PyCallable_Check(o)) raise(PyExc_TypeError, "argument 'progress': expected a callable or None");
  return o;
}

// ---- LERBenchmark -------------------------------------------------------------------------------

PyObject* ler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    parse_tuple_args<0>("LERBenchmark", {}, 0, args, kwargs);
    return new_instance(type, LerBench{});
  });
}

PyObject* ler_run(LerSelf& self, PyObject* progress_arg) {
  // Shared access is enough, since LerBench holds no state that a run changes, so several runs on
  // one object may overlap.
  SharedAccess access(self.access);
  PyProgress p{progress_arg};
  auto results = finish(bench::ler_run_all(p.progress()), p);
  return to_str_object(bench::ler_json(results));
}

PyObject* ler_run_all(LerSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("LERBenchmark.run_all", {}, 0, args, nargs, kw);
  // Null progress: only the signal checks run between shots.
  return ler_run(self, nullptr);
}

PyObject* ler_run_all_progress(LerSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("LERBenchmark._run_all", {"progress"}, 0, args, nargs, kw);
  return ler_run(self, callable_arg(a[0]));
}

// The scenario table, for the command line: (name, distance, phys_error, shots) per row.
PyObject* ler_scenarios(PyObject*, PyObject*) noexcept {
  return entry([&] {
    const auto rows = bench::ler_scenarios();
    // The list starts with empty slots; PyList_SET_ITEM steals each tuple, so if a later row
    // fails, dropping the list frees the tuples already stored and skips the empty slots.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // "s#" takes the name with its explicit length; shots is cast to unsigned long to match the
      // "k" code.
      PyObject* t = Py_BuildValue("(s#Idk)", r.name.data(), static_cast<Py_ssize_t>(r.name.size()), r.distance,
                                  r.phys_error, static_cast<unsigned long>(r.shots));
      if (!t) raise_current();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
  });
}

PyMethodDef kLerMethods[] = {
    {"run_all", SYLVIX_FASTCALL((method<LerBench, ler_run_all>)), kFast, "run_all($self)\n--\n\n"},
    {"_run_all", SYLVIX_FASTCALL((method<LerBench, ler_run_all_progress>)), kFast,
     "_run_all($self, progress=None)\n--\n\n"},
    {"_scenarios", ler_scenarios, METH_NOARGS | METH_STATIC, "_scenarios()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make_ler(PyObject* module) {
  return make_class<LerBench>(module, {"sylvix_decoder_v3.LERBenchmark", "LERBenchmark()\n--\n\n", ler_new,
                                       kLerMethods, nullptr});
}

// ---- BenchmarkSuite -----------------------------------------------------------------------------

constexpr std::array<const char*, 6> kSuiteParams = {"check_to_qubits", "n_qubits", "n_samples",
                                                     "seed",            "phys_error", "decoder"};

// Reads only a[0] to a[4]; the decoder name arrives separately so the constructor and _build can
// share this.
bench::BenchmarkSuite suite_from_args(PyObject** a, const std::string& decoder) {
  const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
  const auto n_qubits = to_optional_u64(a[1], "n_qubits");
  // None or missing falls back to 10000 samples, seed 42 and phys_error 0.01, while n_qubits stays
  // optional and is handed to build_suite as is.
  const uint64_t n_samples = is_none_or_missing(a[2]) ? 10000 : to_u64(a[2], "n_samples");
  const uint64_t seed = is_none_or_missing(a[3]) ? 42 : to_u64(a[3], "seed");
  const double phys_error = is_none_or_missing(a[4]) ? 0.01 : to_f64(a[4], "phys_error");
  return unwrap(bench::build_suite(checks, n_qubits, n_samples, seed, phys_error, decoder));
}

PyObject* suite_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    std::array<PyObject*, 5> a{};
    // Only the first five parameter names are offered, so decoder cannot be given to the
    // constructor, which always builds with "blossom".
    parse_tuple_args("BenchmarkSuite", kSuiteParams.data(), 5, 4, args, kwargs, a.data());
    return new_instance(type, suite_from_args(a.data(), "blossom"));
  });
}

// BenchmarkSuite._build(..., decoder): the suite build by decoder name.
PyObject* suite_build(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
  return entry([&] {
    // All six parameters are required here, decoder included, and decoder must convert to a
    // string.
    auto a = parse_args<6>("BenchmarkSuite._build", kSuiteParams, 6, args, nargs, kw);
    const std::string decoder = to_str(a[5], "decoder");
    return new_instance(g_suite_type, suite_from_args(a.data(), decoder));
  });
}

PyObject* suite_run_with(SuiteSelf& self, PyObject* progress_arg) {
  // The decoder may change while it runs (cascade counters): exclusive access.
  ExclusiveAccess access(self.access);
  PyProgress p{progress_arg};
  auto report = finish(bench::run_suite(self.value(), p.progress()), p);
  return to_str_object(bench::suite_report_json(report));
}

PyObject* suite_run(SuiteSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("BenchmarkSuite.run", {}, 0, args, nargs, kw);
  return suite_run_with(self, nullptr);
}

PyObject* suite_run_progress(SuiteSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("BenchmarkSuite._run", {"progress"}, 0, args, nargs, kw);
  return suite_run_with(self, callable_arg(a[0]));
}

PyMethodDef kSuiteMethods[] = {
    {"run", SYLVIX_FASTCALL((method<bench::BenchmarkSuite, suite_run>)), kFast, "run($self)\n--\n\n"},
    {"_run", SYLVIX_FASTCALL((method<bench::BenchmarkSuite, suite_run_progress>)), kFast,
     "_run($self, progress=None)\n--\n\n"},
    {"_build", SYLVIX_FASTCALL(suite_build), kFast | METH_STATIC,
     "_build(check_to_qubits, n_qubits, n_samples, seed, phys_error, decoder)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make_suite(PyObject* module) {
  PyObject* t = make_class<bench::BenchmarkSuite>(
      module, {"sylvix_decoder_v3.BenchmarkSuite",
               "BenchmarkSuite(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)\n--\n\n", suite_new,
               kSuiteMethods, nullptr});
  // Kept for suite_build, which needs the type to create instances from a static method.
  g_suite_type = reinterpret_cast<PyTypeObject*>(t);
  return t;
}

}  // namespace

// Adds one Registration per class, pairing its Python name with the function that makes the type
// on the module.
void registrations_bench(std::vector<Registration>& out) {
  out.push_back({"BenchmarkSuite", nullptr, make_suite});
  out.push_back({"LERBenchmark", nullptr, make_ler});
}

}  // namespace sylvix::py
