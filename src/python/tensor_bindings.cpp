// TalvekEngine.forward: the layer forward on arrays (torch CPU tensors, numpy
// arrays, anything with DLPack or the buffer protocol), every dtype, shape,
// device and layout checked before anything is read or written.
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <limits>
#include <type_traits>
#include <string>
#include <vector>

#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/engine_object.hpp"

namespace talvek::py {

namespace {

namespace dl = nb::dlpack;

constexpr int32_t kDlCpu = 1, kDlCudaHost = 3;

std::string class_name(nb::handle obj) { return nb::cast<std::string>(nb::type_name(obj.type())); }

// torch keeps negation and conjugation of a view as bits beside its data
// (_neg_view(), conj()); DLPack exports the data without them, so such a
// view would be read as if it were not negated or conjugated.
void refuse_lazy_views(nb::handle obj, const char* name) {
  struct Bit {
    const char* test;
    const char* what;
    const char* resolve;
  };
  for (const Bit b : {Bit{"is_neg", "a negated view (torch _neg_view())", "resolve_neg"},
                      Bit{"is_conj", "a conjugate view (torch conj())", "resolve_conj"}}) {
    if (!nb::hasattr(obj, b.test)) continue;
    bool set = false;
    try {
      set = nb::cast<bool>(obj.attr(b.test)());
    } catch (const std::exception&) {
      continue;  // not torch's method: nothing to resolve
    }
    if (set)
      throw nb::type_error(fmt::format("{} is {}, whose DLPack export drops the {} bit; pass {}.{}() instead", name,
                                       b.what, b.test + 3, name, b.resolve).c_str());
  }
}

// The array behind `obj`, which must live in memory the CPU reads: objects
// that report a device through __dlpack_device__ are asked first, so that
// one cannot pass a device tensor off as host memory.
template <class Array>
Array import_array(nb::handle obj, const char* name) {
  refuse_lazy_views(obj, name);
  if (nb::hasattr(obj, "__dlpack_device__")) {
    int32_t type = -1, id = -1;
    try {
      std::tie(type, id) = nb::cast<std::tuple<int32_t, int32_t>>(obj.attr("__dlpack_device__")());
    } catch (const nb::python_error&) {
      throw nb::type_error(fmt::format("{}: __dlpack_device__() of {} failed", name, class_name(obj)).c_str());
    } catch (const nb::cast_error&) {
      throw nb::type_error(fmt::format("{}: __dlpack_device__() of {} did not return (type, id)", name,
                                       class_name(obj)).c_str());
    }
    if (type != kDlCpu && type != kDlCudaHost)
      throw nb::value_error(fmt::format("{} must be in CPU memory, got a tensor on DLPack device type {} "
                                        "(device {}); copy it to the CPU first", name, type, id).c_str());
  }
  Array arr;
  if (!nb::try_cast(obj, arr, false)) {
    nb::ndarray<nb::ro> readable;
    if constexpr (!std::is_same_v<Array, nb::ndarray<nb::ro>>)
      if (nb::try_cast(obj, readable, false))
        throw nb::value_error(fmt::format("{} must be writable, got a read-only {}", name, class_name(obj)).c_str());
    throw nb::type_error(fmt::format("{} must be an array supporting DLPack or the buffer protocol (a torch CPU "
                                     "tensor or a numpy array), got {}", name, class_name(obj)).c_str());
  }
  if (arr.device_type() != kDlCpu && arr.device_type() != kDlCudaHost)
    throw nb::value_error(fmt::format("{} must be in CPU memory, got DLPack device type {}", name,
                                      arr.device_type()).c_str());
  return arr;
}

std::string dtype_name(dl::dtype d) {
  const char* kind = "?";
  switch (static_cast<dl::dtype_code>(d.code)) {
    case dl::dtype_code::Int: kind = "int"; break;
    case dl::dtype_code::UInt: kind = "uint"; break;
    case dl::dtype_code::Float: kind = "float"; break;
    case dl::dtype_code::Bfloat: kind = "bfloat"; break;
    case dl::dtype_code::Complex: kind = "complex"; break;
    case dl::dtype_code::Bool: kind = "bool"; break;
    default: break;
  }
  return fmt::format("{}{}", kind, d.bits);
}

bool is(dl::dtype d, dl::dtype_code code, uint8_t bits) {
  return d.code == static_cast<uint8_t>(code) && d.bits == bits && d.lanes == 1;
}

// A 2-D C-contiguous array of `rows` rows of `cols` values (either given as 0
// to take it from the array); returns {rows, cols}.
template <class Array>
std::pair<std::size_t, std::size_t> check_matrix(const Array& a, const char* name, std::size_t rows,
                                                 std::size_t cols, const char* what) {
  if (a.ndim() != 2)
    throw nb::value_error(fmt::format("{} must have 2 dimensions [{}], got {}", name, what, a.ndim()).c_str());
  const std::size_t r = a.shape(0), c = a.shape(1);
  if ((rows != 0 && r != rows) || (cols != 0 && c != cols))
    throw nb::value_error(fmt::format("{} must have shape [{}] = [{}, {}], got [{}, {}]", name, what,
                                      rows != 0 ? std::to_string(rows) : std::string("T"),
                                      cols != 0 ? std::to_string(cols) : std::string("K"), r, c).c_str());
  const bool contiguous = r == 0 || c == 0 ||  // nothing to read: any strides do
                          ((c <= 1 || a.stride(1) == 1) && (r <= 1 || a.stride(0) == static_cast<int64_t>(c)));
  if (!contiguous)
    throw nb::value_error(fmt::format("{} must be C-contiguous (row-major, no gaps), got strides ({}, {}); "
                                      "pass a contiguous copy", name, a.stride(0), a.stride(1)).c_str());
  return {r, c};
}

// A new [rows, cols] uint16 array: numpy's, or a memoryview of a bytearray
// where numpy is not installed.
nb::object new_bf16_rows(std::size_t rows, std::size_t cols) {
  try {
    return nb::module_::import_("numpy").attr("empty")(nb::make_tuple(rows, cols), "uint16");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  nb::object buf = nb::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows * cols * 2)));
  if (!buf.is_valid()) throw nb::python_error();
  nb::object view = nb::steal(PyMemoryView_FromObject(buf.ptr()));
  if (!view.is_valid()) throw nb::python_error();
  return view.attr("cast")("B").attr("cast")("H", nb::make_tuple(rows, cols));
}

