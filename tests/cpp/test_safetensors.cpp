// The shard reader against damaged and hostile files, and the tensor loaders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/errors.hpp"
#include "core/mmap.hpp"
#include "formats/safetensors.hpp"
#include "helpers.hpp"
#include "weights/expert_loading.hpp"

using namespace talvek;
namespace fs = std::filesystem;

namespace {

// Each instance gets its own directory under the system temp dir, named by process id and a
// counter shared by all instances, so TempDirs in one run and runs in other processes do not share
// files; the destructor removes the whole tree.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / fmt::format("talvek_st_{}_{}", ::getpid(), counter()++);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // The counter lives in a function-local static, so it starts at zero on first use and is shared
  // by every TempDir in the process.
  static int& counter() {
    static int c = 0;
    return c;
  }
  // Writes the bytes verbatim in binary mode and returns the full path; the temporary ofstream is
  // closed at the end of the statement, so the file is complete before any reader opens it.
  std::string file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
    return (path / name).string();
  }
};

// Builds a shard image: an 8-byte header length copied from a uint64_t in host byte order, the
// header text, then the data section, which therefore starts at file offset 8 + header.size().
std::string shard(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  const uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + data;
}

// Each float becomes two BF16 bytes in host order, so k values give 2k bytes; the eight values of
// valid_shard give the 16 bytes that "w"'s offsets [0,16] cover.
std::string bf16_bytes(const std::vector<float>& v) {
  std::string s(v.size() * 2, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    const uint16_t b = f32_to_bf16(v[i]);
    std::memcpy(s.data() + 2 * i, &b, 2);
  }
  return s;
}

// Two tensors: a [2,4] BF16 and a [3] I32.
std::string valid_shard() {
  // Eight BF16 values fill [0,16]; the three int32s append 12 bytes that fill [16,28], so both
  // header ranges exactly cover the data.
  std::string data = bf16_bytes({1, 2, 3, 4, 5, 6, 7, 8});
  const int32_t ints[3] = {7, -1, 42};
  data.append(reinterpret_cast<const char*>(ints), 12);
  return shard(R"({"__metadata__":{"format":"pt"},"w":{"dtype":"BF16","shape":[2,4],"data_offsets":[0,16]},"i":{"dtype":"I32","shape":[3],"data_offsets":[16,28]}})",
               data);
}

TEST(Safetensors, OpensAndViews) {
  TempDir d;
  auto st = MmapSafetensors::open(d.file("a.safetensors", valid_shard()));
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(st->tensors().size(), 2u);  // __metadata__ is not a tensor
  auto w = st->tensor_as_slice<uint16_t>("w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 8u);
  EXPECT_EQ(bf16_to_f32(w->data[3]), 4.0f);
  auto i = st->tensor_as_slice<int32_t>("i");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->data[2], 42);
  // Asking for 4-byte elements from a 2-byte dtype is raised as an internal error, which the
  // helper catches and returns as text, rather than as a failed Expected.
  EXPECT_EQ(test::internal_error_of([&] { (void)st->tensor_as_slice<int32_t>("w"); }),
            "Type size mismatch: requested 4 bytes, tensor dtype is BF16 (2 bytes)");
  EXPECT_EQ(st->tensor_data("nope").error().to_string(), "Tensor not found: nope");
  // Prefetching an unknown name must not fail. Eviction only drops cached pages, so the mapped
  // bytes read back unchanged.
  st->prefetch_tensor("nope");
  st->prefetch_tensor("w");
  st->evict_page_cache();
  EXPECT_EQ(bf16_to_f32(st->tensor_as_slice<uint16_t>("w")->data[0]), 1.0f);  // still readable
}

TEST(Safetensors, UnalignedDataIsServedFromACopy) {
  TempDir d;
  // header of odd length puts the data section on an odd address
  auto st = MmapSafetensors::open(d.file("u.safetensors", shard(R"({"i":{"dtype":"I32","shape":[1],"data_offsets":[0,4]}} )",
                                                              std::string("\x05\0\0\0", 4))));
  ASSERT_TRUE(st);
  // The header is 55 bytes including its trailing space, so the data starts at file offset 63,
  // which is 3 mod 4. A mapping starts on a page boundary, so the int32 in the mapping would sit
  // at a misaligned address.
  EXPECT_EQ(st->data_start() % 4, 3u);
  auto v = st->tensor_as_slice<int32_t>("i");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data[0], 5);
  // The value is still 5 and the pointer is 4-aligned, so the slice points at an aligned copy, not
  // into the mapping.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v->data.data()) % 4, 0u);
  // An empty tensor at an unaligned start (found by the fuzzer): an empty view.
  auto z = MmapSafetensors::open(d.file("z.safetensors", shard(R"({"e":{"dtype":"BF16","shape":[0,4],"data_offsets":[0,2]}})",
                                                              std::string(2, '\0'))));
  // Shape [0,4] needs zero bytes while the offsets cover 2, and the start is odd; the lookup must
  // still succeed with a zero-length slice.
  ASSERT_TRUE(z);
  ASSERT_EQ(z->data_start() % 2, 1u);
  auto ze = z->tensor_as_slice<uint16_t>("e");
  ASSERT_TRUE(ze);
  EXPECT_EQ(ze->size(), 0u);
}

