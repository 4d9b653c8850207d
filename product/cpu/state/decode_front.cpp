/*
 * Lookups outside the current page, inserts, flushes and moves all meet here. page_of searches
 * pages_ linearly and empties a page left from an older generation before handing it out. base_
 * and cur_ must change together, because the inline find trusts them as a pair.
 */
#include "cpu/state/decode_front.hpp"

#include <algorithm>
#include <utility>

namespace quimbo::cpu {

DecodedPacket* const* DecodeFront::empty_page() noexcept {
  static DecodedPacket* const kEmpty[kEntries] = {};
  // All null, so find can index cur_ without a null test even before a page is used.
  return kEmpty;
}

DecodeFront::Page* DecodeFront::page_of(uint32_t pc, bool make) const {
  const uint32_t base = pc & ~(kPageBytes - 1);
  auto it = std::find_if(pages_.begin(), pages_.end(), [base](const Page& p) { return p.base == base; });
  if (it == pages_.end()) {
    if (!make) return nullptr;
    Page p;
    p.base = base;
    p.entries = std::make_unique<DecodedPacket*[]>(kEntries);  // value-initialised: all null
    pages_.push_back(std::move(p));
    it = pages_.end() - 1;
  } else if (it->generation != generation_) {
    std::fill_n(it->entries.get(), kEntries, nullptr);
  }
  it->generation = generation_;
  return &*it;
}

DecodedPacket* DecodeFront::find_other_page(uint32_t pc) const noexcept {
  if (pc & 1) return nullptr;
  Page* p = page_of(pc, false);
  if (p == nullptr) return nullptr;
  base_ = p->base;
  cur_ = p->entries.get();
  return cur_[(pc - base_) >> 1];
}

void DecodeFront::insert(uint32_t pc, DecodedPacket* packet) {
  if (pc & 1) return;
  Page* p = page_of(pc, true);
  // For pc 0x1006 the base is 0x1000 and the index is 6 >> 1 = 3.
  p->entries[(pc - p->base) >> 1] = packet;
  base_ = p->base;
  cur_ = p->entries.get();
}

void DecodeFront::invalidate() noexcept {
  ++generation_;
  base_ = 0;
  cur_ = empty_page();
}

void DecodeFront::take(DecodeFront& o) noexcept {
  pages_ = std::move(o.pages_);
  o.pages_.clear();
  base_ = std::exchange(o.base_, 0);
  // The entry arrays are on the heap, so cur_ stays valid when pages_ moves.
  cur_ = std::exchange(o.cur_, empty_page());
  generation_ = o.generation_;
  map_size = std::exchange(o.map_size, 0);
}

}  // namespace quimbo::cpu
