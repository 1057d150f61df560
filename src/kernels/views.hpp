// What the integer kernels take, as descriptors instead of argument lists: a
// quantized weight matrix in the CPU (transposed) layout, one token's or a
// batch's quantized activations, and ranges of columns and groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace talvek {

enum class QBits : uint8_t { Int4 = 4, Int8 = 8 };

// 4 and 8; nothing for any other width.
constexpr std::optional<QBits> qbits_of(unsigned bits) {
  if (bits == 4) return QBits::Int4;
  if (bits == 8) return QBits::Int8;
  return std::nullopt;
}

// k input positions by n output columns. INT4: word (i / 8) * n + c holds
// positions i .. i + 7 of column c, position i + j in bits 4j .. 4j + 3 as
// q + 8; INT8: byte i * n + c. One BF16 scale per group of group_size
// positions and column: scales[g * n + c].
struct QMatrix {
  std::span<const uint32_t> packed;
  std::span<const uint16_t> scales;
  QBits bits = QBits::Int4;
  std::size_t k = 0, n = 0, group_size = 0;

  bool int4() const { return bits == QBits::Int4; }
  std::size_t groups() const { return k / group_size; }
  const int8_t* bytes() const { return reinterpret_cast<const int8_t*>(packed.data()); }
};

// One token's activation: k int16 values and one f32 scale per group.
struct QVector {
  std::span<const int16_t> values;
  std::span<const float> scales;
};

// `tokens` activations, token-major (values[t * k + i], scales[t * groups + g]).
struct QBatch {
  std::span<const int16_t> values;
  std::span<const float> scales;
  std::size_t tokens = 0;
};

// Columns [start, start + count) of a matrix.
struct ColumnRange {
  std::size_t start = 0, count = 0;
};

// Groups [first, last) of a matrix.
struct GroupRange {
  std::size_t first = 0, last = 0;
};

}  // namespace talvek
