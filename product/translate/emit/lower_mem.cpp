// The loads and stores through the memory routines (xl_load, xl_store, xl_load_dw,
// xl_store_dw), and the address arithmetic of the D unit. Each mirrors its interpreter handler
// (memory.cpp, integer.cpp): the same address generation and write-back, loaded values due five
// cycles after issue, stores at once with the source as it was before the packet.
//
// A predicated access calls its routine only where the predicate holds, so an access that does
// not execute cannot fault; the fault record is tested right after each routine call.
//
// With a memory bake (Emitter::memraw) an access first looks its guest address up in the page
// table and, on a hit, loads or stores host memory in place; a direct store writes its journal
// entry first. A miss (outside every range, across a range's end, a store into a read-only
// range, or an aligned kind at a misaligned address, which the map would note) leaves through the
// deopt exit or calls the routine in a cold block. A predicated-off load reads a safe mapped
// address and a predicated-off store writes the table's sink, so neither branches. In a loop
// kernel, an access whose base steps by a constant has the range of all its trips checked once
// before the kernel (precheck_kernel_accesses); while that check holds it skips the table.
//
// Addresses are linear: the circular addressing that AMR selects is not lowered, so code may
// run translated only while AMR is 0 (every register linear).
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/MDBuilder.h>

#include "cpu/isa/addressing.hpp"
#include "cpu/isa/move_imm.hpp"
#include "translate/emit/lower.hpp"
#include "translate/emit/lowerings.hpp"

