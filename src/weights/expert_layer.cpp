/*
 * Turns expert records, either CPU-cache records or separate GGUF gate, up and down tensors, into
 * StoredExpert views that name a format row and byte spans. It also packs one layer's experts into
 * a single page-allocated block. pack_layer first gathers every StoredExpert and computes its
 * place: w13 on a 4096-byte boundary and w2 on the next 64-byte line after it. It then allocates
 * one PageBlock and repacks the experts in parallel into disjoint slices of it. stored_bytes and
 * unpack_record go the other way, measuring a packed CPU-layout Expert or restoring its record.
 */
#include "weights/expert_layer.hpp"

#include <cstring>

#include "core/aligned_vec.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"

namespace talvek {

namespace {

constexpr std::size_t kPage = 4096, kLine = 64;

// Rounds up to a multiple of to, e.g. round_up(5000, 4096) = 8192.
std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) / to * to; }

template <class T>
std::span<const uint8_t> bytes_of(const AVec<T>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// The bytes a matrix takes once repacked, which is what its place in the block must hold.
std::size_t w13_bytes(const StoredExpert& s) { return packed_bytes(*s.w13_form, s.w13.k, s.w13.n, s.w13.group_size); }
std::size_t w2_bytes(const StoredExpert& s) { return packed_bytes(*s.w2_form, s.w2.k, s.w2.n, s.w2.group_size); }

// Where an expert's matrices go within the layer's block.
struct Place {
  std::size_t w13 = 0, w2 = 0;
};

// Repacks one expert into dst (its place in the layer's block).
Expert repack_expert(const StoredExpert& s, uint8_t* base, Place at) {
  // Forms come from cpu_form or ggml_form, either of which can yield null for an unsupported width
  // or type.
  TALVEK_CHECK(s.w13_form != nullptr && s.w2_form != nullptr, "an expert without a form");
  const std::size_t b13 = w13_bytes(s), b2 = w2_bytes(s);
  const std::span<uint8_t> d13(base + at.w13, b13), d2(base + at.w2, b2);
  Expert e;
  e.hidden_size = s.hidden_size;
  e.intermediate_size = s.intermediate_size;
  // An empty up means w13 already holds gate and up fused (CPU layout). Otherwise w13.codes is
  // gate alone and up is separate, each holding n/2 outputs.
  if (s.up.empty()) {
    e.w13 = repack(*s.w13_form, s.w13, d13);
  } else {
    // gate's rows, then up's: w13 of 2 x inter rows.
    const std::size_t half = s.w13.n / 2;
    const FormatRow& f = *s.w13_form;
    // The join below copies up.size() bytes from each side, so gate and up must be the same size.
    TALVEK_CHECK_EQ(s.w13.codes.size(), s.up.size());
    // If the seam falls on whole tiles with no rest bytes, each half is repacked straight into its
    // part of d13 and no copy is made. For example, 1408 outputs per half with 16-output tiles
    // take this path when rest_bytes is zero.
    if (half % f.tile_outputs == 0 && f.rest_bytes(s.w13.k, half, s.w13.group_size) == 0) {
      // Whole tiles on each side of the seam: each half repacks alone.
      const std::size_t hb = packed_bytes(f, s.w13.k, half, s.w13.group_size);
      repack(f, {s.w13.codes, {}, s.w13.k, half, s.w13.group_size}, d13.first(hb));
      repack(f, {s.up, {}, s.w13.k, half, s.w13.group_size}, d13.subspan(hb));
      e.w13 = packed_view(f, d13, s.w13.k, s.w13.n, s.w13.group_size);
    } else {
      // A temporary buffer holding gate's bytes then up's. The packed result lives in d13.
      AVec<uint8_t> joined(2 * s.up.size());
      std::memcpy(joined.data(), s.w13.codes.data(), s.up.size());
      std::memcpy(joined.data() + s.up.size(), s.up.data(), s.up.size());
      e.w13 = repack(f, {{joined.data(), joined.size()}, {}, s.w13.k, s.w13.n, s.w13.group_size}, d13);
    }
  }
  e.w2 = repack(*s.w2_form, s.w2, d2);
  return e;
}

}  // namespace

// Spans over the record's own vectors, so the record must outlive the result. An unsupported width
// is an internal error.
StoredExpert stored_expert(const UnifiedExpertWeights& r) {
  const FormatRow* f13 = cpu_form(r.num_bits);
  const FormatRow* f2 = cpu_form(r.w2_bits);
  if (f13 == nullptr) internal_error(fmt::format("Unsupported num_bits: {}", r.num_bits));
  if (f2 == nullptr) internal_error(fmt::format("Unsupported w2_bits: {}", r.w2_bits));
  const uint64_t h = r.hidden_size, i = r.intermediate_size, gs = r.group_size;
  return {.w13_form = f13,
          .w13 = {bytes_of(r.w13_packed), bytes_of(r.w13_scales), h, 2 * i, gs},
          .up = {},
          .w2_form = f2,
          .w2 = {bytes_of(r.w2_packed), bytes_of(r.w2_scales), i, h, gs},
          .hidden_size = h,
          .intermediate_size = i};
}

