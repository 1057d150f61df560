// The native forms of the GGML types. The types with integer kernels (Q8_0,
// Q4_0, Q4_K, Q5_K, Q6_K) are held in tiles of 16 interleaved rows
// (ggml_tiles.hpp) and take int16 activation blocks; the others (F32, F16,
// BF16, Q5_0) keep their rows as stored, in tiles of four rows, and take the
// f32 activation through the generic product (gguf_matvec_f32).
#include <algorithm>
#include <cstring>

#include "core/errors.hpp"
#include "kernels/ggml_tiles.hpp"
#include "kernels/ggml_types.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek {

namespace {

template <GgmlType T>
std::size_t row_bytes(std::size_t k, std::size_t) {
  return ggml_tiles::row_bytes(T, k);
}
template <GgmlType T>
std::size_t code_bytes(std::size_t k, std::size_t n, std::size_t gs) {
  return n * row_bytes<T>(k, gs);
}
std::size_t none(std::size_t, std::size_t, std::size_t) { return 0; }

// The integer forms: stored rows <-> tiles.
template <GgmlType T>
void tiles_in(const StoredMatrix& s, std::span<uint8_t> dst) {
  ggml_tiles::repack(T, s, dst);
}
template <GgmlType T>
void tiles_out(const PackedMatrix& m, StoredMatrixOut out) {
  ggml_tiles::unpack(T, m, out);
}
void int_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out) {
  ggml_tiles::matmul(w, x, tiles, out, 0);
}
void int_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  ggml_tiles::matmul(w, x, tiles, out, ldo);
}

template <GgmlType T>
constexpr FormatRow int_row(const char* name) {
  return {.name = name,
          .ggml = T,
          .act = ActForm::Blocks32,
          .tile_outputs = kGgmlTileRows,
          .output_bytes = &row_bytes<T>,
          .stored_code_bytes = &code_bytes<T>,
          .stored_scale_bytes = &none,
          .rest_bytes = &none,
          .repack = &tiles_in<T>,
          .unpack = &tiles_out<T>,
          .matvec = &int_matvec,
          .matmul = &int_matmul};
}

// The float forms: rows as stored.
inline constexpr std::size_t kFloatRows = 4;

void copy_in(const StoredMatrix& s, std::span<uint8_t> dst) {
  TALVEK_CHECK_EQ(dst.size(), s.codes.size());
  std::memcpy(dst.data(), s.codes.data(), dst.size());
}
void copy_out(const PackedMatrix& m, StoredMatrixOut out) {
  TALVEK_CHECK_EQ(out.codes.size(), m.bytes.size());
  std::memcpy(out.codes.data(), m.bytes.data(), m.bytes.size());
}

GgmlMatrix rows_of(const PackedMatrix& w, TileRange tiles) {
  const std::size_t r0 = tiles.first * kFloatRows;
  const std::size_t r1 = std::min(w.n, tiles.last * kFloatRows);
  return {*w.form->ggml, w.bytes.subspan(r0 * w.output_bytes, (r1 - r0) * w.output_bytes), r1 - r0, w.k};
}

void f32_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out) {
  const GgmlMatrix m = rows_of(w, tiles);
  gguf_matvec_f32(m, x.f32, {out, m.rows});
}
void f32_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  const GgmlMatrix m = rows_of(w, tiles);
  for (std::size_t t = 0; t < x.tokens; ++t) gguf_matvec_f32(m, x.f32.subspan(t * w.k, w.k), {out + t * ldo, m.rows});
}

template <GgmlType T>
constexpr FormatRow float_row(const char* name) {
  return {.name = name,
          .ggml = T,
          .act = ActForm::Float,
          .tile_outputs = kFloatRows,
          .output_bytes = &row_bytes<T>,
          .stored_code_bytes = &code_bytes<T>,
          .stored_scale_bytes = &none,
          .rest_bytes = &none,
          .repack = &copy_in,
          .unpack = &copy_out,
          .matvec = &f32_matvec,
          .matmul = &f32_matmul};
}

const FormatRow kForms[] = {
    float_row<GgmlType::F32>("F32"),   float_row<GgmlType::F16>("F16"),   float_row<GgmlType::BF16>("BF16"),
    int_row<GgmlType::Q4_0>("Q4_0"),   float_row<GgmlType::Q5_0>("Q5_0"), int_row<GgmlType::Q8_0>("Q8_0"),
    int_row<GgmlType::Q4_K>("Q4_K"),   int_row<GgmlType::Q5_K>("Q5_K"),   int_row<GgmlType::Q6_K>("Q6_K"),
};

// The integer types' rows as stored, for rows that end in a partial block.
const FormatRow kStoredRows[] = {
    float_row<GgmlType::Q4_0>("Q4_0 rows"), float_row<GgmlType::Q8_0>("Q8_0 rows"),
    float_row<GgmlType::Q4_K>("Q4_K rows"), float_row<GgmlType::Q5_K>("Q5_K rows"),
    float_row<GgmlType::Q6_K>("Q6_K rows"),
};

}  // namespace

const FormatRow* ggml_form(GgmlType t, uint64_t k) {
  for (const FormatRow& f : kForms) {
    if (*f.ggml != t) continue;
    if (f.act == ActForm::Blocks32 && (k % 32 != 0 || k % ggml_block_elems(t) != 0))
      for (const FormatRow& r : kStoredRows)
        if (*r.ggml == t) return &r;
    return &f;
  }
  return nullptr;
}

}  // namespace talvek
