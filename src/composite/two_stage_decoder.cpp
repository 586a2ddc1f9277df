/*
 * Decodes checks in two families, chosen by bit 0 of each check type. The first family (odd types,
 * held as x) is decoded by one stage. That correction's parity on the second family (even types,
 * held as z) is XORed into its syndrome, the residual is decoded by a second stage, and the output
 * is the XOR of both corrections. Each stage comes from a "name:param:param" text spec and is
 * built as blossom, sparse blossom, a Union-Find graph or BP-OSD. A TwoStageScratch carries
 * working memory that both stages share within a shot; the batch path reuses one scratch for every
 * row in turn. Strict decimal parsers read the spec parameters.
 */
#include "composite/two_stage_decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/format.h"

namespace sylvix::composite {

namespace {

using core::CheckList;
using core::Result;

// Decoding-graph qubit indices are 32-bit, so the Union-Find stage refuses a larger qubit count.
constexpr uint64_t kMaxGraphQubits = std::numeric_limits<uint32_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the leading non-zero digit of a plain decimal literal ("12.5e-3" -> -2),
// saturating; only called for literals whose value is out of the double range.
int64_t decimal_order(std::string_view s) {
  // Only a lowercase 'e' is recognised; parse_stage_spec lowercases the text before parsing.
  const size_t e_pos = s.find('e');
  const std::string_view mantissa = s.substr(0, e_pos);
  int64_t exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view e = s.substr(e_pos + 1);
    bool negative = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      negative = e[0] == '-';
      e.remove_prefix(1);
    }
    constexpr int64_t kCap = int64_t{1} << 40;
    // The cap of 2^40 keeps exponent * 10 within int64 however many exponent digits follow.
    for (char c : e) exponent = std::min(kCap, exponent * 10 + (c - '0'));
    if (negative) exponent = -exponent;
  }
  const size_t dot = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  // Example "12.5e-3": the first nonzero digit is at k = 0 of "12", giving 2 - 0 - 1 = 1, and
  // adding the exponent gives -2.
  for (size_t k = 0; k < int_part.size(); ++k) {
    if (int_part[k] != '0') return static_cast<int64_t>(int_part.size() - k - 1) + exponent;
  }
  // Example "0.004e5": the integer part is all zeros, and '4' sits at j = 2, giving -3 + 5 = 2.
  for (size_t j = 0; j < frac_part.size(); ++j) {
    if (frac_part[j] != '0') return -static_cast<int64_t>(j + 1) + exponent;
  }
  // An all-zero mantissa gives 0, which the caller turns into zero.
  return 0;
}

// A decimal float: optional sign, then digits with an optional point and exponent, or "inf",
// "infinity", "nan". Out-of-range literals round to infinity or zero.
std::optional<double> parse_decimal_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  // The comparisons are case-sensitive; "nan" drops the sign.
  if (s == "inf" || s == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
  // After the sign is stripped, this refuses a second sign, as in "--1", and text such as "e5" or
  // "infx".
  if (!is_digit(s[0]) && s[0] != '.') return std::nullopt;
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Trailing characters make the whole literal invalid; this test comes before the range test.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // For example, "1e400" has order 400 and gives infinity, and "-1e-400" has order -400 and
    // gives -0.0.
    return decimal_order(s) > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
  }
  if (ec != std::errc{}) return std::nullopt;
  return sign * value;
}

