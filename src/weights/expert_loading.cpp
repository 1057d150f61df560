/*
 * Turns safetensors expert tensors into quantized expert weights. Each tensor name is resolved
 * through the weight map to its shard reader (locate), its dtype and shape are checked, and its
 * BF16 data is passed to quantize_int4 / quantize_int8, once for each width asked for, from a
 * single read. Pre-quantized INT4 tensors are copied word for word once their sizes agree with the
 * logical shape. MXFP4 layers are decoded to BF16 one expert at a time, in parallel over the pool,
 * before the same quantization. The detectors (naming, layer number, checkpoint kind, group size)
 * read only the weight map or a few small tensors.
 */
#include "weights/expert_loading.hpp"
#include "weights/store.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>

#include "core/log.hpp"
#include "core/pool.hpp"
#include "weights/quantize.hpp"

namespace talvek {

namespace {

// The message for a name missing from the weight map, and whether the shard's header must also
// hold the tensor. The BF16 path sets the check because bf16_matrix uses find's result without
// testing it for null.
struct LookupTexts {
  const char* not_in_map;
  bool header_check;  // "Tensor not in shard: {}" before reading
};

constexpr LookupTexts kBf16Lookup{"Tensor not found in index: {}", true};
constexpr LookupTexts kPlainLookup{"Tensor not found: {}", false};

// weight map -> shard -> header entry.
Result<const MmapSafetensors*> locate(std::string_view name, const WeightMap& wm, const ShardMap& shards,
                                      const LookupTexts& texts) {
  auto it = wm.find(name);
  // The format string comes from a runtime pointer rather than a literal, so it has to be wrapped
  // in fmt::runtime.
  if (it == wm.end()) return fail(fmt::format(fmt::runtime(texts.not_in_map), name));
  auto sh = shards.find(it->second);
  if (sh == shards.end()) return failf("Shard not loaded: {}", it->second);
  // The weight map can name a shard that does not actually hold the tensor; this catches that case
  // before any read.
  if (texts.header_check && sh->second.find(name) == nullptr) return failf("Tensor not in shard: {}", name);
  return &sh->second;
}

std::string shape_text(const std::vector<uint64_t>& s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

// The 2-byte view of a BF16 projection, checked for dtype and rank.
Result<TypedView<uint16_t>> bf16_matrix(std::string_view name, const MmapSafetensors& st, uint64_t& rows,
                                        uint64_t& cols) {
  const TensorInfo* t = st.find(name);
  // Only BF16 passes. A checkpoint stored in F16 or F32 fails here rather than being reinterpreted
  // as 2-byte BF16.
  if (t->dtype != Dtype::BF16)
    return failf("Tensor {} has dtype {}, expected BF16 (only BF16 checkpoints are supported)", name,
                 dtype_name(t->dtype));
  if (t->shape.size() != 2) return failf("Tensor {} must be 2-D, has shape {}", name, shape_text(t->shape));
  // Safetensors shapes are row-major: shape[0] is the number of output rows and shape[1] is the
  // length of each row.
  rows = t->shape[0];
  cols = t->shape[1];
  auto v = st.tensor_as_slice<uint16_t>(name);
  if (!v) return failf("Failed to read {}: {}", name, v.error().to_string());
  return std::move(*v);
}

// The BF16 projection stem.proj.weight, checked for dtype, rank and the
// group size of each width asked for.
Result<TypedView<uint16_t>> bf16_projection(std::string_view stem, std::string_view proj, const WeightMap& wm,
                                            const ShardMap& shards, uint64_t gs, bool int4, uint64_t& rows,
                                            uint64_t& cols, std::string& name) {
  name = fmt::format("{}.{}.weight", stem, proj);
  auto st = locate(name, wm, shards, kBf16Lookup);
  if (!st) return std::unexpected(st.error());
  auto view = bf16_matrix(name, **st, rows, cols);
  if (!view) return std::unexpected(view.error());
  // The group size is tested for 0 first, so the modulo never divides by zero. INT4 also needs
  // columns in multiples of 8, because eight 4-bit codes share a 32-bit word. For example, cols
  // 100 with gs 50 passes for INT8 but fails for INT4, since 100 % 8 = 4.
  if (gs == 0 || cols % gs != 0 || (int4 && cols % 8 != 0))
    return failf("Tensor {} has {} columns, not a multiple of group size {}", name, cols, gs);
  return view;
}

// Both widths of three BF16 matrices (gate, up, down) from one read each.
QuantizedExpert quantize_expert(const std::span<const uint16_t> (&data)[3], const uint64_t (&rows)[3],
                                const uint64_t (&cols)[3], uint64_t gs, Widths widths) {
  QuantizedExpert q;
  // Both widths quantize from the same BF16 spans. A build that needs INT4 and INT8 therefore
  // reads each projection only once.
  if (widths.int4)
    q.int4 = ExpertWeights{quantize_int4(data[0], rows[0], cols[0], gs, widths.quantizer),
                           quantize_int4(data[1], rows[1], cols[1], gs, widths.quantizer),
                           quantize_int4(data[2], rows[2], cols[2], gs, widths.quantizer)};
  if (widths.int8)
    q.int8 = ExpertWeights{quantize_int8(data[0], rows[0], cols[0], gs), quantize_int8(data[1], rows[1], cols[1], gs),
                           quantize_int8(data[2], rows[2], cols[2], gs)};
  return q;
}

}  // namespace

// The map is ordered by name, so the first qualifying entry is the lexicographically first one.
// For "model.layers.3.mlp.experts.0.gate_proj.weight" the prefix is "model". A block_sparse_moe
// name instead maps the projections to w1 (gate), w3 (up) and w2 (down).
Result<ExpertNaming> detect_expert_naming(const WeightMap& wm) {
  for (const auto& [name, file] : wm) {
    const auto pos = name.find(".layers.");
    if (pos == std::string::npos) continue;
    if (name.find(".mlp.experts.") != std::string::npos) return ExpertNaming{name.substr(0, pos)};
    if (name.find(".block_sparse_moe.experts.") != std::string::npos)
      return ExpertNaming{name.substr(0, pos), "block_sparse_moe", {"w1", "w3", "w2"}};
  }
  // What was found: the names that look like experts (or MoE blocks), else the first few.
  std::vector<std::string_view> found;
  // The first pass collects up to six names that mention experts or MoE.
  for (const auto& [name, file] : wm)
    if (found.size() < 6 && (name.find("expert") != std::string::npos || name.find("moe") != std::string::npos))
      found.push_back(name);
  // If the first pass found nothing, the map's first name is taken whatever it is, followed by
  // names under ".layers." until there are three. Duplicates are skipped.
  for (const auto& [name, file] : wm)
    if (found.empty() || (found.size() < 3 && name.find(".layers.") != std::string::npos)) {
      if (std::find(found.begin(), found.end(), std::string_view(name)) == found.end()) found.push_back(name);
      if (found.size() >= 3) break;
    }
  // The doubled braces print literal braces through fmt.
  return failf("Could not detect expert weight prefix from safetensors index: expected expert tensors named "
               "{{prefix}}.layers.N.mlp.experts.E.{{gate_proj,up_proj,down_proj}}.weight (or their MXFP4 / "
               "pre-quantized forms) or {{prefix}}.layers.N.block_sparse_moe.experts.E.{{w1,w2,w3}}.weight; the index "
               "holds {} tensors{}{}",
               wm.size(), found.empty() ? "" : ", such as ", fmt::join(found, ", "));
}

Result<std::string> detect_expert_prefix(const WeightMap& wm) {
  auto n = detect_expert_naming(wm);
  if (!n) return std::unexpected(n.error());
  return n->prefix;
}

// The name is split on dots. Only the component right after the first "layers" counts: it must be
// decimal digits, with an optional leading '+'. For example, "model.layers.12.mlp" gives 12, while
// "layers.x" and "model.layers" give nothing.
std::optional<uint64_t> parse_layer_number(std::string_view name) {
  bool next = false;
  std::size_t pos = 0;
  // The `<=` lets a trailing dot produce one last empty component. After the final component, pos
  // moves past the end and the loop stops.
  while (pos <= name.size()) {
    std::size_t dot = name.find('.', pos);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view comp = name.substr(pos, dot - pos);
    if (next) {
      if (!comp.empty() && comp[0] == '+') comp.remove_prefix(1);
      if (comp.empty()) return std::nullopt;
      uint64_t v = 0;
      for (char c : comp) {
        if (c < '0' || c > '9') return std::nullopt;
        // v * 10 + d stays within uint64 exactly when v <= (UINT64_MAX - d) / 10 under integer
        // division. Any longer digit string therefore returns nothing instead of wrapping.
        if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return v;
    }
    if (comp == "layers") next = true;
    pos = dot + 1;
  }
  return std::nullopt;
}

Result<QuantizedInt4> load_and_quantize_weight(std::string_view stem, std::string_view proj, const WeightMap& wm,
                                               const ShardMap& shards, uint64_t gs) {
  uint64_t rows, cols;
  std::string name;
  // The INT4 flag is true, so cols must also be a multiple of 8.
  auto v = bf16_projection(stem, proj, wm, shards, gs, true, rows, cols, name);
  if (!v) return std::unexpected(v.error());
  return quantize_int4(v->data, rows, cols, gs);
}

Result<QuantizedInt8> load_and_quantize_weight_int8(std::string_view stem, std::string_view proj,
                                                    const WeightMap& wm, const ShardMap& shards, uint64_t gs) {
  uint64_t rows, cols;
  std::string name;
  // The INT8 flag is false: only the group-size divisibility applies.
  auto v = bf16_projection(stem, proj, wm, shards, gs, false, rows, cols, name);
  if (!v) return std::unexpected(v.error());
  return quantize_int8(v->data, rows, cols, gs);
}

Result<QuantizedExpert> load_and_quantize_expert(std::string_view stem, const WeightMap& wm, const ShardMap& shards,
                                                 uint64_t gs, Widths widths,
                                                 const std::array<std::string_view, 3>& projs) {
  // Each data[i] points into views[i], so the views must stay alive until quantize_expert returns.
  TypedView<uint16_t> views[3];
  std::span<const uint16_t> data[3];
  uint64_t rows[3], cols[3];
  std::string name;
  for (int i = 0; i < 3; ++i) {
    // The BF16 projections are read in gate, up, down order. The first failure returns before
    // anything is quantized.
    auto v = bf16_projection(stem, projs[i], wm, shards, gs, widths.int4, rows[i], cols[i], name);
    if (!v) return std::unexpected(v.error());
    views[i] = std::move(*v);
    data[i] = views[i].data;
  }
  return quantize_expert(data, rows, cols, gs, widths);
}

Result<ExpertWeights> load_and_quantize_expert(std::string_view stem, const WeightMap& wm, const ShardMap& shards,
                                               uint64_t gs, unsigned bits, Quantizer quantizer) {
  // Widths::of sets exactly one width: int4 for bits 4, int8 otherwise. The dereference below
  // therefore reads the one that was filled.
  auto q = load_and_quantize_expert(stem, wm, shards, gs, Widths::of(bits, quantizer));
  if (!q) return std::unexpected(q.error());
  return bits == 4 ? std::move(*q->int4) : std::move(*q->int8);
}

Result<QuantizedInt4> load_prequantized_weight(std::string_view stem, std::string_view proj, const WeightMap& wm,
                                               const ShardMap& shards, uint64_t gs) {
  const std::string shape_name = fmt::format("{}.{}.weight_shape", stem, proj);
  const std::string packed_name = fmt::format("{}.{}.weight_packed", stem, proj);
  const std::string scale_name = fmt::format("{}.{}.weight_scale", stem, proj);

  // This returns the tensor as int32 words once three checks pass: the name resolves, its bytes
  // read, and its dtype equals want.
  auto read4 = [&](const std::string& name, Dtype want) -> Result<TypedView<int32_t>> {
    auto st = locate(name, wm, shards, kPlainLookup);
    if (!st) return std::unexpected(st.error());
    auto d = (*st)->tensor_data(name);
    if (!d) return failf("Failed to read {}: {}", name, d.error().to_string());
    const Dtype have = (*st)->find(name)->dtype;
    if (have != want) return failf("Tensor {} has dtype {}, expected {}", name, dtype_name(have), dtype_name(want));
    auto v = (*st)->tensor_as_slice<int32_t>(name);
    if (!v) return failf("Failed to read {}: {}", name, v.error().to_string());
    return std::move(*v);
  };

  auto shape = read4(shape_name, Dtype::I32);
  if (!shape) return std::unexpected(shape.error());
  // Only the first two elements, rows and cols, are used. Any further elements are ignored.
  if (shape->size() < 2) return failf("Tensor {} must hold at least 2 elements, has {}", shape_name, shape->size());
  if (shape->data[0] < 0 || shape->data[1] < 0) return failf("Tensor {} holds a negative dimension", shape_name);
  const uint64_t rows = static_cast<uint64_t>(shape->data[0]), cols = static_cast<uint64_t>(shape->data[1]);

  auto packed = read4(packed_name, Dtype::I32);
  if (!packed) return std::unexpected(packed.error());
  // Eight 4-bit codes fit in each word. For example, rows 4 and cols 64 need 4 × 8 = 32 words.
  const uint64_t want_words = rows * (cols / 8);
  if (packed->size() != want_words)
    return failf("Packed size mismatch: expected {}×{}/8={}, got {}", rows, cols, want_words, packed->size());

  auto st = locate(scale_name, wm, shards, kPlainLookup);
  if (!st) return std::unexpected(st.error());
  auto sd = (*st)->tensor_data(scale_name);
  if (!sd) return failf("Failed to read {}: {}", scale_name, sd.error().to_string());
  const Dtype sdt = (*st)->find(scale_name)->dtype;
  if (sdt != Dtype::BF16) return failf("Tensor {} has dtype {}, expected BF16", scale_name, dtype_name(sdt));
  auto scales = (*st)->tensor_as_slice<uint16_t>(scale_name);
  if (!scales) return failf("Failed to read {}: {}", scale_name, scales.error().to_string());
  // The group size is checked here, before it is used as a divisor.
  if (gs == 0) return failf("Group size 0 for {}", scale_name);
  // There is one BF16 scale per group of gs columns in each row. For example, rows 4, cols 256 and
  // gs 128 need 8 scales.
  const uint64_t want_scales = rows * (cols / gs);
  if (scales->size() != want_scales)
    return failf("Scale size mismatch: expected {}×{}/{}={}, got {}", rows, cols, gs, want_scales, scales->size());

  QuantizedInt4 q;
  q.rows = rows;
  q.cols = cols;
  q.group_size = gs;
  q.packed.resize(want_words);
  // The words are taken verbatim, 4 bytes each. No repacking or requantization happens.
  std::memcpy(q.packed.data(), packed->data.data(), want_words * 4);
  q.scales.assign(scales->data.begin(), scales->data.end());
  return q;
}

// Only expert 0's gate_proj at the given layer is inspected. The group size is the original column
// count divided by the scale tensor's column count; for example, 7168 / 56 = 128. The result is 0,
// and an error, when there are fewer original columns than scale columns.
Result<uint64_t> detect_prequant_group_size(std::string_view prefix, uint64_t layer, const WeightMap& wm,
                                            const ShardMap& shards) {
  const std::string scale_name = fmt::format("{}.layers.{}.mlp.experts.0.gate_proj.weight_scale", prefix, layer);
  const std::string shape_name = fmt::format("{}.layers.{}.mlp.experts.0.gate_proj.weight_shape", prefix, layer);
  // The header check is on because the tensor info from find is dereferenced right after.
  auto st = locate(scale_name, wm, shards, {"Tensor not found: {}", true});
  if (!st) return std::unexpected(st.error());
  const TensorInfo* sinfo = (*st)->find(scale_name);
  if (sinfo->shape.size() != 2) return failf("Tensor {} must be 2-D, has shape {}", scale_name, shape_text(sinfo->shape));
  const uint64_t scale_cols = sinfo->shape[1];
  if (scale_cols == 0) return failf("Tensor {} has no scale columns", scale_name);

  auto sst = locate(shape_name, wm, shards, kPlainLookup);
  if (!sst) return std::unexpected(sst.error());
  auto d = (*sst)->tensor_data(shape_name);
  if (!d) return failf("Failed to read {}: {}", shape_name, d.error().to_string());
  const Dtype dt = (*sst)->find(shape_name)->dtype;
  if (dt != Dtype::I32) return failf("Tensor {} has dtype {}, expected I32", shape_name, dtype_name(dt));
  auto v = (*sst)->tensor_as_slice<int32_t>(shape_name);
  if (!v) return failf("Failed to read {}: {}", shape_name, v.error().to_string());
  if (v->size() < 2 || v->data[1] < 0) return failf("Tensor {} does not hold a column count", shape_name);
  const uint64_t orig_cols = static_cast<uint64_t>(v->data[1]);
  const uint64_t gs = orig_cols / scale_cols;
  log::debug(log::kWeights, "Detected pre-quantized INT4: orig_cols={}, scale_cols={}, group_size={}", orig_cols,
            scale_cols, gs);
  if (gs == 0) return failf("Tensor {} gives group size 0 ({} columns, {} scale columns)", scale_name, orig_cols, scale_cols);
  return gs;
}

// Each row holds nb blocks. A block is 16 bytes carrying 32 4-bit codes, plus one scale byte. The
// output is row-major: rows × nb × 32 BF16 values.
AVec<uint16_t> dequantize_mxfp4_to_bf16(std::span<const uint8_t> blocks, std::span<const uint8_t> scales,
                                        uint64_t rows, uint64_t nb) {
  static constexpr float kE2M1[16] = {0.0f, 0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                      0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  TALVEK_CHECK(scales.size() >= rows * nb && blocks.size() >= rows * nb * 16,
               "MXFP4 input too short: {} scale bytes, {} block bytes for {} rows x {} blocks", scales.size(),
               blocks.size(), rows, nb);
  // Every element is overwritten by the loops below.
  AVec<uint16_t> out = zeros<uint16_t>(rows * nb * 32);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t j = 0; j < nb; ++j) {
      // Shifting the scale byte into the float's exponent field gives 2^(s-127). For example, s =
      // 127 gives 1.0 and s = 130 gives 8.0.
      const float factor = std::bit_cast<float>(static_cast<uint32_t>(scales[r * nb + j]) << 23);
      const uint8_t* b = blocks.data() + (r * nb + j) * 16;
      uint16_t* o = out.data() + r * nb * 32 + j * 32;
      for (int k = 0; k < 16; ++k) {
        // Low nibble first: byte 0x21 puts code 1 at o[2k] and code 2 at o[2k+1].
        const float lo = kE2M1[b[k] & 0xF] * factor, hi = kE2M1[b[k] >> 4] * factor;
        // BF16 is the upper 16 bits of an f32, so this truncates. Each product is a table value
        // times a power of two, so for normal results it already fits in BF16 and nothing is lost.
        o[2 * k] = static_cast<uint16_t>(std::bit_cast<uint32_t>(lo) >> 16);
        o[2 * k + 1] = static_cast<uint16_t>(std::bit_cast<uint32_t>(hi) >> 16);
      }
    }
  }
  return out;
}

// Both U8 and I8 tensors are accepted, and their bytes are returned raw as unsigned.
Result<std::span<const uint8_t>> load_u8_tensor(std::string_view name, const WeightMap& wm, const ShardMap& shards) {
  auto st = locate(name, wm, shards, kPlainLookup);
  if (!st) return std::unexpected(st.error());
  auto d = (*st)->tensor_data(name);
  if (!d) return failf("Failed to read {}: {}", name, d.error().to_string());
  const Dtype dt = (*st)->find(name)->dtype;
  if (dt != Dtype::U8 && dt != Dtype::I8) return failf("Tensor {} has dtype {}, expected U8", name, dtype_name(dt));
  // The returned span points into the shard's data rather than a copy.
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d->data()), d->size());
}

