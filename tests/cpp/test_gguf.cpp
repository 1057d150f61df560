// The GGUF reader on hand-made files (every check and message, truncation at
// every byte, hostile counts and nesting) and the block decoders' length rules
// and special values. Bit-exactness against the gguf package's decoders is
// tested from Python.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/config.hpp"
#include "core/cpu_features.hpp"
#include "kernels/f16.hpp"
#include "formats/ggml_blocks.hpp"
#include "formats/gguf.hpp"
#include "helpers.hpp"

using namespace talvek;
namespace fs = std::filesystem;

namespace {

// Builds GGUF bytes field by field.
struct Gguf {
  std::string b;
  template <class T>
  Gguf& put(T v) {
    // Writes exactly sizeof(T) bytes, so the type argument sets the field's width:
    // put<uint32_t>(4) writes 4 bytes, while put(4) would write sizeof(int) bytes.
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Gguf& str(std::string_view s) {
    // A string field is a u64 length followed by the bytes, with no terminator. For example, "bc"
    // takes 8 + 2 = 10 bytes.
    put<uint64_t>(s.size());
    b.append(s);
    return *this;
  }
  // Magic u32, version u32, tensor count u64 and key-value count u64, 24 bytes in all. The counts
  // are written as given, even when no entries follow them.
  Gguf& header(uint64_t tensors, uint64_t kvs, uint32_t version = 3, uint32_t magic = 0x46554747) {
    return put(magic).put(version).put(tensors).put(kvs);
  }
  Gguf& kv_u32(std::string_view k, uint32_t v) { return str(k).put<uint32_t>(4).put(v); }
  Gguf& kv_str(std::string_view k, std::string_view v) { return str(k).put<uint32_t>(8).str(v); }
  // One directory entry: the name, a u32 count of dimensions, one u64 per dimension, the u32 GGML
  // type id, and the u64 offset of the data counted from the start of the data section.
  Gguf& tensor(std::string_view name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    str(name).put<uint32_t>(static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) put(d);
    return put(type).put(offset);
  }
  Gguf& pad_to(std::size_t align) {
    while (b.size() % align) b.push_back('\0');
    return *this;
  }
};

// Writes the bytes to a new file under the temp directory and removes the file on destruction. The
// process id and a per-process counter keep names apart across concurrent test processes and
// repeated calls.
struct TempFile {
  fs::path path;
  explicit TempFile(const std::string& bytes) {
    static int n = 0;
    path = fs::temp_directory_path() / fmt::format("talvek_gguf_{}_{}.gguf", ::getpid(), n++);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { fs::remove(path); }
};

// The file is removed as soon as open returns, so everything the tests check afterwards must come
// from the returned GgufFile.
Result<GgufFile> open_bytes(const std::string& bytes) {
  TempFile f(bytes);
  return GgufFile::open(f.path.string());
}

// An empty string means the open succeeded, so an unexpected success shows up as a mismatch
// against the expected message.
std::string error_of(const std::string& bytes) {
  auto r = open_bytes(bytes);
  return r ? std::string() : r.error();
}

// A small valid file: metadata, two tensors (Q8_0 and F32) and their data.
std::string small_file() {
  Gguf g;
  g.header(2, 3).kv_str("general.name", "tiny").kv_u32("general.file_type", 7);
  // An array value: type 9, element type 8 (string), count 2, then the elements "a" and "bc". It
  // is parsed but does not reach metadata.
  g.str("tokenizer.list").put<uint32_t>(9).put<uint32_t>(8).put<uint64_t>(2).str("a").str("bc");
  // The Q8_0 tensor has 32 x 2 = 64 elements, which is two blocks of 34 bytes (an f16 scale plus
  // 32 int8), so 68 bytes at offset 0. The F32 tensor starts at 96, which is 68 rounded up to a
  // multiple of 32.
  g.tensor("blk.0.ffn_gate_exps.weight", {32, 2}, 8, 0).tensor("norm", {4}, 0, 96);
  g.pad_to(32);
  for (int blk = 0; blk < 2; ++blk) {
    g.put<uint16_t>(0x3C00);  // d = 1.0
    // Block 0 holds -16..15 and block 1 holds -15..16. With d = 1, element 0 decodes to -16 and
    // element 63 to 16.
    for (int i = 0; i < 32; ++i) g.put<int8_t>(static_cast<int8_t>(i - 16 + blk));
  }
  while (g.b.size() % 32) g.b.push_back('\0');
  for (float v : {1.0f, -2.0f, 0.5f, 8.0f}) g.put(v);
  return g.b;
}

TEST(GgufReader, ParsesAValidFile) {
  auto f = open_bytes(small_file());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->version, 3u);
  EXPECT_EQ(f->tensor_names.size(), 2u);
  EXPECT_EQ(std::get<std::string>(f->metadata.at("general.name")), "tiny");
  EXPECT_EQ(std::get<uint32_t>(f->metadata.at("general.file_type")), 7u);
  EXPECT_EQ(f->metadata.size(), 2u);  // other keys are dropped
  const auto* t = f->find("blk.0.ffn_gate_exps.weight");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->n_elements, 64u);
  EXPECT_EQ(t->ggml_type, GgmlType::Q8_0);
  EXPECT_EQ(f->data_offset % 32, 0u);
  auto v = f->dequantize_tensor(*t);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], -16.0f);
  EXPECT_EQ((*v)[63], 16.0f);
  auto n = f->dequantize_tensor(*f->find("norm"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (std::vector<float>{1.0f, -2.0f, 0.5f, 8.0f}));
  // Nothing is found for a file holding only these two tensors.
  EXPECT_FALSE(f->find_shared_expert_tensors(0));
}