// Unsigned decimal with an optional leading "+"; nothing else, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Refuses "-1" and "++1"; from_chars then reports an overflowing value as an error, which gives
  // nullopt.
  if (s.empty() || !is_digit(s[0])) return std::nullopt;
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Blossom and sparse blossom are built without weights, Union-Find refuses hyperedges, and BP-OSD
// uses the exact rule with the spec's error rate and OSD order. Every stage records n_qubits and
// its own check count.
Result<StageDecoder> build_stage(const StageSpec& spec, const CheckList& checks, uint64_t n_qubits) {
  const auto stage = [&](auto&& impl) -> Result<StageDecoder> {
    return StageDecoder{std::move(impl), n_qubits, checks.n_checks()};
  };
  switch (spec.kind) {
    case StageKind::kBlossom: {
      auto built = matching::build_blossom(checks, n_qubits, std::nullopt);
      if (!built) return built.take_error();
      return stage(std::move(built).value());
    }
    case StageKind::kSparseBlossom: {
      auto built = matching::build_sparse_blossom(checks, n_qubits, std::nullopt);
      if (!built) return built.take_error();
      return stage(std::move(built).value());
    }
    case StageKind::kUnionFind: {
      if (n_qubits > kMaxGraphQubits) {
        return core::invalid_input(
            core::fmt(kMsgUnionFindStage, core::fmt(kMsgStageQubitsTooLarge, n_qubits, kMaxGraphQubits)));
      }
      auto built = core::build_decoding_graph(checks, static_cast<uint32_t>(n_qubits), core::HyperedgePolicy::kReject);
      // The graph build's message is wrapped in the Union-Find stage message.
      if (!built) return core::invalid_input(core::fmt(kMsgUnionFindStage, built.error().message));
      return stage(std::move(built).value());
    }
    // Breaks out so that the BP-OSD build after the switch handles this case, as it does any value
    // outside the enumerators.
    case StageKind::kBpOsd:
      break;
  }
  auto built = algebraic::build_bp_osd(checks, n_qubits, spec.error_rate, algebraic::BpMethod::kExact, spec.osd_order);
  if (!built) return built.take_error();
  return stage(std::move(built).value());
}

// Copies a correction made into scratch.short_out into a buffer shorter than n_qubits.
void copy_short(const std::vector<uint8_t>& full, std::span<uint8_t> out) {
  std::copy_n(full.begin(), std::min(full.size(), out.size()), out.begin());
}

}  // namespace

Result<StageSpec> parse_stage_spec(std::string_view text) {
  // Lowercases ASCII letters in the whole text, parameters included.
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view all(lowered);
  const size_t colon = all.find(':');
  // Only the name takes "_" for "-": a parameter such as "1e-3" keeps its sign characters.
  std::replace(lowered.begin(), colon == std::string_view::npos ? lowered.end() : lowered.begin() + colon, '-', '_');
  const std::string_view name = all.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? std::string_view{} : all.substr(colon + 1);
  const bool has_params = colon != std::string_view::npos;
  // Parameter i (0-based), if present.
  auto param = [&](size_t i) -> std::optional<std::string_view> {
    if (!has_params) return std::nullopt;
    std::string_view r = rest;
    for (size_t k = 0; k < i; ++k) {
      const size_t next = r.find(':');
      if (next == std::string_view::npos) return std::nullopt;
      r.remove_prefix(next + 1);
    }
    return r.substr(0, r.find(':'));
  };

  StageSpec spec;
  if (name == "blossom" || name == "sparseblossom" || name == "sparse_blossom") {
    spec.kind = name == "blossom" ? StageKind::kBlossom : StageKind::kSparseBlossom;
    // A parameter that does not parse becomes 1.0 rather than an error.
    if (auto p = param(0)) spec.param = parse_decimal_float(*p).value_or(1.0);
    return spec;
  }
  if (name == "uf" || name == "unionfind") {
    spec.kind = StageKind::kUnionFind;
    return spec;
  }
  // "relay" also selects BP-OSD. An error rate that does not parse becomes 0.05, and an OSD order
  // that does not parse becomes 0.
  if (name == "bposd" || name == "bp_osd" || name == "relay") {
    spec.kind = StageKind::kBpOsd;
    if (auto p = param(0)) spec.error_rate = parse_decimal_float(*p).value_or(0.05);
    if (auto p = param(1)) spec.osd_order = parse_unsigned(*p).value_or(0);
    return spec;
  }
  // The message quotes the name after lowercasing and the '-' to '_' replacement.
  return core::invalid_input(core::fmt(kMsgUnknownStage, name));
}

