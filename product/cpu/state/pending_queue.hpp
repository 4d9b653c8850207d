// The register writes in flight, kept for the two ways they are used. The interpreter queues a
// write at issue and, at the start of every cycle, commits the writes due in that cycle: those
// operations go to buckets by due cycle (due modulo kBuckets, each bucket in issue order), so a
// commit touches only the writes of one bucket. Everything else (the translator, the hook, the
// loop watch, traces, tests) sees the queue as one vector in issue order: the view, gathered from
// the buckets when it is read and kept until the next change. Mutable access to the view makes
// it the queue's contents; the next queued write or commit sorts them into buckets again.
//
// A commit applies exactly the writes whose due cycle equals the cycle committed; a write whose
// due cycle has passed stays in the queue, as it always has. Nothing here allocates once the
// view and the overflow list have grown to the queue's working size.
//
// Reading the view fills a cache inside the queue, so two threads must not read one queue at the
// same time. None does: a core's state is run and read by the one thread that holds its instance
// (stage threads and workers are handed instances, never share one), and copies and moves do
// not read the view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quimbo::cpu {

// Register index of (side, number): A0..A31 are 0..31, B0..B31 are 32..63.
constexpr unsigned reg_index(unsigned side, unsigned num) { return (side & 1) * 32 + (num & 31); }

// A register write not yet visible.
struct PendingWrite {
  uint64_t due = 0;     // cycle at whose start the value becomes visible
  uint64_t issued = 0;  // cycle in which the instruction executed
  uint32_t value = 0;
  uint8_t reg = 0;   // low 5 bits used
  uint8_t side = 0;  // low bit used: 0 A, 1 B

  unsigned slot() const { return reg_index(side, reg); }
  // "(slot, due, value, issued)"
  std::string text() const;
  friend bool operator==(const PendingWrite&, const PendingWrite&) = default;
};

class PendingQueue {
 public:
  using value_type = PendingWrite;
  using size_type = std::size_t;
  using iterator = std::vector<PendingWrite>::iterator;
  using const_iterator = std::vector<PendingWrite>::const_iterator;

  static constexpr unsigned kBuckets = 16;     // a power of two above the usual latencies
  static constexpr unsigned kBucketSlots = 8;  // writes of one bucket held in place; more overflow

