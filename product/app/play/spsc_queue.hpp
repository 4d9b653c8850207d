// A bounded single-producer, single-consumer queue whose slots are all allocated when it is
// made, so that pushing and popping never allocate, free, lock or wait. Its two ends are
// separate handles; each end tells the other when it is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace quimbo::app {

template <class T>
class SpscShared {
 public:
  explicit SpscShared(std::size_t capacity) : slots_(capacity + 1) {}

  // Producer side. Moves from `item` only when it succeeds; a full queue leaves `item` as it was.
  bool try_push(T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t next = advance(tail);
    if (next == head_.load(std::memory_order_acquire)) return false;
    slots_[tail] = std::move(item);
    tail_.store(next, std::memory_order_release);
    return true;
  }
  // Producer side: a push would succeed (room only grows until the producer pushes again).
  bool has_room() const {
    return advance(tail_.load(std::memory_order_relaxed)) != head_.load(std::memory_order_acquire);
  }
  // Consumer side. `out` must be empty: it is overwritten without being released first, so
  // that the consumer never releases anything here.
  bool try_pop(T& out) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    out = std::move(slots_[head]);
    slots_[head] = T{};
    head_.store(advance(head), std::memory_order_release);
    return true;
  }

  std::atomic<bool> producer_alive{true};
  std::atomic<bool> consumer_alive{true};

 private:
  std::size_t advance(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  std::vector<T> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

// The producing end.
template <class T>
class SpscSender {
 public:
  SpscSender() = default;
  explicit SpscSender(std::shared_ptr<SpscShared<T>> q) : q_(std::move(q)) {}
  SpscSender(SpscSender&&) noexcept = default;
  SpscSender& operator=(SpscSender&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~SpscSender() { close(); }

  // Sends `item` unless the receiving end is gone or the queue is full; on failure `item` is
  // left with the caller.
  bool try_send(T& item) {
    return q_ && q_->consumer_alive.load(std::memory_order_acquire) && q_->try_push(item);
  }
  // Queues `item` whether or not the receiving end is still there: what nobody receives is
  // released with the queue, on whichever thread drops the last end.
  bool try_push(T& item) { return q_ && q_->try_push(item); }
  bool has_room() const { return q_ && q_->has_room(); }
  bool connected() const { return q_ && q_->consumer_alive.load(std::memory_order_acquire); }

 private:
  void close() {
    if (q_) q_->producer_alive.store(false, std::memory_order_release);
    q_.reset();
  }
  std::shared_ptr<SpscShared<T>> q_;
};

// The consuming end.
template <class T>
class SpscReceiver {
 public:
  SpscReceiver() = default;
  explicit SpscReceiver(std::shared_ptr<SpscShared<T>> q) : q_(std::move(q)) {}
  SpscReceiver(SpscReceiver&&) noexcept = default;
  SpscReceiver& operator=(SpscReceiver&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~SpscReceiver() { close(); }

  bool try_recv(T& out) { return q_ && q_->try_pop(out); }
  bool connected() const { return q_ && q_->producer_alive.load(std::memory_order_acquire); }

 private:
  void close() {
    if (q_) q_->consumer_alive.store(false, std::memory_order_release);
    q_.reset();
  }
  std::shared_ptr<SpscShared<T>> q_;
};

template <class T>
std::pair<SpscSender<T>, SpscReceiver<T>> make_spsc(std::size_t capacity) {
  auto q = std::make_shared<SpscShared<T>>(capacity);
  return {SpscSender<T>(q), SpscReceiver<T>(q)};
}

}  // namespace quimbo::app
