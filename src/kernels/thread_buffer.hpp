// Per-thread working buffers of the kernels, kept for reuse and grown when a
// call needs more (never allocated per call once grown). A thread waiting on a
// nested parallel loop may pick up another kernel call meanwhile; that one
// finds the buffer taken and uses a buffer of its own. Each Tag is a separate
// buffer, so one call can hold several. T is trivially copyable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/aligned_vec.hpp"

namespace talvek {

template <int Tag, class T = int32_t>
class ThreadBuffer {
 public:
  explicit ThreadBuffer(std::size_t count) {
    if (!busy_) {
      busy_ = owner_ = true;
      if (cache_.size() < count) cache_.resize(count);
      data_ = cache_.data();
    } else {
      own_.resize(count);
      data_ = own_.data();
    }
  }
  ~ThreadBuffer() {
    if (owner_) busy_ = false;
  }
  ThreadBuffer(const ThreadBuffer&) = delete;
  ThreadBuffer& operator=(const ThreadBuffer&) = delete;
  T* data() const { return data_; }

 private:
  static inline thread_local AVec<T> cache_;
  static inline thread_local bool busy_ = false;
  AVec<T> own_;
  T* data_ = nullptr;
  bool owner_ = false;
};

}  // namespace talvek
