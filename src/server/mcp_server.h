// The agent tool server: JSON-RPC 2.0, one message per line, over a pair of file descriptors
// (standard input and output when run by `run_mcp_server()` or the `sylvix-mcp` executable).
// One reader frames lines into a bounded queue, workers parse and run them, one writer writes
// the finished responses whole; the reader pauses while too many answers wait to be written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sylvix::server {

inline constexpr size_t kMaxLineBytes = 10485760;  // newline included
// Bracket nesting refused before parsing, so that no parser or printer recursion can run deep.
inline constexpr size_t kMaxJsonDepth = 128;

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "sylvix-decoder-v3";
inline constexpr const char* kServerVersion = "1.0.0";

inline constexpr const char* kMsgLineTooLong = "Request exceeds max_content_length ({} bytes)";
inline constexpr const char* kMsgBusy = "Server is busy; request queue is full";
inline constexpr const char* kMsgParse = "Parse error: {}";
inline constexpr const char* kMsgMethodNotFound = "Method not found: {}";
inline constexpr const char* kMsgInternal = "Internal error: {}";
inline constexpr const char* kMsgSerialize = "Failed to serialize result: {}";
inline constexpr const char* kMsgPoisoned =
    "[mcp_server] WARNING: {} mutex was poisoned, recovering; inspect the prior panic for the root cause";

// Counters of the answers waiting for the writer, kept while a server runs (for the tests).
struct ServerStats {
  std::atomic<size_t> peak_pending_responses{0};
  std::atomic<size_t> peak_pending_bytes{0};
  std::atomic<size_t> reader_pauses{0};  // times the reader waited for the writer to drain
};

struct ServerOptions {
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
  size_t workers = 0;   // 0: one per online processor (4 when unknown)
  bool warm_up = true;  // run the backend warm-up before serving
  // Answers not yet written beyond which the reader stops taking requests until the writer
  // drains, so that a client that writes without reading cannot grow the server's memory.
  size_t max_pending_responses = 1024;
  size_t max_pending_bytes = size_t{64} << 20;
  ServerStats* stats = nullptr;
  // Test seam: runs under the queue lock before the reader appends a line; a throw there leaves
  // the lock poisoned.
  void (*before_queue_append)() = nullptr;
};

// Serves until `in_fd` ends and every accepted request has been answered. Never throws.
void run_mcp_server(const ServerOptions& options = {});

// One request line in, the response line out (without newline), or nothing for a notification.
// What a worker does with each queued line; exposed so that the protocol can be tested without threads.
std::optional<std::string> handle_request_line(std::string_view line);

// Invalid UTF-8 sequences become U+FFFD, as the reader decodes every line.
std::string decode_utf8_lossy(std::string_view bytes);

// The number of workers when none is asked for.
size_t default_worker_count();

}  // namespace sylvix::server
