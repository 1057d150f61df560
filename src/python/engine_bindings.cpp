// TalvekEngine: argument conversion, the shared/exclusive access rule, the
// interpreter lock around the buffer copies, and error mapping. Everything
// else is the core Engine.
#include <cstring>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include "engine/engine.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/engine_object.hpp"
#include "python/released_load.hpp"

namespace talvek::py {

namespace {

// PyBytes_FromStringAndSize with a null source leaves the bytes uninitialised. The memset makes
// any byte that the copy does not write read as 0.
nb::bytes new_bytes(uint64_t size) {
  PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (o == nullptr) throw nb::python_error();
  std::memset(PyBytes_AS_STRING(o), 0, size);
  return nb::steal<nb::bytes>(o);
}

// Only the slot for `kind` gets a destination and the other three stay null. This copy runs with
// the interpreter lock held, and a copy error becomes RuntimeError.
nb::bytes plan_bytes(const ExportPlan& plan, WeightKind kind) {
  nb::bytes out = new_bytes(plan.total(kind));
  std::array<unsigned char*, 4> dst{};
  dst[static_cast<int>(kind)] = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
  if (auto r = plan.copy_to(dst); !r) raise(ApiError::runtime(r.error()));
  return out;
}

// Each call to plan_bytes copies from the plan separately, in the order w13 packed, w13 scales, w2
// packed, w2 scales.
nb::tuple plan_tuple(const ExportPlan& plan) {
  return nb::make_tuple(plan_bytes(plan, WeightKind::W13Packed), plan_bytes(plan, WeightKind::W13Scales),
                        plan_bytes(plan, WeightKind::W2Packed), plan_bytes(plan, WeightKind::W2Scales));
}

// Copies with the interpreter lock released; shared access stays held.
void copy_released(const ExportPlan& plan, const std::array<unsigned char*, 4>& dst) {
  // Declared outside the release scope so the result survives it. raise runs only after the lock
  // has been taken back.
  Result<void> r;
  {
    nb::gil_scoped_release release;
    r = plan.copy_to(dst);
  }
  if (!r) raise(ApiError::runtime(r.error()));
}

// The index order matches the WeightKind values and the order of the four buffer arguments, so
// kNames[i] names buffer i.
const char* kNames[4] = {"w13p", "w13s", "w2p", "w2s"};

// A new [rows, cols] int64 array holding `values`: numpy's, or a memoryview of
// a bytearray where numpy is not installed.
nb::object int64_matrix(const std::vector<uint64_t>& values, std::size_t rows, std::size_t cols) {
  // The counts are copied byte for byte into a fresh bytearray, so the result never aliases engine
  // memory. rows × cols must equal values.size(): 2 layers × 3 experts need 6 values, which is 48
  // bytes.
  const std::size_t bytes = values.size() * sizeof(int64_t);
  nb::object buf = nb::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
  if (!buf.is_valid()) throw nb::python_error();
  if (bytes > 0) std::memcpy(PyByteArray_AS_STRING(buf.ptr()), values.data(), bytes);
  try {
    nb::object np = nb::module_::import_("numpy");
    // frombuffer shares the bytearray's memory, and reshape fails with ValueError if the count
    // does not match rows × cols.
    return np.attr("frombuffer")(buf, "int64").attr("reshape")(rows, cols);
  } catch (nb::python_error& e) {
    // ModuleNotFoundError is a subclass of ImportError and also falls back. Any other numpy error
    // propagates.
    if (!e.matches(PyExc_ImportError)) throw;
  }
  nb::object view = nb::steal(PyMemoryView_FromObject(buf.ptr()));
  if (!view.is_valid()) throw nb::python_error();
  // 'q' is the native signed 64-bit format, and the final cast gives the view its two-dimensional
  // shape.
  return view.attr("cast")("B").attr("cast")("q", nb::make_tuple(rows, cols));
}

}  // namespace

// A negative int or one of 2**64 or more is reported through the core's own layer error, quoting
// its decimal text, rather than as OverflowError. raise never returns, so no value is needed after
// it.
uint64_t layer_arg(PyEngine& self, const nb::int_& v) {
  if (auto x = u64_if_fits(v)) return *x;
  raise(self.core.layer_error(int_text(v)));
}

namespace {

// Destinations of a copy into the four buffers (bytearrays, or raw addresses
// with lengths), every size checked before anything is written; too_small(i,
// have, need) gives the ValueError text for buffer i.
template <class TooSmall>
std::array<unsigned char*, 4> targets(const ExportPlan& plan, const std::array<unsigned char*, 4>& ptrs,
                                      const std::array<uint64_t, 4>& lens, TooSmall too_small) {
  // All four sizes are checked before the pointers are returned, so a short buffer stops the call
  // before any byte is written. A longer buffer is accepted. For example, need 4096 with len 4000
  // fails at that buffer, and the lowest failing index is reported.
  for (int i = 0; i < 4; ++i) {
    const uint64_t need = plan.total(static_cast<WeightKind>(i));
    if (lens[i] < need) raise(ApiError::value(too_small(i, lens[i], need)));
  }
  return ptrs;
}

// Four bytearrays held exported while their bytes are written with the
// interpreter lock released: another thread cannot resize or free them
// meanwhile (it gets BufferError).
class WritableViews {
 public:
  // held_ counts the views acquired so far, and the destructor releases exactly that many.
  WritableViews(nb::bytearray& a, nb::bytearray& b, nb::bytearray& c, nb::bytearray& d) {
    const nb::handle objs[4] = {a, b, c, d};
    for (const nb::handle& o : objs) {
      // PyBUF_WRITABLE refuses a read-only exporter. The export keeps the bytearray's size fixed
      // until release.
      if (PyObject_GetBuffer(o.ptr(), &views_[held_], PyBUF_WRITABLE) != 0) throw nb::python_error();
      ++held_;
    }
  }
  ~WritableViews() {
    for (int i = 0; i < held_; ++i) PyBuffer_Release(&views_[i]);
  }
  WritableViews(const WritableViews&) = delete;
  WritableViews& operator=(const WritableViews&) = delete;
  // The pointers and lengths are read from the acquired views, so they match the sizes that the
  // export keeps fixed.
  std::array<unsigned char*, 4> ptrs() const {
    std::array<unsigned char*, 4> p{};
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char*>(views_[i].buf);
    return p;
  }
  std::array<uint64_t, 4> lens() const {
    std::array<uint64_t, 4> n{};
    for (int i = 0; i < 4; ++i) n[i] = static_cast<uint64_t>(views_[i].len);
    return n;
  }

