/*
 * Keeps one process-wide list of kernel operation tables, each added when it is constructed, for
 * listing and lookup by name.
 */
#include "kernels/dispatch.hpp"

#include <mutex>

namespace talvek {

namespace {
struct Registry {
  std::mutex mu;
  std::vector<const KernelOp*> ops;
};
Registry& registry() {
  // A function-local static exists before any table constructor uses it, whatever order other
  // files initialise in.
  static Registry r;
  return r;
}
}  // namespace

KernelOp::KernelOp(const char* name) : name_(name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.ops.push_back(this);
}

void KernelOp::reset_calls() const {
  for (auto& c : calls_) c.store(0, std::memory_order_relaxed);
}

std::vector<const KernelOp*> kernel_ops() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Returns a copy taken under the lock.
  return r.ops;
}

const KernelOp* find_kernel_op(std::string_view name) {
  // A linear scan where the first registered table with the name wins.
  for (const KernelOp* op : kernel_ops())
    if (name == op->name()) return op;
  return nullptr;
}

}  // namespace talvek
