// How every kernel operation chooses its body: one table per operation, one
// row per instruction-set level that has a body (the scalar reference
// included where the operation may run without vector instructions). A call
// resolves its table once, at its entry: it walks the levels from the most
// capable down (kIsaFallback) and takes the first row whose level the active
// features allow (the processor's, capped by TALVEK_SIMD) and which accepts
// the call (a group size, a token count). Adding a level to an operation is
// one row here plus its body in a file of that level.
//
// Each table counts the calls resolved at each level, by the name of its
// operation, so that the tests can see which body ran under each cap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/cpu_features.hpp"

namespace talvek {

class KernelOp {
 public:
  explicit KernelOp(const char* name);
  KernelOp(const KernelOp&) = delete;
  KernelOp& operator=(const KernelOp&) = delete;
  const char* name() const { return name_; }
  uint64_t calls(Isa isa) const { return calls_[isa_index(isa)].load(std::memory_order_relaxed); }
  void reset_calls() const;

 protected:
  void note(Isa isa) const { calls_[isa_index(isa)].fetch_add(1, std::memory_order_relaxed); }

 private:
  const char* name_;
  mutable std::array<std::atomic<uint64_t>, kIsaCount> calls_{};
};

// Every table of the program (registered when it is constructed), and one by
// its name; nullptr when there is none.
std::vector<const KernelOp*> kernel_ops();
const KernelOp* find_kernel_op(std::string_view name);

template <class Entry>
class KernelTable : public KernelOp {
 public:
  struct Row {
    Isa isa;
    Entry entry;
  };
  // The body chosen for a call and its level; empty when no row takes it.
  struct Choice {
    const Entry* entry = nullptr;
    Isa isa = Isa::Scalar;
    explicit operator bool() const { return entry != nullptr; }
    const Entry& operator*() const { return *entry; }
    const Entry* operator->() const { return entry; }
  };

  KernelTable(const char* name, std::initializer_list<Row> rows) : KernelOp(name) {
    for (const Row& r : rows) {
      rows_[isa_index(r.isa)] = r.entry;
      present_ |= 1u << isa_index(r.isa);
    }
  }

  // The most capable active row that accepts(entry).
  template <class Accepts>
  Choice find(Accepts accepts) const {
    return find_within(active_features(), accepts);
  }
  // The most capable row the processor has, whatever the cap: only for the
  // bandwidth probe, which measures the machine rather than a code path.
  Choice find_uncapped() const {
    return find_within(detected_features(), [](const Entry&) { return true; });
  }
  Choice find() const {
    return find([](const Entry&) { return true; });
  }
  // The same where some row always applies: without one, the call stops with
  // the internal error "AVX2 + FMA required" (the tables without a scalar
  // row need the vector levels).
  const Entry& get() const {
    const Choice c = find();
    if (!c) no_vector_level();
    return *c;
  }
  template <class Accepts>
  const Entry& get(Accepts accepts) const {
    const Choice c = find(accepts);
    if (!c) no_vector_level();
    return *c;
  }

  // Whether some active row exists (without counting a call).
  bool available() const {
    const FeatureSet active = active_features();
    for (Isa isa : kIsaFallback)
      if ((present_ >> isa_index(isa) & 1u) && active.contains(isa_needs(isa))) return true;
    return false;
  }

  // The row of one level, if the table has one (tests call every body).
  const Entry* row(Isa isa) const { return (present_ >> isa_index(isa) & 1u) ? &rows_[isa_index(isa)] : nullptr; }

 private:
  template <class Accepts>
  Choice find_within(FeatureSet active, Accepts accepts) const {
    for (Isa isa : kIsaFallback) {
      const std::size_t i = isa_index(isa);
      if (!(present_ >> i & 1u) || !active.contains(isa_needs(isa)) || !accepts(rows_[i])) continue;
      note(isa);
      return {&rows_[i], isa};
    }
    return {};
  }

  std::array<Entry, kIsaCount> rows_{};
  uint32_t present_ = 0;
};

}  // namespace talvek