Result<std::vector<QuantizedExpert>> load_mxfp4_layer_experts(std::string_view prefix, uint64_t layer,
                                                              const WeightMap& wm, const ShardMap& shards,
                                                              const ModelConfig& cfg, uint64_t gs, Widths widths,
                                                              uint64_t e0, uint64_t e1) {
  // The four tensors are layer-wide. They hold every expert's data back to back, in expert order.
  const std::string stem = fmt::format("{}.layers.{}.mlp.experts", prefix, layer);
  const std::string names[4] = {fmt::format("{}.gate_up_proj_blocks", stem), fmt::format("{}.gate_up_proj_scales", stem),
                                fmt::format("{}.down_proj_blocks", stem), fmt::format("{}.down_proj_scales", stem)};
  std::span<const uint8_t> t[4];
  for (int i = 0; i < 4; ++i) {
    auto v = load_u8_tensor(names[i], wm, shards);
    if (!v) return std::unexpected(v.error());
    t[i] = *v;
  }
  const uint64_t E = cfg.n_routed_experts, I = cfg.moe_intermediate_size, H = cfg.hidden_size;
  // Only the range that starts at expert 0 logs. A layer loaded in several ranges therefore logs
  // once.
  if (e0 == 0)
    log::debug(log::kWeights, "MXFP4 layer {}: {} experts, gate_up=[{},{}], down=[{},{}]", layer, E, 2 * I, H, H, I);
  // Per-expert sizes: gate_up has 2I rows of H/32 blocks, at 16 bytes and one scale byte per
  // block. For example, H = I = 2880 gives 90 blocks per row, 518400 scale bytes and 8294400 block
  // bytes.
  const uint64_t gu_blocks = 2 * I * (H / 32) * 16, gu_scales = 2 * I * (H / 32);
  const uint64_t d_blocks = H * (I / 32) * 16, d_scales = H * (I / 32);
  // The sizes are checked for all E experts. The range [e0, e1) is assumed to satisfy e0 <= e1 <=
  // E.
  const uint64_t need[4] = {E * gu_blocks, E * gu_scales, E * d_blocks, E * d_scales};
  for (int i = 0; i < 4; ++i)
    if (t[i].size() < need[i])
      return failf("MXFP4 tensor {} holds {} bytes, {} experts need {}", names[i], t[i].size(), E, need[i]);
  // Columns are rounded down to whole 32-value blocks, matching what the decoder outputs.
  const uint64_t cols = (H / 32) * 32, dcols = (I / 32) * 32;
  if (gs == 0 || cols % gs != 0 || dcols % gs != 0)
    return failf("MXFP4 layer {}: dimensions {}x{} are not multiples of group size {}", layer, cols, dcols, gs);

  // Each worker writes only its own slot, out[x - e0].
  std::vector<QuantizedExpert> out(e1 - e0);
  pool::parallel_for(0, e1 - e0, [&](std::size_t i) {
    const uint64_t x = e0 + i;
    AVec<uint16_t> gate_up = dequantize_mxfp4_to_bf16(t[0].subspan(x * gu_blocks, gu_blocks),
                                                      t[1].subspan(x * gu_scales, gu_scales), 2 * I, H / 32);
    AVec<uint16_t> down =
        dequantize_mxfp4_to_bf16(t[2].subspan(x * d_blocks, d_blocks), t[3].subspan(x * d_scales, d_scales), H, I / 32);
    AVec<uint16_t> gate(I * cols), up(I * cols);
    // In gate_up, gate and up rows alternate. Row 2i goes to gate row i and row 2i+1 to up row i;
    // for example, row 3 is up row 1.
    for (uint64_t i = 0; i < I; ++i) {
      std::memcpy(gate.data() + i * cols, gate_up.data() + (2 * i) * cols, cols * 2);
      std::memcpy(up.data() + i * cols, gate_up.data() + (2 * i + 1) * cols, cols * 2);
    }
    const std::span<const uint16_t> data[3] = {gate, up, down};
    const uint64_t rows[3] = {I, I, H}, cs[3] = {cols, cols, dcols};
    out[i] = quantize_expert(data, rows, cs, gs, widths);
  });
  return out;
}