namespace quimbo::translate {

namespace op = cpu::op;
using V = llvm::Value*;

namespace {

constexpr uint64_t kLoadDelay = 4;

CallCategory category(const Slot& s) { return s.pred != nullptr ? CallCategory::Guarded : CallCategory::Memory; }

// A store through a routine cannot be rolled back by the NaN deopt exit: leave before it when a
// NaN was seen, and flag no NaN after it.
void before_routine_store(Emitter& e) {
  e.test_nan_flag();
  e.nan_flagging = false;
}

// ---- direct host memory ----------------------------------------------------------------------

llvm::MDNode* likely(Emitter& e) { return llvm::MDBuilder(e.context()).createBranchWeights(1u << 20, 1); }

llvm::Value* byte_at(Emitter& e, V base_ptr, V offset64) {
  return e.ir().CreateGEP(e.ir().getInt8Ty(), base_ptr, offset64);
}

llvm::Value* page_table_pointer(Emitter& e) {
  V address = e.memraw_table != nullptr ? e.memraw_table : e.page_table();
  return e.ir().CreateIntToPtr(address, llvm::PointerType::get(e.context(), 0));
}

// One page-table entry's region as an access of one kind sees it: host delta (i64), guest
// base and the limit of its kind, load or store (i32).
struct EntryRegion {
  V delta = nullptr;
  V base = nullptr;
  V limit = nullptr;
};

// A load of the page table. The table a run reads is immutable while it runs (a new bake makes
// a new table), so its loads are invariant: the optimiser may share them between accesses and
// move them out of loops across the guest stores, which it cannot tell apart from table writes.
V table_load(Emitter& e, llvm::Type* type, V at, unsigned align) {
  llvm::LoadInst* load = e.ir().CreateAlignedLoad(type, at, llvm::MaybeAlign(align));
  load->setMetadata(llvm::LLVMContext::MD_invariant_load, llvm::MDNode::get(e.context(), {}));
  return load;
}

EntryRegion entry_region(Emitter& e, V entry, bool is_store) {
  auto& b = e.ir();
  EntryRegion r;
  r.delta = table_load(e, b.getInt64Ty(), entry, 8);
  r.base = table_load(e, b.getInt32Ty(), byte_at(e, entry, e.iconst64(8)), 8);
  r.limit = table_load(e, b.getInt32Ty(), byte_at(e, entry, e.iconst64(is_store ? 16 : 12)), 4);
  return r;
}

// The page-table entry of the page holding `addr` (i32): its page number times the entry size.
V entry_of(Emitter& e, V table, V addr) {
  auto& b = e.ir();
  static_assert(kMemrawEntryBytes == 32);
  V offset = b.CreateAnd(b.CreateLShr(addr, kMemrawPageShift - 5), e.iconst32(~(kMemrawEntryBytes - 1)));
  return byte_at(e, table, e.zext64(offset));
}

// The hit test of one page-table entry: (address - base) + (width - 1) < limit, in 64 bits. A
// byte tests against the limit in 32 bits. An aligned word tests its offset rotated right by 2
// against the aligned-word limit in 32 bits: a misaligned offset rotates to 2^30 or more, past
// every such limit, so the one compare tests the alignment too (`aligned` is then set).
V entry_hit(Emitter& e, V entry, V addr, uint32_t width, bool is_store, bool need_aligned, V& delta,
            bool& aligned) {
  auto& b = e.ir();
  const EntryRegion r = entry_region(e, entry, is_store);
  delta = r.delta;
  aligned = false;
  V offset = b.CreateSub(addr, r.base);
  if (width == 1) return b.CreateICmpULT(offset, r.limit);
  if (width == 4 && need_aligned) {
    aligned = true;
    V words = table_load(e, b.getInt32Ty(), byte_at(e, entry, e.iconst64(is_store ? 24 : 20)), 4);
    V rotated = b.CreateIntrinsic(llvm::Intrinsic::fshr, {b.getInt32Ty()}, {offset, offset, e.iconst32(2)});
    return b.CreateICmpULT(rotated, words);
  }
  V span = b.CreateAdd(e.zext64(offset), e.iconst64(width - 1));
  return b.CreateICmpULT(span, e.zext64(r.limit));
}

V aligned_to(Emitter& e, V addr, uint32_t width) {
  return e.ir().CreateICmpEQ(e.ir().CreateAnd(addr, e.iconst32(width - 1)), e.iconst32(0));
}

// Whether the bytes from `lo` to `hi` (i64, both included) lie inside 32 bits and in the one raw
// region of lo's page-table entry, and-ed onto `ok` (null: nothing before), with that region's
// host delta: the one check of a span that the kernel prechecks and the access windows make.
struct SpanCheck {
  V ok = nullptr;
  V delta = nullptr;
};
SpanCheck span_in_region(Emitter& e, V ok, V lo, V hi, bool is_store) {
  auto& b = e.ir();
  V fits = b.CreateICmpULE(hi, e.iconst64(0xFFFFFFFFu));
  ok = ok != nullptr ? b.CreateAnd(ok, fits) : fits;
  const EntryRegion region = entry_region(e, entry_of(e, page_table_pointer(e), e.trunc32(lo)), is_store);
  V region_base = e.zext64(region.base);
  ok = b.CreateAnd(ok, b.CreateICmpUGE(lo, region_base));
  ok = b.CreateAnd(ok, b.CreateICmpULT(b.CreateSub(hi, region_base), e.zext64(region.limit)));
  return SpanCheck{ok, region.delta};
}

// The window of the access at `pc` (none when it is no member). The first member lowered checks
// the window's whole span against the region of its low end, from its own address (against the
// store limit when a member stores, so that the loads and stores from one base share one
// check); a later one tests that its address is the one the plan expects at its offset, which
// the optimiser folds away where both come from one base value. Where the returned `ok` holds,
// the member's address lies in the checked span, so its host address is the host address of the
// span's low end plus its offset: every member reaches memory through one base pointer and a
// constant displacement, and its guest address need not stay live for the fast path.
struct WindowUse {
  V ok = nullptr;    // i1
  V host = nullptr;  // i64, valid where `ok` holds
};
std::optional<WindowUse> window_use(Emitter& e, uint32_t pc, V addr) {
  for (Emitter::AccessWindow& w : e.windows) {
    const auto m = std::find_if(w.members.begin(), w.members.end(), [&](const auto& p) { return p.first == pc; });
    if (m == w.members.end()) continue;
    auto& b = e.ir();
    if (w.low != nullptr) {
      V at = b.CreateICmpEQ(b.CreateSub(addr, w.low), e.iconst32(m->second));
      return WindowUse{b.CreateAnd(w.ok, at), b.CreateAdd(w.host_low, e.iconst64(m->second))};
    }
    w.low = b.CreateSub(addr, e.iconst32(m->second));
    V lo = e.zext64(w.low);
    SpanCheck span = span_in_region(e, nullptr, lo, b.CreateAdd(lo, e.iconst64(w.length - 1)), w.is_store);
    if (w.align_mask != 0)
      span.ok = b.CreateAnd(span.ok, b.CreateICmpEQ(b.CreateAnd(w.low, e.iconst32(w.align_mask)),
                                                    e.iconst32(w.align_residue)));
    w.ok = span.ok;
    w.host_low = b.CreateAdd(span.delta, lo);
    return WindowUse{w.ok, b.CreateAdd(w.host_low, e.iconst64(m->second))};
  }
  return std::nullopt;
}

// How a direct access continues: 0 the fast path is ready and a miss leaves at the deopt exit,
// 1 the fast path is ready and a miss calls the routine in `slow`, 2 no direct path.
struct DirectAccess {
  int status = 2;
  llvm::BasicBlock* slow = nullptr;
  V host = nullptr;  // i64, valid in the fast block
};

// Finds `addr` (the guest address the access uses; the aligned kinds must be aligned already,
// which `need_aligned` tests: a misaligned one is noted by the map, so it misses) in the page
// table. Positions the builder in the fast block.
DirectAccess direct_address(Slot& s, V addr, uint32_t width, bool is_store, bool need_aligned, V pred) {
  Emitter& e = s.e;
  auto& b = e.ir();
  DirectAccess d;
  if (e.memraw == nullptr || e.deopt_exit == nullptr || !e.memraw->pages) return d;
  const uint32_t index = e.access_index++;
  if (std::find(e.denied_pcs.begin(), e.denied_pcs.end(), s.pc) != e.denied_pcs.end()) return d;
  if (e.memraw->regions.empty()) return d;
  if (is_store && e.store_emitted && !e.direct_after_store) return d;
  if (is_store && e.journal_mode != 3) return d;

  llvm::Function& fn = e.function();
  llvm::BasicBlock* fast = llvm::BasicBlock::Create(e.context(), "direct", &fn);
  llvm::BasicBlock* slow = llvm::BasicBlock::Create(e.context(), "direct.miss", &fn);
  // The ways into the fast block, each with the host address it found.
  std::vector<std::pair<V, llvm::BasicBlock*>> found;
  const auto host_of = [&](V delta) { return b.CreateAdd(delta, e.zext64(addr)); };

  // An access of a loop kernel whose range was checked before the kernel takes its region's
  // delta when that check held, and looks itself up as usual when it did not.
  const auto pre = std::find_if(e.prechecked.begin(), e.prechecked.end(),
                                [&](const Emitter::PrecheckedAccess& p) { return p.pc == s.pc; });
  if (pre != e.prechecked.end() && pred == nullptr) {
    llvm::BasicBlock* lookup = llvm::BasicBlock::Create(e.context(), "direct.lookup", &fn);
    found.emplace_back(host_of(pre->delta), b.GetInsertBlock());
    b.CreateCondBr(pre->ok, fast, lookup, likely(e));
    b.SetInsertPoint(lookup);
  }

  if (pred == nullptr) {
    if (const std::optional<WindowUse> use = window_use(e, s.pc, addr)) {
      llvm::BasicBlock* lookup = llvm::BasicBlock::Create(e.context(), "direct.lookup", &fn);
      found.emplace_back(use->host, b.GetInsertBlock());
      b.CreateCondBr(use->ok, fast, lookup, likely(e));
      b.SetInsertPoint(lookup);
    }
  }

  V table = page_table_pointer(e);
  V delta = nullptr;
  bool aligned = false;
  V hit = entry_hit(e, entry_of(e, table, addr), addr, width, is_store, need_aligned, delta, aligned);
  if (need_aligned && width > 1 && !aligned) hit = b.CreateAnd(hit, aligned_to(e, addr, width));
  if (pred != nullptr) hit = b.CreateOr(hit, b.CreateNot(pred));

  found.emplace_back(host_of(delta), b.GetInsertBlock());
  if (e.memraw->spill.empty()) {
    b.CreateCondBr(hit, fast, slow, likely(e));
  } else {
    llvm::BasicBlock* chain = llvm::BasicBlock::Create(e.context(), "direct.spill", &fn);
    b.CreateCondBr(hit, fast, chain, likely(e));
    b.SetInsertPoint(chain);
    V host2 = e.iconst64(0);
    V hit2 = b.getFalse();
    bool spill_aligned = false;  // the same for every entry: it depends on the kind alone
    for (std::size_t i = 0; i < e.memraw->spill.size(); ++i) {
      V spill_entry = byte_at(e, table, e.iconst64(kMemrawSpillOffset + kMemrawEntryBytes * i));
      V d_i = nullptr;
      V h_i = entry_hit(e, spill_entry, addr, width, is_store, need_aligned, d_i, spill_aligned);
      host2 = b.CreateSelect(h_i, d_i, host2);
      hit2 = b.CreateOr(hit2, h_i);
    }
    if (need_aligned && width > 1 && !spill_aligned) hit2 = b.CreateAnd(hit2, aligned_to(e, addr, width));
    found.emplace_back(host_of(host2), b.GetInsertBlock());
    b.CreateCondBr(hit2, fast, slow);
  }
  b.SetInsertPoint(fast);
  V fast_host = found.front().first;
  if (found.size() > 1) {
    llvm::PHINode* phi = b.CreatePHI(b.getInt64Ty(), static_cast<unsigned>(found.size()));
    for (const auto& [h, from] : found) phi->addIncoming(h, from);
    fast_host = phi;
  }

  // The miss: leave (the interpreter makes the access) or call the routine.
  uint8_t mode = e.journal_mode;
  if (mode == 3 && !e.journal_stores) mode = 1;
  bool call = false;
  switch (mode) {
    case 3: call = e.shim_store || e.loops_to_header; break;
    case 0: call = false; break;
    case 2: call = true; break;
    default: call = e.store_emitted; break;
  }
  b.SetInsertPoint(slow);
  if (call) {
    d.status = 1;
  } else {
    e.store_context_u32(offsetof(JitContext, fault_pc), e.iconst32(s.pc));
    e.store_context_u32(offsetof(JitContext, access), e.iconst32(width | (is_store ? 1u << 8 : 0u) | (index << 16)));
    b.CreateBr(e.deopt_exit);
    d.status = 0;
  }
  d.slow = slow;
  b.SetInsertPoint(fast);
  ++e.direct_accesses;
  if (is_store) ++e.direct_stores;
  d.host = fast_host;
  return d;
}

// A predicated-off direct store writes into the table's sink instead, without a branch.
V store_sink_select(Emitter& e, V host, V pred) {
  if (pred == nullptr) return host;
  auto& b = e.ir();
  V table = page_table_pointer(e);
  const uint64_t at = kMemrawSpillOffset + kMemrawEntryBytes * e.memraw->spill.size();
  V sink = table_load(e, b.getInt64Ty(), byte_at(e, table, e.iconst64(at)), 8);
  return b.CreateSelect(pred, host, sink);
}

static_assert(offsetof(JournalEntry, old_value) == 8 && offsetof(JournalEntry, width) == 12);

// Goes on where `room` (i1) holds; a full journal leaves at the deopt exit. No miss words: a full
// journal is no fault of a store (the access word stays 0, which no miss writes), so the hook's
// fault rules leave its pc alone.
void leave_when_journal_lacks(Emitter& e, V room) {
  auto& b = e.ir();
  llvm::BasicBlock* go_on = llvm::BasicBlock::Create(e.context(), "journal", &e.function());
  llvm::BasicBlock* full = llvm::BasicBlock::Create(e.context(), "journal.full", &e.function());
  b.CreateCondBr(room, go_on, full, likely(e));
  b.SetInsertPoint(full);
  b.CreateBr(e.deopt_exit);
  b.SetInsertPoint(go_on);
}

// The journal entry of a direct store of `width` bytes at `host`, written before the store; a
// full journal leaves at the deopt exit before anything is stored.
void journal_store(Emitter& e, V host, uint32_t width) {
  auto& b = e.ir();
  V cursor = e.journal_cursor();
  if (e.journal_room > 0) {
    --e.journal_room;
  } else {
    leave_when_journal_lacks(e, b.CreateICmpULT(cursor, e.journal_capacity_bytes()));
  }
  V journal = b.CreateIntToPtr(e.journal_address(), llvm::PointerType::get(e.context(), 0));
  V entry = byte_at(e, journal, cursor);
  V host_ptr = b.CreateIntToPtr(host, llvm::PointerType::get(e.context(), 0));
  V old = b.CreateAlignedLoad(b.getIntNTy(8 * width), host_ptr, llvm::MaybeAlign(1));
  b.CreateAlignedStore(host, entry, llvm::MaybeAlign(8));
  // The old value at +8 and the width at +12, each a word of its own (the width an immediate).
  V old_word = width == 4 ? old : b.CreateZExt(old, b.getInt32Ty());
  b.CreateAlignedStore(old_word, byte_at(e, entry, e.iconst64(8)), llvm::MaybeAlign(8));
  b.CreateAlignedStore(e.iconst32(width), byte_at(e, entry, e.iconst64(12)), llvm::MaybeAlign(4));
  // The cursor is below the capacity here, so the step cannot wrap.
  e.set_journal_cursor(b.CreateNUWAdd(cursor, e.iconst64(sizeof(JournalEntry))));
}

// Joins the fast path with the routine call of a miss (status 1): `routine` emits the call in
// the slow block and returns its result (null for none). Returns the access's value.
template <class F>
V finish_direct_access(Slot& s, const DirectAccess& d, V fast_value, F routine) {
  if (d.status == 0) return fast_value;
  Emitter& e = s.e;
  auto& b = e.ir();
  llvm::BasicBlock* fast_end = b.GetInsertBlock();
  llvm::BasicBlock* join = llvm::BasicBlock::Create(e.context(), "direct.join", &e.function());
  b.CreateBr(join);
  b.SetInsertPoint(d.slow);
  ++e.mem_slow_calls;
  // The routine call tests its fault itself, as on the routine path. It journals no more than
  // the fast path did (a store routine one entry per word), so the journal room reserved for
  // the region still holds behind either path.
  const uint32_t room = e.journal_room;
  e.keep_registers_in_calls = true;
  V slow_value = routine();
  e.keep_registers_in_calls = false;
  e.journal_room = room;
  llvm::BasicBlock* slow_end = b.GetInsertBlock();
  b.CreateBr(join);
  b.SetInsertPoint(join);
  if (fast_value == nullptr) return nullptr;
  llvm::PHINode* phi = b.CreatePHI(fast_value->getType(), 2);
  phi->addIncoming(fast_value, fast_end);
  phi->addIncoming(slow_value, slow_end);
  return phi;
}

llvm::Value* host_pointer(Emitter& e, V host) {
  return e.ir().CreateIntToPtr(host, llvm::PointerType::get(e.context(), 0));
}

struct KindShape {
  uint32_t width;
  bool aligned;   // the access aligns its address (a misaligned one is noted by the map)
  bool is_signed;
};
KindShape kind_shape(uint8_t kind) {
  switch (kind) {
    case 0: return {1, false, true};
    case 1: return {1, false, false};
    case 2: return {2, true, true};
    case 3: return {2, true, false};
    case 5: return {1, false, false};
    case 6: return {2, true, false};
    case 12:
    case 13: return {4, false, false};
    default: return {4, true, false};  // 4 LDW, 7 STW
  }
}

bool is_load_kind(uint8_t kind) { return kind <= 4 || kind == 12; }
// STB, STH, STW and STNW: the stores that may reach host memory in place.
bool is_direct_store_kind(uint8_t kind) { return kind == 5 || kind == 6 || kind == 7 || kind == 13; }

// The address a predicated-off direct load reads instead: a mapped range's base.
V safe_load_address(Emitter& e, V addr, V pred) {
  if (pred == nullptr) return addr;
  if (!e.direct_predicated_loads || e.memraw == nullptr) return nullptr;
  const std::optional<uint32_t> base = memraw_safe_load_base(*e.memraw);
  if (!base) return nullptr;
  return e.ir().CreateSelect(pred, addr, e.iconst32(*base));
}

// ---- the accesses ----------------------------------------------------------------------------

V load_word(Slot& s, uint8_t kind, V addr) {
  Emitter& e = s.e;
  auto call = [&] {
    return e.call_helper_guarded(category(s), s.pred, "xl_load",
                                 {e.mem_object(), e.mem_fault(), e.iconst32(kind), addr}, e.ir().getInt32Ty());
  };
  if (is_load_kind(kind)) {
    if (V at = safe_load_address(e, addr, s.pred)) {
      const KindShape k = kind_shape(kind);
      DirectAccess d = direct_address(s, at, k.width, false, k.aligned, nullptr);
      if (d.status != 2) {
        auto& b = e.ir();
        V v = b.CreateAlignedLoad(b.getIntNTy(8 * k.width), host_pointer(e, d.host), llvm::MaybeAlign(1));
        if (k.width < 4) v = k.is_signed ? b.CreateSExt(v, b.getInt32Ty()) : b.CreateZExt(v, b.getInt32Ty());
        return finish_direct_access(s, d, v, call);
      }
    }
  }
  return call();
}

V direct_store_pred(Slot& s) { return s.pred != nullptr && !s.e.direct_predicated_stores ? nullptr : s.pred; }

void store_word(Slot& s, uint8_t kind, V addr, V value) {
  Emitter& e = s.e;
  auto call = [&]() -> V {
    e.call_helper_guarded(category(s), s.pred, "xl_store",
                          {e.mem_object(), e.mem_fault(), e.iconst32(kind), addr, value}, nullptr);
    return nullptr;
  };
  if (is_direct_store_kind(kind)) {
    const bool allowed = s.pred == nullptr || e.direct_predicated_stores;
    const KindShape k = kind_shape(kind);
    DirectAccess d = allowed ? direct_address(s, addr, k.width, true, k.aligned, direct_store_pred(s)) : DirectAccess{};
    if (d.status != 2) {
      auto& b = e.ir();
      V host = store_sink_select(e, d.host, s.pred);
      journal_store(e, host, k.width);
      V v = k.width == 4 ? value : b.CreateTrunc(value, b.getIntNTy(8 * k.width));
      b.CreateAlignedStore(v, host_pointer(e, host), llvm::MaybeAlign(1));
      finish_direct_access(s, d, nullptr, [&] {
        before_routine_store(e);
        return call();
      });
      e.store_emitted = true;
      return;
    }
  }
  before_routine_store(e);
  call();
  e.store_emitted = true;
  e.shim_store = true;
}

// Both words of a pair: the low word to reg, the high word to reg + 1.
void load_pair(Slot& s, unsigned side, unsigned reg, bool aligned, V addr) {
  Emitter& e = s.e;
  auto call = [&] {
    return e.call_helper_guarded(category(s), s.pred, "xl_load_dw",
                                 {e.mem_object(), e.mem_fault(), e.iconst32(aligned ? 1 : 0), addr},
                                 e.ir().getInt64Ty());
  };
  V v = nullptr;
  if (V at = safe_load_address(e, addr, s.pred)) {
    DirectAccess d = direct_address(s, at, 8, false, aligned, nullptr);
    if (d.status != 2) {
      auto& b = e.ir();
      V fast = b.CreateAlignedLoad(b.getInt64Ty(), host_pointer(e, d.host), llvm::MaybeAlign(1));
      v = finish_direct_access(s, d, fast, call);
    }
  }
  if (v == nullptr) v = call();
  s.put_pair64(side, reg, v, kLoadDelay);
}

void store_pair(Slot& s, unsigned side, unsigned reg, bool aligned, V addr) {
  Emitter& e = s.e;
  V lo = s.reg(side, reg), hi = s.reg(side, (reg + 1) & 31);
  auto call = [&]() -> V {
    e.call_helper_guarded(category(s), s.pred, "xl_store_dw",
                          {e.mem_object(), e.mem_fault(), e.iconst32(aligned ? 1 : 0), addr, lo, hi}, nullptr);
    return nullptr;
  };
  const bool allowed = s.pred == nullptr || e.direct_predicated_stores;
  DirectAccess d = allowed ? direct_address(s, addr, 8, true, aligned, direct_store_pred(s)) : DirectAccess{};
  if (d.status != 2) {
    auto& b = e.ir();
    V host = store_sink_select(e, d.host, s.pred);
    journal_store(e, host, 4);
    V host_hi = b.CreateAdd(host, e.iconst64(4));
    journal_store(e, host_hi, 4);
    b.CreateAlignedStore(lo, host_pointer(e, host), llvm::MaybeAlign(1));
    b.CreateAlignedStore(hi, host_pointer(e, host_hi), llvm::MaybeAlign(1));
    finish_direct_access(s, d, nullptr, [&] {
      before_routine_store(e);
      return call();
    });
    e.store_emitted = true;
    return;
  }
  before_routine_store(e);
  call();
  e.store_emitted = true;
  e.shim_store = true;
}

template <class O>
V single_address(Slot& s, const O& o, unsigned base_side) {
  return lower_address(s.e, s.cycle, base_side, o.base & 31u, o.offset, o.r_bit, o.mode, cpu::access_scale(o.op),
                       s.pred);
}

// The double-word forms take the offset as a register only by the mode, scaled by 8 when the
// instruction scales it (LDDW, STDW, LDNDW / STNDW with sc), else by 1.
template <class O>
V double_address(Slot& s, const O& o, bool scaled) {
  return lower_address(s.e, s.cycle, side_no(o.base_side), o.base & 31u, o.offset, false, o.mode, scaled ? 8 : 1,
                       s.pred);
}

}  // namespace

Lowered lower(Slot& s, const op::Load& o) {
  V addr = single_address(s, o, side_no(o.side));
  s.put(side_no(o.side), o.dst, load_word(s, o.op, addr), kLoadDelay);
  return {};
}

Lowered lower(Slot& s, const op::LoadX& o) {
  V addr = single_address(s, o, side_no(o.base_side));
  s.put(side_no(o.dst_side), o.dst, load_word(s, o.op, addr), kLoadDelay);
  return {};
}

Lowered lower(Slot& s, const op::Store& o) {
  V addr = single_address(s, o, side_no(o.side));
  store_word(s, o.op, addr, s.reg(side_no(o.side), o.src));
  return {};
}

Lowered lower(Slot& s, const op::StoreX& o) {
  V addr = single_address(s, o, side_no(o.base_side));
  store_word(s, o.op, addr, s.reg(side_no(o.src_side), o.src));
  return {};
}

Lowered lower(Slot& s, const op::LdDw& o) {
  load_pair(s, side_no(o.data_side), o.dst & 31u, true, double_address(s, o, true));
  return {};
}

Lowered lower(Slot& s, const op::LdNdw& o) {
  load_pair(s, side_no(o.data_side), o.dst & 31u, false, double_address(s, o, o.sc));
  return {};
}

Lowered lower(Slot& s, const op::StDw& o) {
  store_pair(s, side_no(o.data_side), o.src & 31u, true, double_address(s, o, true));
  return {};
}

Lowered lower(Slot& s, const op::StNdw& o) {
  store_pair(s, side_no(o.data_side), o.src & 31u, false, double_address(s, o, o.sc));
  return {};
}

Lowered lower(Slot& s, const op::DwStack& o) {
  // The compact double-word accesses relative to B15, their offset counting words; the pair is
  // always aligned to 8.
  V addr = lower_address(s.e, s.cycle, 1, cpu::kStackBase, o.offset, false, o.mode, cpu::kStackOffsetScale, s.pred);
  const unsigned side = side_no(o.data_side), reg = o.reg & 31u;
  if (o.is_load) {
    load_pair(s, side, reg, true, addr);
  } else {
    store_pair(s, side, reg, true, addr);
  }
  return {};
}

// ---- kernel range checks ---------------------------------------------------------------------

namespace {

// The base register (side * 32 + number) that a slot's address update writes back, from its
// operand layout: every load and store has one but the compact stack pair, whose base is B15.
std::optional<unsigned> written_back_base(const cpu::ResolvedInsn& insn) {
  switch (cpu::op_class(insn.op.tag())) {
    case cpu::OpClass::Load:
    case cpu::OpClass::Store:
      if (!cpu::writes_back(insn.layout.mode)) return std::nullopt;
      return insn.layout.base_side * 32u + insn.layout.base;
    case cpu::OpClass::StackPair:
      if (!cpu::writes_back(insn.op.as<op::DwStack>().mode)) return std::nullopt;
      return 32u + cpu::kStackBase;
    default:
      return std::nullopt;
  }
}

// An unpredicated single or double load or store that may reach host memory in place and whose
// offset is a constant, read from its operand layout: its base register, its address less the
// base's value, whether it updates its base and by how much, its width and whether its address
// must be aligned. The kernel prechecks and the access windows take these accesses.
struct FixedOffsetAccess {
  unsigned base = 0;
  bool is_store = false;
  bool pair = false;
  int64_t offset = 0;
  bool updates_base = false;
  int64_t step = 0;
  uint32_t width = 0;
  bool aligned = false;
};

// What is known of the registers' values as a packet issues: a register set by an unpredicated
// MVK (and MVKH after it) in the region holds that constant until it is written again.
using KnownValues = std::array<std::optional<uint32_t>, 64>;

// An access whose address is its base register's value plus a constant: a constant offset, or an
// offset register whose value `known` gives (null: none known).
std::optional<FixedOffsetAccess> fixed_offset_access(const cpu::ResolvedInsn& insn, const KnownValues* known = nullptr) {
  const cpu::OperandLayout& a = insn.layout;
  FixedOffsetAccess w;
  switch (insn.handler_id) {
    case cpu::HandlerId::Load:
    case cpu::HandlerId::Store: {
      w.is_store = insn.handler_id == cpu::HandlerId::Store;
      if (!(w.is_store ? is_direct_store_kind(a.kind) : is_load_kind(a.kind))) return std::nullopt;
      const KindShape k = kind_shape(a.kind);
      w.width = k.width;
      w.aligned = k.aligned && k.width > 1;
      break;
    }
    case cpu::HandlerId::DoubleLoad:
    case cpu::HandlerId::DoubleStore:
      w.is_store = insn.handler_id == cpu::HandlerId::DoubleStore;
      w.pair = true;
      w.width = 8;
      w.aligned = a.aligned;
      break;
    default: return std::nullopt;
  }
  if (insn.pred_z != cpu::Pred::kAbsentZ) return std::nullopt;
  w.base = a.base_side * 32u + a.base;
  int64_t offset = a.offset;
  if (cpu::offset_is_register(a.mode, a.r_bit)) {
    // The register's value is scaled and added modulo 2^32, so it counts as signed.
    const std::optional<uint32_t> value = known != nullptr ? (*known)[a.base_side * 32u + (a.offset & 31u)] : std::nullopt;
    if (!value) return std::nullopt;
    offset = static_cast<int32_t>(*value);
  }
  const int64_t moved = offset * cpu::access_scale(a.kind);
  const int64_t signed_moved = (a.mode & 1) != 0 ? moved : -moved;
  w.offset = cpu::accesses_old_base(a.mode) ? 0 : signed_moved;
  w.updates_base = cpu::writes_back(a.mode);
  w.step = w.updates_base ? signed_moved : 0;
  return w;
}

}  // namespace

void precheck_kernel_accesses(Emitter& e, std::span<const PlannedSlot* const> kernel,
                              std::span<const uint8_t> in_flight, V trips) {
  e.prechecked.clear();
  if (e.memraw == nullptr || e.deopt_exit == nullptr || !e.memraw->pages) return;
  // Every register the kernel writes, except through the address update of an access, and how
  // many accesses update each base.
  std::array<uint8_t, 64> written{};
  std::array<uint8_t, 64> updates{};
  for (const PlannedSlot* slot : kernel) {
    for (const cpu::RegRef& r : cpu::dest_regs(slot->insn.op)) written[side_no(r.side) * 32 + (r.reg & 31u)] = 1;
    if (const auto base = written_back_base(slot->insn)) ++updates[*base];
  }
  for (const uint8_t r : in_flight) written[r & 63u] = 1;

  auto& b = e.ir();
  for (const PlannedSlot* slot : kernel) {
    const std::optional<FixedOffsetAccess> f = fixed_offset_access(slot->insn);
    if (!f || f->pair) continue;  // single loads and stores only
    if (written[f->base] != 0 || updates[f->base] != (f->updates_base ? 1 : 0)) continue;
    const int64_t step = f->step;
    if (f->aligned && step % f->width != 0) continue;

    // The first trip's address from the base as the kernel starts, then the lowest and the
    // highest byte any trip touches, in 64 bits so that nothing wraps unseen.
    V r0 = b.CreateLoad(b.getInt32Ty(), e.reg_var(f->base));
    V first = f->offset == 0 ? r0 : b.CreateAdd(r0, e.iconst32(static_cast<uint32_t>(f->offset)));
    V a0 = e.zext64(first);
    V last = b.CreateAdd(a0, b.CreateMul(b.CreateSub(trips, e.iconst64(1)), e.iconst64(static_cast<uint64_t>(step))));
    V lo = step >= 0 ? a0 : last;
    V hi = b.CreateAdd(step >= 0 ? last : a0, e.iconst64(f->width - 1));
    V ok = b.CreateAnd(b.CreateICmpNE(trips, e.iconst64(0)), b.CreateICmpSGE(lo, e.iconst64(0)));
    SpanCheck span = span_in_region(e, ok, lo, hi, f->is_store);
    if (f->aligned) span.ok = b.CreateAnd(span.ok, aligned_to(e, first, f->width));
    e.prechecked.push_back(Emitter::PrecheckedAccess{slot->pc(), span.ok, span.delta});
  }
}

// ---- access windows --------------------------------------------------------------------------

namespace {

// The longest span a window checks: a guess that spans more is likelier wrong than useful.
constexpr int64_t kMaxWindowBytes = 4096;

// A window being gathered: its members with their addresses less the base value at its first,
// and whether one of them stores.
struct GatheredWindow {
  bool is_store = false;
  struct Member {
    uint32_t pc;
    int64_t offset;
    uint32_t width;
    bool aligned;
  };
  std::vector<Member> members;
};

// The register and the value an unpredicated MVK, or an MVKH of a register of known value, leaves.
std::optional<std::pair<unsigned, uint32_t>> constant_set(const cpu::ResolvedInsn& insn, const KnownValues& known) {
  if (insn.pred_z != cpu::Pred::kAbsentZ) return std::nullopt;
  if (const auto* m = insn.op.get_if<op::Mvk>()) {
    const unsigned reg = side_no(m->side) * 32u + (m->dst & 31u);
    return std::pair{reg, cpu::mvk_value(m->cst)};
  }
  if (const auto* m = insn.op.get_if<op::Mvkh>()) {
    const unsigned reg = side_no(m->side) * 32u + (m->dst & 31u);
    if (!known[reg]) return std::nullopt;
    return std::pair{reg, cpu::mvkh_value(*known[reg], m->cst)};
  }
  return std::nullopt;
}

// The window a gathered group makes, if two members or more are left once those whose alignment
// cannot hold beside the widest aligned member's are dropped.
std::optional<Emitter::AccessWindow> finish_window(const GatheredWindow& g) {
  const GatheredWindow::Member* widest = nullptr;
  for (const auto& m : g.members)
    if (m.aligned && (widest == nullptr || m.width > widest->width)) widest = &m;
  // The base value's residue that the widest aligned member needs, modulo its width.
  const int64_t modulus = widest != nullptr ? widest->width : 1;
  const int64_t residue = widest != nullptr ? ((-widest->offset) % modulus + modulus) % modulus : 0;
  std::vector<GatheredWindow::Member> kept;
  for (const auto& m : g.members)
    if (!m.aligned || ((residue + m.offset) % m.width + m.width) % m.width == 0) kept.push_back(m);
  if (kept.size() < 2) return std::nullopt;
  int64_t lo = kept.front().offset, hi = kept.front().offset + kept.front().width;
  for (const auto& m : kept) {
    lo = std::min(lo, m.offset);
    hi = std::max(hi, m.offset + int64_t{m.width});
  }
  if (hi - lo > kMaxWindowBytes) return std::nullopt;
  Emitter::AccessWindow w;
  w.is_store = g.is_store;
  w.length = static_cast<uint32_t>(hi - lo);
  if (widest != nullptr) {
    w.align_mask = static_cast<uint32_t>(modulus - 1);
    w.align_residue = static_cast<uint32_t>(((residue + lo) % modulus + modulus) % modulus);
  }
  for (const auto& m : kept) w.members.emplace_back(m.pc, static_cast<uint32_t>(m.offset - lo));
  return w;
}

}  // namespace

void reserve_region_journal(Emitter& e, const RegionPlan& plan) {
  e.journal_room = 0;
  if (e.memraw == nullptr || e.deopt_exit == nullptr || !e.memraw->pages || e.journal_mode != 3) return;
  uint32_t entries = 0;
  for (const PlannedPacket& pk : plan.packets)
    for (const PlannedSlot& slot : pk.slots)
      if (cpu::is_store(slot.insn.op)) entries += 2;
  // A lone store checks for itself as cheaply.
  if (entries < 4) return;
  auto& b = e.ir();
  V needed = b.CreateAdd(e.journal_cursor(), e.iconst64(uint64_t{entries} * sizeof(JournalEntry)));
  leave_when_journal_lacks(e, b.CreateICmpULE(needed, e.journal_capacity_bytes()));
  e.journal_room = entries;
}

void open_region_memory(Emitter& e, const RegionPlan& plan, uint64_t cycle) {
  plan_access_windows(e, plan, cycle);
  reserve_region_journal(e, plan);
}

void close_region_memory(Emitter& e) {
  e.windows.clear();
  e.journal_room = 0;
}

void plan_access_windows(Emitter& e, const RegionPlan& plan, uint64_t cycle) {
  e.windows.clear();
  if (e.memraw == nullptr || e.deopt_exit == nullptr || !e.memraw->pages) return;
  // Per base register: the window being gathered (an index into `gathered`, or -1) and how far
  // the base has moved since its first member, by the members' own updates.
  struct Track {
    int window = -1;
    int64_t moved = 0;
  };
  std::array<Track, 64> track{};
  KnownValues known{};
  std::vector<GatheredWindow> gathered;
  // Cycles at which a write lands in a register: writes in flight now, and later the landings
  // of writes issued in the region. A landing ends the register's window.
  std::vector<std::pair<uint64_t, unsigned>> landings;
  for (const PendingRec& r : e.pending()) landings.emplace_back(r.due, r.reg & 63u);
  const auto end_window = [&](unsigned reg) { track[reg] = {}; };
  const auto land = [&](unsigned reg) {
    end_window(reg);
    known[reg].reset();
  };

  for (const PlannedPacket& pk : plan.packets) {
    std::erase_if(landings, [&](const std::pair<uint64_t, unsigned>& l) {
      if (l.first > cycle) return false;
      land(l.second);
      return true;
    });
    std::vector<unsigned> written;
    std::vector<std::pair<unsigned, int64_t>> stepped;
    std::vector<std::pair<unsigned, uint32_t>> constants;
    bool branch = false;
    for (std::size_t i : packet_slot_order(pk)) {
      const PlannedSlot& slot = pk.slots[i];
      const cpu::ResolvedInsn& insn = slot.insn;
      const cpu::OpClass cls = cpu::op_class(insn.op.tag());
      if (cls == cpu::OpClass::Branch || !std::holds_alternative<Normal>(slot.exit)) branch = true;
      const bool loads = cls == cpu::OpClass::Load || cls == cpu::OpClass::StackPair;
      for (const cpu::RegRef& r : cpu::dest_regs(insn.op)) {
        const unsigned reg = side_no(r.side) * 32u + (r.reg & 31u);
        written.push_back(reg);
        // A result is taken to land by the next packet, as most do; a load's lands after its
        // four delay slots, so the windows opened before then end there again.
        if (loads) landings.emplace_back(cycle + 5, reg);
      }
      if (const std::optional<std::pair<unsigned, uint32_t>> c = constant_set(insn, known)) constants.push_back(*c);
      const std::optional<FixedOffsetAccess> a = fixed_offset_access(insn, &known);
      if (!a) {
        if (const auto base = written_back_base(insn)) written.push_back(*base);
        continue;
      }
      if (a->step != 0) stepped.emplace_back(a->base, a->step);
      Track& t = track[a->base];
      if (t.window < 0) {
        t.window = static_cast<int>(gathered.size());
        t.moved = 0;
        gathered.push_back(GatheredWindow{});
      }
      gathered[static_cast<std::size_t>(t.window)].is_store |= a->is_store;
      gathered[static_cast<std::size_t>(t.window)].members.push_back(
          {slot.pc(), t.moved + a->offset, a->width, a->aligned});
    }
    // What the packet issued is seen from the next packet on.
    for (const auto& [reg, step] : stepped) track[reg].moved += step;
    for (unsigned reg : written) land(reg);
    for (const auto& [reg, value] : constants) known[reg] = value;
    if (branch)
      for (unsigned reg = 0; reg < 64; ++reg) land(reg);
    cycle += pk.cycles;
  }
  for (const GatheredWindow& g : gathered)
    if (std::optional<Emitter::AccessWindow> w = finish_window(g)) e.windows.push_back(std::move(*w));
}

Lowered lower(Slot& s, const op::AddScaled& o) {
  auto& b = s.ir();
  V base = s.reg(side_no(o.base_side), o.src2 & 31u);
  V index = o.index.is_reg() ? s.reg(side_no(o.side), o.index.value & 31u) : s.e.iconst32(o.index.value);
  s.put(side_no(o.side), o.dst, b.CreateAdd(base, b.CreateMul(index, s.e.iconst32(o.scale))));
  return {};
}

Lowered lower(Slot& s, const op::SubScaled& o) {
  auto& b = s.ir();
  const unsigned side = side_no(o.side);
  V base = s.reg(side, o.src2 & 31u);
  V index = o.index.is_reg() ? s.reg(side, o.index.value & 31u) : s.e.iconst32(o.index.value);
  s.put(side, o.dst, b.CreateSub(base, b.CreateMul(index, s.e.iconst32(o.scale))));
  return {};
}

}  // namespace quimbo::translate