TEST(GgufReader, HeaderChecksAndMessages) {
  // One byte short of the 24-byte header.
  EXPECT_EQ(error_of(std::string(23, '\0')), "GGUF file too small for header");
  // A header with no tensors and no keys opens. Its data section starts at 24 rounded up to 32.
  auto empty = open_bytes(Gguf().header(0, 0).b);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tensors.empty());
  EXPECT_EQ(empty->data_offset, 32u);
  EXPECT_EQ(error_of(Gguf().header(0, 0, 1).b), "Unsupported GGUF version: 1 (supported: 2-3)");
  EXPECT_EQ(error_of(Gguf().header(0, 0, 4).b), "Unsupported GGUF version: 4 (supported: 2-3)");
  EXPECT_EQ(error_of(Gguf().header(0, 0, 3, 0x4c4d4747).b), "Bad GGUF magic: 0x4c4d4747 (expected 0x46554747)");
  EXPECT_NE(error_of("missing").size(), 0u);
  auto missing = GgufFile::open("/nonexistent/file.gguf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open GGUF file /nonexistent/file.gguf: "));
}

TEST(GgufReader, HostileInputsFailCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  Gguf type13;
  type13.header(0, 1).str("k").put<uint32_t>(13);
  Gguf long_string;
  // A key whose length claims 1000 bytes while only five follow. The reader must fail rather than
  // read past the end.
  long_string.header(0, 1).put<uint64_t>(1000).b += "short";
  Gguf huge_counts;
  // Counts of 2^62 with nothing after the header: the first u64 read past the header is where the
  // reader must stop.
  huge_counts.header(uint64_t{1} << 62, uint64_t{1} << 62);
  Gguf huge_tensors;
  huge_tensors.header(uint64_t{1} << 62, 0);
  Gguf type4, type5;
  type4.header(1, 0).tensor("t", {32}, 4, 0);
  type5.header(1, 0).tensor("t", {32}, 5, 0);
  Gguf bad_utf8;
  // The key's byte at index 1 is 0xFF, which never occurs in UTF-8.
  bad_utf8.header(0, 1).str("k\xff").put<uint32_t>(4).put<uint32_t>(0);
  Gguf huge_dims;
  huge_dims.header(1, 0).str("t").put<uint32_t>(0xFFFFFFFF);
  Gguf huge_array;
  // An array of 2^61 elements of type 12, which the case name calls fixed-size. Skipping it must
  // end in the EOF error.
  huge_array.header(0, 1).str("k").put<uint32_t>(9).put<uint32_t>(12).put<uint64_t>(uint64_t{1} << 61);
  const Case cases[] = {
      {"type 13", type13.b, "Unknown metadata value type: 13"},
      {"string past the end", long_string.b, "Unexpected EOF reading string of length 1000"},
      {"huge counts", huge_counts.b, "Unexpected EOF reading u64"},
      {"huge tensor count", huge_tensors.b, "Unexpected EOF reading u64"},
      {"type id 4", type4.b, "Unknown GGML type: 4 (tensor 't')"},
      {"type id 5", type5.b, "Unknown GGML type: 5 (tensor 't')"},
      {"invalid utf-8", bad_utf8.b, "Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 1"},
      {"huge n_dims", huge_dims.b, "Unexpected EOF reading u64"},
      {"huge fixed-size array", huge_array.b, "Unexpected EOF while skipping metadata value"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
}

TEST(GgufReader, NestedArraysHaveADepthLimit) {
  // Builds depth + 1 nested arrays, the top value plus one per loop pass, each holding a single
  // element.
  auto nested = [](int depth) {
    Gguf g;
    g.header(0, 1).str("k").put<uint32_t>(9);  // an array value
    for (int i = 0; i < depth; ++i) g.put<uint32_t>(9).put<uint64_t>(1);  // of one array ...
    g.put<uint32_t>(4).put<uint64_t>(1).put<uint32_t>(7);                 // ... of one u32
    return g.b;
  };
  // 60 passes give 61 levels, within the 64-level limit.
  EXPECT_TRUE(open_bytes(nested(60)));
  EXPECT_EQ(error_of(nested(100000)), "Metadata arrays nested deeper than 64 levels");
}

TEST(GgufReader, AlignmentKeysAndTensorRanges) {
  Gguf g;
  g.header(3, 1).kv_u32("general.alignment", 64);
  // "scalar" has no dimensions and counts as one element. "exact" needs 8 bytes of F32 and
  // "one_past" needs 12, both at offset 0.
  g.tensor("scalar", {}, 0, 0).tensor("exact", {2}, 0, 0).tensor("one_past", {3}, 0, 0);
  const std::size_t header = g.b.size();
  g.pad_to(64);
  // Eight bytes of data: "exact" fits exactly and "one_past" runs 4 bytes past the end.
  g.put(1.0f).put(2.0f);  // the file ends right after "exact"
  auto f = open_bytes(g.b);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->alignment, 64u);
  EXPECT_EQ(f->data_offset, (header + 63) / 64 * 64);  // the data section on the key's alignment
  EXPECT_EQ(f->metadata.count("general.alignment"), 0u);
  EXPECT_EQ(f->find("scalar")->n_elements, 1u);
  EXPECT_TRUE(f->tensor_data(*f->find("exact")));
  auto past = f->tensor_data(*f->find("one_past"));
  ASSERT_FALSE(past);
  // The range is half-open, from data_offset to data_offset + 12 for three floats.
  EXPECT_EQ(past.error(), fmt::format("Tensor 'one_past' data [{}..{}) exceeds file size {}", f->data_offset,
                                      f->data_offset + 12, g.b.size()));
  // An end that 64 bits cannot hold is reported the same way, exactly.
  GgufTensorInfo big{"big", {}, GgmlType::Q4_K, UINT64_MAX - 10, UINT64_MAX};
  auto r = f->tensor_data(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Tensor 'big' data [")) << r.error();
  EXPECT_NE(r.error().find("exceeds file size"), std::string::npos);
  // A partial block counts as a whole one: 300 Q4_K elements need two 256-element blocks of 144
  // bytes, which is 288 bytes.
  EXPECT_EQ(ggml_tensor_bytes(GgmlType::Q4_K, 300), 288u);
  // UINT64_MAX F32 elements would need 4 x UINT64_MAX bytes, which overflows 64 bits, so no size
  // is returned.
  EXPECT_FALSE(ggml_tensor_bytes(GgmlType::F32, UINT64_MAX));
}

TEST(GgufReader, AlignmentIsAUint32PowerOfTwo) {
  // Type 4 stores the alignment as a u32, and any other type stores it as 8 bytes. Then 256 zero
  // bytes follow the directory, and the directory's end is returned alongside the bytes.
  auto with_alignment = [](uint32_t value_type, uint64_t value) {
    Gguf g;
    g.header(1, 1).str("general.alignment").put<uint32_t>(value_type);
    if (value_type == 4) g.put(static_cast<uint32_t>(value));
    else g.put(value);
    g.tensor("t", {8}, 0, 0);
    const std::size_t header = g.b.size();
    while (g.b.size() < header + 256) g.b.push_back('\0');
    return std::pair{g.b, header};
  };
  // Each power of two moves the data to the next multiple past the directory. For example, a
  // directory ending at byte 100 would put the data at 128 for 32 and at 100 for 1.
  for (uint32_t a : {1u, 8u, 32u, 128u, 4096u}) {
    const auto [bytes, header] = with_alignment(4, a);
    auto f = open_bytes(bytes);
    ASSERT_TRUE(f) << a << ": " << f.error();
    EXPECT_EQ(f->alignment, a);
    EXPECT_EQ(f->data_offset, (header + a - 1) / a * a) << a;
  }
  EXPECT_EQ(error_of(with_alignment(4, 0).first), "Invalid general.alignment: 0 is not a power of two");
  EXPECT_EQ(error_of(with_alignment(4, 48).first), "Invalid general.alignment: 48 is not a power of two");
  // 64 is a power of two, but stored with type 10 it is refused for its type alone.
  EXPECT_EQ(error_of(with_alignment(10, 64).first),
            "Invalid general.alignment: stored as metadata value type 10, the format requires uint32 (type 4)");
  auto plain = open_bytes(small_file());  // no key: 32
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->alignment, 32u);
  // Where each tensor may end: at the next tensor's start, or the file's end.
  const auto* gate = plain->find("blk.0.ffn_gate_exps.weight");
  const auto* norm = plain->find("norm");
  // The Q8_0 tensor starts at 0 and "norm" at 96, so it has 96 bytes of room even though it uses
  // 68.
  EXPECT_EQ(plain->room(*gate), 96u);
  EXPECT_FALSE(plain->last_in_file(*gate));
  EXPECT_EQ(plain->room(*norm), plain->mmap.size() - plain->data_offset - 96);
  EXPECT_TRUE(plain->last_in_file(*norm));
  // A file whose alignment is not 32 does not share the fingerprint it had
  // when the key was ignored.
  const auto [b64, h64] = with_alignment(4, 64);
  auto f64 = open_bytes(b64);
  ASSERT_TRUE(f64);
  const std::size_t head = static_cast<std::size_t>(f64->data_offset);
  // Hashes, from seed 7, the bytes before the data section and then at most 64 bytes of the
  // tensor's data. fingerprint(7) must not equal this for the 64-aligned file.
  uint64_t as_if_32 = fnv1a_continue(7, std::span(f64->mmap.data(), head));
  if (auto d = f64->tensor_data(*f64->find("t"))) as_if_32 = fnv1a_continue(as_if_32, d->first(std::min<std::size_t>(64, d->size())));
  EXPECT_NE(f64->fingerprint(7), as_if_32);
}

TEST(GgufReader, TruncationAtEveryByteNeverCrashes) {
  const std::string full = small_file();
  const auto whole = open_bytes(full);
  ASSERT_TRUE(whole);
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto f = open_bytes(full.substr(0, n));
    if (!f) continue;  // a clean error
    // Past the directory only the data is cut: each tensor is refused or whole.
    for (const auto& [name, info] : f->tensors) {
      auto d = f->tensor_data(info);
      if (d) {
        EXPECT_LE(d->data() + d->size(), f->mmap.data() + f->mmap.size());
      }
    }
  }
}

TEST(GgmlBlocks, LengthRulesAndPartialBlocks) {
  // Two Q8_0 blocks of 34 bytes for 64 values, all zero except the first scale and first value.
  std::vector<uint8_t> q8(68, 0);
  q8[0] = 0x00;
  q8[1] = 0x3C;  // d = 1.0
  q8[2] = 5;
  EXPECT_TRUE(dequantize_raw_data(GgmlType::Q8_0, q8, 64));
  auto short_q8 = dequantize_raw_data(GgmlType::Q8_0, std::span(q8).first(67), 64);
  ASSERT_FALSE(short_q8);
  EXPECT_EQ(short_q8.error(), "Q8_0 data too short: 67 < 68");
  // One Q4_0 block: a 2-byte f16 scale followed by 16 bytes of nibbles, every nibble 1 here.
  std::vector<uint8_t> q4(18, 0x11);
  q4[0] = 0x00;
  q4[1] = 0x40;  // d = 2.0
  // 40 values from 18 bytes: the first block decodes, and the 8 values of the partial second
  // block, whose bytes are absent, come out as zero.
  auto v = dequantize_raw_data(GgmlType::Q4_0, q4, 40);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 40u);
  EXPECT_EQ((*v)[0], -14.0f);  // (1 - 8) * 2
  for (int i = 32; i < 40; ++i) EXPECT_EQ((*v)[i], 0.0f);
  // 255 values are fewer than one 256-element Q4_K block, so no bytes are needed and every value
  // is zero.
  auto k = dequantize_raw_data(GgmlType::Q4_K, {}, 255);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 255u);
  for (float x : *k) EXPECT_EQ(x, 0.0f);
  auto q41 = dequantize_raw_data(GgmlType::Q4_1, q4, 32);
  ASSERT_FALSE(q41);
  EXPECT_EQ(q41.error(), "Dequantization not implemented for Q4_1");
  const uint16_t bf = 0x3F80;
  // BF16 0x3F80 is the top half of float 1.0's bits, 0x3F800000.
  EXPECT_EQ((*dequantize_raw_data(GgmlType::BF16, std::span(reinterpret_cast<const uint8_t*>(&bf), 2), 1))[0], 1.0f);
}

TEST(GgmlBlocks, F16SpecialValuesAndEveryBitPatternMatchesF16c) {
  EXPECT_EQ(f16_to_f32(0x7C00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::signbit(f16_to_f32(0x8000)) && f16_to_f32(0x8000) == 0.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(0x7C01)), 0x7FC02000u);  // payload kept, quiet bit set
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  for (Isa isa : {Isa::Scalar, Isa::Avx2}) {
    // Each level's row must exist in the table even where this CPU cannot run it. Only detected
    // levels are run.
    const F16ArrayFn* fn = f16_kernels().row(isa);
    ASSERT_NE(fn, nullptr);
    if (!isa_detected(isa)) continue;
    std::vector<float> got(65536);
    (*fn)(reinterpret_cast<const uint8_t*>(all.data()), got.data(), all.size());  // F16C at the AVX2 level
    // Bits are compared, so NaN payloads must match the scalar decoder too.
    for (uint32_t i = 0; i < 65536; ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(f16_to_f32(static_cast<uint16_t>(i))))
          << isa_name(isa) << " " << i;
  }
}

}  // namespace
