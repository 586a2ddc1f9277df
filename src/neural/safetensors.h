// A small reader and writer of the safetensors format (8-byte little-endian header length, JSON
// header, raw little-endian tensor data), enough for the predecoder's weights file. The reader
// checks every length, offset and alignment against the file before anything is read from it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace sylvix::neural {

inline constexpr const char* kMsgIoError = "IO error: {}";
inline constexpr const char* kMsgDeserialize = "SafeTensors deserialization error: {}";
// Headers larger than this are refused before anything is allocated for them.
inline constexpr uint64_t kMaxHeaderBytes = 100'000'000;

// A tensor to write: single-precision values stored as F64.
struct TensorOut {
  std::string name;
  std::vector<uint64_t> shape;
  std::span<const float> values;
};

struct TensorInfo {
  std::string dtype;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // byte offsets into the data section
  uint64_t end = 0;
};

struct SafetensorsFile {
  std::vector<uint8_t> bytes;  // the whole file
  uint64_t data_start = 0;     // 8 + header length
  std::map<std::string, TensorInfo> tensors;

  std::span<const uint8_t> data(const TensorInfo& t) const {
    return {bytes.data() + data_start + t.begin, static_cast<size_t>(t.end - t.begin)};
  }
};

// Parses a file image (kept for tests of hostile images) and reads a file from disk.
core::Result<SafetensorsFile> parse_safetensors(std::vector<uint8_t> bytes);
core::Result<SafetensorsFile> read_safetensors(const std::string& path);

// Writes the tensors in the given order through a temporary file in the same folder renamed over
// `path`, so a failed save leaves any existing file as it was.
core::Status write_safetensors(const std::string& path, std::span<const TensorOut> tensors);

}  // namespace sylvix::neural
