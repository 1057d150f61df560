// GGUF reading for tests and tools: the directory of a file and its tensors
// decoded to f32, as the loaders see them. Underscored: not part of the API.
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "formats/ggml_blocks.hpp"
#include "formats/gguf.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

namespace talvek::py {

namespace {

// Copies v.size() * sizeof(float) bytes of the floats, in memory order, into a new bytes object;
// an empty vector gives empty bytes.
nb::bytes f32_bytes(const std::vector<float>& v) { return nb::bytes(v.data(), v.size() * sizeof(float)); }

}  // namespace

// Registers four underscored functions; each call opens or decodes from scratch, and no state is
// kept between calls.
void init_gguf(nb::module_& m) {
  m.def(
      "_gguf_directory",
      [](const std::string& path) {
        const GgufFile f = value_or_raise(GgufFile::open(path));
        nb::list tensors;
        // Walks tensor_names rather than the map, so the list follows the order of that name list;
        // at() throws if a name has no entry.
        for (const auto& name : f.tensor_names) {
          const GgufTensorInfo& t = f.tensors.at(name);
          tensors.append(nb::make_tuple(t.name, static_cast<uint32_t>(t.ggml_type), t.dims, t.offset, t.n_elements));
        }
        nb::dict meta;
        // Each metadata value is a variant; visit assigns whichever alternative it holds under its
        // key, converted by nanobind's casters.
        for (const auto& [key, value] : f.metadata) std::visit([&](const auto& v) { meta[key.c_str()] = v; }, value);
        return nb::make_tuple(f.version, f.data_offset, meta, tensors);
      },
      nb::arg("path"),
      "(version, data_offset, kept metadata, [(name, ggml type id, dims, offset, n_elements)]) of a GGUF file.");
  m.def(
      "_gguf_tensor_f32",
      [](const std::string& path, const std::string& name) {
        const GgufFile f = value_or_raise(GgufFile::open(path));
        const GgufTensorInfo* t = f.find(name);
        // A name the file does not hold is reported as an ApiError::value naming it, and no
        // decoding is attempted.
        if (t == nullptr) raise(ApiError::value(fmt::format("no tensor {}", name)));
        return f32_bytes(value_or_raise(f.dequantize_tensor(*t)));
      },
      nb::arg("path"), nb::arg("name"), "A tensor of a GGUF file decoded to f32 (little-endian bytes).");
  m.def(
      "_ggml_types",
      [] {
        nb::list rows;
        // Probes every id from 0 to 255 and skips ids with no known type, so the ids in the rows
        // can have gaps.
        for (uint32_t id = 0; id < 256; ++id)
          if (const auto t = ggml_type_of_id(id)) {
            const GgmlTypeTraits& r = ggml_traits(*t);
            rows.append(nb::make_tuple(id, r.name, r.block_elems, r.block_bytes, r.decode != nullptr));
          }
        return rows;
      },
      "The GGML type table: [(id, name, elements per block, bytes per block, has a decoder)].");
  m.def(
      "_ggml_dequantize",
      [](uint32_t type_id, nb::bytes data, uint64_t n) {
        // The id is checked first, so an unknown type fails before the data is read; n is the
        // count of values to decode from the blocks.
        const GgmlType t = value_or_raise(ggml_type_from_u32(type_id));
        return f32_bytes(value_or_raise(dequantize_raw_data(t, bytes_view(data), n)));
      },
      nb::arg("ggml_type"), nb::arg("data"), nb::arg("n"),
      "n values of GGML blocks of the given type id decoded to f32 (little-endian bytes).");
}

}  // namespace talvek::py