 private:
  Py_buffer views_[4]{};
  int held_ = 0;
};

// Python ints become addresses here unchecked. targets only compares the stated lengths with the
// plan.
std::array<unsigned char*, 4> raw_ptrs(const uint64_t (&p)[4]) {
  return {reinterpret_cast<unsigned char*>(p[0]), reinterpret_cast<unsigned char*>(p[1]),
          reinterpret_cast<unsigned char*>(p[2]), reinterpret_cast<unsigned char*>(p[3])};
}


const char* kLoadDoc =
    "Load expert weights from a HuggingFace model directory.\n\n"
    "Reads config.json, opens safetensors shards, quantizes BF16 → INT4/INT8.\n"
    "`model_dir`, `gguf_path` and `cache_dir` take a str or an os.PathLike (pathlib.Path).\n"
    "Runs startup system checks (CPU governor, hugepages, memory budget).\n\n"
    "`group_size`: quantization group size, a multiple of 16 (below 512 for INT8 CPU experts,\n"
    "    below 8192 for INT4); other values raise ValueError before anything is written. Default: 128.\n"
    "`cpu_num_bits`: 4 or 8, quantization for CPU decode experts. Default: 4.\n"
    "`gpu_num_bits`: 4 or 8 (Marlin INT4/INT8 for GPU prefill). Default: 4.\n"
    "`num_bits`: Legacy param — sets cpu_num_bits (backward compat).\n"
    "`gguf_path`: If set, load CPU expert weights from this GGUF file instead of\n"
    "    building from safetensors. GPU Marlin cache still from safetensors; a `model_dir`\n"
    "    without safetensors shards skips it (warning: no GPU prefill), and one without\n"
    "    config.json (the GGUF file's own folder) takes the configuration from the GGUF metadata.\n"
    "`gguf_native`: If true, use raw GGUF blocks for CPU decode (slower but no conversion).\n"
    "    Default false: dequant GGUF → re-quantize to fast AVX2 transposed format.\n"
    "`progress`: optional callable(stage, cache, layers_done, layers_total, bytes_done, bytes_total),\n"
    "    called on this thread a few times per second while caches are built ('build') and\n"
    "    loaded ('load'); cache is 'cpu', 'marlin', 'cpu+marlin' or 'gguf'. An exception it\n"
    "    raises stops the load (build locks released, no partial cache left) and propagates.\n"
    "The interpreter lock is released while the load runs (other Python threads go on; this\n"
    "engine refuses other calls until it returns) and taken back for the callback, for log\n"
    "records bound for Python's logging and to check for signals: Ctrl-C stops the load with\n"
    "KeyboardInterrupt, its build locks released and no partial cache left.\n"
    "`quantizer`: 'absmax' (default) or 'mse', how INT4 caches (CPU, Marlin, GGUF-derived) are\n"
    "    quantized: the scale from the group's largest magnitude, or a least-squares search over\n"
    "    the whole code range (about 30 % less squared error, the same format, a slower build).\n"
    "    A cache built one way is never loaded as the other: mse files are named '..._mse.bin'.\n"
    "    INT8 is absmax either way. Other values raise ValueError.\n"
    "`marlin`: False for CPU-only use: the Marlin (GPU layout) cache is neither built nor held,\n"
    "    and the Marlin exports raise RuntimeError saying the Marlin experts were not loaded.\n"
    "    Default: True.\n"
    "`cache_dir`: the directory of the caches, for a model directory you cannot write to.\n"
    "    Default: model_dir/.talvek_cache. A cache that must be built where nothing can be\n"
    "    written raises RuntimeError naming this option.";

const char* kMoeForwardDoc =
    "Run MoE forward for a single token on one layer.\n\n"
    "Args:\n"
    "    moe_layer_idx: 0-based MoE layer index.\n"
    "    activation_bf16: the token's hidden state, hidden_size BF16 values as bytes.\n"
    "    expert_indices: ids of the selected experts (at most 32; -1 skips a slot and its weight).\n"
    "    expert_weights: routing weight of each selected expert.\n\n"
    "Returns: f32 output as bytes [hidden_size × 4 bytes]";

const char* kSubmitDoc =
    "Submit asynchronous MoE forward for a batch of tokens.\n"
    "Returns immediately — call `sync_forward()` to get results.\n"
    "Expert indices of -1 are skipped (used for GPU-handled experts).\n\n"
    "Args:\n"
    "    moe_layer_idx: 0-based MoE layer index.\n"
    "    activation_bf16: batch_size × hidden_size BF16 values as bytes.\n"
    "    topk_ids_i32: batch_size × topk i32 expert ids as bytes.\n"
    "    topk_weights_f32: batch_size × topk f32 routing weights as bytes.\n"
    "    batch_size: number of tokens.";

const char* kSyncDoc =
    "Wait for async MoE forward to complete and return BF16 output.\n"
    "Must be called after `submit_forward()`. Blocks until the worker finishes.\n\n"
    "Returns: BF16 output as bytes [batch_size × hidden_size × 2 bytes]";

const char* kDirectDoc =
    "Synchronous MoE forward — runs compute directly on the calling thread.\n\n"
    "Unlike submit_forward/sync_forward this is one Python boundary crossing instead of\n"
    "two, runs on the calling thread without channel traffic, and reads its inputs and\n"
    "writes its output through raw pointers without allocating or copying.\n"
    "`output_ptr` must point to batch_size × hidden_size × 2 bytes of writable memory.\n"
    "For M=1 decode, this eliminates ~0.5ms of overhead per layer.\n"
    "An address of 0 where bytes are to be read or written, topk above 32, an id below -1 or a\n"
    "layer outside the model raise ValueError before anything is touched.";

const char* kCountsDoc =
    "The token slots each expert computed on the CPU since the load or the last\n"
    "reset_expert_counts(): a numpy int64 array [num_moe_layers(), num_experts()] (an int64\n"
    "memoryview where numpy is missing), a new one per call.\n\n"
    "Every forward path counts (moe_forward, submit_forward, forward_moe_direct, forward,\n"
    "forward_moe_routed), batches included: each slot once, a repeated id twice, a -1 slot and a\n"
    "refused call not at all. A job the worker is still running counts as far as it got; after\n"
    "its sync_forward() it counts whole. A new load starts from zero.";

const char* kRoutedDoc =
    "Fused routing + MoE forward in a single Python call for M=1 decode.\n"
    "Takes only hidden state. Does gate matmul, topk, expert dispatch, returns output.\n"
    "Eliminates: GPU routing kernels, topk_ids/weights transfer, Python routing code.";

const char* kBatchDoc =
    "Get weights for a batch of non-contiguous expert IDs in a single call.\n\n"
    "Replaces one call per expert and weight type by a single Python boundary crossing.\n"
    "weight_type is one of w13_packed, w13_scales, w2_packed, w2_scales.\n\n"
    "Returns: bytes containing [len(expert_ids), ...] contiguous data";

const char* kWriteAllDoc =
    "Write ALL experts' weights for a layer into pre-allocated PyByteArray buffers.\n\n"
    "Writing into buffers the host allocated once avoids the page faults of fresh bytes\n"
    "objects on every layer; the copy runs without the interpreter lock.";

const char* kReduceDoc =
    "Efficiently sum N partial MoE result buffers (BF16) into a single result buffer (BF16).\n"
    "Sums on the worker pool with the widest vector kernel this processor has (a scalar one\n"
    "without AVX2), in f32, rounding the result to BF16 once.\n\n"
    "Args:\n"
    "    input_ptrs: List of raw pointers to N input buffers [M, hidden_size]\n"
    "    output_ptr: Raw pointer to result buffer [M, hidden_size]\n"
    "    num_elements: M * hidden_size";

}  // namespace

void init_engine(nb::module_& m) {
  nb::class_<PyEngine> cls(m, "TalvekEngine", nb::is_weak_referenceable(),
                           "Hybrid MoE engine: runs a model's expert layers on the CPU and exports its\n"
                           "Marlin-packed experts for GPU prefill.");

  // Every live engine, by weak reference (a class attribute, not a name of the
  // module). At interpreter exit each one still alive (the host's objects may
  // keep one past exit: a logging handler defined in __main__ keeps the main
  // script's globals) has its worker stopped and joined and its model freed,
  // while the interpreter still runs.
  nb::object live = nb::module_::import_("weakref").attr("WeakSet")();
  // The set lives on the class; __init__ adds each new engine, which the is_weak_referenceable
  // option above allows.
  cls.attr("_live") = live;
  nb::object shutdown_all = nb::cpp_function(
      [](nb::handle engines_alive) {
        // Strong references are taken first, so no engine can be freed and the WeakSet is not
        // changed during the loop while the lock is released.
        std::vector<nb::object> engines;
        for (nb::handle e : nb::iter(engines_alive)) engines.push_back(nb::borrow(e));
        std::size_t stopped = 0;
        for (const nb::object& obj : engines) {
          PyEngine* e = nb::inst_ptr<PyEngine>(obj);
          // inst_ready is false for an object whose __init__ never completed, and such objects are
          // skipped.
          if (e == nullptr || !nb::inst_ready(obj) || e->borrow != 0) continue;  // a call is still running
          Exclusive g(*e);  // held while the interpreter lock is released
          nb::gil_scoped_release release;
          e->core.shutdown();
          ++stopped;
        }
        // Records left by the shutdowns reach Python's logging while it still runs.
        deliver_logs_now();
#if defined(NDEBUG)
        // What is left of them are empty objects the host still holds: not a
        // leak of ours to report at every exit. Debug builds keep the report.
        if (stopped > 0) nb::set_leak_warnings(false);
#endif
      },
      nb::arg("engines"));
  // The WeakSet itself is the argument, so the hook sees whichever engines are alive at exit.
  nb::module_::import_("atexit").attr("register")(shutdown_all, live);
  // Runs before shutdown_all: loads in progress end first, so their engines
  // are free to be shut down.
  register_load_exit_hook();

  cls.def(
      "__init__",
      [](PyEngine* self, bool parallel, std::optional<nb::int_> num_threads, bool skip) {
        // num_threads is converted and checked before construction, so a bad value raises with
        // nothing built.
        const auto threads = to_u64(num_threads);
        if (threads) unwrap(check_num_threads(*threads));
        // nanobind hands __init__ uninitialised storage, so the engine is built in place.
        new (self) PyEngine(parallel, threads, skip);
        if (const auto& note = self->core.thread_request_ignored())
          if (PyErr_WarnEx(PyExc_RuntimeWarning, note->c_str(), 1) != 0) {  // warnings turned into errors
            // The engine was built in place, so it is destroyed by hand before the
            // warning-as-error propagates, and no engine is left in the object.
            self->~PyEngine();
            throw nb::python_error();
          }
        // nb::find returns the existing Python object of this instance, which is what the WeakSet
        // tracks.
        nb::type<PyEngine>().attr("_live").attr("add")(nb::find(self));
      },
      nb::arg("parallel") = true, nb::arg("num_threads").none() = nb::none(),
      nb::arg("skip_shared_experts") = false,
      nb::sig("def __init__(self, parallel: bool = True, num_threads: int | None = None, "
              "skip_shared_experts: bool = False) -> None"),
      "TalvekEngine(parallel=True, num_threads=None, skip_shared_experts=False)");

  // ---- accessors
#define TALVEK_GETTER(name, doc)                                                                \
  cls.def(                                                                                      \
      #name, [](PyEngine& self) { Shared g(self); return unwrap(self.core.name()); }, doc)
  // Each getter holds shared access while it reads, and any error the core returns is mapped
  // through unwrap.
  TALVEK_GETTER(num_moe_layers, "Number of MoE layers loaded.");
  TALVEK_GETTER(cpu_num_bits, "CPU expert quantization bit width (4 or 8).");
  TALVEK_GETTER(gpu_num_bits, "GPU expert quantization bit width (4 for Marlin).");
  TALVEK_GETTER(hidden_size, "Hidden size of the model.");
  TALVEK_GETTER(num_experts, "Total number of routed experts per layer.");
  TALVEK_GETTER(top_k, "Number of experts selected per token (top-k).");
  TALVEK_GETTER(is_marlin_format,
                "Whether GPU-native Marlin weights are loaded.\n"
                "When true, GPU prefill can DMA copy weights directly — no repacking needed.");
  TALVEK_GETTER(has_unified, "Whether unified weights are loaded.");
  TALVEK_GETTER(has_gguf, "Whether native GGUF weights are loaded (for CPU decode).");
  TALVEK_GETTER(has_shared_experts,
                "Whether the loaded experts include the model's shared expert for every MoE layer (False when\n"
                "the model has none, or the loaded form lacks them, as a GGUF file without shared-expert\n"
                "tensors). forward, forward_moe_direct and forward_moe_routed add it; moe_forward and\n"
                "submit_forward leave it out when the engine was made with skip_shared_experts=True.");
  TALVEK_GETTER(group_size, "Group size used for quantization.");
  TALVEK_GETTER(intermediate_size, "Intermediate size (per expert).");
  TALVEK_GETTER(marlin_w2_padded_n,
                "Padded hidden size for Marlin w2 (down_proj) kernel compatibility.\n"
                "Returns hidden_size if no padding needed, otherwise padded value.");
#undef TALVEK_GETTER
  // is_parallel returns a plain bool, so there is no unwrap.
  cls.def(
      "is_parallel", [](PyEngine& self) { Shared g(self); return self.core.is_parallel(); },
      "Whether parallel matmul is enabled.");

  // ---- load
  cls.def(
      "load",
      [](PyEngine& self, std::filesystem::path model_dir, std::optional<nb::int_> group_size,
         std::optional<nb::int_> max_layers, std::optional<nb::int_> start_layer, std::optional<nb::int_> num_bits,
         std::optional<nb::int_> cpu_num_bits, std::optional<nb::int_> gpu_num_bits,
         std::optional<std::filesystem::path> gguf_path, bool gguf_native, std::optional<nb::callable> progress,
         std::optional<std::string> quantizer, bool marlin, std::optional<std::filesystem::path> cache_dir) {
        // Every argument is converted before access is taken. A negative int or a bit width above
        // 255 raises OverflowError without touching the engine; other values such as 5 go to the
        // core's own checks.
        LoadArgs a;
        a.model_dir = model_dir.string();
        a.group_size = to_u64(group_size);
        a.max_layers = to_u64(max_layers);
        a.start_layer = to_u64(start_layer);
        a.num_bits = to_u8(num_bits);
        a.cpu_num_bits = to_u8(cpu_num_bits);
        a.gpu_num_bits = to_u8(gpu_num_bits);
        if (gguf_path) a.gguf_path = gguf_path->string();
        a.gguf_native = gguf_native;
        a.quantizer = std::move(quantizer);
        a.marlin = marlin;
        if (cache_dir) a.cache_dir = cache_dir->string();
        // Exclusive access covers the whole load. The call guard delivers queued log records when
        // the call returns, whether it returns normally or by exception.
        Exclusive g(self);
        load_released(self, std::move(a), progress);
      },
      nb::arg("model_dir"), nb::arg("group_size").none() = nb::none(), nb::arg("max_layers").none() = nb::none(),
      nb::arg("start_layer").none() = nb::none(), nb::arg("num_bits").none() = nb::none(),
      nb::arg("cpu_num_bits").none() = nb::none(), nb::arg("gpu_num_bits").none() = nb::none(),
      nb::arg("gguf_path").none() = nb::none(), nb::arg("gguf_native") = false, nb::arg("progress").none() = nb::none(),
      nb::arg("quantizer").none() = nb::none(), nb::arg("marlin") = true, nb::arg("cache_dir").none() = nb::none(),
      nb::sig("def load(self, model_dir: str | os.PathLike[str], group_size: int | None = None, "
              "max_layers: int | None = None, start_layer: int | None = None, num_bits: int | None = None, "
              "cpu_num_bits: int | None = None, gpu_num_bits: int | None = None, "
              "gguf_path: str | os.PathLike[str] | None = None, gguf_native: bool = False, "
              "progress: collections.abc.Callable[[str, str, int, int, int, int], object] | None = None, "
              "quantizer: str | None = None, marlin: bool = True, "
              "cache_dir: str | os.PathLike[str] | None = None) -> None"),
      nb::call_guard<DeliverLogs>(), kLoadDoc);

  // ---- forward paths
  cls.def(
      "moe_forward",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::bytes activation_bf16, nb::handle expert_indices,
         nb::handle expert_weights) {
        // The sequences are converted before access is taken, so a TypeError or ValueError there
        // leaves the engine untouched.
        const uint64_t layer = layer_arg(self, moe_layer_idx);
        const auto ids = seq_ids(expert_indices, "expert_indices");
        const auto weights = seq_f32(expert_weights, "expert_weights");
        Exclusive g(self);
        // This path takes exclusive access, while submit_forward and sync_forward take only shared
        // access. The float results are copied into a new bytes object.
        auto out = unwrap(self.core.moe_forward(layer, bytes_view(activation_bf16), ids, weights));
        return nb::bytes(out.data(), out.size() * sizeof(float));
      },
      nb::arg("moe_layer_idx"), nb::arg("activation_bf16"), nb::arg("expert_indices"), nb::arg("expert_weights"),
      nb::sig("def moe_forward(self, moe_layer_idx: int, activation_bf16: bytes, "
              "expert_indices: collections.abc.Sequence[int], expert_weights: collections.abc.Sequence[float]) -> bytes"),
      nb::call_guard<DeliverLogs>(), kMoeForwardDoc);

  cls.def(
      "submit_forward",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::bytes activation_bf16, nb::bytes topk_ids_i32,
         nb::bytes topk_weights_f32, nb::int_ batch_size) {
        // The batch count is converted like the other unsigned arguments: a negative value raises
        // OverflowError.
        const uint64_t layer = layer_arg(self, moe_layer_idx), batch = to_u64(batch_size);
        Shared g(self);
        unwrap(self.core.submit_forward(layer, bytes_view(activation_bf16), bytes_view(topk_ids_i32),
                                        bytes_view(topk_weights_f32), batch));
      },
      nb::arg("moe_layer_idx"), nb::arg("activation_bf16"), nb::arg("topk_ids_i32"), nb::arg("topk_weights_f32"),
      nb::arg("batch_size"), nb::call_guard<DeliverLogs>(), kSubmitDoc);

