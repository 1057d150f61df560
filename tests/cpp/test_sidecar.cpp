// The cache sidecar: CRC-32C against its table and its check value, the
// record and layer checksums however a record is split, the verification of
// layers of a cache file (CPU and Marlin layouts), the sidecar's JSON round
// trip, and the identity of source files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "core/checksum.hpp"
#include "core/mmap.hpp"
#include "weights/cache_io.hpp"
#include "weights/cache_sidecar.hpp"
#include "weights/caches.hpp"

using namespace talvek;
namespace fs = std::filesystem;

namespace {

// The same seed gives the same bytes, keeping the low 8 bits of each 64-bit draw.
std::vector<uint8_t> random_bytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct TempDir {
  // The path combines process id and a shared counter so directories do not collide; the
  // constructor creates it and the destructor removes it.
  fs::path dir = fs::temp_directory_path() / fmt::format("talvek_sidecar_{}_{}", ::getpid(), n()++);
  static int& n() {
    static int c = 0;
    return c;
  }
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
};

void write_file(const fs::path& p, const std::vector<uint8_t>& b) {
  // The temporary stream is closed at the end of the statement, so the file is complete when
  // write_file returns.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

TEST(Checksum, Crc32cCheckValueAndTable) {
  const std::string check = "123456789";
  const std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  // The accelerated crc32c and the table version must both produce the standard CRC-32C check
  // value for "123456789".
  EXPECT_EQ(crc32c(0, s), 0xE3069283u);
  EXPECT_EQ(crc32c_table(0, s), 0xE3069283u);
  // Every length and alignment of the instruction's path against the table.
  const auto b = random_bytes(300, 1);
  // Start offsets 0, 1, 3 and 7 with lengths around 8 and 64 cover unaligned heads and tails; the
  // largest slice ends at 207 of 300 bytes.
  for (std::size_t at : {0, 1, 3, 7})
    for (std::size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 200})
      EXPECT_EQ(crc32c(0, std::span(b).subspan(at, n)), crc32c_table(0, std::span(b).subspan(at, n))) << at << " " << n;
  // Continued in pieces.
  EXPECT_EQ(crc32c(crc32c(0, std::span(b).first(100)), std::span(b).subspan(100)), crc32c(0, b));
}

TEST(Checksum, RecordValueIsTheSameHoweverTheRecordIsSplit) {
  // Around block boundaries and past three blocks (the interleaved path).
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kChecksumBlock - 1, kChecksumBlock, kChecksumBlock + 1,
                        3 * kChecksumBlock, 3 * kChecksumBlock + 5, 7 * kChecksumBlock + 100}) {
    // Seeding with n gives each length its own content; for n = 0 the loop is skipped and the
    // expected value is 0.
    const auto b = random_bytes(n, n);
    // The definition: CRC of the blocks' CRCs.
    uint32_t want = 0;
    // The last block may be partial: min(kChecksumBlock, n − at) bytes.
    for (std::size_t at = 0; at < n; at += kChecksumBlock)
      want = crc32c_append(want, crc32c_table(0, std::span(b).subspan(at, std::min(kChecksumBlock, n - at))));
    EXPECT_EQ(record_checksum(b), want) << n;
    // These piece sizes are not block multiples, so RecordChecksum::add must give the same value
    // whatever the call boundaries.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{65535}, kChecksumBlock, std::size_t{100000}}) {
      RecordChecksum c;
      for (std::size_t at = 0; at < n; at += piece) c.add(std::span(b).subspan(at, std::min(piece, n - at)));
      EXPECT_EQ(c.value(), want) << n << " in pieces of " << piece;
    }
  }
}

TEST(Checksum, AnExpertRecordAsTheFileHoldsIt) {
  UnifiedExpertWeights e;
  // The four fields have unrelated sizes, so field boundaries fall at arbitrary points within
  // checksum blocks.
  e.w13_packed.resize(40000);
  e.w13_scales.resize(3001);
  e.w2_packed.resize(20000);
  e.w2_scales.resize(777);
  std::mt19937 rng(5);
  for (auto& x : e.w13_packed) x = rng();
  for (auto& x : e.w2_packed) x = rng();
  for (auto& x : e.w13_scales) x = static_cast<uint16_t>(rng());
  for (auto& x : e.w2_scales) x = static_cast<uint16_t>(rng());
  TempDir t;
  const std::string path = (t.dir / "r.bin").string();
  {
    // The writer is closed inside the block, so the file is complete before it is mapped.
    auto w = BufferedWriter::create(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_expert_record(*w, e));
    ASSERT_TRUE(w->close());
  }
  auto m = MappedFile::open(path);
  ASSERT_TRUE(m);
  // The checksum computed from the struct must equal the one over the written file's bytes, so the
  // file must hold just the record, in that order.
  EXPECT_EQ(expert_record_checksum(e), record_checksum(std::span(m->data(), m->size())));
}

namespace {

// A cache file of random records in a layout, written raw.
struct RawCache {
  // t is declared before path, so its directory already exists when path is built from it.
  TempDir t;
  std::string path;
  CacheLayout layout;
  std::vector<uint8_t> bytes;
  RawCache(CacheLayout l, const char* name) : path((t.dir / name).string()), layout(l) {
    // The seed is derived from the layout; the bytes are kept so later steps can flip copies of
    // them.
    bytes = random_bytes(l.file_bytes(), l.record * 31 + l.shared_record);
    write_file(path, bytes);
  }
};

}  // namespace

