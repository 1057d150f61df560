// Copies of the Marlin-layout experts for GPU prefill, read from the Marlin
// cache file. Every check happens while planning; the copy reads only the
// planned places of the file, and a file cut short since the load gives an
// error naming it, never a fault. With the cache's sidecar, the first export
// of a layer reads the whole layer once and checks it.
#include <algorithm>
#include <cstring>

#include "core/checksum.hpp"
#include "engine/engine.hpp"
#include "weights/cache_sidecar.hpp"
#include "weights/caches.hpp"

namespace talvek {

namespace {

// A plan over the routed records of a layer (none selected yet).
ExportPlan routed_plan(const MarlinExperts& m, uint64_t layer) {
  // Covers every routed record of the layer as the checked section: it starts at record 0 and
  // spans m.experts records of m.record bytes, so check_and_copy can read the whole layer.
  // file_layer adds m.first_layer to index the per-file checksums and states.
  ExportPlan p;
  p.file = m.file;
  p.kind_bytes = m.sizes;
  p.checks = m.checks;
  p.file_layer = m.first_layer + layer;
  p.section_offset = m.offset_of(layer, 0);
  p.section_records = m.experts;
  p.record_bytes = m.record;
  return p;
}

// Records [begin, end) of a layer.
ExportPlan plan_range(const MarlinExperts& m, uint64_t layer, uint64_t begin, uint64_t end) {
  ExportPlan p = routed_plan(m, layer);
  // One file offset per record in order, so dst slot j receives record begin + j. When begin ==
  // end the list stays empty.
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

// A record holds its four kinds back to back, and kind k lands in dst[k] at slot j. A null
// destination or an empty kind is skipped, but the source still advances past it. With kind_bytes
// {100, 10, 50, 5} and j = 2, bytes 0..99 go to dst[0] + 200 and bytes 100..109 go to dst[1] + 20.
void ExportPlan::copy_record(std::size_t j, const unsigned char* record,
                             const std::array<unsigned char*, 4>& dst) const {
  for (int k = 0; k < 4; ++k) {
    if (dst[k] != nullptr && kind_bytes[k] > 0) std::memcpy(dst[k] + j * kind_bytes[k], record, kind_bytes[k]);
    record += kind_bytes[k];
  }
}

Result<void> ExportPlan::check_and_copy(const std::array<unsigned char*, 4>& dst) const {
  // The state of this layer's check is 0 when not yet checked, 1 when passed and 2 when
  // mismatched. The shared expert and the routed experts keep separate states and checksums.
  std::atomic<uint8_t>& state = (shared ? checks->shared_state : checks->routed_state)[file_layer];
  const uint32_t want = (shared ? checks->shared : checks->routed)[file_layer];
  // The selected records by place in the layer (a list may repeat one).
  std::vector<std::pair<uint64_t, std::size_t>> wanted(records.size());
  for (std::size_t j = 0; j < records.size(); ++j) wanted[j] = {records[j], j};
  // Sorting by offset lets one pass over the section, in file order, meet each wanted record.
  // Repeats of one record sit next to each other, so the inner loop copies each repeat into its
  // own slot.
  std::sort(wanted.begin(), wanted.end());
  std::vector<uint32_t> values(section_records);
  std::vector<unsigned char> buf(record_bytes);
  auto next = wanted.begin();
  // Every record of the section is read and checksummed, selected or not, because the layer
  // checksum covers them all. A failed read returns before any state is stored, so the layer stays
  // unchecked and the next export tries again.
  for (uint64_t r = 0; r < section_records; ++r) {
    const uint64_t offset = section_offset + r * record_bytes;
    if (auto read = file->read_at(offset, buf); !read) return read;
    values[r] = record_checksum(buf);
    for (; next != wanted.end() && next->first == offset; ++next) copy_record(next->second, buf.data(), dst);
  }
  TALVEK_CHECK(next == wanted.end(), "an export selected a record outside its layer");
  if (layer_checksum(values) != want) {
    // Marking the layer damaged makes later exports fail at once in copy_to, without reading the
    // file again.
    state.store(2, std::memory_order_release);
    discard_damaged_cache(*file);
    return failf("Checksum mismatch in layer {} of {} ({}): the cache is damaged; it is removed and the next load "
                 "rebuilds it",
                 file_layer, file->path(), shared ? "shared expert" : "routed experts");
  }
  state.store(1, std::memory_order_release);
  return {};
}

Result<void> ExportPlan::copy_to(const std::array<unsigned char*, 4>& dst) const {
  // With checksums, the first export of a layer goes through the full read and check. A layer that
  // passed falls through to the direct reads below, and a damaged one fails. Without checksums,
  // every export reads directly.
  if (checks) {
    const uint8_t state = (shared ? checks->shared_state : checks->routed_state)[file_layer].load(std::memory_order_acquire);
    if (state == 0) return check_and_copy(dst);
    if (state == 2)
      return failf("Checksum mismatch in layer {} of {} ({}): the cache is damaged; the next load rebuilds it",
                   file_layer, file->path(), shared ? "shared expert" : "routed experts");
  }
  for (std::size_t j = 0; j < records.size(); ++j) {
    uint64_t offset = records[j];
    // Reads only the planned bytes straight into the destinations, kind by kind. The offset still
    // steps over skipped kinds, so later kinds are read from their own place.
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

// The planners share these checks: a loaded store with Marlin experts, a layer below m.layers, and
// at least one expert, tested by the index check on 0.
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
  // Unset bounds default to the whole layer, and start == end passes with an empty plan. With 8
  // experts and end 10, the index check runs on 9 against 8.
  const uint64_t count = (*m)->experts, s = start.value_or(0), e = end.value_or(count);
  if (s > e) return value_error(fmt::format("Invalid range [{}, {}), layer has {} experts", s, e, count));
  if (e > count) TALVEK_CHECK_INDEX(e - 1, count);
  return plan_range(**m, layer, s, e);
}

ApiResult<ExportPlan> Engine::plan_expert_list(uint64_t layer, std::span<const uint64_t> ids) const {
  auto m = gpu_experts(layer);
  if (!m) return std::unexpected(m.error());
  // Ids keep their order and may repeat, so dst slot j receives expert ids[j].
  ExportPlan p = routed_plan(**m, layer);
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
    // Unlike plan_expert_range, this refuses an empty range. No range at all means every expert of
    // the layer.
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
  // The shared expert is one record per layer, so the checked section is just that record. Setting
  // shared selects the shared checksums and states.
  ExportPlan p;
  p.file = m.file;
  p.kind_bytes = m.shared_sizes;
  p.records.push_back(m.shared_offset_of(layer));
  p.checks = m.checks;
  p.shared = true;
  p.file_layer = m.first_layer + layer;
  p.section_offset = m.shared_offset_of(layer);
  p.section_records = 1;
  p.record_bytes = m.shared_record;
  return p;
}

}  // namespace talvek
