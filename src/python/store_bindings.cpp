/*
 * Registers WeightStore in the Python module with one constructor, which builds an empty store
 * that no engine uses.
 */
#include "weights/store.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

namespace talvek::py {

void init_store(nb::module_& m) {
  nb::class_<WeightStore>(m, "WeightStore",
                          "All experts of one loaded model. A store made from Python is empty and is not\n"
                          "connected to any engine; engines keep their own.")
      .def(nb::init<>(), "An empty store: no experts, group size 128, 4-bit CPU and GPU widths.");
}

}  // namespace talvek::py
