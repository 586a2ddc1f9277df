// Tool list, dispatcher, argument readers, decoder names, decoder cache, health record, timed
// decodes and the thirteen tools.
#include "server/tools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "algebraic/bp_osd.h"
#include "algebraic/lookup_table.h"
#include "bench/benchmark.h"
#include "bench/ler_benchmark.h"
#include "composite/auto_decoder.h"
#include "composite/cascade_decoder.h"
#include "core/format.h"
#include "core/utils.h"
#include "gpu/cuda_runtime.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "neural/hybrid_decoder.h"
#include "server/helper_pool.h"
#include "server/siphash.h"
#include "temporal/sliding_window.h"
#include "temporal/streaming.h"
#include "unionfind/batch.h"
#include "unionfind/fast_uf.h"
#include "unionfind/uf_core.h"

namespace sylvix::server {

namespace {

using core::fmt;
using core::invalid_input;
using core::Result;
using Bytes = std::vector<uint8_t>;

// Request limits the readers enforce before any decoder is built, so that one request cannot make
// the server allocate without bound.
constexpr uint64_t kMaxChecks = 1000000;
constexpr uint64_t kMaxEntries = 10000000;
constexpr uint64_t kMaxQubits = 1000000;
constexpr uint64_t kMaxBatch = 1000000;
constexpr uint64_t kMaxSamples = 1000000;
// Corrections in one batch answer: as many as the entries a request may list.
constexpr uint64_t kMaxBatchOutput = 10000000;
// The decoder cache holds at most this many entries, and the oldest inserted is evicted first (see
// find_or_build).
constexpr size_t kCacheCapacity = 64;

constexpr const char* kMsgMissingChecks = "{}: missing check_to_qubits";
constexpr const char* kMsgTooManyChecks = "{}: too many checks ({} > {})";
constexpr const char* kMsgTooManyEdges = "{}: too many edges ({} > {})";
constexpr const char* kMsgQubitsTooLarge = "{}: n_qubits too large ({} > {})";
constexpr const char* kMsgMissingSyndrome = "{}: missing or invalid syndrome";
constexpr const char* kMsgSyndromeLength = "Invalid params: syndrome length {} != n_checks {}";
constexpr const char* kMsgSyndromeBinary = "Invalid params: syndrome must be binary (0/1) \xE2\x80\x94 {}: found value {}";
constexpr const char* kMsgMissingFlat = "Missing or invalid syndromes_flat";
constexpr const char* kMsgMissingBatch = "{}: missing batch_size";
constexpr const char* kMsgBatchRange = "{}: batch_size must be in 1..={}";
constexpr const char* kMsgBatchOverflow = "Invalid params: batch_size * n_checks overflows";
constexpr const char* kMsgFlatLength = "Invalid params: syndromes_flat length {} != batch_size {} * n_checks {}";
constexpr const char* kMsgBatchOutput = "{}: batch output too large ({} > {})";
constexpr const char* kMsgFlatBinary = "Invalid params: syndromes_flat must be binary (0/1) \xE2\x80\x94 found value {}";
constexpr const char* kMsgEmptyDecoder = "Invalid params: decoder_type cannot be empty";
constexpr const char* kMsgUnknownDecoder = "Invalid params: Unknown decoder_type '{}'. Valid: {}";
constexpr const char* kMsgUnknownBpMethod = "Invalid params: Unknown bp_method '{}'. Valid: [\"exact\", \"min_sum\"]";
constexpr const char* kMsgUfHyperedge =
    "Invalid params: {} does not support hyperedge / qLDPC codes (qubits participating in >2 checks). Use Blossom, "
    "BeliefMatching, or BPOSD instead.";
constexpr const char* kMsgNoBatch =
    "batch_decode is not supported for decoder_type '{}'. Supported batch decoder types are: unionfind, "
    "fastunionfind, blossom, sparseblossom, bposd, beliefmatching, cascade, lookuptable.";
constexpr const char* kMsgCachePoisoned = "decoder cache lock poisoned: {}";
constexpr const char* kMsgEntryPoisoned = "decoder cache entry lock poisoned: {}";
constexpr const char* kMsgBudget = "Decode exceeded the tier timeout budget of {}s";
constexpr const char* kMsgSamplesTooLarge = "{}: n_samples too large ({} > {})";
constexpr const char* kMsgNoThread = "{}: could not start a decode thread";

// Every decoder name read_decoder_type accepts after trimming and lowercasing; the unknown-name
// error also prints this list in this order.
constexpr const char* kCanonicalNames[] = {
    "unionfind",        "fastunionfind",      "blossom",          "sparseblossom",  "bposd",
    "cascade",          "hybrid",             "lookuptable",      "slidingwindow",  "streaming",
    "auto",             "batchdecoder",       "cpubatchdecoder",  "cudabatchdecoder", "openclbatchdecoder",
    "neuralpredecoder", "gnnpredecoder",      "beliefmatching"};

// ---- tool list ------------------------------------------------------------------------------

Json int_lists() {
  return Json{{"type", "array"}, {"items", Json{{"type", "array"}, {"items", Json{{"type", "integer"}}}}}};
}
Json int_list() { return Json{{"type", "array"}, {"items", Json{{"type", "integer"}}}}; }
Json typed(const char* t) { return Json{{"type", t}}; }
Json typed(const char* t, const char* description) { return Json{{"type", t}, {"description", description}}; }

// The input schema gets a "required" array only when some arguments are required, so argument-less
// tools advertise just an object type with empty properties.
Json tool(const char* name, const char* description, Json properties, std::vector<const char*> required = {}) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// ---- argument readers -----------------------------------------------------------------------

const Json* arg(const Json& args, const char* key) {
  // Yields null when the arguments are not an object or lack the key; the pointer refers into args
  // and is valid only while args lives.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<uint64_t> non_negative(const Json* v) {
  // Only a JSON integer held as unsigned counts, so negative numbers, fractions, strings and null
  // all read as absent and callers fall back to their defaults.
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  return std::nullopt;
}

Result<core::CheckList> read_checks(const Json& args, std::string_view tool) {
  const Json* v = arg(args, "check_to_qubits");
  if (!v || !v->is_array()) return invalid_input(fmt(kMsgMissingChecks, tool));
  if (v->size() > kMaxChecks) return invalid_input(fmt(kMsgTooManyChecks, tool, v->size(), kMaxChecks));
  // Two passes: the first checks the shape and totals the entries before anything is allocated, so
  // an oversized request is refused by count alone; the second copies the indices.
  uint64_t entries = 0;
  for (const Json& check : *v) {
    if (!check.is_array()) return invalid_input(fmt(kMsgMissingChecks, tool));
    entries += check.size();
  }
  if (entries > kMaxEntries) return invalid_input(fmt(kMsgTooManyEdges, tool, entries, kMaxEntries));
  core::CheckList checks;
  checks.offsets.reserve(v->size() + 1);
  checks.qubits.reserve(entries);
  for (const Json& check : *v) {
    for (const Json& q : check) {
      // An index must be a non-negative integer that fits in 32 bits; any other entry refuses the
      // whole list with the same missing-checks message.
      if (!q.is_number_unsigned() || q.get<uint64_t>() > 0xFFFFFFFFull) {
        return invalid_input(fmt(kMsgMissingChecks, tool));
      }
      checks.qubits.push_back(static_cast<uint32_t>(q.get<uint64_t>()));
    }
    // Each check records where its indices end in the flat qubit array.
    checks.offsets.push_back(checks.qubits.size());
  }
  return checks;
}

// Without `n_qubits` the width is inferred from the largest index, and bounded the same way: a
// single index near 2^32 would otherwise ask for gigabytes of correction.
Result<std::optional<uint64_t>> read_n_qubits(const Json& args, std::string_view tool, const core::CheckList& checks) {
  const std::optional<uint64_t> n = non_negative(arg(args, "n_qubits"));
  const uint64_t width = core::given_or_inferred_n_qubits(checks, n, 0);
  if (width > kMaxQubits) return invalid_input(fmt(kMsgQubitsTooLarge, tool, width, kMaxQubits));
  // Returns the given n_qubits, still absent when none was given, not the width; the width is only
  // bounded here. Example: no n_qubits and a check naming qubit 2000000 infers a width above
  // 1000000 and fails.
  return n;
}

// A list of integers in 0..255, or nothing.
std::optional<Bytes> byte_list(const Json* v) {
  // Any element that is not an integer in 0..255 makes the whole list absent rather than
  // truncated, and callers report it as missing or invalid.
  if (!v || !v->is_array()) return std::nullopt;
  Bytes out;
  out.reserve(v->size());
  for (const Json& x : *v) {
    if (!x.is_number_unsigned() || x.get<uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(x.get<uint64_t>()));
  }
  return out;
}

// 0 for an empty list, so an empty syndrome passes the binary check.
uint8_t largest(const Bytes& b) { return b.empty() ? 0 : *std::max_element(b.begin(), b.end()); }

Result<Bytes> read_syndrome(const Json& args, std::string_view tool, const core::CheckList& checks) {
  std::optional<Bytes> s = byte_list(arg(args, "syndrome"));
  // Checked in order: present, then as long as the number of checks, then every value 0 or 1. For
  // example, [0,2] against two checks fails only on the last test and reports value 2.
  if (!s) return invalid_input(fmt(kMsgMissingSyndrome, tool));
  if (s->size() != checks.n_checks()) return invalid_input(fmt(kMsgSyndromeLength, s->size(), checks.n_checks()));
  if (largest(*s) > 1) return invalid_input(fmt(kMsgSyndromeBinary, tool, largest(*s)));
  return std::move(*s);
}

Result<uint64_t> read_batch_size(const Json& args, std::string_view tool) {
  const std::optional<uint64_t> b = non_negative(arg(args, "batch_size"));
  if (!b) return invalid_input(fmt(kMsgMissingBatch, tool));
  // Zero is refused as well as anything above one million.
  if (*b == 0 || *b > kMaxBatch) return invalid_input(fmt(kMsgBatchRange, tool, kMaxBatch));
  return *b;
}

std::string trim_lower(std::string_view s) {
  // ASCII only: surrounding whitespace is trimmed, capitals are lowered and '-' becomes '_'. Other
  // bytes, including non-ASCII ones, pass through unchanged.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

std::string valid_names() {
  std::string out = "[";
  for (const char* n : kCanonicalNames) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += n;
    out += '"';
  }
  return out + "]";
}

Result<std::string> read_decoder_type(const Json& args, const char* fallback) {
  const Json* v = arg(args, "decoder_type");
  // A decoder_type that is not a string counts as absent, so the tool's default name is used. The
  // unknown-name error quotes the text as given, before trimming.
  const std::string given = v && v->is_string() ? v->get<std::string>() : std::string(fallback);
  const std::string name = trim_lower(given);
  if (name.empty()) return invalid_input(kMsgEmptyDecoder);
  for (const char* n : kCanonicalNames) {
    // Returns the canonical spelling, so " Blossom " comes back as "blossom".
    if (name == n) return name;
  }
  return invalid_input(fmt(kMsgUnknownDecoder, given, valid_names()));
}

Result<bool> read_exact_bp(const Json& args) {
  const Json* v = arg(args, "bp_method");
  // Absent or non-string means exact. The two accepted words match only exactly, with no trimming
  // or case folding.
  if (!v || !v->is_string()) return true;
  const std::string& s = v->get_ref<const std::string&>();
  if (s == "exact") return true;
  if (s == "min_sum") return false;
  return invalid_input(fmt(kMsgUnknownBpMethod, s));
}

// Some qubit index in three or more check entries (repeats within a check included). Counts in
// a per-thread array while the indices are within the qubit limit (the usual case), else sorts.
bool hyperedge_test(const core::CheckList& checks) {
  uint32_t largest = 0;
  for (uint32_t q : checks.qubits) largest = std::max(largest, q);
  // A count array for indices at or above the qubit limit would be too large. Instead, a sorted
  // copy is scanned for any value equal to the one two places earlier, which means three
  // occurrences.
  if (largest >= kMaxQubits) {
    std::vector<uint32_t> sorted(checks.qubits);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 2; i < sorted.size(); ++i) {
      if (sorted[i] == sorted[i - 2]) return true;
    }
    return false;
  }
  // The array persists per thread and only grows. The second loop resets exactly the slots the
  // first touched, so every call starts from zeros without clearing the whole array.
  thread_local std::vector<uint8_t> count;
  if (count.size() <= largest) count.resize(largest + 1, 0);
  bool found = false;
  for (uint32_t q : checks.qubits) found |= ++count[q] == 3;  // a byte wraps only after passing 3
  for (uint32_t q : checks.qubits) count[q] = 0;
  return found;
}

uint64_t inferred_width(const core::CheckList& checks) {
  // Used as a batch answer's width when n_qubits is absent.
  return core::given_or_inferred_n_qubits(checks, std::nullopt, 1);
}

std::optional<uint32_t> narrow(std::optional<uint64_t> n) {
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);  // readers keep it at or below 1000000
}