// Returns nullopt when either type has no form at its input width (hidden for gate and up, inter
// for down). The group size is the type's block element count, and scales stay empty because they
// live inside the blocks.
std::optional<StoredExpert> stored_gguf_expert(GgmlType gate_up, std::span<const uint8_t> gate,
                                               std::span<const uint8_t> up, GgmlType down,
                                               std::span<const uint8_t> down_data, uint64_t hidden, uint64_t inter) {
  const FormatRow* f13 = ggml_form(gate_up, hidden);
  const FormatRow* f2 = ggml_form(down, inter);
  if (f13 == nullptr || f2 == nullptr) return std::nullopt;
  return StoredExpert{.w13_form = f13,
                      .w13 = {gate, {}, hidden, 2 * inter, ggml_block_elems(gate_up)},
                      .up = up,
                      .w2_form = f2,
                      .w2 = {down_data, {}, inter, hidden, ggml_block_elems(down)},
                      .hidden_size = hidden,
                      .intermediate_size = inter};
}

ExpertLayer pack_layer(std::size_t count, const std::function<StoredExpert(std::size_t)>& expert,
                       const std::optional<StoredExpert>& shared) {
  // Sizes and places first: each expert on a page of its own, w2 on a line.
  std::vector<StoredExpert> stored;
  // Room for count experts plus a possible shared one.
  stored.reserve(count + 1);
  for (std::size_t e = 0; e < count; ++e) stored.push_back(expert(e));
  if (shared) stored.push_back(*shared);
  std::vector<Place> places(stored.size());
  std::size_t end = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // For example, a 100000-byte w13 at 0 puts w2 at 100032. A 50000-byte w2 then ends at 150032,
    // so the next expert starts at 151552.
    places[i].w13 = round_up(end, kPage);
    places[i].w2 = round_up(places[i].w13 + w13_bytes(stored[i]), kLine);
    end = places[i].w2 + w2_bytes(stored[i]);
  }
  ExpertLayer layer;
  layer.memory = PageBlock(end);
  std::vector<Expert> experts(stored.size());
  // Places are disjoint and each index is written by one task, so the experts can be repacked in
  // parallel.
  pool::parallel_for(0, stored.size(),
                     [&](std::size_t i) { experts[i] = repack_expert(stored[i], layer.memory.data(), places[i]); });
  // The shared expert was appended last, so it is the back element.
  if (shared) {
    layer.shared = std::move(experts.back());
    experts.pop_back();
  }
  layer.experts = std::move(experts);
  return layer;
}

std::vector<ExpertLayer> pack_layers(const LoadedExperts& records) {
  std::vector<ExpertLayer> out;
  out.reserve(records.layers.size());
  for (std::size_t l = 0; l < records.layers.size(); ++l) {
    const RecordLayer& layer = records.layers[l];
    std::optional<StoredExpert> shared;
    // A layer gets a shared expert only when records.shared has an entry at its index.
    if (l < records.shared.size()) shared = stored_expert(records.shared[l]);
    out.push_back(pack_layer(layer.size(), [&](std::size_t e) { return stored_expert(layer[e]); }, shared));
  }
  return out;
}

uint64_t stored_bytes(const Expert& e) {
  uint64_t total = 0;
  // Counts code and scale bytes as the stored form holds them, not the padded size of the layer's
  // block.
  for (const PackedMatrix* m : {&e.w13, &e.w2})
    total += m->form->stored_code_bytes(m->k, m->n, m->group_size) + m->form->stored_scale_bytes(m->k, m->n, m->group_size);
  return total;
}

UnifiedExpertWeights unpack_record(const Expert& e) {
  // GGUF forms have no CPU record layout to restore.
  TALVEK_CHECK(!e.w13.form->ggml && !e.w2.form->ggml, "not an expert in the CPU layout");
  UnifiedExpertWeights r;
  r.hidden_size = e.hidden_size;
  r.intermediate_size = e.intermediate_size;
  r.group_size = e.w13.group_size;
  // Any form other than cpu_form(4) is taken as INT8.
  r.num_bits = e.w13.form == cpu_form(4) ? 4 : 8;
  r.w2_bits = e.w2.form == cpu_form(4) ? 4 : 8;
  const auto unpack_into = [](const PackedMatrix& m, AVec<uint32_t>& codes, AVec<uint16_t>& scales) {
    const FormatRow& f = *m.form;
    // The stored byte counts are divided into u32 code words and u16 scale values.
    codes.resize(f.stored_code_bytes(m.k, m.n, m.group_size) / 4);
    scales.resize(f.stored_scale_bytes(m.k, m.n, m.group_size) / 2);
    f.unpack(m, {{reinterpret_cast<uint8_t*>(codes.data()), codes.size() * 4},
                 {reinterpret_cast<uint8_t*>(scales.data()), scales.size() * 2}});
  };
  unpack_into(e.w13, r.w13_packed, r.w13_scales);
  unpack_into(e.w2, r.w2_packed, r.w2_scales);
  return r;
}

}  // namespace talvek
