// The memory routines of the helper table: the interpreter's own accesses (load_value,
// store_value and the double-word pair rule of its handlers) with a failed access written to the
// fault record instead of returned, and every store journalled while a translation runs.
#include <cstring>

#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/mem/memory_map.hpp"
#include "translate/run/helpers.hpp"

namespace quimbo::translate {
namespace {

cpu::MemoryMap& map_of(void* memory) { return *static_cast<cpu::MemoryMap*>(memory); }

void raise(MemFault* fault, uint32_t address, bool is_store) {
  fault->faulted = 1;
  fault->address = address;
  fault->is_store = is_store ? 1 : 0;
}

// The address and width a store of `kind` writes, as store_value aligns it; width 0 for the
// kinds that store nothing.
struct StoreSpan {
  uint32_t address;
  uint32_t width;
};
StoreSpan store_span(uint32_t kind, uint32_t address) {
  switch (kind) {
    case 5: return {address, 1};
    case 6: return {address & ~1u, 2};
    case 7: return {address & ~3u, 4};
    case 13: return {address, 4};
    default: return {address, 0};
  }
}

uint32_t load_bytes(const uint8_t* p, uint32_t width) {
  uint32_t v = 0;
  std::memcpy(&v, p, width);  // little-endian host: the low bytes
  return v;
}

// The journal slot for a store of [address, address + width) in the running context, taken only
// once the store succeeded (commit()). Outside a run nothing is journalled. A run whose journal
// is full (or absent) refuses the store, so that no store escapes a rollback.
class JournalSlot {
 public:
  JournalSlot(cpu::MemoryMap& mem, uint32_t address, uint32_t width) {
    ctx_ = running_context();
    if (ctx_ == nullptr) return;
    if (ctx_->journal == 0 || ctx_->journal_used >= ctx_->journal_capacity) {
      full_ = true;
      return;
    }
    uint8_t* host = mem.writable_bytes(address, width);
    if (host == nullptr) return;  // the store faults, or lenient mode drops it: nothing changes
    entry_ = reinterpret_cast<JournalEntry*>(ctx_->journal) + ctx_->journal_used;
    entry_->host_address = reinterpret_cast<uint64_t>(host);
    entry_->old_value = load_bytes(host, width);
    entry_->width = width;
  }
  bool full() const { return full_; }
  void commit() {
    if (entry_ != nullptr) ++ctx_->journal_used;
  }

 private:
  JitContext* ctx_ = nullptr;
  JournalEntry* entry_ = nullptr;
  bool full_ = false;
};

// One journalled store of `kind`; false (and the fault recorded) when it failed or the journal
// had no room.
bool store(cpu::MemoryMap& mem, MemFault* fault, uint32_t kind, uint32_t address, uint32_t value) {
  const StoreSpan span = store_span(kind, address);
  if (span.width == 0) return true;
  JournalSlot slot(mem, span.address, span.width);
  if (slot.full()) {
    raise(fault, span.address, true);
    return false;
  }
  const cpu::MemResult<void> r = cpu::store_value(mem, static_cast<uint8_t>(kind), address, value);
  if (!r) {
    raise(fault, r.error().addr, true);
    return false;
  }
  slot.commit();
  return true;
}

constexpr uint32_t kStnw = 13;  // a word store at the address as it is

// The double-word address: aligned down to 8 (and noted) for the aligned forms.
uint32_t double_address(const cpu::MemoryMap& mem, uint32_t aligned, uint32_t address, bool is_store) {
  if (aligned != 0 && (address & 7) != 0) {
    mem.note_misaligned(address, is_store);
    return address & ~7u;
  }
  return address;
}

}  // namespace

namespace {
// Once a load has faulted the routines do nothing more: a loop that tests the fault only at its
// back edge must not load or store through addresses computed from the faulted load's zero. (A
// faulted store leaves the registers as they were; the run is undone either way.)
bool load_faulted(const MemFault* fault) { return fault->faulted != 0 && fault->is_store == 0; }
}  // namespace

uint32_t xl_load(void* memory, MemFault* fault, uint32_t kind, uint32_t address) {
  if (load_faulted(fault)) return 0;
  const cpu::MemResult<uint32_t> v = cpu::load_value(map_of(memory), static_cast<uint8_t>(kind), address);
  if (!v) {
    raise(fault, v.error().addr, false);
    return 0;
  }
  return *v;
}

void xl_store(void* memory, MemFault* fault, uint32_t kind, uint32_t address, uint32_t value) {
  if (load_faulted(fault)) return;
  store(map_of(memory), fault, kind, address, value);
}

uint64_t xl_load_dw(void* memory, MemFault* fault, uint32_t aligned, uint32_t address) {
  if (load_faulted(fault)) return 0;
  const cpu::MemoryMap& mem = map_of(memory);
  const uint32_t a = double_address(mem, aligned, address, false);
  const cpu::MemResult<uint32_t> lo = mem.read_u32(a);
  if (!lo) {
    raise(fault, lo.error().addr, false);
    return 0;
  }
  const cpu::MemResult<uint32_t> hi = mem.read_u32(a + 4);
  if (!hi) {
    raise(fault, hi.error().addr, false);
    return 0;
  }
  return (uint64_t{*hi} << 32) | *lo;
}

void xl_store_dw(void* memory, MemFault* fault, uint32_t aligned, uint32_t address, uint32_t low,
                 uint32_t high) {
  if (load_faulted(fault)) return;
  cpu::MemoryMap& mem = map_of(memory);
  const uint32_t a = double_address(mem, aligned, address, true);
  // Word stores at the address the pair rule fixed, as the interpreter's pair store makes them.
  if (!store(mem, fault, kStnw, a, low)) return;
  store(mem, fault, kStnw, a + 4, high);
}

}  // namespace quimbo::translate
