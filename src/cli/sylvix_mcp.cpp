// sylvix-mcp: the agent tool server as a command of its own, for MCP clients configured with a
// command line. Serves JSON-RPC on standard input and output until standard input ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/mcp_server.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("%s %s\n", sylvix::server::kServerName, sylvix::server::kServerVersion);
      return 0;
    }
    std::fprintf(stderr,
                 "usage: sylvix-mcp [--version]\n"
                 "Serves the Model Context Protocol (JSON-RPC 2.0, one message per line) on standard input and "
                 "output.\n");
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  // A client that closes its end early must not kill the server mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  sylvix::server::run_mcp_server();
  // Every answer is written. A decode abandoned over its budget may still run on a helper thread;
  // leaving without static destructors keeps it from touching freed tables on the way out.
  std::fflush(nullptr);
  std::_Exit(0);
}
