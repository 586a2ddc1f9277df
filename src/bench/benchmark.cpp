/*
 * Builds one decoder picked by a loose name, draws seeded random error patterns and their
 * syndromes, times repeated decodes of each syndrome, then checks that every decode reproduces its
 * syndrome and renders the results as JSON. The flow is suite_label_for, then build_suite, then
 * run_suite, then suite_report_json. run_suite calls suite_syndromes, the timing and faithfulness
 * passes, latency_stats and wilson95 in turn. BenchmarkSuite carries the shared state: the decoder
 * variant, a copy of the checks, the dimensions, the sample count and the seed. build_suite must
 * run first because it rejects qubit indices that sampling would write out of range.
 */
#include "bench/benchmark.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>

#include "bench/json_text.h"
#include "core/format.h"
#include "neural/gnn_layers.h"
#include "unionfind/fast_uf.h"

namespace sylvix::bench {

namespace {

// Untimed decodes of row 0 run before the timed loop, so first-call costs stay out of the
// latencies.
constexpr uint64_t kWarmup = 100;
// z and z squared of the two-sided 95% level, used only by wilson95.
constexpr double kZ = 1.959963984540054;
constexpr double kZ2 = 3.8414588206941254;

// Filled with the sample count and the syndrome length, in checks.
inline constexpr const char* kMsgSuiteMemory = "not enough memory for {} syndromes of {} bytes";

// One native single decode of each suite decoder; a failed decode gives an empty correction,
// which the faithfulness check then counts as unfaithful unless the syndrome is empty.
std::vector<uint8_t> decode_one(const SuiteUnionFind& d, std::span<const uint8_t> s) {
  auto r = uf::thread_scratch_decode(d.graph, s);
  return r.ok() ? std::move(r).value() : std::vector<uint8_t>{};
}
std::vector<uint8_t> decode_one(const algebraic::BpOsdDecoder& d, std::span<const uint8_t> s) {
  return algebraic::bp_osd_decode(d, s);
}
std::vector<uint8_t> decode_one(const composite::CascadeDecoder& d, std::span<const uint8_t> s) {
  return composite::cascade_decode(d, s);
}
std::vector<uint8_t> decode_one(const algebraic::LookupTableDecoder& d, std::span<const uint8_t> s) {
  return algebraic::lut_decode(d, s);
}
std::vector<uint8_t> decode_one(const matching::SparseBlossomDecoder& d, std::span<const uint8_t> s) {
  auto r = matching::sparse_decode(d, s);
  return r.ok() ? std::move(r).value() : std::vector<uint8_t>{};
}
std::vector<uint8_t> decode_one(const matching::BlossomDecoder& d, std::span<const uint8_t> s) {
  // Unlike the other overloads, blossom_decode takes the graph as a separate argument alongside
  // the decoder.
  return matching::blossom_decode(d, d.graph, s);
}

// SuiteUnionFind keeps its size inside its graph, and every other variant exposes n_qubits
// directly. The if constexpr picks the field per alternative at compile time.
uint64_t decoder_n_qubits(const SuiteDecoder& dec) {
  return std::visit(
      [](const auto& d) -> uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, SuiteUnionFind>) {
          return d.graph.n_qubits;
        } else {
          return d.n_qubits;
        }
      },
      dec);
}

uint64_t decoder_n_checks(const SuiteDecoder& dec) {
  return std::visit(
      [](const auto& d) -> uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, SuiteUnionFind>) {
          return d.graph.n_checks;
        } else {
          return d.n_checks;
        }
      },
      dec);
}

// Turns Result<T> into Result<SuiteDecoder>, passing any error through unchanged.
template <class T>
core::Result<SuiteDecoder> wrap(core::Result<T>&& r) {
  if (!r.ok()) return r.take_error();
  return SuiteDecoder(std::move(r).value());
}

