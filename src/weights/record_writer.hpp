// Writing expert records to cache files on a thread of their own, through
// temporary files that are removed unless the build completes. Shared by the
// cache builds from safetensors and from GGUF.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"
#include "weights/cache_io.hpp"

namespace talvek {

// One cache being written: its temporary file, removed unless committed.
struct Output {
  std::string tmp;
  std::optional<BufferedWriter> writer;
  bool committed = false;
  bool keep = true;  // false: the writer frees the records once written, even in a batch the build keeps
  ~Output() {
    writer.reset();
    if (!committed) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
    }
  }
};

// Appends the records of one layer (or one shared expert) per output on a
// thread of its own, one batch at a time, while the next layer is computed.
class AsyncWriter {
 public:
  using Batch = std::vector<std::vector<UnifiedExpertWeights>>;  // per output, in record order
  using Shared = std::shared_ptr<Batch>;  // the build may keep a batch for its caller
  explicit AsyncWriter(std::vector<Output>& outs) : outs_(outs) {
    auto [tx, rx] = Channel<Shared>::bounded(1);
    tx_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto batch = rx.recv()) {
        if (!error_.empty()) continue;  // keep draining so the sender never blocks
        for (std::size_t i = 0; i < outs_.size() && error_.empty(); ++i) {
          for (const auto& e : (**batch)[i])
            if (auto r = write_expert_record(*outs_[i].writer, e); !r) {
              error_ = r.error();
              break;
            }
          if (error_.empty())
            if (auto r = outs_[i].writer->checkpoint(); !r) error_ = fmt::format("Write error: {}", r.error());
          // The build reads a kept batch only after finish(): no one else touches it meanwhile.
          if (!outs_[i].keep) (**batch)[i] = {};
        }
      }
    });
  }
  ~AsyncWriter() { finish(); }
  // Waits while the previous batch is still being written.
  void push(Shared b) { tx_.send(std::move(b)); }
  // Waits for everything pushed; the first write error, if any.
  Result<void> finish() {
    if (thread_.joinable()) {
      tx_.close();
      thread_.join();
    }
    if (!error_.empty()) return fail(error_);
    return {};
  }

 private:
  std::vector<Output>& outs_;
  Channel<Shared>::Sender tx_;
  std::thread thread_;
  std::string error_;  // written by the thread, read after join
};

}  // namespace talvek
