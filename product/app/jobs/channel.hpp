// The one-message channel of a background job: the worker sends, the UI receives without
// waiting, and either side learns when the other has gone.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quimbo::app {

template <class T>
struct ChannelShared {
  std::mutex mutex;
  std::deque<T> messages;
  int senders = 1;
  bool receiver_alive = true;
};

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<ChannelShared<T>> s) : s_(std::move(s)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ChannelSender() { close(); }

  // Another sending end of the same channel; the channel disconnects when every sender is gone.
  ChannelSender share() const {
    if (!s_) return {};
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
    return ChannelSender(s_);
  }

  // False when the receiving end is gone; the message is then dropped.
  bool send(T message) {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return false;
    s_->messages.push_back(std::move(message));
    return true;
  }

 private:
  // The shared state is let go only after the guard has unlocked its mutex: when this end holds
  // the last reference, letting go frees the mutex.
  void close() {
    if (!s_) return;
    const std::shared_ptr<ChannelShared<T>> last = std::move(s_);
    std::lock_guard lock(last->mutex);
    --last->senders;
  }
  std::shared_ptr<ChannelShared<T>> s_;
};

// What a receive that does not wait finds.
enum class Received { Message, Empty, Disconnected };

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<ChannelShared<T>> s) : s_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  Received try_recv(std::optional<T>& out) {
    if (!s_) return Received::Disconnected;
    std::lock_guard lock(s_->mutex);
    if (!s_->messages.empty()) {
      out.emplace(std::move(s_->messages.front()));
      s_->messages.pop_front();
      return Received::Message;
    }
    return s_->senders > 0 ? Received::Empty : Received::Disconnected;
  }

 private:
  // As the sender's: the shared state is let go after the guard has unlocked its mutex. The
  // receiver usually holds the last reference, since a worker drops its sender when it ends.
  void close() {
    if (!s_) return;
    const std::shared_ptr<ChannelShared<T>> last = std::move(s_);
    std::lock_guard lock(last->mutex);
    last->receiver_alive = false;
    last->messages.clear();
  }
  std::shared_ptr<ChannelShared<T>> s_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto s = std::make_shared<ChannelShared<T>>();
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace quimbo::app