Result<TwoStageDecoder> build_two_stage(const CheckList& checks, std::span<const uint8_t> check_types,
                                        std::optional<uint64_t> n_qubits, std::string_view x_spec,
                                        std::string_view z_spec) {
  const size_t n_checks = checks.n_checks();
  // One type byte per check is required.
  if (check_types.size() != n_checks) {
    return core::invalid_input(core::fmt(kMsgCheckTypesLength, check_types.size(), n_checks));
  }
  Result<StageSpec> xs = parse_stage_spec(x_spec);
  if (!xs) return xs.take_error();
  Result<StageSpec> zs = parse_stage_spec(z_spec);
  if (!zs) return zs.take_error();

  const uint64_t nq = core::given_or_inferred_n_qubits(checks, n_qubits);

  CheckList x_checks, z_checks;
  for (size_t c = 0; c < n_checks; ++c) {
    ((check_types[c] & 1) ? x_checks : z_checks).push_check(checks.check(c));
  }
  // Both families must be present, since each stage needs at least one check.
  if (x_checks.n_checks() == 0 || z_checks.n_checks() == 0) return core::invalid_input(kMsgNeedBothFamilies);

  // The stage builds refuse absurd sizes with their own messages, so they run before the
  // per-qubit table is allocated; no failure of theirs can be hidden behind it.
  Result<StageDecoder> x_stage = build_stage(*xs, x_checks, nq);
  if (!x_stage) return x_stage.take_error();
  Result<StageDecoder> z_stage = build_stage(*zs, z_checks, nq);
  if (!z_stage) return z_stage.take_error();

  TwoStageDecoder d;
  try {
    // For each qubit, the z-family checks that contain it. Indices at or beyond nq are left out,
    // and allocation failures become an input error naming nq.
    d.z_checks_of_qubit.resize(static_cast<size_t>(nq));
    for (size_t e = 0; e < z_checks.n_checks(); ++e) {
      for (uint32_t q : z_checks.check(e)) {
        if (q < nq) d.z_checks_of_qubit[q].push_back(static_cast<uint32_t>(e));
      }
    }
  } catch (const std::bad_alloc&) {
    return core::invalid_input(core::fmt(kMsgTwoStageTooLarge, nq));
  } catch (const std::length_error&) {
    return core::invalid_input(core::fmt(kMsgTwoStageTooLarge, nq));
  }
  d.x_stage = std::make_unique<StageDecoder>(std::move(x_stage).value());
  d.z_stage = std::make_unique<StageDecoder>(std::move(z_stage).value());
  d.n_qubits = nq;
  d.n_x = x_checks.n_checks();
  d.n_z = z_checks.n_checks();
  // Decoding requires a syndrome of exactly n_x + n_z bytes.
  d.n_checks = d.n_x + d.n_z;
  return d;
}

void stage_decode_into(const StageDecoder& stage, std::span<const uint8_t> syndrome, TwoStageScratch& scratch,
                       std::span<uint8_t> out) {
  // out may be shorter than the stage's qubit count. Union-Find and BP-OSD then decode into
  // scratch.short_out and copy its prefix. Sparse blossom copies at most min(out.size(), nq)
  // bytes, or zeros them on failure. Bytes of out past nq are never written.
  const size_t nq = static_cast<size_t>(stage.n_qubits);
  const bool fits = out.size() >= nq;
  std::visit(
      [&](const auto& dec) {
        using T = std::decay_t<decltype(dec)>;
        if constexpr (std::is_same_v<T, matching::BlossomDecoder>) {
          matching::blossom_decode_into(dec, syndrome, out);
        } else if constexpr (std::is_same_v<T, matching::SparseBlossomDecoder>) {
          auto corr = matching::sparse_decode(dec, syndrome);
          const size_t n = std::min(out.size(), nq);
          if (corr.ok()) {
            std::copy_n(corr->begin(), std::min(n, corr->size()), out.begin());
          } else {
            std::fill_n(out.begin(), n, uint8_t{0});
          }
        } else if constexpr (std::is_same_v<T, core::DecodingGraph>) {
          if (fits) {
            uf::decode_verified(dec, syndrome, scratch.uf, out.first(nq));
          } else {
            scratch.short_out.assign(nq, 0);
            uf::decode_verified(dec, syndrome, scratch.uf, scratch.short_out);
            copy_short(scratch.short_out, out);
          }
        } else {
          if (fits) {
            algebraic::bp_osd_decode_with(dec, syndrome, scratch.bp, out.first(nq));
          } else {
            scratch.short_out.assign(nq, 0);
            algebraic::bp_osd_decode_with(dec, syndrome, scratch.bp, scratch.short_out);
            copy_short(scratch.short_out, out);
          }
        }
      },
      stage.impl);
}

