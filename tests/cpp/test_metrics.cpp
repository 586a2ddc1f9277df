/*
 * Checks LatencyWindow, record_decode and start_metrics_server with GoogleTest. Local
 * LatencyWindow tests check that each quantile is a stored sample at sorted index round((m-1)*q),
 * that the window keeps only the newest kLatencyWindowCapacity finite samples, and that appends
 * invalidate cached results, including under concurrent use. RecordDecode tests install a
 * FakeRecorder through set_metrics_recorder and compare the ordered events each record_decode call
 * emits. ProcessWindow tests share the process-wide window behind record_latency_us and
 * latency_quantiles, so each first floods it with a marker and then counts how many further
 * samples it takes to move p50. Every test that installs a recorder uninstalls it before the
 * recorder is destroyed.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sylvix::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Uses exact equality because quantiles are picked stored samples, not interpolated values.
// ASSERT_TRUE only leaves this helper, so the calling test goes on after a missing result.
void expect_quantiles(const std::optional<LatencyQuantiles>& q, double p50, double p90, double p99) {
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->p50, p50);
  EXPECT_EQ(q->p90, p90);
  EXPECT_EQ(q->p99, p99);
}

// ---------------------------------------------------------------------------------------------
// LatencyWindow on local instances

TEST(LatencyWindow, EmptyWindowHasNoQuantiles) {
  LatencyWindow w;
  EXPECT_FALSE(w.quantiles().has_value());
  EXPECT_EQ(w.size(), 0u);
}

TEST(LatencyWindow, OneSampleIsEveryQuantile) {
  LatencyWindow w;
  w.append(12.5);
  expect_quantiles(w.quantiles(), 12.5, 12.5, 12.5);
  EXPECT_EQ(w.size(), 1u);
}

TEST(LatencyWindow, TwoSamplesGiveTheLargerForEveryQuantile) {
  // round(0.5) rounds away from zero to index 1, so even p50 is the larger sample.
  for (bool larger_first : {false, true}) {
    LatencyWindow w;
    w.append(larger_first ? 7.0 : 3.0);
    w.append(larger_first ? 3.0 : 7.0);
    expect_quantiles(w.quantiles(), 7.0, 7.0, 7.0);
  }
}

// m samples with value 10*i (i = 0..m-1), appended in a scrambled order; the expected indices
// are round((m-1)*q) with halves away from zero: m = 6 separates that from round-half-even
// (2.5 -> 3, 4.5 -> 5) and m = 3 from truncation (1.8 -> 2).
struct RankCase {
  size_t m;
  // Expected positions in the sorted values; the expected quantile is 10 times the position.
  size_t i50, i90, i99;
};

TEST(LatencyWindow, QuantileIndicesRoundHalvesAwayFromZero) {
  // The last row covers a full window: 8191*0.5 = 4095.5 rounds to 4096, 8191*0.9 = 7371.9 to 7372
  // and 8191*0.99 = 8109.09 to 8109.
  const RankCase cases[] = {
      {2, 1, 1, 1},      {3, 1, 2, 2},      {4, 2, 3, 3},     {6, 3, 5, 5},     {11, 5, 9, 10},
      {20, 10, 17, 19},  {21, 10, 18, 20},  {51, 25, 45, 50}, {101, 50, 90, 99}, {8192, 4096, 7372, 8109},
  };
  std::mt19937 rng(7);
  for (const RankCase& c : cases) {
    SCOPED_TRACE("m = " + std::to_string(c.m));
    std::vector<double> values(c.m);
    for (size_t i = 0; i < c.m; ++i) values[i] = 10.0 * static_cast<double>(i);
    // Shuffling makes sure the window sorts its samples rather than relying on append order.
    std::shuffle(values.begin(), values.end(), rng);
    LatencyWindow w;
    for (double v : values) w.append(v);
    expect_quantiles(w.quantiles(), 10.0 * static_cast<double>(c.i50), 10.0 * static_cast<double>(c.i90),
                     10.0 * static_cast<double>(c.i99));
  }
}

TEST(LatencyWindow, QuantilesMatchAFullSortForEverySizeAcrossTheSortSwitch) {
  // Sizes on both sides of the insertion-sort limit, with duplicates and descending runs.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(0, 9);
  for (size_t m = 1; m <= 64; ++m) {
    SCOPED_TRACE("m = " + std::to_string(m));
    for (int pattern = 0; pattern < 3; ++pattern) {
      std::vector<double> values(m);
      for (size_t i = 0; i < m; ++i) {
        if (pattern == 0) values[i] = small(rng) * 0.25;              // many ties
        if (pattern == 1) values[i] = static_cast<double>(m - i);     // descending
        // ldexp(x, e) is x*2^e, so this mixes negative and positive values across magnitudes from
        // 0.5 up to about 2300.
        if (pattern == 2) values[i] = std::ldexp(small(rng) - 4.5, small(rng));  // mixed signs
      }
      LatencyWindow w;
      for (double v : values) w.append(v);
      std::vector<double> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      const double last = static_cast<double>(m - 1);
      // The reference uses std::round, which rounds halves away from zero, so it matches the
      // window's rank rule exactly.
      expect_quantiles(w.quantiles(), sorted[static_cast<size_t>(std::round(last * 0.5))],
                       sorted[static_cast<size_t>(std::round(last * 0.9))],
                       sorted[static_cast<size_t>(std::round(last * 0.99))]);
    }
  }
}

TEST(LatencyWindow, KeepsTheLatestSamplesAndDropsTheOldestFirst) {
  LatencyWindow w;
  // 0..8191 fill the window exactly; value 8192 must push out 0 (dropping the newest instead
  // would leave p50 at 4096).
  for (int v = 0; v <= 8192; ++v) w.append(v);
  EXPECT_EQ(w.size(), kLatencyWindowCapacity);
  // The window now holds 1..8192, so sorted position i holds i+1 and the shift by one shows that
  // the value 0 was dropped.
  expect_quantiles(w.quantiles(), 1 + 4096, 1 + 7372, 1 + 8109);

  // Wrapping part-way and then more than once around the ring.
  for (int v = 8193; v <= 8292; ++v) w.append(v);
  EXPECT_EQ(w.size(), kLatencyWindowCapacity);
  // After 100 more appends the window holds 101..8292.
  expect_quantiles(w.quantiles(), 101 + 4096, 101 + 7372, 101 + 8109);
  for (int v = 8293; v < 8293 + 2 * 8192 + 5; ++v) w.append(v);
  // One past the last value appended, minus the capacity, is the oldest value still held.
  const int oldest = 8293 + 2 * 8192 + 5 - 8192;
  EXPECT_EQ(w.size(), kLatencyWindowCapacity);
  expect_quantiles(w.quantiles(), oldest + 4096, oldest + 7372, oldest + 8109);
}

TEST(LatencyWindow, NewSampleInvalidatesTheCachedQuantiles) {
  LatencyWindow w;
  w.append(1.0);
  expect_quantiles(w.quantiles(), 1.0, 1.0, 1.0);
  expect_quantiles(w.quantiles(), 1.0, 1.0, 1.0);  // served from the cache
  w.append(2.0);
  expect_quantiles(w.quantiles(), 2.0, 2.0, 2.0);
  w.append(0.5);
  // Sorted samples are 0.5, 1, 2 with m-1 = 2: p50 is position 1 (value 1.0); p90 and p99 are
  // positions 1.8 and 1.98, both rounding to 2 (value 2.0).
  expect_quantiles(w.quantiles(), 1.0, 2.0, 2.0);
  // A full window: overwriting a slot must invalidate too, though the size stays the same.
  for (int i = 0; i < 8192; ++i) w.append(5.0);
  expect_quantiles(w.quantiles(), 5.0, 5.0, 5.0);
  // The size stays at capacity through these appends, so only overwriting a slot can invalidate
  // the cached 5.0 result.
  for (int i = 0; i < 4097; ++i) w.append(9.0);
  expect_quantiles(w.quantiles(), 9.0, 9.0, 9.0);
}

TEST(LatencyWindow, NonFiniteSamplesAreNotStored) {
  LatencyWindow w;
  // NaN and both infinities are dropped, so the window stays empty.
  w.append(kNaN);
  w.append(kInf);
  w.append(-kInf);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_FALSE(w.quantiles().has_value());
  w.append(4.0);
  w.append(kNaN);
  EXPECT_EQ(w.size(), 1u);
  expect_quantiles(w.quantiles(), 4.0, 4.0, 4.0);
}

TEST(LatencyWindow, ConcurrentAppendsAndQueriesKeepEverySampleBelowCapacity) {
  // 4 x 1000 distinct samples fit in the window, so the final content is known whatever the
  // interleaving: the values 0..3999.
  LatencyWindow w;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::atomic<int> writers_left{kThreads};
  std::atomic<bool> reader_started{false};
  std::atomic<bool> ordered{true};
  std::thread reader([&] {
    reader_started = true;
    // Keeps querying until every writer has finished, so the queries overlap the appends.
    while (writers_left.load() > 0) {
      if (auto q = w.quantiles()) {
        // Every snapshot must be ordered and inside 0..3999, the only values any writer appends.
        if (!(0 <= q->p50 && q->p50 <= q->p90 && q->p90 <= q->p99 && q->p99 < kThreads * kPerThread)) {
          ordered = false;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (!reader_started.load()) std::this_thread::yield();  // overlap queries with appends
      for (int i = 0; i < kPerThread; ++i) w.append(t * kPerThread + i);
      --writers_left;
    });
  }
  for (auto& th : writers) th.join();
  reader.join();
  EXPECT_TRUE(ordered.load());
  EXPECT_EQ(w.size(), static_cast<size_t>(kThreads * kPerThread));
  // The 4000 samples are 0..3999 with m-1 = 3999: 1999.5 rounds to 2000, 3599.1 to 3599 and
  // 3959.01 to 3959.
  expect_quantiles(w.quantiles(), 2000, 3599, 3959);
}

TEST(LatencyWindow, ConcurrentAppendsBeyondCapacityKeepTheWindowFull) {
  LatencyWindow w;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<int> writers_left{kThreads};
  std::atomic<bool> reader_started{false};
  std::atomic<bool> ordered{true};
  std::thread reader([&] {
    reader_started = true;
    while (writers_left.load() > 0) {
      if (auto q = w.quantiles()) {
        // Old samples get pushed out while the reader queries, so only the order of the quantiles
        // is checked, not their range.
        if (!(q->p50 <= q->p90 && q->p90 <= q->p99)) ordered = false;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (!reader_started.load()) std::this_thread::yield();  // overlap queries with appends
      for (int i = 0; i < kPerThread; ++i) w.append(t * kPerThread + i);
      --writers_left;
    });
  }
  for (auto& th : writers) th.join();
  reader.join();
  EXPECT_TRUE(ordered.load());
  // 4 x 5000 = 20000 appends, so the size is capped at the capacity of 8192.
  EXPECT_EQ(w.size(), std::min<size_t>(kThreads * kPerThread, kLatencyWindowCapacity));
  ASSERT_TRUE(w.quantiles().has_value());
}

// ---------------------------------------------------------------------------------------------
// record_decode through the recorder facade

struct Event {
  // kind indexes the kinds array in operator<< below, so the two must list the kinds in the same
  // order.
  enum Kind { kCounter, kGauge, kHistogram } kind;
  std::string name;
  double value;
  // The defaulted comparison lets whole event vectors be compared with EXPECT_EQ.
  bool operator==(const Event&) const = default;
};

// Lets GoogleTest print mismatched events readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  static const char* kinds[] = {"counter", "gauge", "histogram"};
  return os << kinds[e.kind] << " " << e.name << " " << e.value;
}

class FakeRecorder : public MetricsRecorder {
 public:
  void increment_counter(std::string_view name, uint64_t value) override {
    // The counter value is stored as a double so all three kinds fit in one Event type.
    add({Event::kCounter, std::string(name), static_cast<double>(value)});
  }
  void set_gauge(std::string_view name, double value) override { add({Event::kGauge, std::string(name), value}); }
  void record_histogram(std::string_view name, double value) override {
    add({Event::kHistogram, std::string(name), value});
  }
  // Returns a copy taken under the lock, so callers can inspect it while other threads keep
  // recording.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  // Locked because record_decode may call the recorder from several threads at once.
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<Event> events_;
};

class RecordDecode : public ::testing::Test {
 protected:
  // The fixture installs fake_ for every test and removes it on teardown, so no later test reaches
  // fake_ after it is destroyed.
  void SetUp() override { set_metrics_recorder(&fake_); }
  void TearDown() override { set_metrics_recorder(nullptr); }
  FakeRecorder fake_;
};

const char* const kCounter = "decode_requests_total";
const char* const kBatchHist = "decode_batch_latency_microseconds";
const char* const kGauge = "decode_batch_shots_per_second";
const char* const kShotHist = "decode_latency_microseconds";

struct DecodeCase {
  const char* what;
  uint64_t shots;
  double elapsed_us;
  std::vector<Event> expected;
};

TEST_F(RecordDecode, SendsTheUpdatesOfEachCallInOrder) {
  const DecodeCase cases[] = {
      {"batch of 100 in 5000 us",
       100,
       5000.0,
       {{Event::kCounter, kCounter, 100},
        {Event::kHistogram, kBatchHist, 5000},
        {Event::kGauge, kGauge, 20000},
        {Event::kHistogram, kShotHist, 50}}},
      {"single shot records no batch metrics", 1, 37.5, {{Event::kCounter, kCounter, 1}, {Event::kHistogram, kShotHist, 37.5}}},
      {"zero shots count one", 0, 8.0, {{Event::kCounter, kCounter, 1}, {Event::kHistogram, kShotHist, 8.0}}},
      {"two shots is a batch", 2, 3.0,
       {{Event::kCounter, kCounter, 2},
        {Event::kHistogram, kBatchHist, 3.0},
        {Event::kGauge, kGauge, 2 / (3.0 / 1e6)},
        {Event::kHistogram, kShotHist, 1.5}}},
      {"zero elapsed sets no gauge", 4, 0.0,
       {{Event::kCounter, kCounter, 4}, {Event::kHistogram, kBatchHist, 0.0}, {Event::kHistogram, kShotHist, 0.0}}},
      {"NaN elapsed counts only", 10, kNaN, {{Event::kCounter, kCounter, 10}}},
      {"infinite elapsed counts only", 10, kInf, {{Event::kCounter, kCounter, 10}}},
      {"negative infinite elapsed counts only", 1, -kInf, {{Event::kCounter, kCounter, 1}}},
  };
  size_t seen = 0;
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    record_decode(c.shots, c.elapsed_us);
    // Events accumulate across the cases, so each case compares only the slice added since the
    // previous call.
    const std::vector<Event> all = fake_.events();
    ASSERT_GE(all.size(), seen);
    const std::vector<Event> got(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(RecordDecode, UninstalledRecorderReceivesNothing) {
  set_metrics_recorder(nullptr);
  record_decode(100, 5000.0);
  // With no recorder installed, record_decode sends nothing, not even the counter.
  EXPECT_TRUE(fake_.events().empty());
  set_metrics_recorder(&fake_);
  record_decode(3, 6.0);
  // Three shots form a batch: one counter, two histograms and one gauge make four events.
  EXPECT_EQ(fake_.events().size(), 4u);
}

// The process-wide window cannot be cleared, so each test first floods it with a marker value
// that nothing else records; afterwards the window's content is known exactly.
constexpr double kMarker = 1e9;
// Writes exactly one window's worth of samples, so every older sample is pushed out.
void flood_process_window(double value) {
  for (size_t i = 0; i < kLatencyWindowCapacity; ++i) record_latency_us(value);
}

TEST(ProcessWindow, RecordDecodeAppendsExactlyOnePerShotSamplePerCall) {
  // No recorder installed: the window works without one.
  flood_process_window(kMarker);
  expect_quantiles(latency_quantiles(), kMarker, kMarker, kMarker);
  // p50 is sorted[4096]: it turns to 50 exactly when the 4097th sample of 50 arrives.
  for (int i = 0; i < 4096; ++i) record_decode(100, 5000.0);
  expect_quantiles(latency_quantiles(), kMarker, kMarker, kMarker);
  record_decode(100, 5000.0);
  expect_quantiles(latency_quantiles(), 50.0, kMarker, kMarker);
}

TEST(ProcessWindow, NonFiniteElapsedAppendsNothing) {
  flood_process_window(kMarker);
  // Brings the count of 2.0 samples to one short of the p50 position, so a single further finite
  // append would show up.
  for (int i = 0; i < 4096; ++i) record_latency_us(2.0);
  expect_quantiles(latency_quantiles(), kMarker, kMarker, kMarker);
  // Any append now would move p50 to 2 (or, for NaN/inf, disturb the window).
  record_decode(1, kNaN);
  record_decode(100, kInf);
  record_decode(0, -kInf);
  record_latency_us(kNaN);
  expect_quantiles(latency_quantiles(), kMarker, kMarker, kMarker);
  record_decode(1, 2.0);
  expect_quantiles(latency_quantiles(), 2.0, kMarker, kMarker);
}

TEST(ProcessWindow, ZeroShotsAppendTheWholeElapsedTime) {
  flood_process_window(kMarker);
  for (int i = 0; i < 4096; ++i) record_latency_us(1.0);
  // The single appended sample makes 4097 samples of 1.0, so p50 moves to 1.0.
  record_decode(0, 1.0);  // p = t / max(0, 1) = t
  expect_quantiles(latency_quantiles(), 1.0, kMarker, kMarker);
}

class ThrowingRecorder : public MetricsRecorder {
 public:
  void increment_counter(std::string_view, uint64_t) override { throw std::runtime_error("counter"); }
  void set_gauge(std::string_view, double) override { throw std::runtime_error("gauge"); }
  void record_histogram(std::string_view, double) override { throw std::runtime_error("histogram"); }
};

TEST(ProcessWindow, FailingRecorderNeitherEscapesNorSkipsTheWindow) {
  ThrowingRecorder throwing;
  set_metrics_recorder(&throwing);
  flood_process_window(kMarker);
  for (int i = 0; i < 4096; ++i) record_latency_us(3.0);
  // The per-shot sample 6.0/2 = 3.0 still reaches the window even though every recorder call
  // throws.
  record_decode(2, 6.0);  // noexcept: a throw reaching it would terminate the test binary
  set_metrics_recorder(nullptr);
  // This 3.0 at p50 proves the append happened despite the throwing recorder.
  expect_quantiles(latency_quantiles(), 3.0, kMarker, kMarker);
}

TEST(ProcessWindow, ConcurrentRecordDecodeCountsEveryShot) {
  FakeRecorder fake;
  set_metrics_recorder(&fake);
  constexpr int kThreads = 4;
  constexpr int kCalls = 3000;
  std::atomic<int> writers_left{kThreads};
  std::thread reader([&] {
    while (writers_left.load() > 0) (void)latency_quantiles();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) record_decode(static_cast<uint64_t>(t + 1), 4.0);
      --writers_left;
    });
  }
  for (auto& th : writers) th.join();
  reader.join();
  set_metrics_recorder(nullptr);
  double counted = 0;
  for (const Event& e : fake.events()) {
    if (e.kind == Event::kCounter) counted += e.value;
  }
  // Thread t adds t+1 shots per call, so the counters sum to 3000 x (1+2+3+4) = 30000.
  EXPECT_EQ(counted, kCalls * (1 + 2 + 3 + 4));
  // 12000 calls overflowed the window: it now holds only per-shot samples of these calls.
  auto q = latency_quantiles();
  ASSERT_TRUE(q.has_value());
  for (double v : {q->p50, q->p90, q->p99}) {
    // The per-shot samples can only be 4.0 divided by the thread's shot count of 1, 2, 3 or 4.
    EXPECT_TRUE(v == 4.0 || v == 2.0 || v == 4.0 / 3 || v == 1.0) << v;
  }
}

// ---------------------------------------------------------------------------------------------
// start_metrics_server

TEST(StartMetricsServer, AlwaysFailsWithTheNoExporterResourceError) {
  // Every address, including an empty or malformed one, is expected to give this same failure.
  const std::string prefix = "Failed to start metrics server: metrics: built without the Prometheus exporter";
  std::string first_message;
  for (const char* addr : {"127.0.0.1:9090", "", "not an address", "0.0.0.0:80"}) {
    SCOPED_TRACE(addr);
    Status st = start_metrics_server(addr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::kResource);
    const std::string& msg = st.error().message;
    // rfind with a start position of 0 can only match at the start, so this checks that msg begins
    // with prefix.
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), prefix.size()) << "the reason goes on to say how to get an exporter";
    // The address is not parsed: every address gives the same message.
    if (first_message.empty()) first_message = msg;
    EXPECT_EQ(msg, first_message);
  }
}

}  // namespace
}  // namespace sylvix::core