// One damaged-file case. open_error is matched as a prefix of the error text, and "" means open
// must succeed. A null lookup_error means the lookup must succeed with a 2-byte range.
struct Damage {
  const char* name;
  std::string bytes;
  const char* open_error;   // "" when open succeeds
  const char* lookup;       // tensor looked up after a successful open
  const char* lookup_error;
};

// Out-of-range offsets are accepted at open and refused only at lookup. begin_after_end has begin
// 10 > end 4; range_shorter_than_shape needs 8×4 = 32 bytes but spans 16; shape_overflow's
// 2^32·2^32 elements exceed 64 bits; offset_overflow sits at the top of the 64-bit range. In
// later_entry_wins the repeated name's second entry, [0,2], replaces the first, whose end of 1000
// is past the 64 data bytes.
std::vector<Damage> damages() {
  // Every hdr case gets 64 zero data bytes, so ranges ending at or before 64 fit and anything
  // beyond is out of bounds.
  auto hdr = [](const char* h) { return shard(h, std::string(64, '\0')); };
  // All eight bytes 0xff give a header length of 2^64−1, which is still expected to give the
  // too-small error.
  std::string huge_len(8, '\xff');
  // length_one_past declares a 3-byte header with only 2 bytes after the prefix. A repeated field
  // inside one tensor entry (duplicate_shape) fails at open, while a repeated tensor name does
  // not.
  return {
      {"empty", "", "File too small to contain header", nullptr, nullptr},
      {"seven_bytes", std::string(7, '\0'), "File too small to contain header", nullptr, nullptr},
      {"length_past_end", huge_len + "{}", "File too small to contain header", nullptr, nullptr},
      {"length_one_past", std::string("\x03\0\0\0\0\0\0\0{}", 10), "File too small to contain header", nullptr, nullptr},
      {"not_json", hdr("{nope"), "Header parse error", nullptr, nullptr},
      {"not_object", hdr("[1,2]"), "Header parse error", nullptr, nullptr},
      {"trailing_garbage", hdr(R"({} x)"), "Header parse error", nullptr, nullptr},
      {"unknown_dtype", hdr(R"({"a":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})"), "Header parse error", nullptr, nullptr},
      {"u32_dtype", hdr(R"({"a":{"dtype":"U32","shape":[1],"data_offsets":[0,4]}})"), "Header parse error", nullptr, nullptr},
      {"missing_dtype", hdr(R"({"a":{"shape":[1],"data_offsets":[0,1]}})"), "Header parse error: missing field `dtype`", nullptr, nullptr},
      {"missing_offsets", hdr(R"({"a":{"dtype":"U8","shape":[1]}})"), "Header parse error: missing field `data_offsets`", nullptr, nullptr},
      {"duplicate_shape", hdr(R"({"a":{"dtype":"U8","shape":[1],"shape":[1],"data_offsets":[0,1]}})"),
       "Header parse error: duplicate field `shape`", nullptr, nullptr},
      {"three_offsets", hdr(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})"), "Header parse error", nullptr, nullptr},
      {"negative_shape", hdr(R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})"), "Header parse error", nullptr, nullptr},
      {"offset_past_end", hdr(R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[1],"data_offsets":[60,1000]}})"),
       "", "b", "Data offset out of bounds for tensor b"},
      {"begin_after_end", hdr(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[10,4]}})"), "", "a",
       "Data offset out of bounds for tensor a"},
      {"range_shorter_than_shape", hdr(R"({"a":{"dtype":"F32","shape":[8],"data_offsets":[0,16]}})"), "", "a",
       "Data offset out of bounds for tensor a"},
      {"shape_overflow", hdr(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})"), "", "a",
       "Data offset out of bounds for tensor a"},
      {"offset_overflow", hdr(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[18446744073709551615,18446744073709551615]}})"),
       "", "a", "Data offset out of bounds for tensor a"},
      {"later_entry_wins", hdr(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1000]},"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})"),
       "", "a", nullptr},
  };
}

