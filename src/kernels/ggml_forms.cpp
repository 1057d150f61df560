// The native forms of the GGML types: each row keeps its type's blocks, rows
// of whole blocks as stored, in tiles of four rows.
#include <cstring>

#include "core/errors.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek {

namespace {

inline constexpr std::size_t kRowsPerTile = 4;

template <GgmlType T>
std::size_t row_bytes(std::size_t k, std::size_t) {
  return k / ggml_block_elems(T) * ggml_block_bytes(T);
}
template <GgmlType T>
std::size_t code_bytes(std::size_t k, std::size_t n, std::size_t gs) {
  return n * row_bytes<T>(k, gs);
}
std::size_t none(std::size_t, std::size_t, std::size_t) { return 0; }

void copy_in(const StoredMatrix& s, std::span<uint8_t> dst) {
  TALVEK_CHECK_EQ(dst.size(), s.codes.size());
  std::memcpy(dst.data(), s.codes.data(), dst.size());
}
void copy_out(const PackedMatrix& m, StoredMatrixOut out) {
  TALVEK_CHECK_EQ(out.codes.size(), m.bytes.size());
  std::memcpy(out.codes.data(), m.bytes.data(), m.bytes.size());
}

GgmlMatrix rows_of(const PackedMatrix& w, TileRange tiles) {
  const std::size_t r0 = tiles.first * kRowsPerTile;
  const std::size_t r1 = std::min(w.n, tiles.last * kRowsPerTile);
  return {*w.form->ggml, w.bytes.subspan(r0 * w.output_bytes, (r1 - r0) * w.output_bytes), r1 - r0, w.k};
}

void f32_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out);
void f32_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo);

// An activation in f32 (a width that is no whole number of blocks of 32)
// takes the generic product.
void int_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out) {
  if (!x.f32.empty()) return f32_matvec(w, x, tiles, out);
  const GgmlMatrix m = rows_of(w, tiles);
  gguf_matvec_int(m, {x.values, x.scales, x.sums}, {out, m.rows});
}
void int_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  if (!x.f32.empty()) return f32_matmul(w, x, tiles, out, ldo);
  const GgmlMatrix m = rows_of(w, tiles);
  const std::size_t kb = w.k / 32;
  for (std::size_t t = 0; t < x.tokens; ++t)
    gguf_matvec_int(m, {x.values.subspan(t * w.k, w.k), x.scales.subspan(t * kb, kb), x.sums.subspan(t * kb, kb)},
                    {out + t * ldo, m.rows});
}
void f32_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out) {
  const GgmlMatrix m = rows_of(w, tiles);
  gguf_matvec_f32(m, x.f32, {out, m.rows});
}
void f32_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  const GgmlMatrix m = rows_of(w, tiles);
  for (std::size_t t = 0; t < x.tokens; ++t) gguf_matvec_f32(m, x.f32.subspan(t * w.k, w.k), {out + t * ldo, m.rows});
}

template <GgmlType T, bool Int>
constexpr FormatRow row(const char* name) {
  return {.name = name,
          .ggml = T,
          .act = Int ? ActForm::Blocks32 : ActForm::Float,
          .tile_outputs = kRowsPerTile,
          .output_bytes = &row_bytes<T>,
          .stored_code_bytes = &code_bytes<T>,
          .stored_scale_bytes = &none,
          .rest_bytes = &none,
          .repack = &copy_in,
          .unpack = &copy_out,
          .matvec = Int ? &int_matvec : &f32_matvec,
          .matmul = Int ? &int_matmul : &f32_matmul};
}

const FormatRow kForms[] = {
    row<GgmlType::F32, false>("F32"),   row<GgmlType::F16, false>("F16"),   row<GgmlType::BF16, false>("BF16"),
    row<GgmlType::Q4_0, true>("Q4_0"),  row<GgmlType::Q5_0, false>("Q5_0"), row<GgmlType::Q8_0, true>("Q8_0"),
    row<GgmlType::Q4_K, true>("Q4_K"),  row<GgmlType::Q5_K, false>("Q5_K"), row<GgmlType::Q6_K, false>("Q6_K"),
};

}  // namespace

const FormatRow* ggml_form(GgmlType t) {
  for (const FormatRow& f : kForms)
    if (*f.ggml == t) return &f;
  return nullptr;
}

}  // namespace talvek
