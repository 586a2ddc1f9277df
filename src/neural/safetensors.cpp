/*
 * Reads and writes weight files made of an 8-byte little-endian header length, a JSON header and a
 * raw data section. parse_safetensors checks the length, then each tensor entry, then that the
 * tensors' byte ranges tile the data section; only then does it keep the image. read_safetensors
 * loads a whole file and passes it to the parser. write_safetensors builds the image in memory
 * with every tensor as F64 and publishes it through a uniquely named temporary file that is
 * renamed over the target.
 */
#include "neural/safetensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/format.h"

namespace sylvix::neural {

// The header length and the doubles are copied straight between memory and the image, which
// matches the format's little-endian layout only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the weights file is read and written in place");

namespace {

using core::fmt;

core::Error deser(const std::string& what) { return core::resource_error(fmt(kMsgDeserialize, what)); }

core::Error io_errno(const std::string& what, int err) {
  return core::resource_error(fmt(kMsgIoError, fmt("{}: {} (os error {})", what, std::strerror(err), err)));
}

// Bytes per element of the dtypes the format names; 0 for an unknown name.
uint64_t dtype_size(const std::string& d) {
  static const std::pair<const char*, uint64_t> kSizes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
      {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8},
  };
  for (const auto& [name, size] : kSizes) {
    if (d == name) return size;
  }
  return 0;
}

// Accepts only a JSON array of unsigned integers; negatives, floats and non-arrays all fail.
bool read_u64_list(const nlohmann::json& j, std::vector<uint64_t>& out) {
  if (!j.is_array()) return false;
  out.clear();
  for (const auto& v : j) {
    if (!v.is_number_unsigned()) return false;
    out.push_back(v.get<uint64_t>());
  }
  return true;
}

}  // namespace

core::Result<SafetensorsFile> parse_safetensors(std::vector<uint8_t> bytes) {
  if (bytes.size() < 8) return deser(fmt("header too small: the file has {} bytes, fewer than the 8 of the header length", bytes.size()));
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  // This runs before the comparison with the file size, so a huge declared length gets its own
  // message.
  if (n > kMaxHeaderBytes) return deser(fmt("header too large: {} bytes declared, at most {}", n, kMaxHeaderBytes));
  // Because at least 8 bytes exist, bytes.size() - 8 cannot wrap.
  if (n > bytes.size() - 8) {
    return deser(fmt("invalid header length: {} bytes declared, {} bytes follow the length field", n, bytes.size() - 8));
  }
  const auto header_begin = bytes.begin() + 8;
  // With exceptions turned off, malformed JSON yields a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(header_begin, header_begin + static_cast<std::ptrdiff_t>(n), nullptr, false);
  if (j.is_discarded()) return deser("invalid header: not a valid UTF-8 JSON text");
  if (!j.is_object()) return deser("invalid header: not a JSON object");

  SafetensorsFile file;
  file.data_start = 8 + n;
  const uint64_t data_len = bytes.size() - file.data_start;
  for (const auto& [name, entry] : j.items()) {
    // The metadata entry is only validated: every value must be a string, and nothing from it is
    // kept.
    if (name == "__metadata__") {
      if (!entry.is_object()) return deser("invalid header: __metadata__ is not an object");
      for (const auto& [k, v] : entry.items()) {
        if (!v.is_string()) return deser(fmt("invalid header: __metadata__ entry '{}' is not a string", k));
      }
      continue;
    }
    // size() != 3, together with the three contains checks, forbids any extra key.
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets") ||
        entry.size() != 3 || !entry["dtype"].is_string()) {
      return deser(fmt("invalid header: tensor '{}' needs exactly dtype, shape and data_offsets", name));
    }
    TensorInfo t;
    t.dtype = entry["dtype"].get<std::string>();
    std::vector<uint64_t> offsets;
    if (!read_u64_list(entry["shape"], t.shape)) {
      return deser(fmt("invalid header: shape of tensor '{}' is not a list of non-negative integers", name));
    }
    if (!read_u64_list(entry["data_offsets"], offsets) || offsets.size() != 2) {
      return deser(fmt("invalid header: data_offsets of tensor '{}' is not a pair of non-negative integers", name));
    }
    const uint64_t size = dtype_size(t.dtype);
    if (size == 0) return deser(fmt("unknown dtype '{}' of tensor '{}'", t.dtype, name));
    // The expected byte count is the dtype size times every dimension, and any zero dimension
    // gives 0 at once. Otherwise the 128-bit product stops once it exceeds data_len; since it was
    // at most data_len before each multiply, it cannot overflow. F32 of shape [3, 4] needs 48
    // bytes.
    unsigned __int128 nbytes = size;
    if (std::find(t.shape.begin(), t.shape.end(), uint64_t{0}) != t.shape.end()) nbytes = 0;
    for (uint64_t d : t.shape) {
      if (nbytes == 0) break;
      nbytes *= d;
      if (nbytes > data_len) break;  // cannot fit; also keeps the product from overflowing
    }
    t.begin = offsets[0];
    t.end = offsets[1];
    if (t.end < t.begin || t.end > data_len || nbytes != t.end - t.begin) {
      return deser(fmt("tensor '{}' of shape {} and dtype {} has data_offsets [{}, {}] in {} bytes of data", name,
                       core::Shape(t.shape), t.dtype, t.begin, t.end, data_len));
    }
    file.tensors.emplace(name, std::move(t));
  }
  // The tensors must tile the data section exactly, without gaps or overlaps.
  std::vector<const std::pair<const std::string, TensorInfo>*> order;
  for (const auto& entry : file.tensors) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
    return std::pair(a->second.begin, a->second.end) < std::pair(b->second.begin, b->second.end);
  });
  uint64_t expected = 0;
  for (const auto* entry : order) {
    if (entry->second.begin != expected) {
      return deser(fmt("invalid offset: tensor '{}' starts at byte {} of the data, {} expected", entry->first,
                       entry->second.begin, expected));
    }
    expected = entry->second.end;
  }
  // The last range must end where the data ends; a header with no tensors passes only if the data
  // section is empty.
  if (expected != data_len) {
    return deser(fmt("metadata incomplete buffer: the tensors cover {} of the {} data bytes", expected, data_len));
  }
  file.bytes = std::move(bytes);
  return file;
}

