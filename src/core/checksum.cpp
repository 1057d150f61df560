/*
 * Computes CRC-32C with the SSE4.2 crc32 instruction when the processor reports it and a 256-entry
 * table otherwise, both complementing the CRC on entry and exit so they agree. record_checksum and
 * RecordChecksum both reduce a record to the CRC of its per-block CRCs, one over contiguous bytes,
 * the other over pieces fed in order.
 */
#include "core/checksum.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <nmmintrin.h>

namespace talvek {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // Castagnoli, reflected

// Bitwise reflected CRC of each byte value, evaluated at compile time.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

// The crc32 instruction is SSE4.2, which every AVX2 processor has; built for
// it function by function so that this file stays baseline x86-64.
#define TALVEK_CRC_TARGET __attribute__((target("sse4.2")))

TALVEK_CRC_TARGET uint32_t crc_hw(uint32_t crc, const uint8_t* p, std::size_t n) {
  uint64_t c = ~crc;
  // Single bytes until p is 8-byte aligned, then whole words, then the remaining tail bytes.
  for (; n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0; --n) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  for (; n > 0; --n) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  return ~static_cast<uint32_t>(c);
}

// Three blocks of n bytes at once: the instruction's latency is three
// cycles and its throughput one, so three independent streams keep it busy.
TALVEK_CRC_TARGET void crc_hw3(const uint8_t* a, const uint8_t* b, const uint8_t* c, std::size_t n, uint32_t out[3]) {
  // Each stream starts from all ones, the complement of 0, so out[i] equals crc32c(0, block i).
  uint64_t x = 0xFFFFFFFFu, y = 0xFFFFFFFFu, z = 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t va, vb, vc;
    std::memcpy(&va, a + i, 8);
    std::memcpy(&vb, b + i, 8);
    std::memcpy(&vc, c + i, 8);
    x = _mm_crc32_u64(x, va);
    y = _mm_crc32_u64(y, vb);
    z = _mm_crc32_u64(z, vc);
  }
  for (; i < n; ++i) {
    x = _mm_crc32_u8(static_cast<uint32_t>(x), a[i]);
    y = _mm_crc32_u8(static_cast<uint32_t>(y), b[i]);
    z = _mm_crc32_u8(static_cast<uint32_t>(z), c[i]);
  }
  out[0] = ~static_cast<uint32_t>(x);
  out[1] = ~static_cast<uint32_t>(y);
  out[2] = ~static_cast<uint32_t>(z);
}

bool have_crc_instruction() {
  // Queried once and cached in the function-local static.
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}

}  // namespace

uint32_t crc32c_table(uint32_t crc, std::span<const uint8_t> data) {
  uint32_t c = ~crc;
  for (uint8_t b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t crc32c(uint32_t crc, std::span<const uint8_t> data) {
  if (have_crc_instruction()) return crc_hw(crc, data.data(), data.size());
  return crc32c_table(crc, data);
}

uint32_t crc32c_append(uint32_t crc, uint32_t value) {
  uint8_t b[4];
  // Least significant byte first.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return crc32c(crc, b);
}

uint32_t record_checksum(std::span<const uint8_t> record) {
  const std::size_t n = record.size(), whole = n / kChecksumBlock;
  const uint8_t* p = record.data();
  uint32_t out = 0;
  std::size_t blk = 0;
  // Three whole blocks per step; leftover whole blocks and any short last block go one at a time
  // below, with the same result. A 200 KiB record is three blocks here and one 8 KiB block below;
  // an empty one returns 0.
  if (have_crc_instruction())
    for (; blk + 3 <= whole; blk += 3) {
      uint32_t c[3];
      const uint8_t* q = p + blk * kChecksumBlock;
      crc_hw3(q, q + kChecksumBlock, q + 2 * kChecksumBlock, kChecksumBlock, c);
      for (uint32_t v : c) out = crc32c_append(out, v);
    }
  for (std::size_t at = blk * kChecksumBlock; at < n; at += kChecksumBlock)
    out = crc32c_append(out, crc32c(0, record.subspan(at, std::min(kChecksumBlock, n - at))));
  return out;
}

void RecordChecksum::add(std::span<const uint8_t> piece) {
  while (!piece.empty()) {
    // take stops at the block boundary: pieces of 40 KiB and 40 KiB fill one block with 40 + 24
    // KiB and leave 16 KiB in progress.
    const std::size_t take = std::min(piece.size(), kChecksumBlock - in_block_);
    block_ = crc32c(block_, piece.first(take));
    in_block_ += take;
    piece = piece.subspan(take);
    if (in_block_ == kChecksumBlock) {
      blocks_ = crc32c_append(blocks_, block_);
      block_ = 0;
      in_block_ = 0;
    }
  }
}

// A nonempty partial block counts like record_checksum's short last block; with no bytes added the
// value is 0, as for an empty record.
uint32_t RecordChecksum::value() const { return in_block_ > 0 ? crc32c_append(blocks_, block_) : blocks_; }

}  // namespace talvek