// ---- results --------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

Json elapsed_ms(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // JSON has no representation for a non-finite number, so such a duration is reported as null.
  return std::isfinite(ms) ? Json(ms) : Json(nullptr);
}

// Every check's parity over the correction (indices beyond it skipped) agrees with the syndrome's low bit.
bool faithful_row(const core::CheckList& checks, const uint8_t* correction, size_t width, const uint8_t* syndrome) {
  for (size_t c = 0; c < checks.n_checks(); ++c) {
    uint8_t parity = 0;
    for (uint32_t q : checks.check(c)) {
      if (q < width) parity ^= correction[q] & 1;
    }
    // Only the syndrome's low bit is compared; with no checks the loop never runs and the row
    // counts as faithful.
    if (parity != (syndrome[c] & 1)) return false;
  }
  return true;
}

// Counts odd bytes; used both for the correction weight and for the number of defects.
uint64_t low_bits(const Bytes& b) {
  uint64_t n = 0;
  for (uint8_t x : b) n += x & 1;
  return n;
}

// Maps a display name to the tier reported with each single decode; LookupTable, Auto, Streaming,
// SlidingWindow and any other name fall to 5. This numbering is separate from the seven tiers of
// backend_health.
int backend_tier(std::string_view display) {
  if (display == "BPOSD") return 1;
  if (display == "Blossom" || display == "SparseBlossom") return 2;
  if (display == "Hybrid" || display == "Cascade" || display == "HybridCascade") return 3;
  if (display == "UnionFind" || display == "FastUnionFind") return 4;
  return 5;
}