core::Result<SafetensorsFile> read_safetensors(const std::string& path) {
  // A NUL would cut the path short in c_str(), so a different file from the one named would be
  // opened.
  if (path.find('\0') != std::string::npos) return core::resource_error(fmt(kMsgIoError, "the path contains a NUL byte"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_errno(fmt("cannot open '{}'", path), errno);
  struct stat st {};
  // errno is saved before close(), which may overwrite it.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_errno(fmt("cannot read '{}'", path), err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::resource_error(fmt(kMsgIoError, fmt("'{}' is not a regular file", path)));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      ::close(fd);
      return io_errno(fmt("cannot read '{}'", path), err);
    }
    if (r == 0) break;  // the file shrank while being read: parse what is there
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  // A file that shrank is parsed at its shorter length; bytes beyond st_size are never read.
  bytes.resize(done);
  return parse_safetensors(std::move(bytes));
}

core::Status write_safetensors(const std::string& path, std::span<const TensorOut> tensors) {
  if (path.find('\0') != std::string::npos) return core::resource_error(fmt(kMsgIoError, "the path contains a NUL byte"));
  nlohmann::json header = nlohmann::json::object();
  uint64_t offset = 0;
  for (const TensorOut& t : tensors) {
    const uint64_t len = t.values.size() * sizeof(double);
    // The header is a JSON object that dumps its keys sorted by name, but the offsets follow the
    // tensors' given order, which is also the order the data is written in.
    header[t.name] = {{"dtype", "F64"}, {"shape", t.shape}, {"data_offsets", {offset, offset + len}}};
    offset += len;
  }
  std::string text = header.dump();
  // Pad with spaces so the data starts on an 8-byte boundary.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<uint8_t> image(8 + text.size() + offset);
  const uint64_t n = text.size();
  std::memcpy(image.data(), &n, 8);
  std::memcpy(image.data() + 8, text.data(), text.size());
  uint8_t* out = image.data() + 8 + text.size();
  for (const TensorOut& t : tensors) {
    // Each float is widened to a double, so every value fills the 8 bytes the header assigned it.
    for (float v : t.values) {
      const double d = v;
      std::memcpy(out, &d, sizeof d);
      out += sizeof d;
    }
  }

  // A fresh name beside the target: rename within one folder replaces the file in one step.
  static std::atomic<uint64_t> counter{0};
  std::string tmp;
  int fd = -1;
  // O_EXCL never reuses an existing name. Only EEXIST retries, each time with a new counter value,
  // for at most 100 attempts.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt("{}.tmp-{}-{}", path, static_cast<uint64_t>(::getpid()), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return io_errno(fmt("cannot create a temporary file beside '{}'", path), errno);
  size_t done = 0;
  int err = 0;
  while (done < image.size()) {
    const ssize_t w = ::write(fd, image.data() + done, image.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns zero bytes is reported as EIO rather than retried.
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The data is flushed to disk before the rename makes it visible under path, and the first
  // failure is the one reported.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return io_errno(fmt("cannot write '{}'", path), err);
  }
  return core::Status::success();
}

}  // namespace sylvix::neural