// Each case writes its own file. SCOPED_TRACE adds the case name to any failure, and an ASSERT
// failure ends the whole test at that case.
TEST(Safetensors, DamagedFiles) {
  TempDir d;
  for (const auto& c : damages()) {
    SCOPED_TRACE(c.name);
    auto st = MmapSafetensors::open(d.file(std::string(c.name) + ".st", c.bytes));
    if (*c.open_error) {
      ASSERT_FALSE(st);
      // rfind(prefix, 0) == 0 is a starts-with test, so a case can fix only the leading part of
      // the error text.
      EXPECT_EQ(st.error().to_string().rfind(c.open_error, 0), 0u) << st.error().to_string();
      continue;
    }
    ASSERT_TRUE(st) << st.error().to_string();
    auto data = st->tensor_data(c.lookup);
    if (c.lookup_error) {
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error().to_string(), c.lookup_error);
    } else {
      ASSERT_TRUE(data);
      EXPECT_EQ(data->size(), 2u);
    }
  }
}

TEST(Safetensors, TruncationAtEveryByteNeverReadsOutside) {
  TempDir d;
  const std::string full = valid_shard();
  // Every proper prefix of the valid shard, from 0 bytes to one short of full, is written over the
  // same path and reopened.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto st = MmapSafetensors::open(d.file("t.st", full.substr(0, n)));
    if (!st) continue;  // header cut: an error text, no crash
    EXPECT_EQ(st->file_size(), n);
    for (const char* name : {"w", "i"}) {
      auto v = st->tensor_data(name);
      if (!v) continue;
      // Touch every byte handed out: a view past the mapping would fault (or
      // trip the sanitizers in CI).
      unsigned sum = 0;
      for (unsigned char b : *v) sum += b;
      // A tensor that is served must be whole, 16 bytes for w and 12 for i.
      EXPECT_EQ(v->size(), std::string(name) == "w" ? 16u : 12u);
      // Its range must also end within the n bytes present: data_start plus the end offset ≤ n.
      // sum goes into the failure message so the loop's reads are used.
      EXPECT_EQ(st->data_start() + st->tensors().at(name).data_offsets.second <= n, true) << sum;
    }
  }
}