Json single_result(const core::CheckList& checks, const Bytes& syndrome, const Bytes& correction,
                   std::string_view display, Clock::time_point start, bool cache_hit) {
  Json out;
  out["correction"] = correction;
  // Reports the correction's own length, not the requested width.
  out["n_qubits"] = correction.size();
  out["n_checks"] = checks.n_checks();
  out["decoder_used"] = display;
  out["backend_tier"] = backend_tier(display);
  out["elapsed_ms"] = elapsed_ms(start);
  out["correction_weight"] = low_bits(correction);
  out["n_defects"] = low_bits(syndrome);
  // faithful is recomputed here from the syndrome and the returned correction, independent of what
  // the decoder claims.
  out["faithful"] = faithful_row(checks, correction.data(), correction.size(), syndrome.data());
  out["cache_hit"] = cache_hit;
  return out;
}

// ---- decoder names --------------------------------------------------------------------------

struct NameInfo {
  const char* display;
  int budget_s;  // 0: not timed
};

// Names without their own line get the UnionFind display and a 2 s budget, which also makes
// build_for treat them as union-find; these include unionfind and the batch and predecoder names.
// Streaming and slidingwindow have budget 0, since decode_single runs them untimed.
NameInfo name_info(std::string_view n) {
  if (n == "fastunionfind") return {"FastUnionFind", 2};
  if (n == "blossom") return {"Blossom", 5};
  if (n == "sparseblossom") return {"SparseBlossom", 2};
  if (n == "bposd" || n == "beliefmatching") return {"BPOSD", 10};
  if (n == "cascade") return {"Cascade", 5};
  if (n == "hybrid") return {"Hybrid", 5};
  if (n == "lookuptable") return {"LookupTable", 2};
  if (n == "auto") return {"Auto", 10};
  if (n == "streaming") return {"Streaming", 0};
  if (n == "slidingwindow") return {"SlidingWindow", 0};
  return {"UnionFind", 2};
}

// ---- test seams ------------------------------------------------------------------------------

struct TestHookState {
  // The length of one budget second in nanoseconds, 1 s by default; tests shorten it so that
  // budgets expire quickly. Every field is atomic so that hooks can be set while workers read
  // them.
  std::atomic<int64_t> budget_second_ns{1000000000};
  std::atomic<void (*)()> before_decode{nullptr};
  std::atomic<core::Result<std::string> (*)()> ler_report{nullptr};

  std::chrono::nanoseconds budget_second() const {
    return std::chrono::nanoseconds(budget_second_ns.load(std::memory_order_relaxed));
  }
};

TestHookState& test_hooks() {
  // A function-local static, initialised once on first use.
  static TestHookState s;
  return s;
}

void run_decode_hook() {
  // A test hook run on the helper thread just before each timed decode, for example to make one
  // stall or throw.
  if (void (*hook)() = test_hooks().before_decode.load()) hook();
}

// ---- health record --------------------------------------------------------------------------

struct Health {
  // Guards the fields below; warm_up_backends writes them, and the health tool and budget lookups
  // read them.
  std::mutex mutex;
  bool poisoned = false;
  bool prewarmed = false;
  // Warm-up times in microseconds, keyed by backend names such as SPARSE_BLOSSOM.
  std::vector<std::pair<std::string, double>> latencies;
};

Health& health() {
  static Health* h = new Health;  // lives past detached threads at exit
  return *h;
}

struct HealthCopy {
  bool prewarmed = false;
  std::vector<std::pair<std::string, double>> latencies;
};

HealthCopy read_health() {
  Health& h = health();
  std::lock_guard<std::mutex> lock(h.mutex);
  // A poisoned record reads as not prewarmed and with no latencies.
  if (h.poisoned) return {};
  return {h.prewarmed, h.latencies};
}

bool prewarmed() {
  Health& h = health();
  std::lock_guard<std::mutex> lock(h.mutex);
  return !h.poisoned && h.prewarmed;
}

// Whole seconds that a single decode with this canonical name may run before its call gives up.
int decode_budget_seconds(std::string_view canonical_name) {
  const NameInfo info = name_info(canonical_name);
  // The sparse matcher's first decodes are slow until the warm-up has run.
  if (std::string_view(info.display) == "SparseBlossom") return prewarmed() ? 2 : 30;
  // Every other name keeps its name_info budget, for example 5 s for blossom and 10 s for bposd
  // and auto.
  return info.budget_s;
}

// ---- decoder cache --------------------------------------------------------------------------

struct UnionFindGraph {
  core::DecodingGraph graph;
  // Selects the per-thread scratch decoder instead of a one-shot decode over the same graph.
  bool fast = false;
};

using AnyDecoder = std::variant<UnionFindGraph, matching::BlossomDecoder, matching::SparseBlossomDecoder,
                                algebraic::BpOsdDecoder, composite::CascadeDecoder, neural::HybridDecoder,
                                algebraic::LookupTableDecoder, composite::AutoDecoder>;

struct CacheEntry {
  std::mutex mutex;  // the entry lock: one decode at a time
  // Set when a decode throws under the entry lock. From then on the entry refuses every decode
  // until it leaves the cache, after which the next request builds a fresh one.
  bool poisoned = false;
  AnyDecoder decoder;
  explicit CacheEntry(AnyDecoder d) : decoder(std::move(d)) {}
};

struct DecoderCache {
  // Guards map and order and is held across a whole decoder build, so concurrent builds run one at
  // a time.
  std::mutex mutex;
  // Set when anything throws under the cache lock. Nothing in this file clears it, and while it is
  // set both lookups and clear_decoder_cache fail.
  bool poisoned = false;
  // Keyed by the 64-bit fingerprint alone. Entries are shared, so one evicted or cleared while a
  // decode holds it stays alive until that decode ends.
  std::unordered_map<uint64_t, std::shared_ptr<CacheEntry>> map;
  // Fingerprints in insertion order; a hit does not move its key, so eviction is first in, first
  // out.
  std::deque<uint64_t> order;
};

DecoderCache& cache() {
  static DecoderCache* c = new DecoderCache;  // lives past detached threads at exit
  return *c;
}

Result<Bytes> decode_with(AnyDecoder& any, const Bytes& syndrome) {
  struct Visit {
    const Bytes& s;
    Result<Bytes> operator()(UnionFindGraph& d) {
      if (d.fast) return uf::thread_scratch_decode(d.graph, s);
      return uf::decode_one_shot(d.graph, s);
    }
    Result<Bytes> operator()(matching::BlossomDecoder& d) { return matching::blossom_decode(d, d.graph, s); }
    Result<Bytes> operator()(matching::SparseBlossomDecoder& d) { return matching::sparse_decode(d, s); }
    Result<Bytes> operator()(algebraic::BpOsdDecoder& d) { return algebraic::bp_osd_decode(d, s); }
    Result<Bytes> operator()(composite::CascadeDecoder& d) { return composite::cascade_decode(d, s); }
    Result<Bytes> operator()(neural::HybridDecoder& d) { return neural::decode_hybrid(d, s); }
    Result<Bytes> operator()(algebraic::LookupTableDecoder& d) { return algebraic::lut_decode(d, s); }
    Result<Bytes> operator()(composite::AutoDecoder& d) { return composite::auto_decode(d, s); }
  };
  // There is one overload for each variant alternative, as std::visit requires; the decoder is
  // passed by non-const reference, and callers hold the entry lock around this call.
  return std::visit(Visit{syndrome}, any);
}