  cls.def(
      "sync_forward",
      [](PyEngine& self) {
        Shared g(self);
        auto out = unwrap(self.core.sync_forward());
        // The elements are 2-byte BF16 values, so batch 4 with hidden size 4096 gives 4 × 4096 × 2
        // = 32768 bytes.
        return nb::bytes(out.data(), out.size() * 2);
      },
      nb::call_guard<DeliverLogs>(), kSyncDoc);

  cls.def(
      "forward_moe_direct",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::int_ activation_ptr, nb::int_ topk_ids_ptr,
         nb::int_ topk_weights_ptr, nb::int_ output_ptr, nb::int_ batch_size, nb::int_ topk) {
        // Addresses arrive as Python ints and are cast as they are; this binding makes no check on
        // them.
        const uint64_t layer = layer_arg(self, moe_layer_idx), act = to_u64(activation_ptr),
                       ids = to_u64(topk_ids_ptr), w = to_u64(topk_weights_ptr), out = to_u64(output_ptr),
                       batch = to_u64(batch_size), k = to_u64(topk);
        Exclusive g(self);
        unwrap(self.core.forward_moe_direct(layer, reinterpret_cast<const uint16_t*>(act),
                                            reinterpret_cast<const int32_t*>(ids), reinterpret_cast<const float*>(w),
                                            reinterpret_cast<uint16_t*>(out), batch, k));
      },
      nb::arg("moe_layer_idx"), nb::arg("activation_ptr"), nb::arg("topk_ids_ptr"), nb::arg("topk_weights_ptr"),
      nb::arg("output_ptr"), nb::arg("batch_size"), nb::arg("topk"), nb::call_guard<DeliverLogs>(), kDirectDoc);
  // Further forward methods are added to the same class here.
  add_tensor_forward(cls);

  // ---- expert counts
  cls.def(
      "expert_counts",
      [](PyEngine& self) {
        Shared g(self);
        // The shape and the counts are read under the same shared access, and int64_matrix needs
        // counts.size() to equal layers × experts.
        const uint64_t layers = unwrap(self.core.num_moe_layers()), experts = unwrap(self.core.num_experts());
        return int64_matrix(unwrap(self.core.expert_counts()), layers, experts);
      },
      nb::sig("def expert_counts(self) -> object"), kCountsDoc);
  cls.def(
      "reset_expert_counts",
      [](PyEngine& self) {
        Exclusive g(self);
        unwrap(self.core.reset_expert_counts());
      },
      "Start the expert counts again from zero (see expert_counts()).");

  // ---- router
  cls.def(
      "set_routing_config",
      [](PyEngine& self, std::string scoring_func, bool norm_topk_prob, nb::int_ topk, nb::int_ n_experts,
         nb::int_ hidden_size, nb::int_ num_moe_layers) {
        // All four ints are converted before exclusive access is taken, and the scoring function
        // string is moved into the core.
        const uint64_t k = to_u64(topk), n = to_u64(n_experts), h = to_u64(hidden_size), l = to_u64(num_moe_layers);
        Exclusive g(self);
        unwrap(self.core.set_routing_config(std::move(scoring_func), norm_topk_prob, k, n, h, l));
      },
      nb::arg("scoring_func"), nb::arg("norm_topk_prob"), nb::arg("topk"), nb::arg("n_experts"),
      nb::arg("hidden_size"), nb::arg("num_moe_layers"),
      "Set routing config (scoring function, normalization, topk).\n"
      "Must be called before set_routing_weights or forward_moe_routed.");

  cls.def(
      "set_routing_weights",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::bytes gate_weight_bf16, std::optional<nb::bytes> correction_bias_f32) {
        // to_u64 is used here instead of layer_arg, so a negative layer raises OverflowError
        // rather than the core's layer error.
        const uint64_t layer = to_u64(moe_layer_idx);
        std::optional<std::span<const unsigned char>> bias;
        // The spans point into the bytes arguments, which stay alive for the whole call.
        if (correction_bias_f32) bias = bytes_view(*correction_bias_f32);
        Exclusive g(self);
        unwrap(self.core.set_routing_weights(layer, bytes_view(gate_weight_bf16), bias));
      },
      nb::arg("moe_layer_idx"), nb::arg("gate_weight_bf16"), nb::arg("correction_bias_f32").none() = nb::none(),
      "Set gate weights for a specific MoE layer.\n"
      "gate_weight_bf16: [n_experts * hidden_size * 2] bytes, BF16 row-major.\n"
      "correction_bias_f32: optional [n_experts * 4] bytes, FP32.");

  cls.def(
      "forward_moe_routed",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::int_ activation_ptr, nb::int_ output_ptr) {
        // Both addresses are converted like forward_moe_direct's, before exclusive access.
        const uint64_t layer = layer_arg(self, moe_layer_idx), act = to_u64(activation_ptr),
                       out = to_u64(output_ptr);
        Exclusive g(self);
        unwrap(self.core.forward_moe_routed(layer, reinterpret_cast<const uint16_t*>(act),
                                            reinterpret_cast<uint16_t*>(out)));
      },
      nb::arg("moe_layer_idx"), nb::arg("activation_ptr"), nb::arg("output_ptr"), nb::call_guard<DeliverLogs>(),
      kRoutedDoc);

  // ---- GPU export
  struct KindDoc {
    const char* name;
    WeightKind kind;
    const char* doc;
  };
  // Each entry becomes one method. The lambda captures its own copy of `kind`, so each method
  // copies its own weight kind.
  static const KindDoc kKinds[] = {
      {"get_expert_w13_packed", WeightKind::W13Packed,
       "Get w13 (gate+up) packed INT4 data for a range of experts in a layer.\n"
       "Returns bytes containing [end-start, K//8, 2*N] as contiguous u32 data.\n"
       "K = hidden_size, N = intermediate_size.\n"
       "If start/end are None, returns all experts."},
      {"get_expert_w13_scales", WeightKind::W13Scales, "Get w13 (gate+up) scales for a range of experts in a layer."},
      {"get_expert_w2_packed", WeightKind::W2Packed, "Get w2 (down) packed INT4 data for a range of experts in a layer."},
      {"get_expert_w2_scales", WeightKind::W2Scales, "Get w2 (down) scales for a range of experts in a layer."},
  };
  for (const auto& k : kKinds) {
    const WeightKind kind = k.kind;
    cls.def(
        k.name,
        [kind](PyEngine& self, nb::int_ moe_layer_idx, std::optional<nb::int_> start, std::optional<nb::int_> end) {
          const uint64_t layer = to_u64(moe_layer_idx);
          // None for start or end becomes nullopt and is passed to the core as is.
          const auto s = to_u64(start), e = to_u64(end);
          Shared g(self);
          // The plan covers all four kinds, but only `kind` is copied, into a zero-filled bytes
          // object.
          return plan_bytes(unwrap(self.core.plan_expert_range(layer, s, e)), kind);
        },
        nb::arg("moe_layer_idx"), nb::arg("start").none() = nb::none(), nb::arg("end").none() = nb::none(), k.doc);
  }

  cls.def(
      "get_experts_batch",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::handle expert_ids, std::string weight_type) {
        const uint64_t layer = to_u64(moe_layer_idx);
        const auto ids = seq_u64(expert_ids, "expert_ids");
        Shared g(self);
        // The layer is checked before weight_type is parsed, so a bad layer and a bad weight_type
        // together raise the layer's error.
        unwrap(self.core.check_gpu_layer(layer));
        const auto kind = parse_weight_kind(weight_type);
        if (!kind)
          raise(ApiError::value(fmt::format(
              "Unknown weight_type: '{}'. Expected one of: w13_packed, w13_scales, w2_packed, w2_scales", weight_type)));
        // The ids are passed as given; duplicates and order go to the core's plan unchanged.
        return plan_bytes(unwrap(self.core.plan_expert_list(layer, ids)), *kind);
      },
      nb::arg("moe_layer_idx"), nb::arg("expert_ids"), nb::arg("weight_type"),
      nb::sig("def get_experts_batch(self, moe_layer_idx: int, expert_ids: collections.abc.Sequence[int], "
              "weight_type: str) -> bytes"),
      kBatchDoc);

  cls.def(
      "get_experts_all_batch",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::handle expert_ids) {
        const uint64_t layer = to_u64(moe_layer_idx);
        const auto ids = seq_u64(expert_ids, "expert_ids");
        Shared g(self);
        // All four kinds come from one plan, so the four results describe the same expert list.
        return plan_tuple(unwrap(self.core.plan_expert_list(layer, ids)));
      },
      nb::arg("moe_layer_idx"), nb::arg("expert_ids"),
      nb::sig("def get_experts_all_batch(self, moe_layer_idx: int, expert_ids: collections.abc.Sequence[int]) "
              "-> tuple[bytes, bytes, bytes, bytes]"),
      "Get all 4 weight types for a batch of experts in a single FFI call.\n"
      "Returns (w13_packed, w13_scales, w2_packed, w2_scales) as 4 byte objects.\n"
      "Saves 3 FFI round-trips vs calling get_experts_batch 4 times.");

  cls.def(
      "write_experts_all_into",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::bytearray w13p_buf, nb::bytearray w13s_buf, nb::bytearray w2p_buf,
         nb::bytearray w2s_buf) {
        const uint64_t layer = to_u64(moe_layer_idx);
        Shared g(self);
        // The order matters: first the plan, then the exported views, then targets checks every
        // length, and only then the copy runs without the interpreter lock.
        const ExportPlan plan = unwrap(self.core.plan_write_range(layer, std::nullopt));
        const WritableViews views(w13p_buf, w13s_buf, w2p_buf, w2s_buf);
        copy_released(plan, targets(plan, views.ptrs(), views.lens(), [](int i, uint64_t have, uint64_t need) {
                                      // The message names the buffer and both sizes, for example
                                      // "w2s_buf too small: 100 < 128".
                                      return fmt::format("{}_buf too small: {} < {}", kNames[i], have, need);
                                    }));
      },
      nb::arg("moe_layer_idx"), nb::arg("w13p_buf"), nb::arg("w13s_buf"), nb::arg("w2p_buf"), nb::arg("w2s_buf"),
      kWriteAllDoc);

  cls.def(
      "write_experts_range_into",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::int_ start, nb::int_ end, nb::bytearray w13p_buf,
         nb::bytearray w13s_buf, nb::bytearray w2p_buf, nb::bytearray w2s_buf) {
        const uint64_t layer = to_u64(moe_layer_idx), s = to_u64(start), e = to_u64(end);
        Shared g(self);
        // Unlike write_experts_all_into, the range is passed to the core as given, and the
        // too-small message leaves out the sizes.
        const ExportPlan plan = unwrap(self.core.plan_write_range(layer, std::pair{s, e}));
        const WritableViews views(w13p_buf, w13s_buf, w2p_buf, w2s_buf);
        copy_released(plan, targets(plan, views.ptrs(), views.lens(),
                                    [](int i, uint64_t, uint64_t) { return fmt::format("{}_buf too small", kNames[i]); }));
      },
      nb::arg("moe_layer_idx"), nb::arg("start"), nb::arg("end"), nb::arg("w13p_buf"), nb::arg("w13s_buf"),
      nb::arg("w2p_buf"), nb::arg("w2s_buf"),
      "Write a RANGE of experts' weights for a layer into pre-allocated PyByteArray buffers.\n"
      "Used for parallel PCIe streaming in EP architecture where each GPU fetches a slice.");

  cls.def(
      "write_experts_range_into_pinned",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::int_ start, nb::int_ end, nb::int_ w13p_ptr, nb::int_ w13p_len,
         nb::int_ w13s_ptr, nb::int_ w13s_len, nb::int_ w2p_ptr, nb::int_ w2p_len, nb::int_ w2s_ptr,
         nb::int_ w2s_len) {
        const uint64_t layer = to_u64(moe_layer_idx), s = to_u64(start), e = to_u64(end);
        // The addresses and lengths are converted up front, so a negative value raises
        // OverflowError before access is taken.
        const uint64_t ptrs[4] = {to_u64(w13p_ptr), to_u64(w13s_ptr), to_u64(w2p_ptr), to_u64(w2s_ptr)};
        const uint64_t lens[4] = {to_u64(w13p_len), to_u64(w13s_len), to_u64(w2p_len), to_u64(w2s_len)};
        Shared g(self);
        const ExportPlan plan = unwrap(self.core.plan_write_range(layer, std::pair{s, e}));
        // The lengths are the caller's claim. They are compared with the plan, but the memory
        // behind the addresses is not examined.
        copy_released(plan, targets(plan, raw_ptrs(ptrs), {lens[0], lens[1], lens[2], lens[3]},
                                    [](int i, uint64_t, uint64_t) { return fmt::format("{} buffer too small", kNames[i]); }));
      },
      nb::arg("moe_layer_idx"), nb::arg("start"), nb::arg("end"), nb::arg("w13p_ptr"), nb::arg("w13p_len"),
      nb::arg("w13s_ptr"), nb::arg("w13s_len"), nb::arg("w2p_ptr"), nb::arg("w2p_len"), nb::arg("w2s_ptr"),
      nb::arg("w2s_len"),
      "Write a RANGE of experts' weights into pinned memory via raw pointers.\n"
      "Used with CUDA pinned staging buffers for truly async PCIe DMA.\n"
      "Releases the GIL during the memcpy so other threads can run in parallel.");

  cls.def(
      "get_shared_expert_weights",
      [](PyEngine& self, nb::int_ moe_layer_idx) {
        const uint64_t layer = to_u64(moe_layer_idx);
        Shared g(self);
        // One plan for the layer's shared expert gives all four bytes objects.
        return plan_tuple(unwrap(self.core.plan_shared(layer)));
      },
      nb::arg("moe_layer_idx"), nb::sig("def get_shared_expert_weights(self, moe_layer_idx: int) -> tuple[bytes, bytes, bytes, bytes]"),
      "Get shared expert w13 packed + scales + w2 packed + scales for a layer.\n"
      "Returns (w13_packed, w13_scales, w2_packed, w2_scales) bytes.");

  cls.def(
      "write_shared_expert_into",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::bytearray w13p_buf, nb::bytearray w13s_buf, nb::bytearray w2p_buf,
         nb::bytearray w2s_buf) {
        const uint64_t layer = to_u64(moe_layer_idx);
        Shared g(self);
        const ExportPlan plan = unwrap(self.core.plan_shared(layer));
        const WritableViews views(w13p_buf, w13s_buf, w2p_buf, w2s_buf);
        // The message is the same whichever of the four buffers is short.
        copy_released(plan, targets(plan, views.ptrs(), views.lens(),
                                    [](int, uint64_t, uint64_t) { return std::string("Shared expert buffer too small"); }));
      },
      nb::arg("moe_layer_idx"), nb::arg("w13p_buf"), nb::arg("w13s_buf"), nb::arg("w2p_buf"), nb::arg("w2s_buf"),
      "Write shared expert weights for a layer into pre-allocated PyByteArray buffers.");

  cls.def(
      "write_shared_expert_into_pinned",
      [](PyEngine& self, nb::int_ moe_layer_idx, nb::int_ w13p_ptr, nb::int_ w13p_len, nb::int_ w13s_ptr,
         nb::int_ w13s_len, nb::int_ w2p_ptr, nb::int_ w2p_len, nb::int_ w2s_ptr, nb::int_ w2s_len) {
        const uint64_t layer = to_u64(moe_layer_idx);
        const uint64_t ptrs[4] = {to_u64(w13p_ptr), to_u64(w13s_ptr), to_u64(w2p_ptr), to_u64(w2s_ptr)};
        const uint64_t lens[4] = {to_u64(w13p_len), to_u64(w13s_len), to_u64(w2p_len), to_u64(w2s_len)};
        Shared g(self);
        const ExportPlan plan = unwrap(self.core.plan_shared(layer));
        copy_released(plan, targets(plan, raw_ptrs(ptrs), {lens[0], lens[1], lens[2], lens[3]},
                                    [](int, uint64_t, uint64_t) { return std::string("Shared expert buffer too small"); }));
      },
      nb::arg("moe_layer_idx"), nb::arg("w13p_ptr"), nb::arg("w13p_len"), nb::arg("w13s_ptr"), nb::arg("w13s_len"),
      nb::arg("w2p_ptr"), nb::arg("w2p_len"), nb::arg("w2s_ptr"), nb::arg("w2s_len"),
      "Write shared expert weights into pinned memory via raw pointers.\n"
      "Releases the GIL during memcpy for true parallel DMA.");

  // ---- reduction
  cls.def(
      "reduce_sum_bf16",
      [](PyEngine& self, nb::handle input_ptrs, nb::int_ output_ptr, nb::int_ num_elements) {
        // Input addresses come through seq_u64, so a str, a negative value or a non-int item
        // raises before access is taken.
        const auto ptrs = seq_u64(input_ptrs, "input_ptrs");
        const uint64_t out = to_u64(output_ptr), n = to_u64(num_elements);
        Shared g(self);
        std::vector<const uint16_t*> inputs(ptrs.size());
        for (std::size_t i = 0; i < ptrs.size(); ++i) inputs[i] = reinterpret_cast<const uint16_t*>(ptrs[i]);
        // check_reduce_addresses runs first, and an error there stops the call before anything is
        // read. The sum then runs under shared access with the interpreter lock still held.
        unwrap(Engine::check_reduce_addresses(inputs, reinterpret_cast<const uint16_t*>(out), n));
        Engine::reduce_sum_bf16(inputs, reinterpret_cast<uint16_t*>(out), n);
      },
      nb::arg("input_ptrs"), nb::arg("output_ptr"), nb::arg("num_elements"),
      nb::sig("def reduce_sum_bf16(self, input_ptrs: collections.abc.Sequence[int], output_ptr: int, "
              "num_elements: int) -> None"),
      kReduceDoc);
}

}  // namespace talvek::py
