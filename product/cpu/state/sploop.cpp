/*
 * Renders loop events and predicates as text, compares events by the fields their kind uses, and
 * retires the loop buffer while saving list storage for the next loop.
 */
#include "cpu/state/sploop.hpp"

#include <utility>

namespace quimbo::cpu {

std::string pred_debug(Pred p) {
  return "Pred { creg: " + std::to_string(p.creg) + ", z: " + (p.z ? "true" : "false") + " }";
}

std::string optional_pred_debug(Pred p) {
  return p.is_absent() ? std::string("None") : "Some(" + pred_debug(p) + ")";
}

std::string SploopEvent::debug() const {
  if (kind == Kind::Kernel) return "Kernel { fstgfcyc: " + std::to_string(fstgfcyc) + " }";
  return std::string("Begin { delayed: ") + (delayed ? "true" : "false") +
         ", ii: " + std::to_string(ii) + ", cond: " + optional_pred_debug(cond) +
         ", reload_cond: " + optional_pred_debug(reload_cond) + " }";
}

bool operator==(const SploopEvent& a, const SploopEvent& b) {
  if (a.kind != b.kind) return false;
  // The Begin fields do not count here, so two Kernel events that differ only in ii are equal.
  if (a.kind == SploopEvent::Kind::Kernel) return a.fstgfcyc == b.fstgfcyc;
  return a.delayed == b.delayed && a.ii == b.ii && a.cond == b.cond &&
         a.reload_cond == b.reload_cond;
}

namespace {

// Keeps in `spare` whichever of `list` and `spare` has the larger storage, emptied.
template <class V>
void keep_larger(V& list, V& spare) {
  list.clear();
  // Emptying the list left its capacity in place: with 64 entries against 16 the spare takes over
  // the larger block, and on a tie it keeps its own.
  if (list.capacity() > spare.capacity()) spare = std::move(list);
  list = V();
}

}  // namespace

void SploopBuffer::clear(std::optional<SploopSpare>& spare) {
  if (!spare) spare.emplace();
  if (sched) keep_larger(*sched, spare->sched);
  keep_larger(launch_ts, spare->launch_ts);
  sched.reset();
}

}  // namespace quimbo::cpu