// An absent count stays absent. A count above UINT32_MAX, for example 2^32, fails with a message
// naming the decoder label.
core::Result<std::optional<uint32_t>> narrow_qubits(std::optional<uint64_t> n_qubits, std::string_view label) {
  if (!n_qubits) return std::optional<uint32_t>{};
  if (*n_qubits > UINT32_MAX) {
    return core::invalid_input(core::fmt(kMsgSuiteQubitsTooLarge, *n_qubits, label, uint64_t{UINT32_MAX}));
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(*n_qubits));
}

core::Result<SuiteDecoder> build_decoder(std::string_view label, const core::CheckList& checks,
                                         std::optional<uint64_t> n_qubits, double p) {
  if (label == "FastUnionFind") {
    auto nq = narrow_qubits(n_qubits, label);
    if (!nq.ok()) return nq.take_error();
    auto g = core::build_decoding_graph(checks, *nq, core::HyperedgePolicy::kReject);
    if (!g.ok()) return g.take_error();
    return SuiteDecoder(SuiteUnionFind{std::move(g).value()});
  }
  if (label == "BPOSD") {
    return wrap(algebraic::build_bp_osd(checks, n_qubits, p > 0.0 ? p : 0.01, algebraic::BpMethod::kExact, 0));
  }
  if (label == "HybridCascade") {
    auto kind = composite::parse_escalation(std::nullopt);
    if (!kind.ok()) return kind.take_error();
    return wrap(composite::build_cascade(checks, n_qubits, std::nullopt, std::nullopt, *kind, 0.01));
  }
  if (label == "LookupTable") {
    auto nq = narrow_qubits(n_qubits, label);
    if (!nq.ok()) return nq.take_error();
    return wrap(algebraic::build_lookup_table_decoder(checks, *nq));
  }
  if (label == "SparseBlossom") return wrap(matching::build_sparse_blossom(checks, n_qubits, std::nullopt));
  return wrap(matching::build_blossom(checks, n_qubits, std::nullopt));
}

// Calls progress.report only on every step-th row and on the last row. Its true return means stop.
// For example, N = 250 gives step 2, so reports fire at rows 2, 4, …, 250.
bool report_every(const Progress& progress, uint64_t phase, uint64_t done, uint64_t total, uint64_t step) {
  return (done % step == 0 || done == total) && progress.report(phase, done, total);
}

}  // namespace

// NaN or infinity falls back to 0.01. Other values are clamped to [0, 1], so -0.5 gives 0 and 3
// gives 1.
double clamp_phys_error(double p) {
  if (!std::isfinite(p)) return 0.01;
  if (p < 0.0) return 0.0;
  if (p > 1.0) return 1.0;
  return p;
}

// Only ASCII capitals are lowered and hyphens become underscores, so "Fast-UF" becomes "fast_uf".
std::string normalise_decoder_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

// Any name not listed here, including an empty one, maps to Blossom.
std::string_view suite_label_for(std::string_view name) {
  const std::string n = normalise_decoder_name(name);
  if (n == "uf" || n == "fast_uf" || n == "unionfind" || n == "fastunionfind") return "FastUnionFind";
  if (n == "bposd" || n == "bp_osd" || n == "beliefmatching") return "BPOSD";
  if (n == "cascade" || n == "hybridcascade" || n == "hybrid_cascade") return "HybridCascade";
  if (n == "lookuptable" || n == "lookup_table") return "LookupTable";
  if (n == "sparseblossom" || n == "sparse_blossom") return "SparseBlossom";
  return "Blossom";
}

