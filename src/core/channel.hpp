// A bounded FIFO channel between one sending and one receiving end. Sending
// blocks while the channel is full, receiving while it is empty; either end
// fails once the other has been dropped (a receiver still drains what was
// sent before the sender went away).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace talvek {

template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t capacity;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // false (and the value is dropped) when the receiver is gone.
    bool send(T value) {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(value));
      s_->cv.notify_all();
      return true;
    }
    // Whether the receiving end still exists.
    bool connected() const {
      if (!s_) return false;
      std::lock_guard lock(s_->mu);
      return s_->receiver_alive;
    }
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->sender_alive = false;
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Blocks; nullopt once the sender is gone and nothing is buffered.
    std::optional<T> recv() {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->items.empty() || !s_->sender_alive; });
      return take(lock);
    }

    enum class TryState { Value, Empty, Disconnected };
    // Does not block.
    TryState try_recv(std::optional<T>& out) {
      std::unique_lock lock(s_->mu);
      if (!s_->items.empty()) {
        out = take(lock);
        return TryState::Value;
      }
      return s_->sender_alive ? TryState::Empty : TryState::Disconnected;
    }

    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->receiver_alive = false;
        s_->items.clear();
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      s_->cv.notify_all();
      return v;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace talvek