// Everything besides the checks and n_qubits that selects or shapes a cached decoder;
// decode_single fills it.
struct Config {
  std::string name;
  uint64_t distance = 5;
  double noise_rate = 0.01;
  bool qldpc = false;
  // True only for an explicit is_qldpc true, whereas qldpc may also be true merely because a
  // hyperedge was found.
  bool is_qldpc_given_true = false;
  bool hyperedge = false;
  uint64_t osd_order = 0;
  bool exact_bp = true;
};

Result<AnyDecoder> build_for(const Config& cfg, const core::CheckList& checks, std::optional<uint64_t> n_qubits) {
  const std::string& n = cfg.name;
  // Taken for fastunionfind and for every name name_info maps to UnionFind. A hyperedge, or an
  // explicit is_qldpc true, refuses union-find before any graph is built.
  if (n == "fastunionfind" || std::string_view(name_info(n).display) == "UnionFind") {
    const bool fast = n == "fastunionfind";
    if (cfg.is_qldpc_given_true || cfg.hyperedge) {
      return invalid_input(fmt(kMsgUfHyperedge, fast ? "FastUnionFind" : "UnionFind"));
    }
    auto g = core::build_decoding_graph(checks, narrow(n_qubits), core::HyperedgePolicy::kReject);
    if (!g) return g.take_error();
    return AnyDecoder(UnionFindGraph{std::move(*g), fast});
  }
  auto wrap = [](auto r) -> Result<AnyDecoder> {
    if (!r) return r.take_error();
    return AnyDecoder(std::move(*r));
  };
  if (n == "blossom") return wrap(matching::build_blossom(checks, n_qubits, std::nullopt));
  if (n == "sparseblossom") return wrap(matching::build_sparse_blossom(checks, n_qubits, std::nullopt));
  if (n == "bposd" || n == "beliefmatching") {
    // The noise prior is kept at 1e-6 or more, and a NaN rate becomes 1e-6; for example,
    // noise_rate 0 builds with 1e-6.
    const double p = std::isnan(cfg.noise_rate) ? 1e-6 : std::max(cfg.noise_rate, 1e-6);
    return wrap(algebraic::build_bp_osd(checks, n_qubits, p,
                                        cfg.exact_bp ? algebraic::BpMethod::kExact : algebraic::BpMethod::kMinSum,
                                        cfg.osd_order));
  }
  if (n == "cascade") return wrap(composite::build_cascade_blossom(checks, n_qubits, std::nullopt, std::nullopt));
  if (n == "hybrid") {
    return wrap(neural::build_hybrid(checks, n_qubits, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt));
  }
  if (n == "lookuptable") return wrap(algebraic::build_lookup_table_decoder(checks, narrow(n_qubits)));
  // Only auto reaches this line: every other accepted name is handled above, or, for streaming and
  // slidingwindow, before build_for is called.
  return wrap(composite::build_auto(checks, n_qubits, cfg.distance, 1, cfg.qldpc, cfg.noise_rate));
}

// A variable's value when it is set and valid UTF-8 text.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Returns a view into the environment's own storage; an unset variable and one that is not valid
  // UTF-8 both read as absent.
  if (!v) return std::nullopt;
  try {
    (void)Json(std::string(v)).dump();  // refuses invalid UTF-8
  } catch (...) {
    return std::nullopt;
  }
  return v;
}

uint64_t fingerprint(const Config& cfg, const core::CheckList& checks, std::optional<uint64_t> n_qubits) {
  // With a fixed key, the same configuration gives the same fingerprint in every run.
  SipHash13 h(0, 0);
  h.write_u64(checks.n_checks());
  for (size_t c = 0; c < checks.n_checks(); ++c) {
    const auto q = checks.check(c);
    // Each check's length is written before its indices, so grouping the same indices differently
    // changes the stream: {{0,1},{2}} and {{0},{1,2}} hash apart.
    h.write_u64(q.size());
    for (uint32_t x : q) h.write_u32(x);
  }
  // A presence flag keeps an absent n_qubits distinct from every given value.
  h.write_u64(n_qubits ? 1 : 0);
  if (n_qubits) h.write_u64(*n_qubits);
  h.write(cfg.name);
  // The 0xFF after the name, and after each variable below, ends each text field with a byte valid
  // UTF-8 never contains, so adjacent texts cannot run together.
  h.write_u8(0xFF);
  h.write_u64(cfg.distance);
  h.write_u8(cfg.qldpc ? 1 : 0);
  h.write_u64(cfg.osd_order);
  h.write_u8(cfg.exact_bp ? 1 : 0);
  // The blossom tuning variables are part of the key, so changing one builds a new decoder instead
  // of reusing one. An unset or non-UTF-8 variable contributes only its separator.
  for (const char* var : {"SYLVIX_BLOSSOM_K_MULT", "SYLVIX_BLOSSOM_INTRA_PAR", "SYLVIX_BLOSSOM_INTRA_THREADS"}) {
    if (const auto v = env_text(var)) h.write(*v);
    h.write_u8(0xFF);
  }
  return h.finish();
}

struct CacheLookup {
  std::shared_ptr<CacheEntry> entry;
  bool hit = false;
};

Result<CacheLookup> find_or_build(const Config& cfg, const core::CheckList& checks, std::optional<uint64_t> n_qubits) {
  // The fingerprint is computed before the cache lock is taken.
  const uint64_t fp = fingerprint(cfg, checks, n_qubits);
  DecoderCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.poisoned) return invalid_input(fmt(kMsgCachePoisoned, "a previous holder failed while building a decoder"));
  // A hit returns the shared entry as it is; decodes on it are serialized by the entry's own lock,
  // not this one.
  if (auto it = c.map.find(fp); it != c.map.end()) return CacheLookup{it->second, true};
  try {
    // Eviction runs before the build, so an entry may be dropped even when the build then fails.
    // If the order list is empty while the map is still full, the whole map is cleared.
    while (c.map.size() >= kCacheCapacity) {
      if (c.order.empty()) {
        c.map.clear();
        break;
      }
      c.map.erase(c.order.front());
      c.order.pop_front();
    }
    Result<AnyDecoder> built = build_for(cfg, checks, n_qubits);
    if (!built) return built.take_error();
    auto entry = std::make_shared<CacheEntry>(std::move(*built));
    c.map.emplace(fp, entry);
    c.order.push_back(fp);
    return CacheLookup{std::move(entry), false};
  } catch (...) {
    // Any exception under the lock, from eviction or from the build, marks the cache poisoned
    // before it propagates; a build that returns an error does not.
    c.poisoned = true;
    throw;
  }
}

// Runs `work` on a helper thread and waits for it until `budget_s` budget seconds have passed.
// An overrun decode is left to finish on its helper; its result is dropped with the promise.
template <class T, class Work>
Result<T> timed(const char* tool, int budget_s, Work work) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> future = promise->get_future();
  // The deadline is fixed before the helper starts, so starting it counts against the budget; with
  // the default hook, budget 5 means five seconds from now.
  const auto deadline = Clock::now() + budget_s * test_hooks().budget_second();
  // The helper holds the only promise: a decode that throws drops it unsent, which ends the
  // wait at once instead of at the deadline.
  const bool started = run_on_helper([promise = std::move(promise), work = std::move(work)]() mutable {
    promise->set_value(work());
  });
  // No helper could be started, which is reported as a resource error rather than a timeout.
  if (!started) return core::resource_error(fmt(kMsgNoThread, tool));
  // On overrun the caller gets the budget error at once, while the work keeps running on its
  // helper.
  if (future.wait_until(deadline) != std::future_status::ready) return invalid_input(fmt(kMsgBudget, budget_s));
  try {
    return future.get();
  } catch (...) {
    return invalid_input(fmt(kMsgBudget, budget_s));
  }
}

