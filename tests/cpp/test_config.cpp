/*
 * Checks how model settings are read from a config JSON and a few fixed facts around them. A table
 * of cases runs through one parameterised test: each case either names the exact error text
 * expected or lists the fields a successful parse must produce. Separate tests cover unwrapping an
 * inner text_config, the config hash, the MoE layer count, weight element counts, a default weight
 * store and the equality-check message.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "weights/store.hpp"
#include "helpers.hpp"

using namespace talvek;

namespace {

// A complete config that parses cleanly. Each of its six keys is in range, and top-k 8 is at most
// the 64 experts. The "full" row checks what is read from it.
const char* kBase = R"({"hidden_size": 2048, "moe_intermediate_size": 768, "n_routed_experts": 64,
  "num_experts_per_tok": 8, "num_hidden_layers": 27, "first_k_dense_replace": 1})";

// One table row. Rows are built by position, so any trailing fields a row leaves out keep these
// defaults, which are exactly the values a parse must produce when the JSON omits the matching
// optional key.
struct ConfigCase {
  const char* name;
  const char* json;
  // When set, the parse must fail with exactly this message. The numeric fields below are then not
  // checked.
  const char* error;  // nullptr: expect success
  uint64_t inter = 0, experts = 0, topk = 0, first_dense = 0, shared = 0;
  // alpha defaults to 0, so rows that expect 1.702 must spell out every field before it.
  float scaling = 1.0f, limit = 0.0f, alpha = 0.0f;
};

// Rows show the lookup rules. moe_intermediate_size beats intermediate_size, but a null
// moe_intermediate_size is an error and does not fall back. n_routed_experts is taken before
// num_experts. A text_config key, even when null, replaces the top level, so "text_config_null"
// fails although hidden_size is present outside it. Values are validated in key order, so a row
// can stop at its first bad key. Long values are cut short with "..." in the message.
const ConfigCase kCases[] = {
    {"full", kBase, nullptr, 768, 64, 8, 1},
    {"hidden_float", R"({"hidden_size": 2048.0, "intermediate_size": 1, "num_experts": 1, "num_experts_per_tok": 1, "num_hidden_layers": 1})",
     "hidden_size is not an integer: 2048.0"},
    {"hidden_negative", R"({"hidden_size": -256})", "hidden_size out of range: -256 (must be 1 to 262144)"},
    {"hidden_string", R"({"hidden_size": "256"})", "hidden_size is not an integer: \"256\""},
    {"hidden_huge_float", R"({"hidden_size": 1e30})", "hidden_size is not an integer: 1e+30"},
    {"hidden_null", R"({"hidden_size": null})", "hidden_size is not an integer: null"},
    {"hidden_zero", R"({"hidden_size": 0})", "hidden_size out of range: 0 (must be 1 to 262144)"},
    {"hidden_too_large", R"({"hidden_size": 262145})", "hidden_size out of range: 262145 (must be 1 to 262144)"},
    {"missing_all", R"({})", "Missing hidden_size"},
    {"moe_wins", R"({"hidden_size": 8, "moe_intermediate_size": 16, "intermediate_size": 32, "n_routed_experts": 2, "num_experts_per_tok": 1, "num_hidden_layers": 1})",
     nullptr, 16, 2, 1},
    {"only_intermediate", R"({"hidden_size": 8, "intermediate_size": 32, "n_routed_experts": 2, "num_experts_per_tok": 1, "num_hidden_layers": 1})",
     nullptr, 32, 2, 1},
    {"moe_null_no_fallback", R"({"hidden_size": 8, "moe_intermediate_size": null, "intermediate_size": 32})",
     "moe_intermediate_size is not an integer: null"},
    {"intermediate_negative", R"({"hidden_size": 8, "intermediate_size": -4})",
     "intermediate_size out of range: -4 (must be 1 to 262144)"},
    {"experts_zero", R"({"hidden_size": 8, "intermediate_size": 4, "num_local_experts": 0})",
     "num_local_experts out of range: 0 (must be 1 to 65536)"},
    {"topk_billion", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1000000000})",
     "num_experts_per_tok out of range: 1000000000 (must be 1 to 32)"},
    {"topk_2_63", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "experts_per_token": 9223372036854775808})",
     "experts_per_token out of range: 9223372036854775808 (must be 1 to 32)"},
    {"topk_zero", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 0})",
     "num_experts_per_tok out of range: 0 (must be 1 to 32)"},
    {"topk_above_experts", R"({"hidden_size": 8, "intermediate_size": 4, "n_routed_experts": 4, "num_experts_per_tok": 5})",
     "num_experts_per_tok = 5 exceeds n_routed_experts = 4: a token cannot select more experts than a layer has"},
    {"layers_zero", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 0})",
     "num_hidden_layers out of range: 0 (must be 1 to 65536)"},
    {"first_dense_negative", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 2, "first_k_dense_replace": -1})",
     "first_k_dense_replace out of range: -1 (must be 0 to 65536)"},
    {"shared_too_many", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "n_shared_experts": 1000000000})",
     "n_shared_experts out of range: 1000000000 (must be 0 to 64)"},
    {"shared_not_a_count", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "n_shared_experts": "1"})",
     "n_shared_experts is not an integer: \"1\""},
    {"shared_negative", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "n_shared_experts": -1})",
     "n_shared_experts out of range: -1 (must be 0 to 64)"},
    {"shared_too_wide", R"({"hidden_size": 8, "intermediate_size": 262144, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "n_shared_experts": 8})",
     "n_shared_experts 8 × intermediate_size 262144 = 2097152 out of range (must be at most 1048576)"},
    {"size_overflow", R"({"hidden_size": 262144, "intermediate_size": 262144, "num_experts": 65536, "num_experts_per_tok": 8, "num_hidden_layers": 65536})",
     "65536 layers × 65536 experts × 3 matrices of 262144 × 262144 values: the model's size cannot be represented"},
    {"long_value_cut_short", R"({"hidden_size": "0123456789012345678901234567890123456789012345678901234567890123456789"})",
     "hidden_size is not an integer: \"01234567890123456789012345678901234567890123..."},
    {"experts_first_key", R"({"hidden_size": 8, "intermediate_size": 4, "n_routed_experts": 64, "num_experts": 128, "num_experts_per_tok": 1, "num_hidden_layers": 1})",
     nullptr, 4, 64, 1},
    {"local_experts", R"({"hidden_size": 8, "intermediate_size": 4, "num_local_experts": 32, "num_experts_per_tok": 1, "num_hidden_layers": 1})",
     nullptr, 4, 32, 1},
    {"experts_missing", R"({"hidden_size": 8, "intermediate_size": 4})",
     "Missing n_routed_experts, num_experts, or num_local_experts"},
    {"experts_per_token", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "experts_per_token": 2, "num_hidden_layers": 1})",
     nullptr, 4, 4, 2},
    {"topk_missing", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4})",
     "Missing num_experts_per_tok or experts_per_token"},
    {"layers_missing", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1})",
     "Missing num_hidden_layers"},
    {"first_dense_bad", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 2, "first_k_dense_replace": "1"})",
     "first_k_dense_replace is not an integer: \"1\""},
    {"sparse_step_1", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 2, "decoder_sparse_step": 1})",
     nullptr, 4, 4, 1, 0},
    {"sparse_step_2", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 2, "decoder_sparse_step": 2})",
     "decoder_sparse_step=2 (interleaved MoE) not yet supported"},
    {"sparse_step_bad", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 2, "decoder_sparse_step": 1.5})",
     "decoder_sparse_step is not an integer: 1.5"},
    {"first_dense_beyond_layers", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 2, "first_k_dense_replace": 3})",
     "first_k_dense_replace=3 exceeds num_hidden_layers=2"},
    {"first_dense_beats_step", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 5, "first_k_dense_replace": 3, "decoder_sparse_step": 2})",
     nullptr, 4, 4, 1, 3},
    {"optional_fields", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "n_shared_experts": 2, "routed_scaling_factor": 2, "swiglu_limit": 7.0})",
     nullptr, 4, 4, 1, 0, 2, 2.0f, 7.0f, 1.702f},
    {"optional_bad_types", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "n_shared_experts": null, "routed_scaling_factor": "2.5", "swiglu_limit": -1})",
     nullptr, 4, 4, 1, 0, 0, 1.0f, -1.0f, 0.0f},
    {"text_config_null", R"({"text_config": null, "hidden_size": 8})", "Missing hidden_size"},
    // GPT-OSS fixes its clamped SwiGLU; transformers writes neither value.
    {"gpt_oss_no_limit", R"({"model_type": "gpt_oss", "hidden_act": "silu", "hidden_size": 8, "intermediate_size": 4, "num_local_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1})",
     nullptr, 4, 4, 1, 0, 0, 1.0f, 7.0f, 1.702f},
    {"gpt_oss_limit_from_file", R"({"model_type": "gpt_oss", "hidden_size": 8, "intermediate_size": 4, "num_local_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "swiglu_limit": 5})",
     nullptr, 4, 4, 1, 0, 0, 1.0f, 5.0f, 1.702f},
    {"gpt_oss_null_limit", R"({"model_type": "gpt_oss", "hidden_size": 8, "intermediate_size": 4, "num_local_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "swiglu_limit": null})",
     nullptr, 4, 4, 1, 0, 0, 1.0f, 7.0f, 1.702f},
    {"gpt_oss_wrapped", R"({"model_type": "gpt_oss", "text_config": {"hidden_size": 8, "intermediate_size": 4, "num_local_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1}})",
     nullptr, 4, 4, 1, 0, 0, 1.0f, 7.0f, 1.702f},
    {"gpt_oss_zero_limit", R"({"model_type": "gpt_oss", "hidden_size": 8, "intermediate_size": 4, "num_local_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "swiglu_limit": 0})",
     "swiglu_limit out of range: 0 (model_type gpt_oss clamps its SwiGLU: must be positive)"},
    {"limit_not_a_number", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "swiglu_limit": "7"})",
     "swiglu_limit is not a number: \"7\""},
    {"other_activation", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "hidden_act": "gelu"})",
     "hidden_act \"gelu\" is not supported: the experts compute SwiGLU (silu)"},
    {"silu_named", R"({"hidden_size": 8, "intermediate_size": 4, "num_experts": 4, "num_experts_per_tok": 1, "num_hidden_layers": 1, "hidden_act": "silu"})",
     nullptr, 4, 4, 1},
};

// No fixture state. Each case comes in through GetParam.
class ConfigTable : public ::testing::TestWithParam<ConfigCase> {};

// Parses the row's JSON and calls from_json, whose result carries either a config or an error
// string.
TEST_P(ConfigTable, ParsesOrFails) {
  const auto& c = GetParam();
  auto r = ModelConfig::from_json(nlohmann::json::parse(c.json));
  // Failing rows compare the whole message, so any change to its wording breaks them.
  if (c.error != nullptr) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  // Streams the error into the failure output, so an unexpected rejection shows why.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->moe_intermediate_size, c.inter);
  EXPECT_EQ(r->n_routed_experts, c.experts);
  EXPECT_EQ(r->num_experts_per_tok, c.topk);
  EXPECT_EQ(r->first_k_dense_replace, c.first_dense);
  EXPECT_EQ(r->n_shared_experts, c.shared);
  // Exact float equality is intended. Every expected value, such as 2.0f, 7.0f or 1.702f, is the
  // same literal the parser should store, and no arithmetic is done on it.
  EXPECT_EQ(r->routed_scaling_factor, c.scaling);
  EXPECT_EQ(r->swiglu_limit, c.limit);
  EXPECT_EQ(r->swiglu_alpha, c.alpha);
}

// Each test takes its name from the row's name, so names must stay unique and use only letters,
// digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Keys, ConfigTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Captures log records at info level or above while parsing a config nested under text_config.
TEST(Config, TextConfigWrapperIsUnwrappedOnceAndLogged) {
  test::LogCapture cap("info");
  auto r = ModelConfig::from_json(nlohmann::json::parse(
      R"({"architectures": ["X"], "text_config": {"hidden_size": 16, "intermediate_size": 8, "num_experts": 4, "num_experts_per_tok": 2, "num_hidden_layers": 3}})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  // 16 comes from the inner object, which proves the inner values were used.
  EXPECT_EQ(r->hidden_size, 16u);
  // A count of exactly one shows the wrapper is reported once, not once per key read.
  EXPECT_EQ(cap.count("Found text_config wrapper (VL model), using inner config"), 1);
  // Checks only the first captured record, so the unwrap notice is expected to be logged before
  // anything else.
  EXPECT_EQ(cap.recs[0].target, "talvek::weights");
}

// Pins the hash to fixed values for "abc" and the empty string.
TEST(Config, HashIsFnv1a) {
  EXPECT_EQ(config_hash(std::string_view("abc")), 0xe71fa2190541574bULL);
  EXPECT_EQ(config_hash(std::string_view("")), 0xcbf29ce484222325ULL);
  // The hash works on raw bytes, not parsed JSON. A trailing newline changes it even though both
  // strings parse to the same object.
  EXPECT_NE(config_hash(std::string_view("{}")), config_hash(std::string_view("{}\n")));
}

// The count is layers minus dense layers when that is non-negative. 3 − 4 has no result, so the
// optional is empty, while 3 − 3 gives 0.
TEST(Config, LayerCountRejectsDenseBeyondLayers) {
  ModelConfig c;
  c.num_hidden_layers = 3;
  c.first_k_dense_replace = 4;
  EXPECT_FALSE(c.moe_layer_count().has_value());
  c.first_k_dense_replace = 3;
  EXPECT_EQ(c.moe_layer_count().value(), 0u);
}

// The expected counts follow from the sizes. The INT4 fused pair packs 2 × 2048 × 1408 values at 8
// per word, giving 720896. Its scales are 2048 / 128 = 16 groups × 2816 columns = 45056. The
// single INT4 matrix is 2048 × 1408 / 8 = 360448. Its scales are 1408 / 128 = 11 groups × 2048 =
// 22528. INT8 packs 4 per word, doubling both counts.
TEST(Records, ElementCounts) {
  using namespace talvek::counts;
  EXPECT_EQ(int4_w13_packed(2048, 1408), 720896u);
  EXPECT_EQ(w13_scales(2048, 1408, 128), 45056u);
  EXPECT_EQ(int4_w2_packed(2048, 1408), 360448u);
  EXPECT_EQ(w2_scales(2048, 1408, 128), 22528u);
  EXPECT_EQ(int8_w13_packed(2048, 1408), 1441792u);
  EXPECT_EQ(int8_w2_packed(2048, 1408), 720896u);
  // 3 × 5 = 15 one-byte values, and 15 / 4 rounded up gives 4 words.
  EXPECT_EQ(int8_w2_packed(3, 5), 4u);  // 15 bytes round up to 4 words
}

// A default store has no CPU experts and no GPU experts. It uses group 128 and 4 bits on both
// sides, and its config equals a default ModelConfig.
TEST(Records, DefaultStore) {
  WeightStore s;
  EXPECT_TRUE(s.experts_cpu.empty() && !s.experts_gpu);
  EXPECT_EQ(s.group_size, 128u);
  EXPECT_EQ(s.cpu_num_bits, 4);
  EXPECT_EQ(s.gpu_num_bits, 4);
  EXPECT_EQ(s.config, ModelConfig{});
  // The scaling factor defaults to 1, the value that leaves routed outputs unscaled. This matches
  // the default in the config table rows.
  EXPECT_EQ(s.config.routed_scaling_factor, 1.0f);
  // A default config yields zero MoE layers instead of an error.
  EXPECT_EQ(s.num_moe_layers(), 0u);
}

TEST(Errors, EqualityAssertionReportsBothValues) {
  // internal_error_of runs the lambda and returns the failure message it raises. A failed equality
  // check must name both operands.
  auto msg = test::internal_error_of([] { TALVEK_CHECK_EQ(3, 4); });
  EXPECT_NE(msg.find("left: 3"), std::string::npos);
  EXPECT_NE(msg.find("right: 4"), std::string::npos);
}

}  // namespace
