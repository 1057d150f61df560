// Checksums of cache records: CRC-32C (Castagnoli), the processor's crc32
// instruction where it has one (every x86-64 with SSE4.2, so every machine
// the kernels run on) and a table otherwise, with the same values.
//
// CRC-32C rather than a 64-bit hash: the instruction runs at 8 bytes per
// cycle per stream, and three interleaved streams outrun memory, so checking
// a cache costs what reading it costs; and a CRC finds every error burst of
// up to 32 bits for certain (a flipped byte always), where a hash only makes
// a miss unlikely. Corruption, not tampering, is what it is for.
//
// A record (one expert's bytes, in file order) is checksummed in blocks of
// kChecksumBlock bytes: the record's value is the CRC of the little-endian
// CRCs of its blocks (the last block may be shorter). Blocks make the value
// computable from pieces in any grouping (three blocks at a time for speed,
// or a record's four arrays one after another as a build writes them), and
// a layer's value is the CRC of its records' values in order, so a copy
// that runs expert by expert on many threads can check as it copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvek {

inline constexpr std::size_t kChecksumBlock = std::size_t{64} << 10;

// CRC-32C of `data` continued from `crc` (0 to start; the standard check
// value: crc32c(0, "123456789") == 0xE3069283).
uint32_t crc32c(uint32_t crc, std::span<const uint8_t> data);
// The same without the crc32 instruction (the oracle of the tests).
uint32_t crc32c_table(uint32_t crc, std::span<const uint8_t> data);

// Appends a 32-bit value to a CRC of values (little-endian bytes).
uint32_t crc32c_append(uint32_t crc, uint32_t value);

// The value of one record whose bytes are contiguous.
uint32_t record_checksum(std::span<const uint8_t> record);

// The value of one record given in pieces, in order (the arrays of an
// expert record): add() each, then value().
class RecordChecksum {
 public:
  void add(std::span<const uint8_t> piece);
  uint32_t value() const;

 private:
  uint32_t blocks_ = 0;  // CRC of the finished blocks' CRCs
  uint32_t block_ = 0;   // CRC of the block in progress
  std::size_t in_block_ = 0;
};

}  // namespace talvek