Result<Bytes> timed_cached_decode(const char* tool, std::shared_ptr<CacheEntry> entry, Bytes syndrome, int budget_s) {
  // The lambda owns the entry and the syndrome, so both outlive this call if the decode overruns.
  return timed<Bytes>(tool, budget_s, [entry = std::move(entry), syndrome = std::move(syndrome)]() -> Result<Bytes> {
    // Taken on the helper, so a request queued behind an overrun decode on the same entry spends
    // its own budget waiting for this lock.
    std::lock_guard<std::mutex> lock(entry->mutex);
    if (entry->poisoned) return invalid_input(fmt(kMsgEntryPoisoned, "a previous decode failed while holding it"));
    try {
      run_decode_hook();
      return decode_with(entry->decoder, syndrome);
    } catch (...) {
      // Marks the entry before rethrowing, so every later decode on it fails with the poisoned
      // message.
      entry->poisoned = true;
      throw;
    }
  });
}

// ---- the decoding tools ---------------------------------------------------------------------

#define TRY_ASSIGN(var, expr)            \
  auto var##_r = (expr);                 \
  if (!var##_r) return var##_r.take_error(); \
  auto var = std::move(*var##_r)

Result<Json> decode_single(const char* tool, const Json& args, const char* default_name) {
  // The readers run in order and the first failure is returned: checks, then width limit, then
  // syndrome, then decoder name.
  TRY_ASSIGN(checks, read_checks(args, tool));
  TRY_ASSIGN(n_qubits, read_n_qubits(args, tool, checks));
  TRY_ASSIGN(syndrome, read_syndrome(args, tool, checks));
  TRY_ASSIGN(name, read_decoder_type(args, default_name));
  // Timing starts after the arguments are read, so elapsed_ms covers the build or cache lookup
  // plus the decode.
  const auto start = Clock::now();
  const NameInfo info = name_info(name);
  // The temporal decoders are built fresh for every call with fixed parameters and run on this
  // thread, neither cached nor timed.
  if (name == "streaming" || name == "slidingwindow") {
    Result<Bytes> corr = invalid_input("");
    if (name == "streaming") {
      auto d = temporal::build_streaming(checks, narrow(n_qubits), 3, std::nullopt);
      if (!d) return d.take_error();
      corr = temporal::streaming_update(*d, syndrome);
    } else {
      auto d = temporal::build_sliding_window(checks, narrow(n_qubits), 4, 0.7, std::nullopt);
      if (!d) return d.take_error();
      corr = temporal::sliding_window_decode(*d, std::span<const uint8_t>(syndrome));
    }
    if (!corr) return corr.take_error();
    return single_result(checks, syndrome, *corr, info.display, start, false);
  }
  Config cfg;
  cfg.name = name;
  cfg.hyperedge = hyperedge_test(checks);
  const uint64_t estimate = core::estimate_distance(checks, narrow(n_qubits));
  // The requested distance, 5 when absent, is raised to the estimate; for example, distance 3 with
  // an estimate of 7 uses 7.
  cfg.distance = std::max<uint64_t>(non_negative(arg(args, "distance")).value_or(5), estimate);
  if (const Json* v = arg(args, "noise_rate"); v && v->is_number()) cfg.noise_rate = v->get<double>();
  const Json* q = arg(args, "is_qldpc");
  // An explicit boolean is_qldpc wins; otherwise a found hyperedge implies qLDPC.
  cfg.qldpc = q && q->is_boolean() ? q->get<bool>() : cfg.hyperedge;
  cfg.is_qldpc_given_true = q && q->is_boolean() && q->get<bool>();
  if (name == "bposd" || name == "beliefmatching") {
    // osd_order and bp_method are read only for the BP-OSD names, so other decoders keep the
    // Config defaults in their fingerprint whatever the request sends.
    cfg.osd_order = non_negative(arg(args, "osd_order")).value_or(cfg.qldpc ? 2 : 0);
    TRY_ASSIGN(exact, read_exact_bp(args));
    cfg.exact_bp = exact;
  }
  TRY_ASSIGN(found, find_or_build(cfg, checks, n_qubits));
  // The budget depends on the name and, for sparseblossom, on whether warm-up has run; a cache hit
  // is reported through cache_hit.
  TRY_ASSIGN(corr, timed_cached_decode(tool, found.entry, syndrome, decode_budget_seconds(name)));
  return single_result(checks, syndrome, corr, info.display, start, found.hit);
}

Result<Json> decode_blossom_tool(const Json& args) {
  const char* tool = "decode_syndrome_blossom";
  TRY_ASSIGN(checks, read_checks(args, tool));
  TRY_ASSIGN(n_qubits, read_n_qubits(args, tool, checks));
  TRY_ASSIGN(syndrome, read_syndrome(args, tool, checks));
  const auto start = Clock::now();
  // Built fresh on every call and never cached. Shared ownership lets the decoder outlive an
  // overrun, and its budget is a fixed 5 s.
  TRY_ASSIGN(decoder, matching::build_blossom(checks, n_qubits, std::nullopt));
  auto owned = std::make_shared<matching::BlossomDecoder>(std::move(decoder));
  TRY_ASSIGN(corr, timed<Bytes>(tool, 5, [owned, syndrome]() -> Result<Bytes> {
               run_decode_hook();
               return matching::blossom_decode(*owned, owned->graph, syndrome);
             }));
  return single_result(checks, syndrome, corr, "Blossom", start, false);
}

struct CascadeOutcome {
  Bytes correction;
  uint64_t prefilter_hits = 0;
  uint64_t escalations = 0;
};

Result<Json> decode_cascade_tool(const Json& args) {
  const char* tool = "decode_syndrome_cascade";
  TRY_ASSIGN(checks, read_checks(args, tool));
  TRY_ASSIGN(n_qubits, read_n_qubits(args, tool, checks));
  TRY_ASSIGN(syndrome, read_syndrome(args, tool, checks));
  // Passed through only when it is a non-negative integer; anything else leaves the builder's own
  // default.
  const std::optional<uint64_t> max_accept = non_negative(arg(args, "max_accept_weight"));
  const auto start = Clock::now();
  TRY_ASSIGN(decoder, composite::build_cascade_blossom(checks, n_qubits, std::nullopt, max_accept));
  auto owned = std::make_shared<composite::CascadeDecoder>(std::move(decoder));
  TRY_ASSIGN(out, timed<CascadeOutcome>(tool, 5, [owned, syndrome]() -> Result<CascadeOutcome> {
               run_decode_hook();
               CascadeOutcome o;
               o.correction = composite::cascade_decode(*owned, syndrome);
               // Read on the helper right after the decode; since the decoder is new for each
               // call, they describe this decode alone.
               o.prefilter_hits = owned->counters->prefilter_hits.load();
               o.escalations = owned->counters->escalations.load();
               return o;
             }));
  // Reported as HybridCascade, which backend_tier puts in tier 3.
  Json result = single_result(checks, syndrome, out.correction, "HybridCascade", start, false);
  result["prefilter_hits"] = out.prefilter_hits;
  result["escalations"] = out.escalations;
  return result;
}

struct BatchInput {
  core::CheckList checks;
  std::optional<uint64_t> n_qubits;
  Bytes flat;
  uint64_t batch = 0;
};

// Checked in order: checks, width, syndromes_flat as bytes, the batch_size range, the flat length
// against batch_size times checks, then the answer size.
Result<BatchInput> read_batch(const char* tool, const Json& args) {
  BatchInput in;
  TRY_ASSIGN(checks, read_checks(args, tool));
  in.checks = std::move(checks);
  TRY_ASSIGN(n_qubits, read_n_qubits(args, tool, in.checks));
  in.n_qubits = n_qubits;
  std::optional<Bytes> flat = byte_list(arg(args, "syndromes_flat"));
  if (!flat) return invalid_input(kMsgMissingFlat);
  in.flat = std::move(*flat);
  TRY_ASSIGN(batch, read_batch_size(args, tool));
  in.batch = batch;
  // Formed in 128 bits so that an overflow is detected rather than wrapped.
  unsigned __int128 product = static_cast<unsigned __int128>(batch) * in.checks.n_checks();
  if (product > UINT64_MAX) return invalid_input(kMsgBatchOverflow);
  if (in.flat.size() != static_cast<uint64_t>(product)) {
    return invalid_input(fmt(kMsgFlatLength, in.flat.size(), batch, in.checks.n_checks()));
  }
  // The answer lists batch_size corrections of the full width, however short the syndromes.
  const uint64_t output = batch * core::given_or_inferred_n_qubits(in.checks, in.n_qubits, 1);
  // Example: batch_size 1000 over a 20000-qubit width would answer 20000000 bytes, above the
  // 10000000 limit.
  if (output > kMaxBatchOutput) return invalid_input(fmt(kMsgBatchOutput, tool, output, kMaxBatchOutput));
  return in;
}

Json batch_result(const BatchInput& in, const Bytes& corrections, uint64_t width, std::string_view display,
                  Clock::time_point start) {
  // An answer of the wrong size is unfaithful without any row being checked. Otherwise rows are
  // checked in order, and the first failing row stops the scan.
  bool faithful = corrections.size() == in.batch * width;
  const size_t n_checks = in.checks.n_checks();
  for (uint64_t r = 0; faithful && r < in.batch; ++r) {
    // Row r of the corrections starts at r*width, and row r of the syndromes at r*n_checks.
    faithful = faithful_row(in.checks, corrections.data() + r * width, width, in.flat.data() + r * n_checks);
  }
  Json out;
  out["corrections_flat"] = corrections;
  out["n_qubits"] = width;
  out["n_checks"] = n_checks;
  out["batch_size"] = in.batch;
  out["decoder_used"] = display;
  out["elapsed_ms"] = elapsed_ms(start);
  out["faithful"] = faithful;
  return out;
}

Result<Json> batch_decode_tool(const Json& args) {
  const char* tool = "batch_decode";
  TRY_ASSIGN(in, read_batch(tool, args));
  // Every syndrome byte must be 0 or 1, tested over the whole flat list at once.
  if (largest(in.flat) > 1) return invalid_input(fmt(kMsgFlatBinary, largest(in.flat)));
  // Defaults to blossom; names without a branch below, such as hybrid, auto or streaming, are
  // refused.
  TRY_ASSIGN(name, read_decoder_type(args, "blossom"));
  const auto start = Clock::now();
  const uint8_t* syn = in.flat.data();
  const size_t batch = in.batch;
  Bytes out;
  const char* display = nullptr;
  // Batch decoders are built fresh for each call and run on the calling worker, neither cached nor
  // timed.
  if (name == "unionfind" || name == "fastunionfind") {
    TRY_ASSIGN(g, core::build_decoding_graph(in.checks, narrow(in.n_qubits), core::HyperedgePolicy::kReject));
    // Zero-filled to batch_size rows of the graph's width before the batch decoder writes into it.
    out.assign(batch * g.n_qubits, 0);
    uf::batch_core_decode(g, syn, batch, out.data());
    display = "BatchDecoder";
  } else if (name == "blossom") {
    TRY_ASSIGN(d, matching::build_blossom(in.checks, in.n_qubits, std::nullopt));
    out = matching::blossom_batch_decode(d, syn, batch);
    display = "Blossom";
  } else if (name == "sparseblossom") {
    TRY_ASSIGN(d, matching::build_sparse_blossom(in.checks, in.n_qubits, std::nullopt));
    out = matching::sparse_batch_decode(d, syn, batch);
    display = "SparseBlossom";
  } else if (name == "bposd" || name == "beliefmatching") {
    // osd_order defaults to 2 when a hyperedge is found, else 0; the noise prior here is a fixed
    // 0.01, not read from the request.
    const uint64_t order = non_negative(arg(args, "osd_order")).value_or(hyperedge_test(in.checks) ? 2 : 0);
    TRY_ASSIGN(exact, read_exact_bp(args));
    TRY_ASSIGN(d, algebraic::build_bp_osd(in.checks, in.n_qubits, 0.01,
                                          exact ? algebraic::BpMethod::kExact : algebraic::BpMethod::kMinSum, order));
    out = algebraic::bp_osd_decode_batch_parallel(d, in.flat, batch);
    display = "BPOSD";
  } else if (name == "cascade") {
    TRY_ASSIGN(d, composite::build_cascade_blossom(in.checks, in.n_qubits, std::nullopt, std::nullopt));
    TRY_ASSIGN(o, composite::cascade_batch_decode(d, in.flat, batch));
    out = std::move(o);
    display = "Cascade";
  } else if (name == "lookuptable") {
    TRY_ASSIGN(d, algebraic::build_lookup_table_decoder(in.checks, narrow(in.n_qubits)));
    out = algebraic::lut_batch_decode(d, in.flat, batch);
    display = "LookupTable";
  } else {
    return invalid_input(fmt(kMsgNoBatch, name));
  }
  // The reported width is the given n_qubits or the inferred one; a decoder answer of any other
  // size makes faithful false.
  const uint64_t width = in.n_qubits ? *in.n_qubits : inferred_width(in.checks);
  Json result = batch_result(in, out, width, display, start);
  result["n_defects_total"] = low_bits(in.flat);
  return result;
}

Result<Json> batch_blossom_tool(const Json& args) {
  const char* tool = "batch_decode_blossom";
  TRY_ASSIGN(in, read_batch(tool, args));
  const auto start = Clock::now();
  TRY_ASSIGN(d, matching::build_blossom(in.checks, in.n_qubits, std::nullopt));
  Bytes out = matching::blossom_batch_decode(d, in.flat.data(), in.batch);
  // Here the width is taken from the built decoder.
  return batch_result(in, out, d.n_qubits, "Blossom", start);
}

// ---- service tools --------------------------------------------------------------------------

Result<Json> parse_report(const std::string& text) {
  // The benchmark modules report JSON text; text that fails to parse becomes an invalid-input
  // error carrying the parser's message.
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return invalid_input(e.what());
  }
}

Result<Json> benchmark_tool(const Json& args) {
  const char* tool = "benchmark_decoder";
  TRY_ASSIGN(checks, read_checks(args, tool));
  TRY_ASSIGN(n_qubits, read_n_qubits(args, tool, checks));
  // Defaults are 1000 samples, seed 42, physical error 0.01 and the blossom decoder; a non-numeric
  // phys_error also falls back to 0.01.
  const uint64_t n_samples = non_negative(arg(args, "n_samples")).value_or(1000);
  if (n_samples > kMaxSamples) return invalid_input(fmt(kMsgSamplesTooLarge, tool, n_samples, kMaxSamples));
  const uint64_t seed = non_negative(arg(args, "seed")).value_or(42);
  const Json* pe = arg(args, "phys_error");
  const double phys_error = pe && pe->is_number() ? pe->get<double>() : 0.01;
  TRY_ASSIGN(name, read_decoder_type(args, "blossom"));
  TRY_ASSIGN(suite, bench::build_suite(checks, n_qubits, n_samples, seed, phys_error, name));
  TRY_ASSIGN(report, bench::run_suite(suite));
  return parse_report(bench::suite_report_json(report));
}

Result<Json> ler_tool() {
  // When set, a test hook supplies the report text instead of the full benchmark run.
  if (auto report = test_hooks().ler_report.load()) {
    TRY_ASSIGN(text, report());
    return parse_report(text);
  }
  TRY_ASSIGN(results, bench::ler_run_all());
  return parse_report(bench::ler_json(results));
}

Json decoder_info() {
  return Json{{"version", "1.0.0"},
              {"decoder_types",
               {"UnionFind", "FastUnionFind", "Blossom", "SparseBlossom", "SlidingWindow", "Streaming", "LookupTable",
                "BPOSD", "NeuralPredecoder", "GNNPredecoder", "HybridDecoder", "HybridCascade", "AutoDecoder"}},
              {"capabilities",
               {"decode", "batch_decode", "parallel_batch_decode", "benchmark", "logical_error_rate", "grpc", "mcp",
                "metrics", "cuda", "opencl"}}};
}

Json backend_health() {
  // Tier 1 follows CUDA availability, and the active tier is 1 with CUDA, else 6; the other tiers'
  // flags are fixed.
  const bool gpu = gpu::cuda_available();
  // A copy is taken under the health lock, so the lock is not held while the JSON is built.
  const HealthCopy h = read_health();
  // Looks up a warm-up latency by backend name; a name warm-up did not record, or a non-finite
  // time, gives null.
  auto latency = [&](std::string_view name) -> Json {
    for (const auto& [n, us] : h.latencies) {
      if (n == name) return std::isfinite(us) ? Json(us) : Json(nullptr);
    }
    return nullptr;
  };
  Json tiers = Json::array();
  tiers.push_back({{"tier", 1}, {"name", "CUDA_BPOSD"}, {"available", gpu}, {"probed", true}});
  tiers.push_back({{"tier", 2}, {"name", "OPENCL_BATCH"}, {"available", false}, {"probed", true}});
  tiers.push_back({{"tier", 3}, {"name", "CPU_POOL_BATCH"}, {"available", true}, {"probed", true}});
  tiers.push_back({{"tier", 4}, {"name", "SPARSE_BLOSSOM"}, {"available", true},
                   {"warmup_latency_us", latency("SPARSE_BLOSSOM")}});
  tiers.push_back({{"tier", 5}, {"name", "EXACT_BLOSSOM"}, {"available", true},
                   {"warmup_latency_us", latency("EXACT_BLOSSOM")}});
  tiers.push_back({{"tier", 6}, {"name", "FAST_UNION_FIND"}, {"available", true},
                   {"warmup_latency_us", latency("FAST_UNION_FIND")}});
  tiers.push_back({{"tier", 7}, {"name", "PURE_PYTHON_FALLBACK"}, {"available", true}});
  return Json{{"status", "healthy"}, {"prewarmed", h.prewarmed}, {"active_tier", gpu ? 1 : 6}, {"tiers", tiers}};
}

Result<Json> clear_cache_tool() {
  DecoderCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.poisoned) return invalid_input(fmt(kMsgCachePoisoned, "a previous holder failed while building a decoder"));
  // In-flight decodes keep their entries alive through shared ownership; only the cache's
  // references are dropped.
  const size_t n = c.map.size();
  c.map.clear();
  c.order.clear();
  return Json{{"cleared", true}, {"entries_cleared", n}, {"message", "Decoder factory cache successfully cleared."}};
}

