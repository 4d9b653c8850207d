// A small helper table of test routines and builders of tiny translated functions, for the JIT
// object's tests and benchmark. Every built function has the translated-function signature
// (context, memory, fault record, entry_arg) -> exit code and works on the context's A registers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Module.h>

#include "translate/jit/jit.hpp"
#include "translate/jit/publish.hpp"
#include "translate/run/context.hpp"

namespace quimbo::translate::testing {

inline uint32_t t_add1(uint32_t a) { return a + 1; }
inline uint32_t t_mix(uint32_t a, uint32_t b) { return a * 3 + b; }
inline uint32_t t_load(uint64_t memory, uint64_t fault, uint32_t kind, uint32_t address) {
  return static_cast<uint32_t>(memory) + static_cast<uint32_t>(fault) + kind * 0x100 + address;
}
inline std::atomic<uint32_t> g_noted{0};
inline void t_note(uint32_t v) { g_noted.store(v); }
// Other routines under the same names, for a second table.
inline uint32_t t_add1_other(uint32_t a) { return a + 1001; }
inline uint32_t t_mix_other(uint32_t a, uint32_t b) { return a - b; }

inline std::vector<HelperShim> test_helpers() {
  return {
      {{IrType::I32}, "t_add1", reinterpret_cast<const void*>(&t_add1), IrType::I32},
      {{IrType::I32, IrType::I32}, "t_mix", reinterpret_cast<const void*>(&t_mix), IrType::I32},
      {{IrType::I64, IrType::I64, IrType::I32, IrType::I32}, "t_load",
       reinterpret_cast<const void*>(&t_load), IrType::I32},
      {{IrType::I32}, "t_note", reinterpret_cast<const void*>(&t_note), std::nullopt},
  };
}

// The same names bound to other routines.
inline std::vector<HelperShim> other_helpers() {
  auto table = test_helpers();
  table[0].host_function = reinterpret_cast<const void*>(&t_add1_other);
  table[1].host_function = reinterpret_cast<const void*>(&t_mix_other);
  return table;
}

inline llvm::Value* reg_ptr(llvm::IRBuilder<>& b, llvm::Function* fn, uint32_t r) {
  return b.CreateConstInBoundsGEP1_32(b.getInt8Ty(), fn->getArg(0), register_offset(r));
}
inline llvm::Value* load_reg(llvm::IRBuilder<>& b, llvm::Function* fn, uint32_t r) {
  return b.CreateLoad(b.getInt32Ty(), reg_ptr(b, fn, r));
}
inline void store_reg(llvm::IRBuilder<>& b, llvm::Function* fn, uint32_t r, llvm::Value* v) {
  b.CreateStore(v, reg_ptr(b, fn, r));
}

// A0 = A1 * k + k2: no calls, no constants outside the code.
inline CodegenContext build_arith(Jit& jit, const std::string& name, uint32_t k, uint32_t k2) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(fn->getContext(), "entry", fn));
  llvm::Value* v = b.CreateAdd(b.CreateMul(load_reg(b, fn, 1), b.getInt32(k)), b.getInt32(k2));
  store_reg(b, fn, 0, v);
  b.CreateRet(b.getInt32(0));
  return cc;
}

// Declares `callee` (a helper or bound service of I32 arguments) and makes A0 = callee(A1[, A2]).
inline CodegenContext build_call(Jit& jit, const std::string& name, const std::string& callee) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;
  auto id = declare_helper(jit, callee);
  llvm::Function* f = import_into_function(jit, id.value(), *fn);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(fn->getContext(), "entry", fn));
  std::vector<llvm::Value*> args;
  for (unsigned i = 0; i < f->arg_size(); ++i) args.push_back(load_reg(b, fn, 1 + i));
  store_reg(b, fn, 0, b.CreateCall(f, args));
  b.CreateRet(b.getInt32(0));
  return cc;
}

// Calls every routine of the test table: A0 = t_mix(t_add1(A1), t_load(memory, fault, 2, A2)),
// t_note(A0).
inline CodegenContext build_all_helpers(Jit& jit, const std::string& name) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;
  auto fid = [&](const char* n) { return import_into_function(jit, declare_helper(jit, n).value(), *fn); };
  llvm::Function* add1 = fid("t_add1");
  llvm::Function* mix = fid("t_mix");
  llvm::Function* load = fid("t_load");
  llvm::Function* note = fid("t_note");
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(fn->getContext(), "entry", fn));
  llvm::Value* mem = b.CreatePtrToInt(fn->getArg(1), b.getInt64Ty());
  llvm::Value* fault = b.CreatePtrToInt(fn->getArg(2), b.getInt64Ty());
  llvm::Value* l = b.CreateCall(load, {mem, fault, b.getInt32(2), load_reg(b, fn, 2)});
  llvm::Value* v = b.CreateCall(mix, {b.CreateCall(add1, {load_reg(b, fn, 1)}), l});
  store_reg(b, fn, 0, v);
  b.CreateCall(note, {v});
  b.CreateRet(b.getInt32(0));
  return cc;
}

