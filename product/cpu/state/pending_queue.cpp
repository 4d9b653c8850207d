#include "cpu/state/pending_queue.hpp"

#include <algorithm>

namespace quimbo::cpu {

std::string PendingWrite::text() const {
  return "(" + std::to_string(slot()) + ", " + std::to_string(due) + ", " +
         std::to_string(value) + ", " + std::to_string(issued) + ")";
}

void PendingQueue::gather() const {
  scratch_.clear();
  for (unsigned k = 0; k < kBuckets; ++k) scratch_.insert(scratch_.end(), slots_[k], slots_[k] + counts_[k]);
  scratch_.insert(scratch_.end(), overflow_.begin(), overflow_.end());
  std::sort(scratch_.begin(), scratch_.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  view_.clear();
  for (const Entry& e : scratch_) view_.push_back(e.write());
  view_seq_ = seq_;
  view_removed_ = removed_;
}

void PendingQueue::queue_slow(uint64_t due, uint64_t issued, uint32_t value, uint8_t reg, uint8_t side) {
  if (!buckets_live_) sort_into_buckets();
  const unsigned k = unsigned(due) & (kBuckets - 1);
  const uint32_t n = counts_[k];
  fill(n < kBucketSlots ? slots_[k][n] : overflow_.emplace_back(), due, issued, value, reg, side);
  if (n < kBucketSlots) counts_[k] = uint8_t(n + 1);
}

void PendingQueue::copy_from(const PendingQueue& o) {
  resets_ = std::max(resets_, o.resets_) + 1;
  buckets_live_ = o.buckets_live_;
  if (!buckets_live_) {
    view_.assign(o.view_.begin(), o.view_.end());
    return;
  }
  counts_ = o.counts_;
  for (unsigned k = 0; k < kBuckets; ++k) std::copy_n(o.slots_[k], counts_[k], slots_[k]);
  overflow_.assign(o.overflow_.begin(), o.overflow_.end());
  seq_ = o.seq_;
  removed_ = o.removed_;
  // The view is gathered again when read: no count of queued writes reaches this one.
  view_.clear();
  view_seq_ = ~uint64_t{0};
  view_removed_ = removed_;
}

void PendingQueue::move_from(PendingQueue& o) noexcept {
  resets_ = std::max(resets_, o.resets_) + 1;
  buckets_live_ = o.buckets_live_;
  std::swap(view_, o.view_);
  std::swap(scratch_, o.scratch_);
  std::swap(overflow_, o.overflow_);
  if (buckets_live_) {
    counts_ = o.counts_;
    // An empty queue (the usual one between calls) has every count 0: nothing to copy.
    if (o.seq_ != o.removed_)
      for (unsigned k = 0; k < kBuckets; ++k) std::copy_n(o.slots_[k], counts_[k], slots_[k]);
    seq_ = o.seq_;
    removed_ = o.removed_;
    view_seq_ = o.view_seq_;
    view_removed_ = o.view_removed_;
  }
  o.clear();
}

void PendingQueue::flush(std::array<uint32_t, 64>& regs) {
  // Per register: the due cycle and issue order of the write that lands last. Read only where
  // `seen` has the register's bit, so left uninitialised: zeroing them cost more than the flush.
  std::array<uint64_t, 64> due, order;
  uint64_t seen = 0;  // bit i: register i has a write
  const auto note = [&](unsigned slot, uint64_t d, uint64_t o, uint32_t value) {
    const uint64_t bit = uint64_t{1} << slot;
    if ((seen & bit) && (d < due[slot] || (d == due[slot] && o < order[slot]))) return;
    seen |= bit;
    due[slot] = d;
    order[slot] = o;
    regs[slot] = value;
  };
  if (buckets_live_) {
    for (unsigned k = 0; k < kBuckets; ++k)
      for (uint32_t i = 0; i < counts_[k]; ++i) {
        const Entry& e = slots_[k][i];
        note(reg_index(e.side, e.reg), e.due, e.seq, e.value);
      }
    for (const Entry& e : overflow_) note(reg_index(e.side, e.reg), e.due, e.seq, e.value);
  } else {
    for (std::size_t i = 0; i < view_.size(); ++i) note(view_[i].slot(), view_[i].due, i, view_[i].value);
  }
  clear();
}

void PendingQueue::sort_into_buckets() {
  start_buckets();
  for (const PendingWrite& w : view_) queue(w.due, w.issued, w.value, w.reg, w.side);
  view_seq_ = seq_;
  view_removed_ = removed_;
}

}  // namespace quimbo::cpu