  PendingQueue() {}  // user-provided: the bucket slots stay uninitialised until used
  PendingQueue(std::initializer_list<PendingWrite> w) : view_(w) {}
  PendingQueue(const std::vector<PendingWrite>& w) : view_(w) {}
  // Copies and moves take the other queue's form as it is (buckets or view), so neither reads
  // the other's view; a move and a copy into a queue that has grown allocate nothing.
  PendingQueue(const PendingQueue& o) { copy_from(o); }
  PendingQueue(PendingQueue&& o) noexcept { move_from(o); }
  PendingQueue& operator=(const PendingQueue& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  PendingQueue& operator=(PendingQueue&& o) noexcept {
    if (this != &o) move_from(o);
    return *this;
  }
  PendingQueue& operator=(std::initializer_list<PendingWrite> w) {
    set_view(std::vector<PendingWrite>(w));
    return *this;
  }
  PendingQueue& operator=(const std::vector<PendingWrite>& w) {
    view_.assign(w.begin(), w.end());
    buckets_live_ = false;
    return *this;
  }
  PendingQueue& operator=(std::vector<PendingWrite>&& w) {
    set_view(std::move(w));
    return *this;
  }

  // The writes in issue order.
  operator std::vector<PendingWrite>() const { return view(); }
  const std::vector<PendingWrite>& view() const {
    if (buckets_live_ && (view_seq_ != seq_ || view_removed_ != removed_)) gather();
    return view_;
  }

  std::size_t size() const { return buckets_live_ ? std::size_t(seq_ - removed_) : view_.size(); }

  // Changes whenever the contents may have changed: a queued write or a commit moves the counts,
  // and every other change (write access, clearing, a flush, a copy or move into the queue, a
  // sort into buckets) counts as a reset. Two equal revisions of one queue object mean the same
  // writes in the same order.
  struct Revision {
    uint64_t resets = 0;
    uint64_t seq = 0;
    uint64_t removed = 0;
    friend bool operator==(const Revision&, const Revision&) = default;
  };
  Revision revision() const { return {resets_, seq_, removed_}; }
  bool empty() const { return size() == 0; }
  void reserve(std::size_t n) { view_.reserve(n); }
  // Empty, with the buckets in use: a write queued next goes straight into its bucket, as the
  // interpreter's writes do, instead of first sorting an empty view into the buckets.
  void clear() {
    view_.clear();
    start_buckets();
    view_seq_ = 0;
    view_removed_ = 0;
  }

  // Read access to the issue-ordered view.
  const_iterator begin() const { return view().begin(); }
  const_iterator end() const { return view().end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const PendingWrite& operator[](std::size_t i) const { return view()[i]; }
  const PendingWrite& front() const { return view().front(); }
  const PendingWrite& back() const { return view().back(); }
  const PendingWrite* data() const { return view().data(); }

  // Write access: the view becomes the contents until the next queued write or commit.
  iterator begin() { return edit().begin(); }
  iterator end() { return edit().end(); }
  PendingWrite& operator[](std::size_t i) { return edit()[i]; }
  PendingWrite& front() { return edit().front(); }
  PendingWrite& back() { return edit().back(); }
  PendingWrite* data() { return edit().data(); }
  iterator erase(const_iterator first, const_iterator last) { return edit().erase(first, last); }
  void push_back(const PendingWrite& w) { queue(w.due, w.issued, w.value, w.reg, w.side); }

  // Queues a write (the interpreter's path).
  // The common case (buckets in use, room in the bucket) is inline; the others go to queue_slow,
  // a tail call, so that the handlers the queue is inlined into keep no state across a call.
  [[gnu::always_inline]] void queue(uint64_t due, uint64_t issued, uint32_t value, uint8_t reg, uint8_t side) {
    const unsigned k = unsigned(due) & (kBuckets - 1);
    const uint32_t n = counts_[k];
    if (!buckets_live_ || n >= kBucketSlots) [[unlikely]]
      return queue_slow(due, issued, value, reg, side);
    fill(slots_[k][n], due, issued, value, reg, side);
    counts_[k] = uint8_t(n + 1);
  }

  // Applies the writes due in cycle c in issue order (apply(slot, value, reg, side)) and removes
  // them.
  template <class Apply>
  [[gnu::always_inline]] void commit(uint64_t c, Apply&& apply) {
    if (!buckets_live_) [[unlikely]] {
      if (view_.empty()) return;
      sort_into_buckets();
    }
    if (!overflow_.empty()) [[unlikely]]
      return commit_with_overflow(c, apply);
    const unsigned k = unsigned(c) & (kBuckets - 1);
    Entry* const b = slots_[k];
    const uint32_t n = counts_[k];
    uint32_t keep = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const Entry& e = b[i];
      if (e.due != c) {
        b[keep++] = e;
        continue;
      }
      apply(reg_index(e.side, e.reg), e.value, uint8_t(e.reg & 31), uint8_t(e.side & 1));
    }
    removed_ += n - keep;
    counts_[k] = uint8_t(keep);
  }

  // Visits the writes due in cycle d in issue order (visit(const PendingWrite&)).
  template <class Visit>
  void for_each_due(uint64_t d, Visit&& visit) const {
    if (!buckets_live_) {
      for (const PendingWrite& w : view_)
        if (w.due == d) visit(w);
      return;
    }
    const unsigned k = unsigned(d) & (kBuckets - 1);
    std::size_t j = 0;
    for (uint32_t i = 0; i < counts_[k]; ++i) {
      const Entry& e = slots_[k][i];
      if (e.due != d) continue;
      for (; j < overflow_.size() && overflow_[j].seq < e.seq; ++j)
        if (overflow_[j].due == d) visit(overflow_[j].write());
      visit(e.write());
    }
    for (; j < overflow_.size(); ++j)
      if (overflow_[j].due == d) visit(overflow_[j].write());
  }

  // Visits every write in no set order (visit(const PendingWrite&, uint64_t order)); `order`
  // grows with issue order, so a reader that sorts by a key of its own can break its ties in
  // issue order. Reads no view: for readers whose order is their own.
  template <class Visit>
  void for_each_write(Visit&& visit) const {
    if (!buckets_live_) {
      for (std::size_t i = 0; i < view_.size(); ++i) visit(view_[i], uint64_t(i));
      return;
    }
    for (unsigned k = 0; k < kBuckets; ++k)
      for (uint32_t i = 0; i < counts_[k]; ++i) visit(slots_[k][i].write(), slots_[k][i].seq);
    for (const Entry& e : overflow_) visit(e.write(), e.seq);
  }

  // Applies every write, whatever its due cycle, as a stable sort by due cycle would order them,
  // and empties the queue: each register gets its write of the latest due cycle, the last issued
  // of those. Reads no view.
  void flush(std::array<uint32_t, 64>& regs);

  friend bool operator==(const PendingQueue& a, const PendingQueue& b) { return a.view() == b.view(); }
  friend bool operator==(const PendingQueue& a, const std::vector<PendingWrite>& b) { return a.view() == b; }

 private:
  struct Entry {
    uint64_t due;
    uint64_t issued;
    uint64_t seq;  // issue order across buckets and the overflow list
    uint32_t value;
    uint8_t reg;
    uint8_t side;
    PendingWrite write() const { return PendingWrite{due, issued, value, reg, side}; }
  };

  // The fields are stored one by one: a record built first and copied whole would be read back
  // wider than it was written, which stalls the store.
  [[gnu::always_inline]] void fill(Entry& e, uint64_t due, uint64_t issued, uint32_t value, uint8_t reg,
                                   uint8_t side) {
    e.due = due;
    e.issued = issued;
    e.seq = seq_++;
    e.value = value;
    e.reg = reg;
    e.side = side;
  }
  void gather() const;
  [[gnu::noinline]] void queue_slow(uint64_t due, uint64_t issued, uint32_t value, uint8_t reg, uint8_t side);
  void sort_into_buckets();
  std::vector<PendingWrite>& edit() {
    if (buckets_live_) {
      view();
      buckets_live_ = false;
    }
    ++resets_;
    return view_;
  }
  std::vector<PendingWrite> take() {
    edit();
    std::vector<PendingWrite> out = std::move(view_);
    clear();
    return out;
  }
  void copy_from(const PendingQueue& o);
  void move_from(PendingQueue& o) noexcept;
  void set_view(std::vector<PendingWrite> w) {
    view_ = std::move(w);
    buckets_live_ = false;
    ++resets_;
  }
  template <class Apply>
  [[gnu::noinline]] void commit_with_overflow(uint64_t c, Apply& apply);
  // Empty buckets in use, counted as a reset (the view is left as it is).
  void start_buckets() {
    ++resets_;
    counts_.fill(0);
    overflow_.clear();
    seq_ = 0;
    removed_ = 0;
    buckets_live_ = true;
  }

  // When buckets_live_, the buckets and overflow_ hold the writes, seq_ - removed_ of them, and
  // view_ is their copy when it was gathered at the same seq_ and removed_; otherwise view_
  // holds them and the buckets are unused.
  Entry slots_[kBuckets][kBucketSlots];  // bucket k: the first counts_[k] in issue order
  std::array<uint8_t, kBuckets> counts_{};
  std::vector<Entry> overflow_;  // in issue order
  uint64_t seq_ = 0;
  uint64_t removed_ = 0;
  uint64_t resets_ = 0;
  bool buckets_live_ = false;
  mutable uint64_t view_seq_ = 0;
  mutable uint64_t view_removed_ = 0;
  mutable std::vector<PendingWrite> view_;
  mutable std::vector<Entry> scratch_;
};

template <class Apply>
void PendingQueue::commit_with_overflow(uint64_t c, Apply& apply) {
  // Both lists are in issue order: merge the writes due now by their sequence numbers.
  const unsigned k = unsigned(c) & (kBuckets - 1);
  Entry* const b = slots_[k];
  uint32_t i = 0, keep = 0;
  std::size_t j = 0, keep_o = 0;
  const uint32_t n = counts_[k];
  const std::size_t m = overflow_.size();
  for (;;) {
    while (i < n && b[i].due != c) b[keep++] = b[i++];
    while (j < m && overflow_[j].due != c) overflow_[keep_o++] = overflow_[j++];
    if (i == n && j == m) break;
    const Entry& e = (j == m || (i < n && b[i].seq < overflow_[j].seq)) ? b[i++] : overflow_[j++];
    apply(reg_index(e.side, e.reg), e.value, uint8_t(e.reg & 31), uint8_t(e.side & 1));
    ++removed_;
  }
  counts_[k] = uint8_t(keep);
  overflow_.resize(keep_o);
}

}  // namespace quimbo::cpu