// A0 = table[A1 & 3] from a constant table of the module: the code refers to data outside its
// own section.
inline CodegenContext build_table_load(Jit& jit, const std::string& name) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;
  llvm::LLVMContext& ctx = fn->getContext();
  auto* ty = llvm::ArrayType::get(llvm::Type::getInt32Ty(ctx), 4);
  auto* init = llvm::ConstantDataArray::get(ctx, llvm::ArrayRef<uint32_t>{11, 22, 33, 44});
  auto* g = new llvm::GlobalVariable(*cc.module, ty, true, llvm::GlobalValue::PrivateLinkage, init, "tbl");
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(ctx, "entry", fn));
  llvm::Value* i = b.CreateAnd(load_reg(b, fn, 1), b.getInt32(3));
  llvm::Value* p = b.CreateInBoundsGEP(ty, g, {b.getInt32(0), i});
  store_reg(b, fn, 0, b.CreateLoad(b.getInt32Ty(), p));
  b.CreateRet(b.getInt32(0));
  return cc;
}

// A branchy function: A0 = A1 < k ? A1 + 1 : A1 - 1, in three blocks.
inline CodegenContext build_branchy(Jit& jit, const std::string& name, uint32_t k) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;
  llvm::LLVMContext& ctx = fn->getContext();
  auto* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  auto* lo = llvm::BasicBlock::Create(ctx, "lo", fn);
  auto* hi = llvm::BasicBlock::Create(ctx, "hi", fn);
  llvm::IRBuilder<> b(entry);
  llvm::Value* a1 = load_reg(b, fn, 1);
  b.CreateCondBr(b.CreateICmpULT(a1, b.getInt32(k)), lo, hi);
  b.SetInsertPoint(lo);
  store_reg(b, fn, 0, b.CreateAdd(a1, b.getInt32(1)));
  b.CreateRet(b.getInt32(0));
  b.SetInsertPoint(hi);
  store_reg(b, fn, 0, b.CreateSub(a1, b.getInt32(1)));
  b.CreateRet(b.getInt32(0));
  return cc;
}

// Values without a pattern the optimiser could turn into arithmetic.
inline uint32_t switch_arm_value(uint32_t i) { return ((i * i * 7919u) ^ 0x5A5Au) + 13 * (i & 3); }

// A dense switch on A1 & 15 with sixteen arms, each storing its own constant: a generator with
// jump tables would put a table beside the code.
inline CodegenContext build_switch(Jit& jit, const std::string& name) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;
  llvm::LLVMContext& ctx = fn->getContext();
  auto* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  auto* done = llvm::BasicBlock::Create(ctx, "done", fn);
  llvm::IRBuilder<> b(entry);
  llvm::Value* sel = b.CreateAnd(load_reg(b, fn, 1), b.getInt32(15));
  llvm::SwitchInst* sw = b.CreateSwitch(sel, done, 16);
  for (uint32_t i = 0; i < 16; ++i) {
    auto* arm = llvm::BasicBlock::Create(ctx, "arm", fn);
    sw->addCase(b.getInt32(i), arm);
    llvm::IRBuilder<> a(arm);
    store_reg(a, fn, 0, a.getInt32(switch_arm_value(i)));
    a.CreateBr(done);
  }
  b.SetInsertPoint(done);
  b.CreateRet(b.getInt32(0));
  return cc;
}

// Runs compiled code on a context whose A1, A2 are given; returns A0.
inline uint32_t run_entry(uint64_t entry, uint32_t a1, uint32_t a2 = 0) {
  JitContext ctx{};
  ctx.a[1] = a1;
  ctx.a[2] = a2;
  MemFault fault{};
  auto fn = reinterpret_cast<NativeEntryFn>(entry);
  uint32_t exit = fn(&ctx, nullptr, &fault, 0);
  return exit == 0 ? ctx.a[0] : 0xDEADDEADu;
}

// A request for a function that stays out of every cache.
inline CompileRequest plain_request(const std::string& name) {
  CompileRequest r;
  r.name = name;
  r.cacheable = false;
  return r;
}

// A recipe key no other test uses: the tag's bytes, then the counter.
inline RecipeKeyBytes unique_key(const char* tag) {
  static std::atomic<uint32_t> serial{0};
  RecipeKeyBytes k{};
  for (std::size_t i = 0; tag[i] != 0 && i < 24; ++i) k[i] = static_cast<uint8_t>(tag[i]);
  uint32_t n = serial.fetch_add(1) + 1;
  k[28] = static_cast<uint8_t>(n);
  k[29] = static_cast<uint8_t>(n >> 8);
  k[30] = static_cast<uint8_t>(n >> 16);
  k[31] = 0xA5;
  return k;
}

inline CompileRequest keyed_request(const std::string& name, const RecipeKeyBytes& key) {
  CompileRequest r;
  r.name = name;
  r.has_key = true;
  r.key = key;
  return r;
}

}  // namespace quimbo::translate::testing