// The count recorded in suite.n_qubits comes from the built decoder, not from the argument, so the
// index check below uses the decoder's own size.
core::Result<BenchmarkSuite> build_suite(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                         uint64_t n_samples, uint64_t seed, double phys_error,
                                         std::string_view decoder_name) {
  BenchmarkSuite suite;
  suite.phys_error = clamp_phys_error(phys_error);
  suite.label = std::string(suite_label_for(decoder_name));
  auto dec = build_decoder(suite.label, checks, n_qubits, suite.phys_error);
  if (!dec.ok()) return dec.take_error();
  suite.decoder = std::move(dec).value();
  suite.n_qubits = decoder_n_qubits(suite.decoder);
  suite.n_checks = decoder_n_checks(suite.decoder);
  // Sampling writes error bits at every listed index; one past n_qubits would land outside.
  for (const uint32_t q : checks.qubits) {
    if (q >= suite.n_qubits) return core::invalid_input(core::fmt(core::kMsgIndexTooLarge, q, suite.n_qubits));
  }
  suite.check_to_qubits = checks;
  suite.n_samples = n_samples;
  suite.seed = seed;
  return suite;
}

// Timed repetitions per syndrome are 512 / m, clamped to [8, 128]. For example, m = 24 gives 21, m
// = 100 gives 5 raised to 8, and m = 0 counts as 1 and gives 128.
uint64_t suite_repetitions(uint64_t n_checks) {
  return std::min<uint64_t>(std::max<uint64_t>(512 / std::max<uint64_t>(n_checks, 1), 8), 128);
}

// Sorts the caller's vector in place. For even n the median is the upper middle element. p99 takes
// index floor(0.99 n) capped at n - 1: n = 100 gives index 99, the maximum. An empty input returns
// default-constructed stats.
LatencyStats latency_stats(std::vector<double>& lat) {
  LatencyStats s;
  if (lat.empty()) return s;
  std::sort(lat.begin(), lat.end());
  const size_t n = lat.size();
  double sum = 0.0;
  for (double x : lat) sum += x;
  s.mean = sum / static_cast<double>(n);
  s.median = lat[n / 2];
  s.p99 = lat[std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * 0.99))];
  s.min = lat.front();
  s.max = lat.back();
  return s;
}

// Wilson score interval, clipped to [0, 1]; n = 0 gives [0, 1]. For 0 failures in 100, centre and
// half-width both come to about 0.0185, giving roughly [0, 0.037].
std::pair<double, double> wilson95(uint64_t failures, uint64_t n) {
  if (n == 0) return {0.0, 1.0};
  const double N = static_cast<double>(n);
  const double r = static_cast<double>(failures) / N;
  const double d = 1.0 + kZ2 / N;
  const double centre = (r + kZ2 / (2.0 * N)) / d;
  const double half = (kZ / d) * std::sqrt(r * (1.0 - r) / N + kZ2 / (4.0 * N * N));
  auto clip = [](double x) { return std::min(std::max(x, 0.0), 1.0); };
  return {clip(centre - half), clip(centre + half)};
}

// Example: x = 1.23456 with 3 decimals scales to 1234.56, rounds to 1235 and returns 1.235.
double round_to(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

// gmtime_r is the POSIX thread-safe conversion. The fraction is dropped when ns is 0, otherwise
// trimmed to 3, 6 or 9 digits. For example, 500000000 ns gives ".500" and 1500 ns gives
// ".000001500".
std::string rfc3339_utc(int64_t unix_seconds, uint32_t ns) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      std::snprintf(buf, sizeof(buf), ".%03u", ns / 1000000);
    } else if (ns % 1000 == 0) {
      std::snprintf(buf, sizeof(buf), ".%06u", ns / 1000);
    } else {
      std::snprintf(buf, sizeof(buf), ".%09u", ns);
    }
    out += buf;
  }
  return out + "+00:00";
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Integer division truncates toward zero, so for instants before the epoch one second is
  // borrowed to keep the remainder in [0, 1e9).
  if (rem < 0) rem += 1000000000, --secs;
  return rfc3339_utc(secs, static_cast<uint32_t>(rem));
}

