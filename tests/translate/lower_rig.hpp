// The differential rig of the lowering tests: a sequence of execute packets, one per cycle from
// cycle 0, is lowered through an Emitter into a function that snapshots all 64 registers after
// the landing of every cycle, compiled with the test JIT and run; the same packets run through
// the interpreter's handlers on a CpuState, committing its pending writes cycle by cycle. The
// two must agree on every register at every cycle, and on ILC and RILC at the end.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "cpu/host_float_mode.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/interp/handlers/unit_ops.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/mem/memory_map.hpp"
#include "test_jit.hpp"
#include "translate/emit/emitter.hpp"
#include "translate/emit/lower.hpp"
#include "translate/run/context.hpp"
#include "translate/run/helpers.hpp"

namespace quimbo::test {

struct RigSlot {
  cpu::ResolvedInsn insn;
  uint32_t pc = 0;
  std::string text;  // how failures name it
};
using RigPacket = std::vector<RigSlot>;

struct RigState {
  std::array<uint32_t, 64> regs{};
  uint32_t ilc = 0, rilc = 0;
};

// Registers after the landing of each cycle, then ILC and RILC after the last.
struct RigOutcome {
  std::vector<std::array<uint32_t, 64>> cycles;
  uint32_t ilc = 0, rilc = 0;
  bool faulted = false;  // a memory access faulted (the cycles after it are not compared)
  std::size_t fault_cycle = 0;
};

// The helper routines the lowerings call: the product's own run-time routines, which journal
// their stores into the context of a translation running on this thread.
inline const std::map<std::string, const void*>& rig_helper_symbols() {
  static const std::map<std::string, const void*> m = [] {
    std::map<std::string, const void*> out;
    for (const translate::HelperShim& h : translate::build_helper_table()) out[h.name] = h.host_function;
    return out;
  }();
  return m;
}

// Declares the rig's helpers in `m` on demand, with the routines' signatures.
inline translate::HelperLookup rig_helpers(llvm::Module& m) {
  return [&m](std::string_view name) -> std::optional<llvm::FunctionCallee> {
    llvm::LLVMContext& c = m.getContext();
    llvm::Type* i32 = llvm::Type::getInt32Ty(c);
    llvm::Type* i64 = llvm::Type::getInt64Ty(c);
    llvm::Type* ptr = llvm::PointerType::get(c, 0);
    llvm::Type* none = llvm::Type::getVoidTy(c);
    llvm::FunctionType* t = nullptr;
    // The float routines as the helper table gives them (words and double words only).
    if (name.substr(0, 4) == "xlf_") {
      for (const translate::HelperShim& h : translate::build_helper_table()) {
        if (h.name != name) continue;
        const auto ty = [&](translate::IrType k) { return k == translate::IrType::I64 ? i64 : i32; };
        std::vector<llvm::Type*> params;
        for (translate::IrType p : h.params) params.push_back(ty(p));
        t = llvm::FunctionType::get(h.ret ? ty(*h.ret) : none, params, false);
      }
    }
    if (name == "xl_load") t = llvm::FunctionType::get(i32, {ptr, ptr, i32, i32}, false);
    if (name == "xl_store") t = llvm::FunctionType::get(none, {ptr, ptr, i32, i32, i32}, false);
    if (name == "xl_load_dw") t = llvm::FunctionType::get(i64, {ptr, ptr, i32, i32}, false);
    if (name == "xl_store_dw") t = llvm::FunctionType::get(none, {ptr, ptr, i32, i32, i32, i32}, false);
    if (t == nullptr) return std::nullopt;
    return m.getOrInsertFunction(std::string(name), t);
  };
}

// The translated-function type: (context, memory object, fault record, entry_arg) -> exit.
inline llvm::FunctionType* translated_type(llvm::LLVMContext& c) {
  llvm::Type* ptr = llvm::PointerType::get(c, 0);
  return llvm::FunctionType::get(llvm::Type::getInt32Ty(c), {ptr, ptr, ptr, llvm::Type::getInt64Ty(c)}, false);
}

// Lowers `packets` into a new function `name` of `m`; entry_arg is the address of the snapshot
// buffer (64 words per cycle, `cycles` cycles). An error text, or empty.
// With `inline_float` false the float operations go through their routines.
// With `direct`, the accesses reach host memory through `direct->bake` (entry_arg then points at
// a RigArgs: the snapshot buffer and the page table), a miss handled as `direct->journal_mode`
// says, and the deopt exit returns NativeExit::DirectMiss.
struct RigDirect {
  const translate::MemrawBake* bake = nullptr;
  uint8_t journal_mode = 3;
  std::vector<uint32_t> denied;  // accesses of these pcs call the routines
};
struct RigArgs {
  uint64_t snaps = 0;
  uint64_t table = 0;
};
inline std::string build_sequence(llvm::Module& m, const std::string& name, const std::vector<RigPacket>& packets,
                                  unsigned cycles, bool inline_float = true, const RigDirect* direct = nullptr) {
  llvm::LLVMContext& c = m.getContext();
  llvm::Function* fn = llvm::Function::Create(translated_type(c), llvm::Function::ExternalLinkage, name, m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  translate::Emitter e(*fn, b, rig_helpers(m));
  e.inline_sp_float = e.inline_dp_float = inline_float;
  e.define_registers_from_context();
  llvm::Value* snaps = nullptr;
  if (direct != nullptr) {
    llvm::Value* args = b.CreateIntToPtr(e.page_table(), llvm::PointerType::get(c, 0));
    snaps = b.CreateIntToPtr(b.CreateLoad(b.getInt64Ty(), args), llvm::PointerType::get(c, 0));
    e.memraw_table = b.CreateLoad(b.getInt64Ty(), b.CreateConstInBoundsGEP1_32(b.getInt64Ty(), args, 1));
    if (e.arm_direct_memory(direct->bake, direct->denied, direct->journal_mode, false) == nullptr)
      return "the bake has no page table";
    llvm::IRBuilder<> db(e.deopt_exit);
    db.CreateRet(db.getInt32(static_cast<uint32_t>(translate::NativeExit::DirectMiss)));
  } else {
    snaps = b.CreateIntToPtr(e.page_table(), llvm::PointerType::get(c, 0));
  }
  // A faulting memory routine leaves at once with the fault exit.
  e.fault_block = llvm::BasicBlock::Create(c, "fault", fn);
  {
    llvm::IRBuilder<> fb(e.fault_block);
    fb.CreateRet(fb.getInt32(static_cast<uint32_t>(translate::NativeExit::MemFault)));
  }
  for (unsigned cyc = 0; cyc < cycles; ++cyc) {
    e.land_due_writes(cyc);
    for (unsigned r = 0; r < 64; ++r) {
      llvm::Value* at = b.CreateConstInBoundsGEP1_32(b.getInt32Ty(), snaps, cyc * 64 + r);
      b.CreateStore(e.read_reg(r >> 5, r & 31), at);
    }
    if (cyc >= packets.size()) continue;
    e.clear_mem_helper_called();
    for (const RigSlot& s : packets[cyc]) {
      const auto r = translate::emit_insn(e, cyc, s.insn, s.pc);
      if (!r) return s.text + ": " + r.error();
    }
    if (e.mem_helper_called()) e.check_mem_fault();
  }
  e.store_registers_to_context();
  b.CreateRet(b.getInt32(0));
  e.seal_journal();
  return {};
}

inline RigOutcome run_native(translate::NativeEntryFn fn, const RigState& in, unsigned cycles,
                             cpu::MemoryMap* mem = nullptr) {
  translate::JitContext ctx{};
  for (unsigned r = 0; r < 32; ++r) {
    ctx.a[r] = in.regs[r];
    ctx.b[r] = in.regs[32 + r];
  }
  ctx.ilc = in.ilc;
  ctx.rilc = in.rilc;
  RigOutcome out;
  out.cycles.resize(cycles);
  translate::MemFault fault{};
  // In the float mode run_translation gives translated code.
  const cpu::HostFloatModeGuard mode(cpu::HostFloatMode::Translated);
  const uint32_t exit = fn(&ctx, mem, &fault, reinterpret_cast<uint64_t>(out.cycles.data()));
  out.faulted = exit == static_cast<uint32_t>(translate::NativeExit::MemFault);
  out.ilc = ctx.ilc;
  out.rilc = ctx.rilc;
  return out;
}

// The interpreter: at each cycle the writes due commit, then the packet's slots whose predicate
// holds run through their handlers, as stepping does.
inline RigOutcome run_interp(const std::vector<RigPacket>& packets, const RigState& in, unsigned cycles,
                             cpu::MemoryMap* memory = nullptr) {
  cpu::CpuState s;
  cpu::MemoryMap own;
  cpu::MemoryMap& mem = memory ? *memory : own;
  s.regs = in.regs;
  s.ilc = in.ilc;
  s.rilc = in.rilc;
  RigOutcome out;
  for (unsigned cyc = 0; cyc < cycles; ++cyc) {
    s.cycle = cyc;
    cpu::commit_due_writes(s);
    out.cycles.push_back(s.regs);
    if (cyc >= packets.size()) continue;
    std::vector<bool> runs;
    for (const RigSlot& slot : packets[cyc]) runs.push_back(s.pred_holds({slot.insn.pred_creg, slot.insn.pred_z}));
    for (std::size_t k = 0; k < packets[cyc].size(); ++k) {
      if (!runs[k]) continue;
      const RigSlot& slot = packets[cyc][k];
      s.slot_pc = slot.pc;
      const auto r = slot.insn.handler(s, mem, slot.insn);
      if (r) continue;
      if (memory == nullptr) ADD_FAILURE() << slot.text << ": the interpreter faulted: " << r.error().display();
      out.faulted = true;
      out.fault_cycle = cyc;
      out.ilc = s.ilc;
      out.rilc = s.rilc;
      return out;
    }
  }
  out.ilc = s.ilc;
  out.rilc = s.rilc;
  return out;
}

inline std::string reg_text(unsigned r) {
  char t[8];
  std::snprintf(t, sizeof t, "%c%u", r < 32 ? 'A' : 'B', r & 31);
  return t;
}

// The first difference between the two outcomes, or empty: the cycle, the register and both
// values.
inline std::string first_difference(const RigOutcome& native, const RigOutcome& interp) {
  char t[160];
  if (native.faulted != interp.faulted) {
    std::snprintf(t, sizeof t, "native %s, interpreter %s", native.faulted ? "faulted" : "ran",
                  interp.faulted ? "faulted" : "ran");
    return t;
  }
  // Up to a fault both ran the same cycles; after it neither state is committed.
  for (std::size_t c = 0; c < interp.cycles.size() && !(interp.faulted && c > interp.fault_cycle); ++c)
    for (unsigned r = 0; r < 64; ++r)
      if (native.cycles[c][r] != interp.cycles[c][r]) {
        std::snprintf(t, sizeof t, "%s at cycle %zu: native 0x%08x, interpreter 0x%08x", reg_text(r).c_str(), c,
                      native.cycles[c][r], interp.cycles[c][r]);
        return t;
      }
  if (!interp.faulted && (native.ilc != interp.ilc || native.rilc != interp.rilc)) {
    std::snprintf(t, sizeof t, "ILC/RILC: native 0x%08x/0x%08x, interpreter 0x%08x/0x%08x", native.ilc, native.rilc,
                  interp.ilc, interp.rilc);
    return t;
  }
  return {};
}

}  // namespace quimbo::test
