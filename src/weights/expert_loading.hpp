// Loading one expert (or one layer's experts) from safetensors shards into
// quantized ExpertWeights: BF16 projections quantized in place, pre-quantized
// INT4 checkpoints taken over, MXFP4 layers decoded then quantized. Plus the
// naming rules and detectors the loads use first.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"
#include "formats/safetensors.hpp"
#include "weights/quantize.hpp"

namespace talvek {

using WeightMap = std::map<std::string, std::string, std::less<>>;       // tensor -> shard file
using ShardMap = std::map<std::string, MmapSafetensors, std::less<>>;   // shard file -> reader

// How a checkpoint names its routed experts' BF16 projections:
// {prefix}.layers.{L}.{block}.experts.{E}.{proj}.weight, with block "mlp" and
// gate_proj, up_proj, down_proj, or Mixtral's "block_sparse_moe" and w1 (gate),
// w3 (up), w2 (down).
struct ExpertNaming {
  std::string prefix;  // everything before ".layers."
  std::string_view block = "mlp";
  std::array<std::string_view, 3> proj = {"gate_proj", "up_proj", "down_proj"};  // gate, up, down

  std::string stem(uint64_t layer, uint64_t expert) const {
    return fmt::format("{}.layers.{}.{}.experts.{}", prefix, layer, block, expert);
  }
  std::string tensor(uint64_t layer, uint64_t expert, int p) const {
    return fmt::format("{}.{}.weight", stem(layer, expert), proj[static_cast<std::size_t>(p)]);
  }
};
// The naming of the first expert tensor of the index. A checkpoint with
// neither naming fails with the names expected and some of the names found.
Result<ExpertNaming> detect_expert_naming(const WeightMap& weight_map);
// Its prefix alone.
Result<std::string> detect_expert_prefix(const WeightMap& weight_map);
// The number after the first "layers" component of a dotted name.
std::optional<uint64_t> parse_layer_number(std::string_view name);

// stem.proj.weight (BF16, [rows, cols]) quantized with quantize_int4 / int8.
Result<QuantizedInt4> load_and_quantize_weight(std::string_view stem, std::string_view proj, const WeightMap& wm,
                                               const ShardMap& shards, uint64_t group_size);
Result<QuantizedInt8> load_and_quantize_weight_int8(std::string_view stem, std::string_view proj,
                                                    const WeightMap& wm, const ShardMap& shards, uint64_t group_size);
// The widths a build quantizes its experts to (both when the CPU and the
// Marlin cache differ in width and are built in one pass), and the rule of
// the INT4 matrices.
struct Widths {
  bool int4 = false, int8 = false;
  Quantizer quantizer = Quantizer::Absmax;
  static Widths of(unsigned bits, Quantizer q = Quantizer::Absmax) { return {bits == 4, bits != 4, q}; }
};
// One expert quantized once per width asked for (from one read of its BF16
// projections).
struct QuantizedExpert {
  std::optional<ExpertWeights> int4, int8;
  const ExpertWeights& at(unsigned bits) const { return bits == 4 ? *int4 : *int8; }
};
// gate, up, down in that order (`proj` names them under `stem`).
inline constexpr std::array<std::string_view, 3> kProjNames = {"gate_proj", "up_proj", "down_proj"};
Result<QuantizedExpert> load_and_quantize_expert(std::string_view stem, const WeightMap& wm, const ShardMap& shards,
                                                 uint64_t group_size, Widths widths,
                                                 const std::array<std::string_view, 3>& proj = kProjNames);
// The same for one width: bits 4 gives INT4, anything else INT8.
Result<ExpertWeights> load_and_quantize_expert(std::string_view stem, const WeightMap& wm, const ShardMap& shards,
                                               uint64_t group_size, unsigned bits,
                                               Quantizer quantizer = Quantizer::Absmax);

// Pre-quantized INT4 projection: weight_packed words used verbatim with
// weight_scale and the logical shape from weight_shape.
Result<QuantizedInt4> load_prequantized_weight(std::string_view stem, std::string_view proj, const WeightMap& wm,
                                               const ShardMap& shards, uint64_t group_size);
Result<uint64_t> detect_prequant_group_size(std::string_view prefix, uint64_t layer, const WeightMap& wm,
                                            const ShardMap& shards);

// MXFP4 blocks (two E2M1 values per byte, low nibble first) times 2^(s-127).
AVec<uint16_t> dequantize_mxfp4_to_bf16(std::span<const uint8_t> blocks, std::span<const uint8_t> scales,
                                        uint64_t rows, uint64_t blocks_per_row);
// Experts [e0, e1) of an MXFP4 layer, decoded to BF16 and quantized per
// width (in parallel over experts).
Result<std::vector<QuantizedExpert>> load_mxfp4_layer_experts(std::string_view prefix, uint64_t layer,
                                                              const WeightMap& wm, const ShardMap& shards,
                                                              const ModelConfig& config, uint64_t group_size,
                                                              Widths widths, uint64_t e0, uint64_t e1);

Result<std::span<const uint8_t>> load_u8_tensor(std::string_view name, const WeightMap& wm, const ShardMap& shards);
Result<std::vector<float>> load_bf16_tensor_as_f32(std::string_view name, const WeightMap& wm,
                                                   const ShardMap& shards);

bool is_mxfp4_checkpoint(const WeightMap& wm);
bool is_prequantized_checkpoint(const WeightMap& wm);
// The group size to look the Marlin cache up by (MXFP4 and pre-quantized
// models); nothing for BF16 checkpoints or when it cannot be told.
std::optional<uint64_t> detect_group_size_hint(const std::string& model_dir, const ModelConfig& cfg);

}  // namespace talvek
