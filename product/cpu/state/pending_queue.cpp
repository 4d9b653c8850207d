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

void PendingQueue::sort_into_buckets() {
  counts_.fill(0);
  overflow_.clear();
  seq_ = 0;
  removed_ = 0;
  buckets_live_ = true;
  for (const PendingWrite& w : view_) queue(w.due, w.issued, w.value, w.reg, w.side);
  view_seq_ = seq_;
  view_removed_ = removed_;
}

}  // namespace quimbo::cpu