// Each BF16 value becomes the upper half of an f32 with zeros below, which is exact.
Result<std::vector<float>> load_bf16_tensor_as_f32(std::string_view name, const WeightMap& wm, const ShardMap& shards) {
  auto st = locate(name, wm, shards, kPlainLookup);
  if (!st) return std::unexpected(st.error());
  auto d = (*st)->tensor_data(name);
  if (!d) return failf("Failed to read {}: {}", name, d.error().to_string());
  const Dtype dt = (*st)->find(name)->dtype;
  if (dt != Dtype::BF16) return failf("Tensor {} has dtype {}, expected BF16", name, dtype_name(dt));
  auto v = (*st)->tensor_as_slice<uint16_t>(name);
  if (!v) return failf("Failed to read {}: {}", name, v.error().to_string());
  std::vector<float> out(v->size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(static_cast<uint32_t>(v->data[i]) << 16);
  return out;
}

// One matching name anywhere in the map marks the whole checkpoint as MXFP4.
bool is_mxfp4_checkpoint(const WeightMap& wm) {
  for (const auto& [name, f] : wm)
    if (name.ends_with(".gate_up_proj_blocks")) return true;
  return false;
}

bool is_prequantized_checkpoint(const WeightMap& wm) {
  for (const auto& [name, f] : wm)
    if (name.ends_with(".weight_packed")) return true;
  return false;
}

std::optional<uint64_t> detect_group_size_hint(const std::string& model_dir, const ModelConfig& cfg) {
  const std::filesystem::path dir(model_dir);
  auto text = read_file_text((dir / "model.safetensors.index.json").string(), kMaxIndexFileBytes);
  if (!text) return std::nullopt;
  auto idx = SafetensorsIndex::parse(*text);
  if (!idx) return std::nullopt;
  auto prefix = detect_expert_prefix(idx->weight_map);
  if (!prefix) return std::nullopt;
  const auto& wm = idx->weight_map;

  if (is_mxfp4_checkpoint(wm)) {
    // The group size is the largest of 128, 64 and 32 that divides the smaller dimension. For
    // example, with hidden 2880 and intermediate 2880, 2880 % 128 = 64, so the result is 64.
    const uint64_t m = std::min(cfg.hidden_size, cfg.moe_intermediate_size);
    const uint64_t gs = m % 128 == 0 ? 128 : m % 64 == 0 ? 64 : 32;
    log::debug(log::kWeights, "MXFP4 model: using group_size={} (hidden={}, intermediate={})", gs, cfg.hidden_size,
              cfg.moe_intermediate_size);
    return gs;
  }

  // The probe looks at the first MoE layer: the first first_k_dense_replace layers are dense and
  // have no experts.
  const uint64_t F = cfg.first_k_dense_replace;
  if (wm.contains(fmt::format("{}.layers.{}.mlp.experts.0.gate_proj.weight_packed", *prefix, F))) {
    const std::string scale_name = fmt::format("{}.layers.{}.mlp.experts.0.gate_proj.weight_scale", *prefix, F);
    const std::string shape_name = fmt::format("{}.layers.{}.mlp.experts.0.gate_proj.weight_shape", *prefix, F);
    auto s1 = wm.find(scale_name), s2 = wm.find(shape_name);
    if (s1 == wm.end() || s2 == wm.end()) return std::nullopt;
    // Only the shards holding the scale and shape tensors are opened, each once even when both
    // tensors share a file.
    ShardMap shards;
    for (const std::string& file : {s1->second, s2->second}) {
      if (shards.contains(file)) continue;
      auto st = MmapSafetensors::open((dir / file).string());
      if (!st) return std::nullopt;
      shards.emplace(file, std::move(*st));
    }
    auto gs = detect_prequant_group_size(*prefix, F, wm, shards);
    if (gs) {
      log::debug(log::kWeights, "Detected pre-quantized group_size={} for cache path", *gs);
      return *gs;
    }
    log::warn(log::kWeights, "Failed to detect pre-quantized group_size: {}", gs.error());
    return std::nullopt;
  }
  // A BF16 checkpoint with neither layout gives no hint.
  return std::nullopt;
}

}  // namespace talvek