Json server_env() {
  // Unset or non-UTF-8 variables report the listed defaults.
  return Json{{"SYLVIX_SILENT", env_text("SYLVIX_SILENT").value_or("0")},
              {"SYLVIX_DEBUG", env_text("SYLVIX_DEBUG").value_or("0")},
              {"SYLVIX_BLOSSOM_K_MULT", env_text("SYLVIX_BLOSSOM_K_MULT").value_or("2.0")},
              {"PKG_VERSION", "1.0.0"}};
}

Json recommend(const Json& args) {
  const Json* f = arg(args, "code_family");
  const std::string family = f && f->is_string() ? f->get<std::string>() : "surface";
  const Json* p = arg(args, "priority");
  const std::string priority = p && p->is_string() ? p->get<std::string>() : "accuracy";
  const uint64_t distance = non_negative(arg(args, "distance")).value_or(5);
  // Only the family is lowercased, in ASCII, for matching; priority is compared case-sensitively,
  // and both are echoed as given.
  std::string lower = family;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string choice;
  std::string reason;
  // A family containing qldpc or hyperedge anywhere, such as "Surface-QLDPC", gets BPOSD whatever
  // the priority.
  if (lower.find("qldpc") != std::string::npos || lower.find("hyperedge") != std::string::npos) {
    choice = "BPOSD";
    reason = "Hyperedge/qLDPC code requires matrix-based BP-OSD";
  } else {
    if (priority == "latency" || priority == "speed") choice = "FastUnionFind";
    else choice = distance < 6 ? "Blossom" : "SparseBlossom";
    reason = "Graphlike code optimized for selected distance and priority";
  }
  return Json{{"recommended_decoder", choice}, {"code_family", family}, {"distance", distance},
              {"priority", priority}, {"reason", reason}};
}

}  // namespace

