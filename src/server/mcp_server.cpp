#include "server/mcp_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/format.h"
#include "server/tools.h"

namespace sylvix::server {

namespace {

using core::fmt;

constexpr int kParseError = -32700;
constexpr int kLineTooLong = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Responses are written by hand so that the envelope keeps its fixed key order.
std::string error_line(const std::string& id_json, int code, const std::string& message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id_json;
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  out += dump_compact(Json(message));
  out += "}}";
  return out;
}

std::string result_line(const std::string& id_json, const std::string& result_json) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id_json + ",\"result\":" + result_json + "}";
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Deepest bracket nesting outside strings, stopping as soon as `limit` is passed. The parser
// and printer recurse per level, so depth is refused before either sees the text.
bool nesting_exceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

struct ParsedRequest {
  Json id;  // null when absent
  std::string method;
  Json params;
};

// The document builder, refusing a key repeated at the top level of the request object.
class RequestSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit RequestSax(Json& doc) : Base(doc, true) {}

  bool start_object(std::size_t n) { return ++depth_, Base::start_object(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool start_array(std::size_t n) { return ++depth_, Base::start_array(n); }
  bool end_array() { return --depth_, Base::end_array(); }
  bool key(Json::string_t& k) {
    if (depth_ == 1 && duplicate.empty()) {
      if (std::find(seen_.begin(), seen_.end(), k) != seen_.end()) duplicate = k;
      else seen_.push_back(k);
    }
    return Base::key(k);
  }

  std::string duplicate;

 private:
  size_t depth_ = 0;
  std::vector<std::string> seen_;
};

// The request form: an object with string "jsonrpc" and "method", any "id" and "params";
// a repeated key at the top level is refused like any other malformed request.
core::Result<ParsedRequest> parse_request(std::string_view line) {
  if (nesting_exceeds(line, kMaxJsonDepth)) {
    return core::invalid_input(fmt("nesting deeper than {} levels", static_cast<uint64_t>(kMaxJsonDepth)));
  }
  Json doc;
  RequestSax sax(doc);
  try {
    Json::sax_parse(line, &sax);
  } catch (const Json::exception& e) {
    return core::invalid_input(e.what());
  }
  if (!sax.duplicate.empty()) return core::invalid_input(fmt("duplicate field `{}`", sax.duplicate));
  if (!doc.is_object()) return core::invalid_input("a request must be a JSON object");
  auto jsonrpc = doc.find("jsonrpc");
  if (jsonrpc == doc.end()) return core::invalid_input("missing field `jsonrpc`");
  if (!jsonrpc->is_string()) return core::invalid_input("field `jsonrpc` must be a string");
  auto method = doc.find("method");
  if (method == doc.end()) return core::invalid_input("missing field `method`");
  if (!method->is_string()) return core::invalid_input("field `method` must be a string");
  ParsedRequest req;
  req.method = method->get<std::string>();
  if (auto id = doc.find("id"); id != doc.end()) req.id = std::move(*id);
  if (auto params = doc.find("params"); params != doc.end()) req.params = std::move(*params);
  return req;
}

Json initialize_result() {
  return Json{{"capabilities", {{"tools", Json::object()}}},
              {"protocolVersion", kProtocolVersion},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

// The method's result, or (code, message).
struct MethodOutcome {
  std::optional<Json> result;
  int code = 0;
  std::string message;
};

MethodOutcome run_method(const ParsedRequest& req) {
  if (req.method == "initialize") return {initialize_result(), 0, {}};
  if (req.method == "ping") return {Json::object(), 0, {}};
  if (req.method == "tools/list") return {Json{{"tools", tool_list()}}, 0, {}};
  if (req.method == "tools/call") {
    std::string name;
    Json arguments;
    if (req.params.is_object()) {
      if (auto n = req.params.find("name"); n != req.params.end() && n->is_string()) name = n->get<std::string>();
      if (auto a = req.params.find("arguments"); a != req.params.end()) arguments = *a;
    }
    core::Result<Json> value = call_tool(name, arguments);
    if (!value) {
      const std::string& text = value.error().message;
      const bool unknown = text.compare(0, 12, "Unknown tool") == 0;
      return {std::nullopt, unknown ? kMethodNotFound : kInvalidParams, text};
    }
    std::string pretty;
    try {
      pretty = value->dump(2);
    } catch (const std::exception& e) {
      return {std::nullopt, kInternalError, fmt(kMsgSerialize, e.what())};
    }
    return {Json{{"content", Json::array({Json{{"text", std::move(pretty)}, {"type", "text"}}})}}, 0, {}};
  }
  return {std::nullopt, kMethodNotFound, fmt(kMsgMethodNotFound, req.method)};
}

}  // namespace

std::optional<std::string> handle_request_line(std::string_view line) {
  core::Result<ParsedRequest> req = parse_request(line);
  if (!req) return error_line("null", kParseError, fmt(kMsgParse, req.error().message));
  if (req->id.is_null() || req->method == "notifications/initialized") {
    // Notifications are still run (a tool call may clear the cache); only the answer is dropped.
    if (req->method != "notifications/initialized") {
      try {
        (void)run_method(*req);
      } catch (...) {
      }
    }
    return std::nullopt;
  }
  const std::string id = dump_compact(req->id);
  try {
    MethodOutcome out = run_method(*req);
    if (!out.result) return error_line(id, out.code, out.message);
    std::string text;
    try {
      text = out.result->dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return error_line(id, kInternalError, fmt(kMsgSerialize, e.what()));
    }
    return result_line(id, text);
  } catch (const std::exception& e) {
    return error_line(id, kInternalError, fmt(kMsgInternal, e.what()));
  } catch (...) {
    return error_line(id, kInternalError, fmt(kMsgInternal, "unknown failure"));
  }
}

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Requests are mostly ASCII: skip to the first byte with its high bit set, a word at a time.
  size_t i = 0;
  for (uint64_t w; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  out.append(s.data(), i);
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal valid prefix of a broken sequence becomes one replacement character.
    size_t k = 1;
    while (k <= need && i + k < n) {
      const unsigned char c = p[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == need + 1) {
      out.append(s.data() + i, k);
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

size_t default_worker_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 4;
}

namespace {

// Request lines waiting for a worker. Closing is a flag rather than markers in the line queue:
// no line can be taken for it, and setting it allocates nothing, so shut-down cannot fail.
struct RequestQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closing = false;   // guarded by mutex: workers stop once the lines are gone
  bool poisoned = false;  // guarded by mutex
};

void write_all(int fd, std::string_view text, bool& broken) {
  while (!text.empty() && !broken) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = true;  // the client has gone: answers are dropped from now on
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Gathers whole lines into one buffer of fixed capacity; a line that does not fit goes out on
// its own. Once the client has gone, everything is dropped.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {
    try {
      buf_.reserve(kCapacity);
    } catch (...) {
      // Without a buffer every line goes out on its own.
    }
  }
  void line(std::string_view text) {
    if (buf_.size() + text.size() + 1 > buf_.capacity()) flush();
    if (text.size() + 1 > buf_.capacity()) {
      write_all(fd_, text, broken_);
      write_all(fd_, "\n", broken_);
      return;
    }
    buf_ += text;
    buf_ += '\n';
  }
  void flush() {
    write_all(fd_, buf_, broken_);
    buf_.clear();
  }

 private:
  static constexpr size_t kCapacity = size_t{1} << 16;
  int fd_;
  bool broken_ = false;
  std::string buf_;
};

void write_warning(int fd, const std::string& line) {
  bool broken = false;
  write_all(fd, line + "\n", broken);
}

// The queue lock. A holder that leaves by an exception marks the queue poisoned; every later
// taker recovers it, says so on standard error and uses the queue unchanged.
class QueueLock {
 public:
  QueueLock(RequestQueue& q, const char* who, int err_fd)
      : q_(q), lock_(q.mutex), unwinding_(std::uncaught_exceptions()) {
    if (q_.poisoned) write_warning(err_fd, fmt(kMsgPoisoned, who));
  }
  ~QueueLock() {
    if (std::uncaught_exceptions() > unwinding_) q_.poisoned = true;
  }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  RequestQueue& q_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_;
};

void raise_peak(std::atomic<size_t>& peak, size_t value) {
  size_t seen = peak.load(std::memory_order_relaxed);
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Finished response lines: many senders (reader, workers), one receiver (the writer). Lines count
// as pending until written, so the bound covers what the writer holds too. Senders never wait;
// the reader waits for room before it takes the next request, so a client that does not read
// its answers stops being read instead of growing this without bound.
struct ResponseChannel {
  std::mutex mutex;
  std::condition_variable ready;    // the writer: a line, or no sender left
  std::condition_variable drained;  // the reader: room below the bound
  std::deque<std::string> lines;
  size_t pending_lines = 0;
  size_t pending_bytes = 0;
  size_t senders = 0;
  ServerStats* stats = nullptr;

  void send(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending_bytes += line.size() + 1;
      ++pending_lines;
      lines.push_back(std::move(line));
      raise_peak(stats->peak_pending_responses, pending_lines);
      raise_peak(stats->peak_pending_bytes, pending_bytes);
    }
    ready.notify_one();
  }
  void release_sender() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --senders;
    }
    ready.notify_one();
  }
  void wait_for_room(size_t max_lines, size_t max_bytes) {
    std::unique_lock<std::mutex> lock(mutex);
    if (pending_lines < max_lines && pending_bytes < max_bytes) return;
    stats->reader_pauses.fetch_add(1, std::memory_order_relaxed);
    drained.wait(lock, [&] { return pending_lines < max_lines && pending_bytes < max_bytes; });
  }
};

struct Server {
  ServerOptions options;
  size_t workers = 1;
  RequestQueue queue;
  ResponseChannel channel;
  ServerStats own_stats;

  // Takes every line waiting at once and writes them in arrival order, short lines gathered into
  // few write calls. Never throws, so that it always drains and the reader never waits forever.
  void writer() {
    LineWriter out(options.out_fd);
    std::deque<std::string> batch;
    std::unique_lock<std::mutex> lock(channel.mutex);
    for (;;) {
      channel.ready.wait(lock, [&] { return !channel.lines.empty() || channel.senders == 0; });
      if (channel.lines.empty()) return;
      batch.swap(channel.lines);
      lock.unlock();
      size_t bytes = 0;
      for (const std::string& line : batch) {
        bytes += line.size() + 1;
        out.line(line);
      }
      out.flush();
      const size_t lines = batch.size();
      batch.clear();
      lock.lock();
      channel.pending_lines -= lines;
      channel.pending_bytes -= bytes;
      channel.drained.notify_one();
    }
  }

  void worker() {
    for (;;) {
      std::string line;
      {
        QueueLock guard(queue, "queue (worker)", options.err_fd);
        queue.ready.wait(guard.lock(), [&] { return !queue.lines.empty() || queue.closing; });
        if (queue.lines.empty()) break;
        line = std::move(queue.lines.front());
        queue.lines.pop_front();
      }
      try {
        std::optional<std::string> response = handle_request_line(line);
        if (response) channel.send(std::move(*response));
      } catch (...) {
        // Only an exhausted allocator gets here (the answer was not sent): a short answer may
        // still fit, and the worker lives on either way.
        try {
          channel.send(error_line("null", kInternalError, fmt(kMsgInternal, "out of memory")));
        } catch (...) {
        }
      }
    }
    channel.release_sender();
  }

  void accept_line(std::string_view bytes) {
    std::string line = decode_utf8_lossy(bytes);
    if (is_blank(line)) return;
    channel.wait_for_room(options.max_pending_responses, options.max_pending_bytes);
    bool queued = false;
    try {
      QueueLock guard(queue, "queue (reader)", options.err_fd);
      if (queue.lines.size() < workers) {
        if (options.before_queue_append) options.before_queue_append();
        queue.lines.push_back(std::move(line));
        queued = true;
      }
    } catch (const std::exception& e) {
      channel.send(error_line("null", kInternalError, fmt(kMsgInternal, e.what())));
      return;
    } catch (...) {
      channel.send(error_line("null", kInternalError, fmt(kMsgInternal, "unknown failure")));
      return;
    }
    if (queued) queue.ready.notify_one();
    else channel.send(error_line("null", kInternalError, kMsgBusy));
  }

  void reject_long_line() {
    channel.wait_for_room(options.max_pending_responses, options.max_pending_bytes);
    channel.send(error_line("null", kLineTooLong, fmt(kMsgLineTooLong, static_cast<uint64_t>(kMaxLineBytes))));
  }

  // Frames lines; memory stays within one line limit plus one read buffer.
  void read_lines() {
    std::vector<char> buf(1 << 16);
    std::string current;
    bool discarding = false;
    for (;;) {
      const ssize_t n = ::read(options.in_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        const std::string_view part = chunk.substr(0, nl);
        if (!discarding) {
          current.append(part);
          if (current.size() + (nl == std::string_view::npos ? 0 : 1) > kMaxLineBytes) {
            discarding = true;
            std::string().swap(current);
          }
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (discarding) {
          reject_long_line();
          discarding = false;
        } else {
          accept_line(current);
          current.clear();
        }
      }
    }
    if (discarding) reject_long_line();
    else if (!current.empty()) accept_line(current);
  }

  void reader() {
    try {
      read_lines();
    } catch (...) {
      // Out of memory while framing: stop reading, as at the end of input, and drain.
      write_warning(options.err_fd, "[mcp_server] reading stopped: out of memory");
    }
    channel.release_sender();
  }

  // Requests still waiting are served before the workers stop.
  void stop_workers() {
    {
      QueueLock guard(queue, "queue (shutdown)", options.err_fd);
      queue.closing = true;
    }
    queue.ready.notify_all();
  }
};

void run_warm_up() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> signal = done->get_future();
  try {
    std::thread([done] {
      try {
        warm_up_backends();
      } catch (...) {
      }
      done->set_value();
    }).detach();
  } catch (...) {
    return;  // no thread: serve without the warm-up
  }
  signal.wait_for(std::chrono::seconds(5));
}

}  // namespace

void run_mcp_server(const ServerOptions& options) {
  if (options.warm_up) run_warm_up();
  Server s;
  s.options = options;
  s.options.max_pending_responses = std::max<size_t>(options.max_pending_responses, 1);
  s.options.max_pending_bytes = std::max<size_t>(options.max_pending_bytes, 1);
  s.workers = options.workers ? options.workers : default_worker_count();
  s.channel.stats = options.stats ? options.stats : &s.own_stats;
  s.channel.senders = s.workers + 1;

  std::thread writer;
  std::vector<std::thread> workers;
  try {
    writer = std::thread([&] { s.writer(); });
    for (size_t i = 0; i < s.workers; ++i) workers.emplace_back([&] { s.worker(); });
    std::thread reader([&] { s.reader(); });
    reader.join();
  } catch (...) {
    // A thread could not be started: whoever was never going to send is released, and the
    // threads that did start wind down as at the end of input.
    write_warning(options.err_fd, "[mcp_server] could not start its threads");
    std::lock_guard<std::mutex> lock(s.channel.mutex);
    s.channel.senders = workers.size();  // the reader never ran
  }
  s.stop_workers();
  for (std::thread& t : workers) t.join();
  if (writer.joinable()) {
    s.channel.ready.notify_one();
    writer.join();
  }
}

}  // namespace sylvix::server
