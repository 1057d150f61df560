// Copies of the Marlin-layout experts for GPU prefill. Every check happens
// while planning; the copy itself touches only the planned addresses.
#include <cstring>

#include "engine/engine.hpp"

namespace talvek {

namespace {

std::array<uint64_t, 4> kind_bytes_of(const UnifiedExpertWeights& e) {
  return {e.w13_packed.size() * 4, e.w13_scales.size() * 2, e.w2_packed.size() * 4, e.w2_scales.size() * 2};
}

std::array<const unsigned char*, 4> sources_of(const UnifiedExpertWeights& e) {
  return {reinterpret_cast<const unsigned char*>(e.w13_packed.data()),
          reinterpret_cast<const unsigned char*>(e.w13_scales.data()),
          reinterpret_cast<const unsigned char*>(e.w2_packed.data()),
          reinterpret_cast<const unsigned char*>(e.w2_scales.data())};
}

// Every expert copied must have the representative's sizes: a shorter one
// would be read past its end.
void require_same_sizes(const UnifiedExpertWeights& e, const std::array<uint64_t, 4>& sizes) {
  const auto s = kind_bytes_of(e);
  for (int i = 0; i < 4; ++i) TALVEK_CHECK_EQ(s[i], sizes[i]);
}

// Sources of experts [begin, end) of a layer, sized by its first expert.
ExportPlan plan_range(const RecordLayer& experts, uint64_t begin, uint64_t end) {
  ExportPlan p;
  p.kind_bytes = kind_bytes_of(experts[0]);
  for (uint64_t i = begin; i < end; ++i) {
    require_same_sizes(experts[i], p.kind_bytes);
    p.sources.push_back(sources_of(experts[i]));
  }
  return p;
}

}  // namespace

std::optional<WeightKind> parse_weight_kind(std::string_view name) {
  if (name == "w13_packed") return WeightKind::W13Packed;
  if (name == "w13_scales") return WeightKind::W13Scales;
  if (name == "w2_packed") return WeightKind::W2Packed;
  if (name == "w2_scales") return WeightKind::W2Scales;
  return std::nullopt;
}

void ExportPlan::copy_to(const std::array<unsigned char*, 4>& dst) const {
  for (std::size_t j = 0; j < sources.size(); ++j)
    for (int k = 0; k < 4; ++k)
      if (dst[k] != nullptr && kind_bytes[k] > 0) std::memcpy(dst[k] + j * kind_bytes[k], sources[j][k], kind_bytes[k]);
}

ApiResult<const RecordLayer*> Engine::gpu_layer(uint64_t layer) const {
  if (!store_) return runtime_error("Model not loaded");
  if (store_->experts_gpu.empty()) return runtime_error("GPU weights not available");
  TALVEK_CHECK_INDEX(layer, store_->experts_gpu.size());
  const RecordLayer& l = store_->experts_gpu[layer];
  TALVEK_CHECK_INDEX(0, l.size());
  return &l;
}

ApiResult<void> Engine::check_gpu_layer(uint64_t layer) const {
  auto l = gpu_layer(layer);
  if (!l) return std::unexpected(l.error());
  return {};
}

ApiResult<ExportPlan> Engine::plan_expert_range(uint64_t layer, std::optional<uint64_t> start,
                                                std::optional<uint64_t> end) const {
  auto l = gpu_layer(layer);
  if (!l) return std::unexpected(l.error());
  const RecordLayer& experts = **l;
  const uint64_t count = experts.size(), s = start.value_or(0), e = end.value_or(count);
  if (s > e) return value_error(fmt::format("Invalid range [{}, {}), layer has {} experts", s, e, count));
  if (e > count) TALVEK_CHECK_INDEX(e - 1, count);
  return plan_range(experts, s, e);
}

ApiResult<ExportPlan> Engine::plan_expert_list(uint64_t layer, std::span<const uint64_t> ids) const {
  auto l = gpu_layer(layer);
  if (!l) return std::unexpected(l.error());
  const RecordLayer& experts = **l;
  ExportPlan p;
  p.kind_bytes = kind_bytes_of(experts[0]);
  for (uint64_t id : ids) {
    TALVEK_CHECK_INDEX(id, experts.size());
    require_same_sizes(experts[id], p.kind_bytes);
    p.sources.push_back(sources_of(experts[id]));
  }
  return p;
}

ApiResult<ExportPlan> Engine::plan_write_range(uint64_t layer,
                                               std::optional<std::pair<uint64_t, uint64_t>> range) const {
  auto l = gpu_layer(layer);
  if (!l) return std::unexpected(l.error());
  const RecordLayer& experts = **l;
  const uint64_t count = experts.size();
  uint64_t s = 0, e = count;
  if (range) {
    std::tie(s, e) = *range;
    if (e <= s || e > count) return value_error(fmt::format("Invalid range [{}, {}), layer has {} experts", s, e, count));
  }
  return plan_range(experts, s, e);
}

ApiResult<ExportPlan> Engine::plan_shared(uint64_t layer) const {
  if (!store_) return runtime_error("Model not loaded");
  if (store_->shared_experts_gpu.empty()) return runtime_error("No shared experts");
  TALVEK_CHECK_INDEX(layer, store_->shared_experts_gpu.size());
  const auto& e = store_->shared_experts_gpu[layer];
  ExportPlan p;
  p.kind_bytes = kind_bytes_of(e);
  p.sources.push_back(sources_of(e));
  return p;
}

}  // namespace talvek