TEST(Safetensors, IndexParse) {
  // The index must be an object whose weight_map maps tensor names to shard-file strings. A
  // missing or repeated weight_map, a non-string value or a top-level array are all refused.
  auto ok = SafetensorsIndex::parse(R"({"metadata":{"total_size":1},"weight_map":{"a":"s1","b":"s2"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->weight_map.at("b"), "s2");
  EXPECT_EQ(SafetensorsIndex::parse(R"({"metadata":{}})").error(), "missing field `weight_map`");
  EXPECT_EQ(SafetensorsIndex::parse(R"({"weight_map":{},"weight_map":{}})").error(), "duplicate field `weight_map`");
  EXPECT_FALSE(SafetensorsIndex::parse(R"({"weight_map":{"a":1}})"));
  EXPECT_FALSE(SafetensorsIndex::parse("[]"));
}

TEST(ExpertLoading, PrefixAndLayerNumbers) {
  WeightMap vl = {{"lm_head.weight", "s"}, {"model.language_model.layers.3.mlp.experts.0.gate_proj.weight", "s"}};
  // The prefix is the text before ".layers.N" in an expert tensor name; the unrelated
  // lm_head.weight does not stop detection.
  EXPECT_EQ(detect_expert_prefix(vl).value(), "model.language_model");
  WeightMap none = {{"model.layers.0.mlp.gate_proj.weight", "s"}};
  EXPECT_EQ(detect_expert_prefix(none).error(),
            "Could not detect expert weight prefix from safetensors index: expected expert tensors named "
            "{prefix}.layers.N.mlp.experts.E.{gate_proj,up_proj,down_proj}.weight (or their MXFP4 / pre-quantized "
            "forms) or {prefix}.layers.N.block_sparse_moe.experts.E.{w1,w2,w3}.weight; the index holds 1 tensors, "
            "such as model.layers.0.mlp.gate_proj.weight");
  WeightMap mixtral = {{"model.layers.0.block_sparse_moe.experts.3.w3.weight", "s"}};
  const auto naming = detect_expert_naming(mixtral).value();
  EXPECT_EQ(naming.prefix, "model");
  // tensor takes (layer, expert, projection). In block_sparse_moe naming projection 1 gives w3 and
  // 2 gives w2; in mlp naming 0 gives gate_proj.
  EXPECT_EQ(naming.tensor(0, 3, 1), "model.layers.0.block_sparse_moe.experts.3.w3.weight");
  EXPECT_EQ(naming.tensor(5, 1, 2), "model.layers.5.block_sparse_moe.experts.1.w2.weight");
  EXPECT_EQ(detect_expert_naming(vl).value().tensor(3, 0, 0),
            "model.language_model.layers.3.mlp.experts.0.gate_proj.weight");
  EXPECT_EQ(parse_layer_number("model.layers.17.mlp.experts.3.up_proj.weight"), 17u);
  // A leading '+' on the number is accepted. No ".layers." segment or a non-numeric segment gives
  // nullopt.
  EXPECT_EQ(parse_layer_number("model.layers.+4.mlp"), 4u);
  EXPECT_EQ(parse_layer_number("lm_head.weight"), std::nullopt);
  EXPECT_EQ(parse_layer_number("model.layers.x.mlp"), std::nullopt);
  EXPECT_EQ(parse_layer_number("model.layers"), std::nullopt);
}

TEST(ExpertLoading, Mxfp4DecodeTable) {
  // scale 127 -> 1.0; nibble 7 with scale 128 -> 12.0; nibble 8 -> +0.0
  std::vector<uint8_t> blocks(32, 0);
  blocks[0] = 0x87;  // low 7, high 8
  blocks[16] = 0xF1; // row 1: low 1 (0.5), high 15 (-6)
  // There is one scale per row: row 0 uses 128 and row 1 uses 127.
  std::vector<uint8_t> scales = {128, 127};
  auto out = dequantize_mxfp4_to_bf16(blocks, scales, 2, 1);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(bf16_to_f32(out[0]), 12.0f);
  EXPECT_EQ(out[1], 0x0000);  // +0.0
  EXPECT_EQ(bf16_to_f32(out[32]), 0.5f);
  EXPECT_EQ(bf16_to_f32(out[33]), -6.0f);
  // Row 0 with scale 255 must decode nibble 7 as infinite; row 1 with scale 0 decodes nibble 1 as
  // 0.0.
  auto inf = dequantize_mxfp4_to_bf16(blocks, std::vector<uint8_t>{255, 0}, 2, 1);
  EXPECT_TRUE(std::isinf(bf16_to_f32(inf[0])));
  EXPECT_EQ(bf16_to_f32(inf[32]), 0.0f);
}

TEST(ExpertLoading, LookupErrorsAndDtypeChecks) {
  TempDir d;
  // F16 [8,8] and BF16 [8,8,1] are both 128 bytes and may share the same range, so the shard
  // opens; each fails only in the loader, on dtype or on rank.
  const std::string f16 = shard(R"({"m.layers.0.mlp.experts.0.gate_proj.weight":{"dtype":"F16","shape":[8,8],"data_offsets":[0,128]},
    "m.layers.0.mlp.experts.0.up_proj.weight":{"dtype":"BF16","shape":[8,8,1],"data_offsets":[0,128]}})",
                                std::string(128, '\0'));
  auto st = MmapSafetensors::open(d.file("s1", f16));
  ASSERT_TRUE(st);
  ShardMap shards;
  shards.emplace("s1", std::move(*st));
  // Each entry selects one failure: down_proj names a shard absent from shards, ghost names a
  // shard without that tensor, and "missing" is not in the index at all.
  WeightMap wm = {{"m.layers.0.mlp.experts.0.gate_proj.weight", "s1"},
                  {"m.layers.0.mlp.experts.0.up_proj.weight", "s1"},
                  {"m.layers.0.mlp.experts.0.down_proj.weight", "s2"},
                  {"m.layers.0.mlp.experts.0.ghost.weight", "s1"}};
  const std::string stem = "m.layers.0.mlp.experts.0";
  EXPECT_EQ(load_and_quantize_weight(stem, "gate_proj", wm, shards, 8).error(),
            "Tensor m.layers.0.mlp.experts.0.gate_proj.weight has dtype F16, expected BF16 (only BF16 checkpoints are supported)");
  EXPECT_EQ(load_and_quantize_weight(stem, "up_proj", wm, shards, 8).error(),
            "Tensor m.layers.0.mlp.experts.0.up_proj.weight must be 2-D, has shape [8, 8, 1]");
  EXPECT_EQ(load_and_quantize_weight(stem, "down_proj", wm, shards, 8).error(), "Shard not loaded: s2");
  EXPECT_EQ(load_and_quantize_weight(stem, "ghost", wm, shards, 8).error(),
            "Tensor not in shard: m.layers.0.mlp.experts.0.ghost.weight");
  EXPECT_EQ(load_and_quantize_weight(stem, "missing", wm, shards, 8).error(),
            "Tensor not found in index: m.layers.0.mlp.experts.0.missing.weight");
  // For a name absent from the index, load_bf16_tensor_as_f32 reports the shorter "Tensor not
  // found" text.
  EXPECT_EQ(load_bf16_tensor_as_f32("nope", wm, shards).error(), "Tensor not found: nope");
}

