// run_mcp_server(): the agent tool server on the process's standard input and output.
#include "python/binding.h"
#include "server/mcp_server.h"

namespace sylvix::py {

namespace {

// The interpreter lock stays held for the whole run: the server touches no Python object, and
// the caller asked for the process to become the server until its input ends.
PyObject* run_mcp_server(PyObject*, PyObject*) {
  return entry([&]() -> PyObject* {
    server::run_mcp_server();
    Py_RETURN_NONE;
  });
}

PyMethodDef kRunMcpServer = {"run_mcp_server", run_mcp_server, METH_NOARGS,
                             "run_mcp_server()\n--\n\n"
                             "Python signature:\n"
                             "```python\n"
                             "run_mcp_server()\n"
                             "```"};

}  // namespace

void registrations_server(std::vector<Registration>& out) {
  out.push_back({kRunMcpServer.ml_name, &kRunMcpServer, nullptr});
}

}  // namespace sylvix::py