bool bf16_bits(dl::dtype d) { return is(d, dl::dtype_code::Bfloat, 16) || is(d, dl::dtype_code::UInt, 16); }

const char* kForwardDoc =
    "MoE forward of a batch on arrays: torch CPU tensors, numpy arrays, or any CPU array with\n"
    "DLPack or the buffer protocol.\n\n"
    "Args:\n"
    "    moe_layer_idx: 0-based MoE layer index.\n"
    "    hidden: [T, hidden_size] BF16 (torch.bfloat16, or uint16 holding BF16 bits).\n"
    "    ids: [T, K] int32 or int64 expert ids; -1 skips a slot (an expert the GPU handles).\n"
    "    weights: [T, K] float32 routing weights.\n"
    "    out: optional [T, hidden_size] BF16 array written in place.\n\n"
    "Returns `out`, or a new array: a tensor like `hidden` when it has new_empty(), else a numpy\n"
    "uint16 array (a uint16 memoryview where numpy is missing). Every array must be C-contiguous\n"
    "and in CPU memory; wrong dtypes raise TypeError, wrong shapes, layouts, devices or ids raise\n"
    "ValueError, each naming the argument.\n"
    "Gives the same bits as forward_moe_direct; batches of two or more tokens read each chosen\n"
    "expert once.";

}  // namespace

