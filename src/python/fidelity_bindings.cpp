// The measurements of the fidelity report (talvek.fidelity turns them into
// the table). Underscored: the report's function is the API.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "engine/fidelity.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

namespace talvek::py {

// Registers _fidelity: the arguments are packed into a FidelityRequest, the measurement runs
// without the interpreter lock, and the report comes back as plain dicts and lists.
void init_fidelity(nb::module_& m) {
  m.def(
      "_fidelity",
      [](std::string model_dir, std::optional<std::vector<uint64_t>> layers, uint64_t tokens, uint64_t seed,
         uint64_t group_size, std::optional<std::string> gguf_path) {
        FidelityRequest req;
        req.model_dir = std::move(model_dir);
        // A missing layers argument becomes an empty vector; what an empty selection measures is
        // left to measure_fidelity.
        req.layers = layers.value_or(std::vector<uint64_t>{});
        req.tokens = tokens;
        req.seed = seed;
        req.group_size = group_size;
        req.gguf_path = std::move(gguf_path);
        // Declared outside the block so the result outlives the lock-free scope; every Python
        // object below is built only after the lock is taken back.
        ApiResult<FidelityReport> r;
        {
          nb::gil_scoped_release release;  // minutes on a large model; touches no Python object
          r = measure_fidelity(req);
        }
        // Runs after release's destructor has reacquired the interpreter lock, which the dict and
        // list building that follows needs.
        const FidelityReport rep = unwrap(std::move(r));
        nb::list forms;
        for (const auto& f : rep.forms) {
          nb::dict d;
          d["name"] = f.name;
          d["bits_per_weight"] = f.bits_per_weight;
          d["weight_err2"] = f.weight_err2;
          d["weight_ref2"] = f.weight_ref2;
          // The per-token sums go through nb::cast and the STL casters included at the top, not a
          // direct assignment.
          d["token_err2"] = nb::cast(f.token_err2);
          d["token_ref2"] = nb::cast(f.token_ref2);
          forms.append(d);
        }
        nb::dict out;
        out["group_size"] = rep.group_size;
        out["top_k"] = rep.top_k;
        out["layers"] = nb::cast(rep.layers);
        out["forms"] = forms;
        return out;
      },
      nb::arg("model_dir"), nb::arg("layers").none() = nb::none(), nb::arg("tokens") = 256, nb::arg("seed") = 0,
      nb::arg("group_size") = 128, nb::arg("gguf_path").none() = nb::none(), nb::call_guard<DeliverLogs>(),
      "The sums behind talvek.fidelity.report: per form, the squared weight error and the weights' squared sum, "
      "and per token the squared error of the layer output and the reference's squared norm.");
}

}  // namespace talvek::py