Json tool_list() {
  const char* kDecoderFamily =
      "Decoder family: unionfind, fastunionfind, blossom, sparseblossom, bposd, cascade, hybrid, lookuptable, "
      "slidingwindow, streaming, auto";
  Json tools = Json::array();
  tools.push_back(tool(
      "decode_syndrome",
      "Decode a quantum error correction syndrome with specified decoder family (Union-Find, Blossom, SparseBlossom, "
      "BP-OSD, Cascade, Hybrid, etc.). Returns correction and rich diagnostics.",
      {{"check_to_qubits", int_lists()},
       {"n_qubits", typed("integer")},
       {"syndrome", int_list()},
       {"decoder_type", typed("string", kDecoderFamily)},
       {"osd_order", typed("integer",
                           "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 sweeps the max(2W,6) least-reliable "
                           "columns). Default 2 for qLDPC/hyperedge codes, else 0.")},
       {"bp_method", typed("string",
                           "BP-OSD only: check-node update rule \xE2\x80\x94 'exact' (default, log-domain sum-product) "
                           "or 'min_sum'.")}},
      {"check_to_qubits", "syndrome"}));
  tools.push_back(tool(
      "batch_decode", "Batch-decode multiple syndromes in parallel.",
      {{"check_to_qubits", int_lists()},
       {"n_qubits", typed("integer")},
       {"syndromes_flat", int_list()},
       {"decoder_type", typed("string")},
       {"osd_order", typed("integer",
                           "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 combination sweep). Default 2 for "
                           "qLDPC/hyperedge codes, else 0.")},
       {"bp_method", typed("string", "BP-OSD only: 'exact' (default) or 'min_sum'.")}},
      {"check_to_qubits", "syndromes_flat", "batch_size"}));
  tools.push_back(tool(
      "decode_hyperedge",
      "Decode hyperedge/qLDPC code syndrome (qubits participating in >2 checks). Bypasses graphlike Union-Find "
      "restrictions.",
      {{"check_to_qubits", int_lists()},
       {"n_qubits", typed("integer")},
       {"syndrome", int_list()},
       {"decoder_type", typed("string", "bposd, blossom, beliefmatching")},
       {"osd_order", typed("integer", "BP-OSD only: combination-sweep order W. Default 2 for hyperedge/qLDPC codes.")},
       {"bp_method", typed("string", "BP-OSD only: 'exact' (default) or 'min_sum'.")}},
      {"check_to_qubits", "syndrome"}));
  tools.push_back(tool("decode_syndrome_blossom", "Decode a syndrome using the exact Blossom (MWPM) decoder.",
                       {{"check_to_qubits", int_lists()}, {"n_qubits", typed("integer")}, {"syndrome", int_list()}},
                       {"check_to_qubits", "syndrome"}));
  tools.push_back(tool("batch_decode_blossom",
                       "Batch-decode a list of syndromes with the exact Blossom (MWPM) decoder, in parallel on the "
                       "worker pool.",
                       {{"check_to_qubits", int_lists()},
                        {"n_qubits", typed("integer")},
                        {"syndromes_flat", int_list()},
                        {"batch_size", typed("integer")}},
                       {"check_to_qubits", "syndromes_flat", "batch_size"}));
  tools.push_back(tool("decode_syndrome_cascade",
                       "Decode a syndrome with the hybrid cascading decoder: fast Union-Find pre-filter that escalates "
                       "hard syndromes to Blossom.",
                       {{"check_to_qubits", int_lists()},
                        {"n_qubits", typed("integer")},
                        {"syndrome", int_list()},
                        {"max_accept_weight", typed("integer")}},
                       {"check_to_qubits", "syndrome"}));
  tools.push_back(tool("benchmark_decoder", "Run a performance benchmark for a specified decoder family.",
                       {{"check_to_qubits", int_lists()},
                        {"n_qubits", typed("integer")},
                        {"n_samples", typed("integer")},
                        {"seed", typed("integer")},
                        {"phys_error", typed("number")},
                        {"decoder_type", typed("string")}},
                       {"check_to_qubits"}));
  // Argument-less tools get an empty properties object and no required list.
  tools.push_back(tool("run_ler_benchmark", "Run the LER (logical error rate) benchmark across multiple code distances.",
                       Json::object()));
  tools.push_back(tool("get_decoder_info",
                       "Return decoder configuration, version info, and full decoder family listing.", Json::object()));
  tools.push_back(tool("get_backend_health", "Return 7-tier backend health status and latency estimates.",
                       Json::object()));
  tools.push_back(tool("clear_decoder_cache", "Clear the decoder factory cache to eliminate stale state.",
                       Json::object()));
  tools.push_back(tool("get_server_env", "Return effective SYLVIX environment variables.", Json::object()));
  tools.push_back(tool("recommend_decoder",
                       "Recommend optimal decoder family based on code topology and target priority.",
                       {{"code_family", typed("string")}, {"distance", typed("integer")}, {"priority", typed("string")}}));
  return tools;
}

