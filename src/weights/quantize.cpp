/*
 * Names and parses quantizers, checks group sizes, and quantizes BF16 matrices. It sizes each
 * output record, then hands the rows to the kernels, using the least-squares kernel for INT4 when
 * Mse is asked.
 */
#include "weights/quantize.hpp"

#include "core/errors.hpp"
#include "kernels/quantize_weights.hpp"

namespace talvek {

// Any value other than Mse reports "absmax".
const char* quantizer_name(Quantizer q) { return q == Quantizer::Mse ? "mse" : "absmax"; }

// Matching is exact and case-sensitive; other names give nullopt.
std::optional<Quantizer> parse_quantizer(std::string_view name) {
  if (name == "absmax") return Quantizer::Absmax;
  if (name == "mse") return Quantizer::Mse;
  return std::nullopt;
}

std::optional<std::string> group_size_error(uint64_t gs, unsigned cpu_bits) {
  // For example, gs 512 fails for INT8 but passes for INT4, and gs 8192 fails for INT4; cpu_bits 0
  // skips the limit.
  const uint64_t limit = cpu_bits == 8 ? 512 : 8192;
  if (gs == 0 || gs % 16 != 0 || (cpu_bits != 0 && gs >= limit)) {
    if (cpu_bits == 0) return fmt::format("group_size must be a positive multiple of 16, got {}", gs);
    return fmt::format("group_size must be a multiple of 16 below {} for INT{} CPU experts, got {}", limit, cpu_bits,
                       gs);
  }
  return std::nullopt;
}

namespace {

// Each check aborts through TALVEK_CHECK instead of returning an error.
void check_shape(std::size_t len, uint64_t rows, uint64_t cols, uint64_t gs, bool int4) {
  TALVEK_CHECK_EQ(static_cast<uint64_t>(len), rows * cols);
  TALVEK_CHECK_NONZERO(gs);
  TALVEK_CHECK(cols % gs == 0, "cols ({}) must be divisible by group_size ({})", cols, gs);
  // A 32-bit INT4 word holds 8 columns of one row.
  if (int4) TALVEK_CHECK(cols % 8 == 0, "cols ({}) must be divisible by {}", cols, 8);
}

}  // namespace

QuantizedInt4 quantize_int4(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t gs,
                            Quantizer quantizer) {
  check_shape(data.size(), rows, cols, gs, true);
  QuantizedInt4 q;
  q.rows = rows;
  q.cols = cols;
  q.group_size = gs;
  // With rows 4, cols 256 and gs 128, that is 128 words and 8 scales.
  q.packed.resize(rows * (cols / 8));
  q.scales.resize(rows * (cols / gs));
  if (quantizer == Quantizer::Mse)
    quantize_int4_rows_mse(data.data(), rows, cols, gs, q.packed.data(), q.scales.data());
  else
    quantize_int4_rows(data.data(), rows, cols, gs, q.packed.data(), q.scales.data());
  return q;
}

QuantizedInt8 quantize_int8(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t gs) {
  check_shape(data.size(), rows, cols, gs, false);
  QuantizedInt8 q;
  q.rows = rows;
  q.cols = cols;
  q.group_size = gs;
  // INT8 stores one byte per value.
  q.packed.resize(rows * cols);
  q.scales.resize(rows * (cols / gs));
  quantize_int8_rows(data.data(), rows, cols, gs, q.packed.data(), q.scales.data());
  return q;
}

}  // namespace talvek