void two_stage_decode_into(const TwoStageDecoder& d, std::span<const uint8_t> syndrome, TwoStageScratch& scratch,
                           std::span<uint8_t> out) {
  const size_t nq = static_cast<size_t>(d.n_qubits);
  const size_t n_out = std::min(out.size(), nq);
  // A wrong length gives zeros instead of reading past the syndrome.
  if (syndrome.size() != d.n_checks) {
    std::fill_n(out.begin(), n_out, uint8_t{0});
    return;
  }
  const size_t n_x = static_cast<size_t>(d.n_x);
  const size_t n_z = static_cast<size_t>(d.n_z);
  scratch.x_correction.resize(nq);
  scratch.z_correction.resize(nq);
  scratch.residual.resize(n_z);

  // The syndrome is laid out by family: the first n_x bytes are the x-family checks in family
  // order, and the next n_z bytes are the z-family checks.
  stage_decode_into(*d.x_stage, syndrome.first(n_x), scratch, scratch.x_correction);

  std::copy_n(syndrome.begin() + static_cast<std::ptrdiff_t>(n_x), n_z, scratch.residual.begin());
  const size_t n_lists = std::min(nq, d.z_checks_of_qubit.size());
  // Folds the x correction into the z syndrome. For example, if qubit 3 is corrected and lies in z
  // checks 0 and 2, residual[0] and residual[2] are toggled. Only a byte equal to exactly 1 counts
  // as a correction.
  for (size_t q = 0; q < n_lists; ++q) {
    if (scratch.x_correction[q] != 1) continue;
    for (uint32_t e : d.z_checks_of_qubit[q]) scratch.residual[e] ^= 1;
  }

  stage_decode_into(*d.z_stage, scratch.residual, scratch, scratch.z_correction);

  // Only the first min(out.size(), n_qubits) bytes of out are written.
  for (size_t i = 0; i < n_out; ++i) out[i] = scratch.x_correction[i] ^ scratch.z_correction[i];
}

// Allocates both the output and a fresh scratch on every call.
std::vector<uint8_t> two_stage_decode(const TwoStageDecoder& d, std::span<const uint8_t> syndrome) {
  std::vector<uint8_t> out(static_cast<size_t>(d.n_qubits), 0);
  TwoStageScratch scratch;
  two_stage_decode_into(d, syndrome, scratch, out);
  return out;
}

// syndromes must hold batch * n_checks bytes, since the pointer comes without a length. Rows are
// decoded in order on the calling thread with one shared scratch, and each fills n_qubits bytes of
// the output.
std::vector<uint8_t> two_stage_batch_decode(const TwoStageDecoder& d, const uint8_t* syndromes, size_t batch) {
  const size_t nq = static_cast<size_t>(d.n_qubits);
  const size_t nc = static_cast<size_t>(d.n_checks);
  std::vector<uint8_t> out(batch * nq, 0);
  TwoStageScratch scratch;
  for (size_t i = 0; i < batch; ++i) {
    two_stage_decode_into(d, std::span<const uint8_t>(syndromes + i * nc, nc), scratch,
                          std::span<uint8_t>(out.data() + i * nq, nq));
  }
  return out;
}

}  // namespace sylvix::composite
