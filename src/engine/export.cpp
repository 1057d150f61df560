// Copies of the Marlin-layout experts for GPU prefill, read from the Marlin
// cache file. Every check happens while planning; the copy reads only the
// planned places of the file, and a file cut short since the load gives an
// error naming it, never a fault.
#include <cstring>

#include "engine/engine.hpp"

namespace talvek {

namespace {

// Records [begin, end) of a layer.
ExportPlan plan_range(const MarlinExperts& m, uint64_t layer, uint64_t begin, uint64_t end) {
  ExportPlan p;
  p.file = m.file;
  p.kind_bytes = m.sizes;
  for (uint64_t i = begin; i < end; ++i) p.records.push_back(m.offset_of(layer, i));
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

Result<void> ExportPlan::copy_to(const std::array<unsigned char*, 4>& dst) const {
  for (std::size_t j = 0; j < records.size(); ++j) {
    uint64_t offset = records[j];
    for (int k = 0; k < 4; ++k) {
      if (dst[k] != nullptr && kind_bytes[k] > 0)
        if (auto r = file->read_at(offset, {dst[k] + j * kind_bytes[k], kind_bytes[k]}); !r) return r;
      offset += kind_bytes[k];
    }
  }
  return {};
}

namespace {
// What an export says when the store has no Marlin experts: why, when the
// load left them out on purpose.
std::string no_marlin_text(const WeightStore& s, const char* otherwise) {
  return s.no_marlin_reason.empty() ? std::string(otherwise)
                                    : fmt::format("The Marlin experts were not loaded: {}", s.no_marlin_reason);
}
}  // namespace

ApiResult<const MarlinExperts*> Engine::gpu_experts(uint64_t layer) const {
  if (!store_) return runtime_error("Model not loaded");
  if (!store_->experts_gpu) return runtime_error(no_marlin_text(*store_, "GPU weights not available"));
  const MarlinExperts& m = *store_->experts_gpu;
  TALVEK_CHECK_INDEX(layer, m.layers);
  TALVEK_CHECK_INDEX(0, m.experts);
  return &m;
}

ApiResult<void> Engine::check_gpu_layer(uint64_t layer) const {
  auto m = gpu_experts(layer);
  if (!m) return std::unexpected(m.error());
  return {};
}

ApiResult<ExportPlan> Engine::plan_expert_range(uint64_t layer, std::optional<uint64_t> start,
                                                std::optional<uint64_t> end) const {
  auto m = gpu_experts(layer);
  if (!m) return std::unexpected(m.error());
  const uint64_t count = (*m)->experts, s = start.value_or(0), e = end.value_or(count);
  if (s > e) return value_error(fmt::format("Invalid range [{}, {}), layer has {} experts", s, e, count));
  if (e > count) TALVEK_CHECK_INDEX(e - 1, count);
  return plan_range(**m, layer, s, e);
}

ApiResult<ExportPlan> Engine::plan_expert_list(uint64_t layer, std::span<const uint64_t> ids) const {
  auto m = gpu_experts(layer);
  if (!m) return std::unexpected(m.error());
  ExportPlan p;
  p.file = (*m)->file;
  p.kind_bytes = (*m)->sizes;
  for (uint64_t id : ids) {
    TALVEK_CHECK_INDEX(id, (*m)->experts);
    p.records.push_back((*m)->offset_of(layer, id));
  }
  return p;
}

ApiResult<ExportPlan> Engine::plan_write_range(uint64_t layer,
                                               std::optional<std::pair<uint64_t, uint64_t>> range) const {
  auto m = gpu_experts(layer);
  if (!m) return std::unexpected(m.error());
  const uint64_t count = (*m)->experts;
  uint64_t s = 0, e = count;
  if (range) {
    std::tie(s, e) = *range;
    if (e <= s || e > count) return value_error(fmt::format("Invalid range [{}, {}), layer has {} experts", s, e, count));
  }
  return plan_range(**m, layer, s, e);
}

ApiResult<ExportPlan> Engine::plan_shared(uint64_t layer) const {
  if (!store_) return runtime_error("Model not loaded");
  if (!store_->experts_gpu) return runtime_error(no_marlin_text(*store_, "No shared experts"));
  if (!store_->experts_gpu->has_shared()) return runtime_error("No shared experts");
  const MarlinExperts& m = *store_->experts_gpu;
  TALVEK_CHECK_INDEX(layer, m.layers);
  ExportPlan p;
  p.file = m.file;
  p.kind_bytes = m.shared_sizes;
  p.records.push_back(m.shared_offset_of(layer));
  return p;
}

}  // namespace talvek