void add_tensor_forward(nb::class_<PyEngine>& cls) {
  cls.def(
      "forward",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::handle hidden, nb::handle ids, nb::handle weights,
         nb::handle out) -> nb::object {
        const uint64_t layer = layer_arg(self, moe_layer_idx);
        const uint64_t h = unwrap(self.core.hidden_size());
        auto x = import_array<nb::ndarray<nb::ro>>(hidden, "hidden");
        auto id = import_array<nb::ndarray<nb::ro>>(ids, "ids");
        auto w = import_array<nb::ndarray<nb::ro>>(weights, "weights");
        if (!bf16_bits(x.dtype()))
          throw nb::type_error(fmt::format("hidden must be bfloat16 (or uint16 BF16 bits), got {}",
                                           dtype_name(x.dtype())).c_str());
        const bool ids64 = is(id.dtype(), dl::dtype_code::Int, 64);
        if (!ids64 && !is(id.dtype(), dl::dtype_code::Int, 32))
          throw nb::type_error(fmt::format("ids must be int32 or int64, got {}", dtype_name(id.dtype())).c_str());
        if (!is(w.dtype(), dl::dtype_code::Float, 32))
          throw nb::type_error(fmt::format("weights must be float32, got {}", dtype_name(w.dtype())).c_str());
        const auto [T, hh] = check_matrix(x, "hidden", 0, h, "T, hidden_size");
        (void)hh;
        const auto [t_ids, K] = check_matrix(id, "ids", T, 0, "T, K");
        (void)t_ids;
        check_matrix(w, "weights", T, K, "T, K");
        unwrap(check_slot_count(K, "topk (ids columns)"));

        nb::object result = nb::borrow(out);
        if (out.is_none()) {
          if (nb::hasattr(hidden, "new_empty"))
            result = hidden.attr("new_empty")(nb::make_tuple(T, h));
          else
            result = new_bf16_rows(T, h);
        }
        auto o = import_array<nb::ndarray<>>(result, "out");
        if (!bf16_bits(o.dtype()))
          throw nb::type_error(fmt::format("out must be bfloat16 (or uint16 BF16 bits), got {}",
                                           dtype_name(o.dtype())).c_str());
        check_matrix(o, "out", T, h, "T, hidden_size");
        if (T == 0) return result;
        // The output is zeroed before the inputs are read: it must not share
        // memory with them.
        const auto* o_lo = static_cast<const char*>(o.data());
        const auto overlaps = [&](const void* p, std::size_t bytes) {
          const auto* lo = static_cast<const char*>(p);
          return lo < o_lo + T * h * 2 && o_lo < lo + bytes;
        };
        if (overlaps(x.data(), T * h * 2) || overlaps(id.data(), T * K * (ids64 ? 8 : 4)) ||
            overlaps(w.data(), T * K * 4))
          throw nb::value_error("out must not share memory with hidden, ids or weights");

        std::vector<int32_t> narrowed;
        const int32_t* id_ptr = static_cast<const int32_t*>(id.data());
        if (ids64) {
          const auto* wide = static_cast<const int64_t*>(id.data());
          narrowed.resize(T * K);
          // Values beyond int32 are no expert ids; those below -1 are refused
          // by the engine's check as int32 values are.
          for (std::size_t i = 0; i < T * K; ++i) {
            if (wide[i] > std::numeric_limits<int32_t>::max() || wide[i] < std::numeric_limits<int32_t>::min())
              throw nb::value_error(fmt::format("ids[{}][{}] = {} is not an expert id", i / K, i % K,
                                                wide[i]).c_str());
            narrowed[i] = static_cast<int32_t>(wide[i]);
          }
          id_ptr = narrowed.data();
        }
        Exclusive g(self);
        // The arrays' protocols and new_empty() ran Python code, which may
        // have loaded another model: its sizes are not the ones checked above.
        if (unwrap(self.core.hidden_size()) != h)
          throw std::runtime_error("the engine loaded another model during this forward() call");
        unwrap(self.core.forward_moe_direct(layer, static_cast<const uint16_t*>(x.data()), id_ptr,
                                            static_cast<const float*>(w.data()), static_cast<uint16_t*>(o.data()), T,
                                            K));
        return result;
      },
      nb::arg("moe_layer_idx"), nb::arg("hidden"), nb::arg("ids"), nb::arg("weights"),
      nb::arg("out").none() = nb::none(), nb::call_guard<DeliverLogs>(),
      nb::sig("def forward(self, moe_layer_idx: int, hidden: object, ids: object, weights: object, "
              "out: object | None = None) -> object"),
      kForwardDoc);
}

}  // namespace talvek::py