void set_tool_test_hooks(const ToolTestHooks& hooks) {
  TestHookState& s = test_hooks();
  // Each call replaces all three hooks, so passing null hooks turns the decode and report hooks
  // off.
  s.budget_second_ns.store(hooks.budget_second.count());
  s.before_decode.store(hooks.before_decode);
  s.ler_report.store(hooks.ler_report);
}

// Dispatch is by exact tool name. decode_syndrome and decode_hyperedge share one path and differ
// only in their default decoder, unionfind versus bposd.
core::Result<Json> call_tool(std::string_view name, const Json& args) {
  if (name == "decode_syndrome") return decode_single("decode_syndrome", args, "unionfind");
  if (name == "decode_hyperedge") return decode_single("decode_hyperedge", args, "bposd");
  if (name == "decode_syndrome_blossom") return decode_blossom_tool(args);
  if (name == "decode_syndrome_cascade") return decode_cascade_tool(args);
  if (name == "batch_decode") return batch_decode_tool(args);
  if (name == "batch_decode_blossom") return batch_blossom_tool(args);
  if (name == "benchmark_decoder") return benchmark_tool(args);
  if (name == "run_ler_benchmark") return ler_tool();
  if (name == "get_decoder_info") return decoder_info();
  if (name == "get_backend_health") return backend_health();
  if (name == "clear_decoder_cache") return clear_cache_tool();
  if (name == "get_server_env") return server_env();
  if (name == "recommend_decoder") return recommend(args);
  // An unknown name is an invalid-input error carrying that name.
  return invalid_input(fmt(kMsgUnknownTool, name));
}

void warm_up_backends() {
  // A two-check, three-qubit chain with one defect, small enough to run each backend once.
  const core::CheckList checks = core::CheckList::from_nested({{0, 1}, {1, 2}});
  const Bytes syndrome{1, 0};
  std::vector<std::pair<std::string, double>> latencies;
  // A latency is recorded only when run returns true, and the timed span includes building the
  // decoder.
  auto measure = [&](const char* name, auto&& run) {
    const auto t0 = Clock::now();
    if (run()) latencies.emplace_back(name, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  // Union-find and BP-OSD record a latency only when their build succeeded; the two matchers
  // always record one.
  measure("FAST_UNION_FIND", [&] {
    auto g = core::build_decoding_graph(checks, 3u, core::HyperedgePolicy::kReject);
    if (g) (void)uf::decode_one_shot(*g, syndrome);
    return g.ok();
  });
  measure("EXACT_BLOSSOM", [&] {
    auto d = matching::build_blossom(checks, 3, std::nullopt);
    if (d) (void)matching::blossom_decode(*d, d->graph, syndrome);
    return true;
  });
  measure("SPARSE_BLOSSOM", [&] {
    auto d = matching::build_sparse_blossom(checks, 3, std::nullopt);
    if (d) (void)matching::sparse_decode(*d, syndrome);
    return true;
  });
  measure("BPOSD", [&] {
    auto d = algebraic::build_bp_osd(checks, 3, 0.01, algebraic::BpMethod::kExact, 0);
    if (d) (void)algebraic::bp_osd_decode(*d, syndrome);
    return d.ok();
  });
  // The results are published together under the health lock, and setting prewarmed drops the
  // sparse matcher's budget from 30 s to 2 s.
  Health& h = health();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.poisoned) return;
  h.latencies = std::move(latencies);
  h.prewarmed = true;
}

}  // namespace sylvix::server
