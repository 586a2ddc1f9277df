// Decode telemetry from Python: latency quantiles and the metrics server entry point.
#include "core/metrics.h"
#include "python/binding.h"

namespace sylvix::py {

namespace {

// Returns None when no samples exist yet, otherwise a (p50, p90, p99) tuple of floats.
PyObject* get_latency_quantiles(PyObject*, PyObject*) {
  return entry([&]() -> PyObject* {
    const auto q = core::latency_quantiles();
    // The lambda declares its return type because this macro returns a different expression than
    // the build call below.
    if (!q) Py_RETURN_NONE;
    return Ref::check(Py_BuildValue("(ddd)", q->p50, q->p90, q->p99)).release();
  });
}

PyObject* start_metrics_server(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return entry([&]() -> PyObject* {
    // addr is optional (zero required); a null slot means it was omitted and the built-in default
    // address is used.
    auto a = parse_args<1>("start_metrics_server", {"addr"}, 0, args, nargs, kw);
    const std::string addr = a[0] ? to_str(a[0], "addr") : std::string("127.0.0.1:9090");
    // A failed start, including a build without the exporter, is raised through unwrap.
    unwrap(core::start_metrics_server(addr));
    Py_RETURN_NONE;
  });
}

PyMethodDef kQuantiles = {
    "get_latency_quantiles", get_latency_quantiles, METH_NOARGS,
    "get_latency_quantiles()\n--\n\n"
    "`get_latency_quantiles() -> tuple[float, float, float] | None`\n\n"
    "Returns `(p50, p90, p99)` decode latency in microseconds computed over the\n"
    "most recent samples passed to `record_latency_us`, or `None` if none have\n"
    "been recorded yet. Works in every build (independent of the Prometheus\n"
    "exporter feature)."};

PyMethodDef kMetricsServer = {
    "start_metrics_server", SYLVIX_FASTCALL(start_metrics_server), kFast,
    "start_metrics_server(addr=\"127.0.0.1:9090\")\n--\n\n"
    "`start_metrics_server(addr: str = \"127.0.0.1:9090\")`\n\n"
    "Starts the Prometheus metrics HTTP server on `addr`, exporting the decode counters,\n"
    "gauges and latency histograms.\n\n"
    "Raises `RuntimeError` when the extension was built without the Prometheus exporter\n"
    "(as this build is); `get_latency_quantiles()` works in every build."};

}  // namespace

void registrations_metrics(std::vector<Registration>& out) {
  // Names come from ml_name, so the registered name cannot drift from the method definition.
  out.push_back({kMetricsServer.ml_name, &kMetricsServer, nullptr});
  out.push_back({kQuantiles.ml_name, &kQuantiles, nullptr});
}

}  // namespace sylvix::py