// Rows are laid out back to back, m bytes each. Each qubit errs with probability phys_error, and
// each check byte is the XOR of its qubits' error bits. The same seed gives the same rows. The
// product N * m is formed in 128 bits, so it cannot wrap before the size check.
core::Result<std::vector<uint8_t>> suite_syndromes(const BenchmarkSuite& suite, double* mean_defects) {
  const uint64_t N = suite.n_samples, m = suite.n_checks, n = suite.n_qubits;
  std::vector<uint8_t> rows, error;
  // A failed allocation is an answer here, not a crash: sizes come from the caller.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(N) * m;
  try {
    if (bytes > static_cast<unsigned __int128>(PTRDIFF_MAX)) throw std::bad_alloc();
    rows.assign(static_cast<size_t>(bytes), 0);
    error.assign(static_cast<size_t>(n), 0);
  } catch (const std::bad_alloc&) {
    return core::resource_error(core::fmt(kMsgSuiteMemory, N, m));
  }
  neural::Wyrand rng{suite.seed};
  const double p = suite.phys_error;
  uint64_t defects = 0;
  const core::CheckList& checks = suite.check_to_qubits;
  for (uint64_t j = 0; j < N; ++j) {
    for (uint64_t q = 0; q < n; ++q) error[q] = rng.unit_f64() < p;
    uint8_t* row = rows.data() + j * m;
    // Checks beyond those in the list stay 0, so a decoder reporting more checks than the list
    // holds still gets full-length rows.
    for (uint64_t c = 0; c < m && c < checks.n_checks(); ++c) {
      uint8_t s = 0;
      for (const uint32_t q : checks.check(c)) s ^= error[q];
      row[c] = s;
      defects += s;
    }
  }
  if (mean_defects) *mean_defects = N == 0 ? 0.0 : static_cast<double>(defects) / static_cast<double>(N);
  return rows;
}

// Compares low bits only. Qubits past the end of the correction count as 0, so an empty correction
// passes only when every syndrome bit is even. Checks past the syndrome's length are not compared.
bool suite_faithful(const core::CheckList& checks, std::span<const uint8_t> correction,
                    std::span<const uint8_t> syndrome) {
  for (size_t c = 0; c < checks.n_checks() && c < syndrome.size(); ++c) {
    unsigned parity = 0;
    for (const uint32_t q : checks.check(c)) {
      if (q < correction.size()) parity ^= correction[q] & 1u;
    }
    if (parity != (syndrome[c] & 1u)) return false;
  }
  return true;
}

