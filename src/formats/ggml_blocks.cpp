/*
 * Decodes GGML quantized blocks into floats through each type's decode function in the traits
 * table, and lists the names of every type that has a decoder.
 */
#include "formats/ggml_blocks.hpp"

namespace talvek {

Result<std::vector<float>> dequantize_raw_data(GgmlType t, std::span<const uint8_t> bytes, uint64_t n) {
  const GgmlTypeTraits& row = ggml_traits(t);
  if (row.decode == nullptr) return failf("Dequantization not implemented for {}", row.name);
  // Computed in 128 bits so the product cannot wrap. Only whole blocks are decoded: for example, n
  // = 300 with 256-element blocks decodes one block and leaves 44 zeros.
  const unsigned __int128 need = static_cast<unsigned __int128>(n / row.block_elems) * row.block_bytes;
  if (need > bytes.size()) return failf("{} data too short: {} < {}", row.name, bytes.size(), static_cast<uint64_t>(need));
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;  // (an empty vector may have no buffer to copy into)
  row.decode(bytes.data(), n / row.block_elems, out.data());
  return out;
}

std::string decodable_ggml_type_names() {
  std::string out;
  // Scans type ids 0 to 255, keeping those that map to a type with a block decoder.
  for (uint32_t id = 0; id < 256; ++id)
    if (const auto t = ggml_type_of_id(id); t && has_block_decoder(*t))
      out += fmt::format("{}{}", out.empty() ? "" : ", ", ggml_type_name(*t));
  return out;
}

}  // namespace talvek