TEST(ExpertLoading, PrequantizedGroupSizeAndSizeChecks) {
  TempDir d;
  // weight_shape (768, 2048) with a [768, 16] scale header -> group size 128.
  std::string data(4 * 2, '\0');
  const int32_t shape[2] = {768, 2048};
  std::memcpy(data.data(), shape, 8);
  const std::string s = shard(R"({"p.layers.0.mlp.experts.0.gate_proj.weight_shape":{"dtype":"I32","shape":[2],"data_offsets":[0,8]},
    "p.layers.0.mlp.experts.0.gate_proj.weight_scale":{"dtype":"BF16","shape":[768,16],"data_offsets":[8,24584]},
    "p.layers.0.mlp.experts.0.gate_proj.weight_packed":{"dtype":"I32","shape":[768,256],"data_offsets":[24584,811016]}})",
                              data + std::string(24576 + 786432, '\0'));
  auto st = MmapSafetensors::open(d.file("s", s));
  ASSERT_TRUE(st) << st.error().to_string();
  ShardMap shards;
  shards.emplace("s", std::move(*st));
  WeightMap wm;
  // Every tensor in the shard is indexed to "s", so the loaders find all three parts.
  for (const auto& [n, t] : shards.at("s").tensors()) wm[n] = "s";
  // 2048 columns over 16 scale columns per row gives a group size of 128.
  EXPECT_EQ(detect_prequant_group_size("p", 0, wm, shards).value(), 128u);
  // With group 64 the loader expects 768×2048/64 = 24576 scales, but the header holds 768×16 =
  // 12288.
  EXPECT_EQ(load_prequantized_weight("p.layers.0.mlp.experts.0", "gate_proj", wm, shards, 64).error(),
            "Scale size mismatch: expected 768×2048/64=24576, got 12288");
  auto q = load_prequantized_weight("p.layers.0.mlp.experts.0", "gate_proj", wm, shards, 128);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->rows, 768u);
  EXPECT_EQ(q->packed.size(), 768u * 256);
}

}  // namespace

// A file cut short after it was mapped: reading its missing pages gives zeros
// instead of a fatal SIGBUS, and the mapping says it was damaged, naming the
// file; a mapping of another, intact file stays intact.
TEST(MappedFiles, AFileCutShortReadsZerosAndSaysSo) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("talvek-cut-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = (dir / "data.bin").string(), other = (dir / "other.bin").string();
  // 64 pages of bytes equal to 1 are written to each file, so every page contributes
  // page_size()/64 when every 64th byte is read.
  const std::size_t bytes = 64 * page_size();
  for (const auto& p : {path, other}) {
    std::ofstream f(p, std::ios::binary);
    const std::vector<char> ones(bytes, 1);
    f.write(ones.data(), static_cast<std::streamsize>(ones.size()));
  }
  auto m = MappedFile::open(path);
  auto intact = MappedFile::open(other);
  ASSERT_TRUE(m && intact);
  EXPECT_FALSE(m->damaged());
  // Cutting the file to 8 pages after it was mapped leaves pages 8 to 63 of the mapping with no
  // file behind them.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(8 * page_size())), 0);
  uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes; i += 64) sum += m->data()[i];  // would be SIGBUS past page 8
  // Only the first 8 pages still hold ones: 8·page_size()/64. The cut-off pages read as zero.
  EXPECT_EQ(sum, 8 * page_size() / 64);
  EXPECT_TRUE(m->damaged());
  const auto r = m->check_intact("Shard");
  ASSERT_FALSE(r);
  // The word passed to check_intact begins the error, followed by the file's path.
  EXPECT_EQ(r.error(), fmt::format("Shard {} was cut short while it was being read", path));
  // Damage is tracked per mapping, so the other file's last byte still reads 1.
  EXPECT_FALSE(intact->damaged());
  EXPECT_EQ(intact->data()[bytes - 1], 1);
  std::filesystem::remove_all(dir);
}