// With no samples the report carries only the label, the error rate and a timestamp. Otherwise
// phase 0 times decodes and phase 1 checks faithfulness. A stop requested during either phase
// discards everything and returns kMsgBenchmarkStopped.
core::Result<SuiteReport> run_suite(BenchmarkSuite& suite, const Progress& progress) {
  SuiteReport rep;
  rep.decoder_type = suite.label;
  rep.phys_error = suite.phys_error;
  const uint64_t N = suite.n_samples, m = suite.n_checks;
  if (N == 0) {
    rep.timestamp = rfc3339_now();
    return rep;
  }
  double mean_defects = 0.0;
  auto rows_r = suite_syndromes(suite, &mean_defects);
  if (!rows_r.ok()) return rows_r.take_error();
  const std::vector<uint8_t> rows = std::move(rows_r).value();
  std::vector<double> lat;
  try {
    lat.assign(static_cast<size_t>(N), 0.0);
  } catch (const std::bad_alloc&) {
    return core::resource_error(core::fmt(kMsgSuiteMemory, N, m));
  }
  auto row = [&](uint64_t j) { return std::span<const uint8_t>(rows.data() + j * m, static_cast<size_t>(m)); };
  const uint64_t R = suite_repetitions(m);
  // A Python progress callback per row would cost more than small decodes; a hundred per phase.
  const uint64_t step = std::max<uint64_t>(1, N / 100);
  uint64_t unfaithful = 0;
  bool stopped = false;
  std::visit(
      [&](const auto& dec) {
        size_t sink = 0;
        // row(0) exists here because N == 0 returned earlier.
        for (uint64_t w = 0; w < kWarmup; ++w) sink += decode_one(dec, row(0)).size();
        for (uint64_t j = 0; j < N && !stopped; ++j) {
          const auto t0 = std::chrono::steady_clock::now();
          for (uint64_t r = 0; r < R; ++r) sink += decode_one(dec, row(j)).size();
          const auto t1 = std::chrono::steady_clock::now();
          // Each latency is the per-decode mean over R repetitions, in microseconds. A clock
          // reading that goes backwards records 0 instead of a negative value.
          lat[j] = t1 < t0 ? 0.0 : std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(R);
          stopped = report_every(progress, 0, j + 1, N, step);
        }
        for (uint64_t j = 0; j < N && !stopped; ++j) {
          const std::vector<uint8_t> x = decode_one(dec, row(j));
          unfaithful += !suite_faithful(suite.check_to_qubits, x, row(j));
          stopped = report_every(progress, 1, j + 1, N, step);
        }
        // Keeps the timed decodes from being judged dead code.
        volatile size_t keep = sink;
        (void)keep;
      },
      suite.decoder);
  // stopped is only set by a true return from the progress callback.
  if (stopped) return core::resource_error(kMsgBenchmarkStopped);

  const LatencyStats st = latency_stats(lat);
  // Wilson bounds are computed from the raw counts, not from this rounded rate.
  const double rate = static_cast<double>(unfaithful) / static_cast<double>(N);
  rep.n_samples = N;
  rep.n_defects_mean = round_to(mean_defects, 3);
  rep.latency_mean_us = round_to(st.mean, 3);
  rep.latency_p50_us = round_to(st.median, 3);
  rep.latency_p99_us = round_to(st.p99, 3);
  rep.latency_min_us = round_to(st.min, 3);
  rep.latency_max_us = round_to(st.max, 3);
  // Decodes per second, from the mean latency in microseconds. The mean is floored at 0.001 µs, so
  // a zero mean reports 1e9 instead of dividing by zero.
  rep.throughput = static_cast<uint64_t>(std::floor(1e6 / std::max(st.mean, 0.001)));
  rep.n_unfaithful = unfaithful;
  rep.unfaithful_rate = round_to(rate, 6);
  rep.unfaithful_rate_wilson95 = wilson95(unfaithful, N);
  rep.timestamp = rfc3339_now();
  return rep;
}

// Keys are written in a fixed order, with the Wilson bounds as a two-element array, lower bound
// first.
std::string suite_report_json(const SuiteReport& r) {
  JsonWriter w;
  w.begin_object();
  w.key("version"), w.value(std::string_view(r.version));
  w.key("decoder_type"), w.value(std::string_view(r.decoder_type));
  w.key("n_samples"), w.value(r.n_samples);
  w.key("phys_error"), w.value(r.phys_error);
  w.key("n_defects_mean"), w.value(r.n_defects_mean);
  w.key("latency_mean_us"), w.value(r.latency_mean_us);
  w.key("latency_p50_us"), w.value(r.latency_p50_us);
  w.key("latency_p99_us"), w.value(r.latency_p99_us);
  w.key("latency_min_us"), w.value(r.latency_min_us);
  w.key("latency_max_us"), w.value(r.latency_max_us);
  w.key("throughput"), w.value(r.throughput);
  w.key("n_unfaithful"), w.value(r.n_unfaithful);
  w.key("unfaithful_rate"), w.value(r.unfaithful_rate);
  w.key("unfaithful_rate_wilson95");
  w.begin_array();
  w.value(r.unfaithful_rate_wilson95.first);
  w.value(r.unfaithful_rate_wilson95.second);
  w.end_array();
  w.key("timestamp"), w.value(std::string_view(r.timestamp));
  w.end_object();
  return w.text();
}

}  // namespace sylvix::bench