TEST(Sidecar, LayersVerifyAndAFlipIsFoundInItsLayer) {
  for (const auto& [layout, name] :
       {std::pair{CacheLayout{3, 4, 70000, 90000}, "experts_cpu_int4_g32.bin"},
        std::pair{CacheLayout{2, 5, 4096, 0}, "experts_marlin_g32.bin"}}) {
    RawCache c(layout, name);
    auto s = sidecar_of_file(c.path, layout, {}, {});
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(write_sidecar(c.path, *s));
    auto read = read_sidecar(c.path);
    // read_sidecar returns an Expected of an optional, so both the call and the presence of a
    // sidecar are checked.
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
    EXPECT_EQ((*read)->routed.layers, s->routed.layers);
    EXPECT_EQ((*read)->shared.layers, s->shared.layers);
    auto m = MappedFile::open(c.path);
    ASSERT_TRUE(m);
    EXPECT_TRUE(verify_cache_layers(&**read, *m, 0, layout.layers));
    for (uint64_t l = 0; l < layout.layers; ++l)
      EXPECT_TRUE(verify_layer(**read, false, l, std::span(m->data() + layout.routed_offset(l),
                                                          layout.experts * layout.record)));
    // One byte flipped in the last layer's routed records: that layer, and
    // only it, fails, naming the file.
    const uint64_t at = layout.routed_offset(layout.layers - 1) + layout.record + 17;
    std::vector<uint8_t> flipped = c.bytes;
    flipped[at] ^= 0x40;
    write_file(c.path, flipped);
    auto m2 = MappedFile::open(c.path);
    ASSERT_TRUE(m2);
    // This range stops before the damaged last layer, so it still verifies.
    EXPECT_TRUE(verify_cache_layers(&**read, *m2, 0, layout.layers - 1));
    auto bad = verify_cache_layers(&**read, *m2, 0, layout.layers);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), fmt::format("Checksum mismatch in layer {} of {} (routed experts): the cache is damaged",
                                       layout.layers - 1, c.path));
    if (layout.shared_record > 0) {
      flipped = c.bytes;
      // Byte 5 of layer 1's shared record changes, and the error must name layer 1 and the shared
      // expert.
      flipped[layout.shared_offset(1) + 5] ^= 1;
      write_file(c.path, flipped);
      auto m3 = MappedFile::open(c.path);
      ASSERT_TRUE(m3);
      auto bad_shared = verify_cache_layers(&**read, *m3, 1, 1);
      ASSERT_FALSE(bad_shared);
      EXPECT_NE(bad_shared.error().find("layer 1 of"), std::string::npos);
      EXPECT_NE(bad_shared.error().find("(shared expert)"), std::string::npos);
    }
    // A header byte, or another file's size: the sidecar is not this file's.
    flipped = c.bytes;
    // Byte 3 lies in the file's header, so every layer check refuses this sidecar as belonging to
    // another file.
    flipped[3] ^= 1;
    write_file(c.path, flipped);
    auto m4 = MappedFile::open(c.path);
    ASSERT_TRUE(m4);
    auto other = verify_cache_layers(&**read, *m4, 0, 1);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find("was written for another file"), std::string::npos);
  }
}

TEST(Sidecar, MissingAndMalformed) {
  TempDir t;
  const std::string cache = (t.dir / "experts_cpu_int4_g32.bin").string();
  // A missing sidecar is not an error: the call succeeds with no value.
  auto none = read_sidecar(cache);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A sidecar holding only format and version must be reported as malformed.
  std::ofstream(sidecar_path(cache)) << "{\"format\": \"talvek-cache-check\", \"version\": 1}";
  auto bad = read_sidecar(cache);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("is malformed"), std::string::npos);
  EXPECT_EQ(sidecar_path(cache), (t.dir / "experts_cpu_int4_g32.bin.check").string());
}

TEST(Sidecar, SourceIdentitySeesSizeHeaderPagesAndHubBlobs) {
  TempDir t;
  // A safetensors-like file: length prefix, JSON header, data.
  const std::string header = R"({"w": {"dtype": "BF16", "shape": [4], "data_offsets": [0, 8]}})";
  std::vector<uint8_t> b(8 + header.size());
  const uint64_t n = header.size();
  std::memcpy(b.data(), &n, 8);
  std::memcpy(b.data() + 8, header.data(), header.size());
  const auto data = random_bytes(200000, 9);
  b.insert(b.end(), data.begin(), data.end());
  const fs::path f = t.dir / "shard.safetensors";
  write_file(f, b);
  auto id = identify_source(f.string(), "shard.safetensors");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->bytes, b.size());
  // head covers only the length prefix and the header, so a change in the data leaves it as it
  // was.
  EXPECT_EQ(id->head, crc32c(0, std::span(b).first(8 + header.size())));
  EXPECT_TRUE(id->blob.empty());
  // A byte on a sampled page (the last one) changes the pages' checksum.
  auto changed = b;
  // The last byte is on a sampled page, so pages changes while head does not.
  changed.back() ^= 1;
  write_file(f, changed);
  auto id2 = identify_source(f.string(), "shard.safetensors");
  ASSERT_TRUE(id2);
  EXPECT_EQ(id2->head, id->head);
  EXPECT_NE(id2->pages, id->pages);
  // A hub snapshot: the shard is a symlink into ../../blobs/.
  fs::create_directories(t.dir / "hub" / "blobs");
  fs::create_directories(t.dir / "hub" / "snapshots" / "rev");
  write_file(t.dir / "hub" / "blobs" / "0123abcd", b);
  // Through the relative symlink into blobs, the blob field is the target file's name.
  fs::create_symlink("../../blobs/0123abcd", t.dir / "hub" / "snapshots" / "rev" / "shard.safetensors");
  auto hub = identify_source((t.dir / "hub" / "snapshots" / "rev" / "shard.safetensors").string(), "shard.safetensors");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->blob, "0123abcd");
  // The blob holds the original bytes b, so its pages match the first identity, not the changed
  // one.
  EXPECT_EQ(hub->pages, id->pages);
}
