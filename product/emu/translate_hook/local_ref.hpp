// A shared reference without atomics: the count is a plain integer, so a referenced object and
// every reference to it belong to one thread. The translation hook shares its installed
// translations this way between the translation maps, the lookup cache and a running boundary.
#pragma once

#include <cstddef>
#include <utility>

namespace quimbo::emu {

template <class T>
class LocalRef {
 public:
  LocalRef() = default;
  LocalRef(std::nullptr_t) {}
  LocalRef(const LocalRef& o) : block_(o.block_) {
    if (block_) ++block_->count;
  }
  LocalRef(LocalRef&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  LocalRef& operator=(LocalRef o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~LocalRef() { reset(); }

  template <class... Args>
  static LocalRef make(Args&&... args) {
    LocalRef r;
    r.block_ = new Block{T(std::forward<Args>(args)...), 1};
    return r;
  }

  void reset() {
    if (block_ && --block_->count == 0) delete block_;
    block_ = nullptr;
  }
  T* get() const { return block_ ? &block_->value : nullptr; }
  T& operator*() const { return block_->value; }
  T* operator->() const { return &block_->value; }
  explicit operator bool() const { return block_ != nullptr; }
  std::size_t use_count() const { return block_ ? block_->count : 0; }
  friend bool operator==(const LocalRef& a, const LocalRef& b) { return a.block_ == b.block_; }

 private:
  struct Block {
    T value;
    std::size_t count;
  };
  Block* block_ = nullptr;
};

}  // namespace quimbo::emu
