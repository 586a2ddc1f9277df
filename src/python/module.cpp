// Module registration: `__version__`, then every class and function in the registry's order.
// Loading registers names and nothing else (no imports, no pool, no NumPy).
#include <nanobind/nanobind.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/binding.h"

namespace sylvix::py {

void registrations_utils(std::vector<Registration>& out);
void registrations_metrics(std::vector<Registration>& out);
void registrations_unionfind(std::vector<Registration>& out);
void registrations_matching(std::vector<Registration>& out);
void registrations_algebraic(std::vector<Registration>& out);
void registrations_composite(std::vector<Registration>& out);
void registrations_temporal(std::vector<Registration>& out);
void registrations_neural(std::vector<Registration>& out);
void registrations_gpu(std::vector<Registration>& out);
void registrations_observable(std::vector<Registration>& out);
void registrations_bench(std::vector<Registration>& out);
void registrations_server(std::vector<Registration>& out);

namespace {

constexpr const char* kVersion = "1.0.0";

// The public names of the module, in registration order. A family that has not landed yet
// simply registers nothing under its names.
constexpr const char* kRegistryOrder[] = {
    "UnionFindDecoder", "FastUnionFindDecoder", "BlossomDecoder", "SparseBlossomDecoder", "BPOSDDecoder",
    "HybridCascadeDecoder", "HybridDecoder", "SlidingWindowDecoder", "StreamingDecoder", "SpaceTimeDecoder",
    "LookupTableDecoder", "NeuralPredecoder", "AutoDecoder", "TwoStageDecoder", "AmbiguityClusterDecoder",
    "BatchDecoder", "CPUBatchDecoder", "DetectorGraph", "GNNPredecoder", "GNNTrainer", "BenchmarkSuite",
    "LERBenchmark", "py_check_to_edges", "py_generate_parity_check_matrix", "py_generate_ring_code_checks",
    "py_generate_surface_code_checks", "py_generate_toy_code_checks", "py_generate_repetition_code_checks",
    "py_compute_detector_differences", "py_generate_space_time_surface_code_checks",
    "py_generate_triangular_color_code_4_8_8_checks", "py_generate_biconnected_qldpc_checks",
    "py_estimate_distance", "syndrome_buffer_geometry", "aligned_syndrome_buffer", "start_metrics_server",
    "get_latency_quantiles", "run_mcp_server", "CUDABatchDecoder", "CUDABpOsdDecoder", "cuda_is_available",
    // Beyond the specified names: the decoder behind the stim/sinter integration.
    "ObservableDecoder",
};

void add(PyObject* module, const Registration& r) {
  // Failures here must surface as nanobind errors: they become the ImportError of loading.
  PyObject* obj = nullptr;
  if (r.function) {
    PyObject* modname = PyModule_GetNameObject(module);
    if (!modname) throw nanobind::python_error();
    obj = PyCFunction_NewEx(r.function, nullptr, modname);
    Py_DECREF(modname);
  } else {
    obj = r.make_class(module);
  }
  if (!obj || PyModule_AddObjectRef(module, r.name, obj) < 0) {
    Py_XDECREF(obj);
    throw nanobind::python_error();
  }
  Py_DECREF(obj);
}

}  // namespace

}  // namespace sylvix::py

NB_MODULE(sylvix_decoder_v3, m) {
  using namespace sylvix::py;
  m.attr("__doc__") = "";
  m.attr("__version__") = kVersion;

  std::vector<Registration> regs;
  registrations_utils(regs);
  registrations_metrics(regs);
  registrations_unionfind(regs);
  registrations_matching(regs);
  registrations_algebraic(regs);
  registrations_composite(regs);
  registrations_temporal(regs);
  registrations_neural(regs);
  registrations_gpu(regs);
  registrations_observable(regs);
  registrations_bench(regs);
  registrations_server(regs);
  for (const Registration& r : regs) {
    bool known = false;
    for (const char* name : kRegistryOrder) known = known || std::strcmp(name, r.name) == 0;
    if (!known) throw std::runtime_error(std::string("unregistered public name: ") + r.name);
  }
  for (const char* name : kRegistryOrder) {
    for (const Registration& r : regs) {
      if (std::strcmp(name, r.name) == 0) add(m.ptr(), r);
    }
  }
}
