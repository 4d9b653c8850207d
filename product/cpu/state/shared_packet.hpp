// A counted reference to a decoded execute packet. Decoded packets are shared between a core's
// decode cache, its loop-buffer replay list and clones of the core; all of them are used by one
// thread at a time, so the count is a plain integer inside the packet (no atomic operation per
// copy, unlike std::shared_ptr).
#pragma once

#include <cstddef>
#include <utility>

namespace quimbo::cpu {

struct DecodedPacket;  // defined in cpu/interp/decode_cache.hpp

// Defined beside DecodedPacket: add one count; drop one count and free the packet at zero.
void packet_add_ref(DecodedPacket* p) noexcept;
void packet_release(DecodedPacket* p) noexcept;

class SharedPacket {
 public:
  SharedPacket() noexcept = default;
  // Takes over a packet that already holds the one count of this reference.
  static SharedPacket adopt(DecodedPacket* p) noexcept {
    SharedPacket s;
    s.p_ = p;
    return s;
  }
  SharedPacket(const SharedPacket& o) noexcept : p_(o.p_) {
    if (p_) packet_add_ref(p_);
  }
  SharedPacket(SharedPacket&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedPacket& operator=(const SharedPacket& o) noexcept {
    SharedPacket(o).swap(*this);
    return *this;
  }
  SharedPacket& operator=(SharedPacket&& o) noexcept {
    SharedPacket(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedPacket() {
    if (p_) packet_release(p_);
  }

  void swap(SharedPacket& o) noexcept { std::swap(p_, o.p_); }
  void reset() noexcept { SharedPacket().swap(*this); }

  DecodedPacket* get() const noexcept { return p_; }
  DecodedPacket& operator*() const noexcept { return *p_; }
  DecodedPacket* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const SharedPacket& a, const SharedPacket& b) { return a.p_ == b.p_; }

 private:
  DecodedPacket* p_ = nullptr;
};

}  // namespace quimbo::cpu
