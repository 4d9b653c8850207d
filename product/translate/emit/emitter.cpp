/*
 * Keeps the state of one function under construction: guest registers are stack variables, and a
 * result waits in a queue until land_due_writes is called for its due cycle. Helper calls share
 * one path that counts them, resolves each name once and can go through a register-keeping thunk,
 * and faults leave through a block the caller supplies. The fill level of the store journal is a
 * context word or, once arm_direct_memory has run in mode 3, a local cursor that seal_journal ties
 * to that word after the last call and return exist. With the census on, register reads and
 * landings also track values that come from float operations.
 */
#include "translate/emit/emitter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>

#include "emu/levers.hpp"

namespace quimbo::translate {
namespace {

// The register tested by creg 1..6: B0, B1, B2, A1, A2, A0.
constexpr uint8_t kPredReg[7] = {0, 32 + 0, 32 + 1, 32 + 2, 1, 2, 0};

// The precision in the format is needed because a string_view need not end in a zero byte.
[[noreturn]] void broken_invariant(const char* what, std::string_view name) {
  std::fprintf(stderr, "internal error: %s: %.*s\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

// substr shortens the count to what is there, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Memory routines are matched by their exact names, so a new one would count as Other until it is
// added here. The Float class matters beyond the statistics: call_helper takes such a routine to
// store nothing.
HelperCount helper_count_of(std::string_view name) noexcept {
  if (starts_with(name, "xlf_")) return HelperCount::Float;
  if (name == "xl_load" || name == "xl_store" || name == "xl_load_dw" || name == "xl_store_dw")
    return HelperCount::Memory;
  if (starts_with(name, "callback_")) return HelperCount::Callback;
  return HelperCount::Other;
}

// The function must already have an entry block and at least four parameters, and the builder must
// stand in that block so that the zero stores run before anything else.
Emitter::Emitter(llvm::Function& fn, llvm::IRBuilder<>& builder, HelperLookup helpers)
    : fn_(fn), b_(builder), lookup_(std::move(helpers)) {
  // Double precision is inlined only together with single precision; the detail setting has no
  // effect on its own.
  inline_sp_float = emu::levers().float_mode;
  inline_dp_float = inline_sp_float && emu::levers().float_detail;
  // Inline float code runs with denormals-are-zero on and flush-to-zero off (see
  // host_float_mode.hpp): the optimiser folds constant float arithmetic in the same mode.
  if (inline_sp_float) fn.addFnAttr("denormal-fp-math", "ieee,preserve-sign");
  taint_on = emu::levers().census;
  auto arg = fn.arg_begin();
  ctx_ = &*arg++;
  mem_ = &*arg++;
  fault_ = &*arg++;
  entry_arg_ = &*arg;

  llvm::Type* i32 = b_.getInt32Ty();
  // Index 35 becomes b3. Unlike the exit variables, these get no first value: the registers must
  // be stored before anything reads them.
  for (unsigned i = 0; i < 64; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "%c%u", i < 32 ? 'a' : 'b', i & 31);
    regs_[i] = new_variable(i32, name);
  }
  // The exit variables start at 0: no exit taken, no branch in flight, nothing counted.
  const auto zeroed = [&](llvm::Type* t, const char* name) {
    llvm::AllocaInst* v = new_variable(t, name);
    b_.CreateStore(llvm::Constant::getNullValue(t), v);
    return v;
  };
  next_pc_ = zeroed(i32, "next_pc");
  exit_fallthrough_ = zeroed(i32, "exit_fallthrough");
  taken_ = zeroed(i32, "taken");
  stage_marks_ = zeroed(i32, "stage_marks");
  pend_branch_due_ = zeroed(i32, "pend_branch_due");
  pend_branch_target_ = zeroed(i32, "pend_branch_target");
  pend_branch_pc_ = zeroed(i32, "pend_branch_pc");
  dyn_cycles_ = zeroed(b_.getInt64Ty(), "dyn_cycles");
  dyn_slots_ = zeroed(b_.getInt64Ty(), "dyn_slots");
}

// Places the variable at the start of the entry block wherever the main builder stands, so code in
// a loop does not grow the stack on each pass and LLVM can promote the variable to a register. The
// content is undefined until the first store.
llvm::AllocaInst* Emitter::new_variable(llvm::Type* type, const char* name) {
  llvm::BasicBlock& entry = fn_.getEntryBlock();
  llvm::IRBuilder<> at(&entry, entry.begin());
  return at.CreateAlloca(type, nullptr, name);
}

// Without a bake or its pages it changes nothing and returns null. Otherwise the caller has to
// fill the returned block, and must call this before the code that is to use direct memory is
// emitted.
llvm::BasicBlock* Emitter::arm_direct_memory(const MemrawBake* bake, std::span<const uint32_t> denied, uint8_t mode,
                                             bool loops) {
  if (bake == nullptr || !bake->pages) return nullptr;
  deopt_exit = llvm::BasicBlock::Create(fn_.getContext(), "deopt", &fn_);
  memraw = bake;
  denied_pcs.assign(denied.begin(), denied.end());
  journal_mode = mode;
  loops_to_header = loops;
  // Only this mode caches the journal's cursor, address and capacity; in the others each use goes
  // to the context. The address and capacity are read once, so they must not change while the
  // function runs.
  if (mode == 3) {
    // The builder is in the entry block, so these dominate every store of the function.
    journal_cursor_ = new_variable(b_.getInt64Ty(), "journal_cursor");
    b_.CreateStore(entry_offset(b_, load_context_u32(offsetof(JitContext, journal_used))), journal_cursor_);
    journal_address_ = b_.CreateAlignedLoad(b_.getInt64Ty(), context_field(offsetof(JitContext, journal)),
                                            llvm::MaybeAlign(8));
    journal_capacity_bytes_ = entry_offset(b_, load_context_u32(offsetof(JitContext, journal_capacity)));
  }
  return deopt_exit;
}

// Turns an entry count into a byte offset at 16 bytes per entry: 3 becomes 48. The count is
// widened from 32 bits first, so the shift cannot overflow and the no-wrap flags hold. The builder
// is a parameter because seal_journal inserts at other places.
llvm::Value* Emitter::entry_offset(llvm::IRBuilder<>& at, llvm::Value* count) {
  return at.CreateShl(at.CreateZExt(count, at.getInt64Ty()), at.getInt64(4), "", true, true);
}

// The inverse, 48 back to 3.
llvm::Value* Emitter::entry_count(llvm::IRBuilder<>& at, llvm::Value* offset) {
  return at.CreateTrunc(at.CreateLShr(offset, at.getInt64(4)), at.getInt32Ty());
}

// Gives entries, while journal_cursor gives bytes. Both read the local cursor if there is one,
// since the context word may be behind it.
llvm::Value* Emitter::journal_used() {
  if (journal_cursor_ == nullptr) return load_context_u32(offsetof(JitContext, journal_used));
  return entry_count(b_, b_.CreateLoad(b_.getInt64Ty(), journal_cursor_));
}

llvm::Value* Emitter::journal_cursor() {
  if (journal_cursor_ == nullptr) return entry_offset(b_, load_context_u32(offsetof(JitContext, journal_used)));
  return b_.CreateLoad(b_.getInt64Ty(), journal_cursor_);
}

// Takes bytes. With a local cursor the context word stays behind until one of the stores that
// seal_journal adds.
void Emitter::set_journal_cursor(llvm::Value* offset) {
  if (journal_cursor_ == nullptr)
    store_context_u32(offsetof(JitContext, journal_used), entry_count(b_, offset));
  else
    b_.CreateStore(offset, journal_cursor_);
}

// The cached value was loaded in the entry block and so can be used anywhere; without it, each use
// emits a new load.
llvm::Value* Emitter::journal_capacity_bytes() {
  if (journal_capacity_bytes_ != nullptr) return journal_capacity_bytes_;
  return entry_offset(b_, load_context_u32(offsetof(JitContext, journal_capacity)));
}

llvm::Value* Emitter::journal_address() {
  if (journal_address_ != nullptr) return journal_address_;
  return b_.CreateAlignedLoad(b_.getInt64Ty(), context_field(offsetof(JitContext, journal)), llvm::MaybeAlign(8));
}

// Makes the local cursor and the context word agree wherever other code can see them. Call it
// once, when the function is complete: a call or return added later would leave the word stale.
void Emitter::seal_journal() {
  if (journal_cursor_ == nullptr) return;
  // Collected first and changed afterwards, so that the walk does not run over instructions being
  // inserted.
  std::vector<llvm::Instruction*> calls;
  std::vector<llvm::Instruction*> returns;
  for (llvm::BasicBlock& block : fn_)
    for (llvm::Instruction& i : block) {
      // Intrinsics are passed over: they are not routines that read or advance the journal.
      if (auto* call = llvm::dyn_cast<llvm::CallInst>(&i); call != nullptr && !llvm::isa<llvm::IntrinsicInst>(call))
        calls.push_back(call);
      else if (llvm::isa<llvm::ReturnInst>(i))
        returns.push_back(&i);
    }
  llvm::Type* i32 = b_.getInt32Ty();
  llvm::Type* i64 = b_.getInt64Ty();
  // The address is built anew at each place, so it need not dominate the others.
  const auto word = [&](llvm::IRBuilder<>& at) {
    return at.CreateConstInBoundsGEP1_32(at.getInt8Ty(), ctx_, offsetof(JitContext, journal_used));
  };
  const auto publish = [&](llvm::Instruction* before) {
    llvm::IRBuilder<> at(before);
    at.CreateAlignedStore(entry_count(at, at.CreateLoad(i64, journal_cursor_)), word(at), llvm::MaybeAlign(4));
  };
  for (llvm::Instruction* call : calls) {
    publish(call);
    // A plain call cannot end a block, so there is an instruction after it to insert before. The
    // word is read back because the routine may have added entries of its own.
    llvm::IRBuilder<> after(call->getNextNode());
    after.CreateStore(entry_offset(after, after.CreateAlignedLoad(i32, word(after), llvm::MaybeAlign(4))),
                      journal_cursor_);
  }
  // The caller reads the count from the context, so it is written before each return.
  for (llvm::Instruction* ret : returns) publish(ret);
}

llvm::Value* Emitter::context_field(uint32_t offset) {
  return b_.CreateConstInBoundsGEP1_32(b_.getInt8Ty(), ctx_, offset);
}

llvm::Value* Emitter::load_context_u32(uint32_t offset) {
  return b_.CreateAlignedLoad(b_.getInt32Ty(), context_field(offset), llvm::MaybeAlign(4));
}

void Emitter::store_context_u32(uint32_t offset, llvm::Value* v) {
  b_.CreateAlignedStore(v, context_field(offset), llvm::MaybeAlign(4));
}

// Must come before the first read of a register. The loads are also recorded in entry_loads.
void Emitter::define_registers_from_context() {
  for (unsigned i = 0; i < 64; ++i) {
    llvm::Value* v = load_context_u32(register_offset(i));
    entry_loads.push_back(EntryLoad{llvm::cast<llvm::Instruction>(v), v});
    b_.CreateStore(v, regs_[i]);
  }
}

// Writes all 64 registers, whether or not any of them was written.
void Emitter::store_registers_to_context() {
  for (unsigned i = 0; i < 64; ++i)
    store_context_u32(register_offset(i), b_.CreateLoad(b_.getInt32Ty(), regs_[i]));
}

// Sees landed values only; a queued write stays invisible until its cycle is landed. Each call
// emits a new load, so the census can tell one read from another, and a tainted read counts as a
// use of its source.
llvm::Value* Emitter::read_reg(unsigned side, unsigned reg) {
  const unsigned i = (side & 1) * 32 + (reg & 31);
  llvm::Value* v = b_.CreateLoad(b_.getInt32Ty(), regs_[i]);
  if (taint_on && ((taint_mask_ >> i) & 1) != 0) {
    const llvm::Value* source = reg_taint_[i];
    tainted_values_[v] = source;
    ++tainted_uses_[source];
    taint_reads_.emplace_back(v, i);
  }
  return v;
}

// The result becomes its own source, which later reads of the register it lands in lead back to.
void Emitter::note_float_result(llvm::Value* v) {
  if (!taint_on) return;
  tainted_values_.emplace(v, v);
  ++float_binops_;
}

// A part of a tainted value becomes a source of its own, without being counted as another float
// operation.
void Emitter::taint_like(llvm::Value* part, llvm::Value* whole) {
  if (!taint_on) return;
  const auto it = tainted_values_.find(whole);
  if (it != tainted_values_.end()) tainted_values_.emplace(part, part);
}

bool Emitter::tainted(llvm::Value* v) const { return tainted_values_.contains(v); }

// The census side of landing `value` in register i: the register holds a tainted value or not;
// a tainted value read from a register and landed unchanged was moved, not used.
void Emitter::land_taint(unsigned i, llvm::Value* value) {
  const auto it = tainted_values_.find(value);
  // An untainted value ends the register's taint; otherwise later reads would be charged to a
  // source that has been overwritten.
  if (it == tainted_values_.end()) {
    taint_mask_ &= ~(uint64_t{1} << i);
    reg_taint_[i] = nullptr;
    return;
  }
  taint_mask_ |= uint64_t{1} << i;
  // Keeps the original source rather than the moved copy, so a chain of moves still leads to the
  // float operation.
  reg_taint_[i] = it->second;
  // Searched from the newest read. Dropping it takes back the use that read_reg counted, and a
  // source left with no uses is removed.
  for (auto r = taint_reads_.rbegin(); r != taint_reads_.rend(); ++r) {
    if (r->first != value) continue;
    taint_reads_.erase(std::next(r).base());
    const auto u = tainted_uses_.find(it->second);
    if (u != tainted_uses_.end() && --u->second == 0) tainted_uses_.erase(u);
    break;
  }
}

// Queues the write without touching the register. One issued at cycle 5 with a delay of 4 is due
// at 10; with no delay it is due in the next cycle. A null predicate means it lands
// unconditionally.
uint64_t Emitter::write_reg(uint64_t cycle, unsigned side, unsigned reg, uint64_t delay, llvm::Value* value,
                            llvm::Value* pred) {
  const uint8_t i = static_cast<uint8_t>((side & 1) * 32 + (reg & 31));
  const uint64_t due = cycle + delay + 1;
  pending_.push_back(PendingRec{pred, due, cycle, i, value});
  return due;
}

// Goes to the front of the queue, so that of two writes to one register due in the same cycle the
// other lands later and wins. The index is the flat one, 0 to 63.
void Emitter::write_reg_first(uint64_t cycle, unsigned reg_index, llvm::Value* value, llvm::Value* pred) {
  pending_.insert(pending_.begin(), PendingRec{pred, cycle + 1, cycle, static_cast<uint8_t>(reg_index & 63), value});
}

// Lands the writes due exactly at `cycle` and closes the gaps in place, keeping the order of the
// rest. That order decides between two writes to one register in the same cycle: the last one
// stays. A cycle that is skipped leaves its writes queued, so callers step through each one.
void Emitter::land_due_writes(uint64_t cycle) {
  std::size_t keep = 0;
  for (std::size_t k = 0; k < pending_.size(); ++k) {
    const PendingRec r = pending_[k];
    if (r.due != cycle) {
      pending_[keep++] = r;
      continue;
    }
    llvm::AllocaInst* var = regs_[r.reg];
    llvm::Value* v = r.value;
    // The old value is loaded at landing time, so a false predicate keeps what an earlier write of
    // this cycle has just stored.
    if (r.pred != nullptr) v = b_.CreateSelect(r.pred, v, b_.CreateLoad(b_.getInt32Ty(), var));
    b_.CreateStore(v, var);
    // Set for a predicated write too, since the register may have changed.
    written_mask_ |= uint64_t{1} << r.reg;
    if (taint_on) land_taint(r.reg, r.value);
  }
  pending_.resize(keep);
}

// Gives a copy of the queue with the due cycles as they are, not counted from the exit. A write
// due at the exit cycle itself is already an error, as it should have landed.
std::expected<std::vector<PendingRec>, std::string> Emitter::pending_at_exit(uint64_t cycle) const {
  for (const PendingRec& r : pending_) {
    if (r.due > cycle) continue;
    char text[128];
    std::snprintf(text, sizeof text, "pending write to %c%u due at cycle %llu was not landed before the exit at %llu",
                  r.reg < 32 ? 'A' : 'B', r.reg & 31u, static_cast<unsigned long long>(r.due),
                  static_cast<unsigned long long>(cycle));
    return std::unexpected(std::string(text));
  }
  return pending_;
}

// Null means unconditional, for a z of 2 or a creg outside 1 to 6. A z of 1 tests for zero,
// another z for non-zero: creg 4 with z 1 holds when A1 is 0. The register is read here, so later
// writes to it do not change the predicate.
llvm::Value* Emitter::pred_value(uint8_t z, uint8_t creg) {
  if (z == 2 || creg < 1 || creg > 6) return nullptr;
  const uint8_t i = kPredReg[creg];
  llvm::Value* v = read_reg(i >> 5, i & 31);
  return z == 1 ? b_.CreateICmpEQ(v, iconst32(0)) : b_.CreateICmpNE(v, iconst32(0));
}

// Signed, and needs lo <= hi. With the limits -128 and 127, 300 becomes 127.
llvm::Value* Emitter::clamp_i64(llvm::Value* v, int64_t lo, int64_t hi) {
  llvm::Value* l = b_.getInt64(static_cast<uint64_t>(lo));
  llvm::Value* h = b_.getInt64(static_cast<uint64_t>(hi));
  v = b_.CreateSelect(b_.CreateICmpSLT(v, l), l, v);
  return b_.CreateSelect(b_.CreateICmpSGT(v, h), h, v);
}

// Three of the entries are kept in counters of their own and are written over the copied array.
std::array<uint32_t, kCallCounts> Emitter::call_counts() const {
  std::array<uint32_t, kCallCounts> out{};
  std::copy(helper_calls_.begin(), helper_calls_.end(), out.begin());
  out[static_cast<std::size_t>(CallCount::DirectAccesses)] = direct_accesses;
  out[static_cast<std::size_t>(CallCount::DirectStores)] = direct_stores;
  out[static_cast<std::size_t>(CallCount::MissRoutineCalls)] = mem_slow_calls;
  return out;
}

// Emits the call and returns its result, or null for a routine that returns nothing.
llvm::Value* Emitter::call_helper(std::string_view name, llvm::ArrayRef<llvm::Value*> args) {
  const HelperCount kind = helper_count_of(name);
  // Float helpers and the load routines store nothing; any other routine may journal.
  if (kind != HelperCount::Float && name != "xl_load" && name != "xl_load_dw") journal_room = 0;
  // The category holds for one call. It is reset at once, so that the next plain call is counted
  // by its name again.
  const CallCategory cat = call_category_;
  call_category_ = CallCategory::ByName;
  switch (cat) {
    case CallCategory::Memory: ++helper_calls_[static_cast<std::size_t>(HelperCount::Memory)]; break;
    case CallCategory::Guarded: ++helper_calls_[static_cast<std::size_t>(HelperCount::Guarded)]; break;
    case CallCategory::ByName: ++helper_calls_[static_cast<std::size_t>(kind)]; break;
  }
  // Each name is looked up once per Emitter. A name the lookup does not know stops the program, as
  // no call can be emitted for it.
  auto it = helper_imports_.find(std::string(name));
  if (it == helper_imports_.end()) {
    std::optional<llvm::FunctionCallee> callee = lookup_ ? lookup_(name) : std::nullopt;
    if (!callee) broken_invariant("helper called but not declared", name);
    it = helper_imports_.emplace(std::string(name), *callee).first;
  }
  if (!keep_registers_in_calls) {
    llvm::CallInst* call = b_.CreateCall(it->second, args);
    return call->getType()->isVoidTy() ? nullptr : call;
  }
  // The thunk returns nothing, since the convention keeps RAX too: a result comes back through
  // a variable of the caller's.
  llvm::Type* result_type = it->second.getFunctionType()->getReturnType();
  llvm::AllocaInst* result = result_type->isVoidTy() ? nullptr : new_variable(result_type, "kept.result");
  std::vector<llvm::Value*> with_result(args.begin(), args.end());
  if (result != nullptr) with_result.push_back(result);
  // The convention must be set on the call as well as on the thunk, since LLVM treats a mismatch
  // between them as undefined behaviour.
  b_.CreateCall(register_keeping_thunk(name, it->second), with_result)->setCallingConv(llvm::CallingConv::PreserveAll);
  return result != nullptr ? b_.CreateLoad(result_type, result) : nullptr;
}

// The thunk is found again by its name, so the functions of a module share one for each routine.
// It takes the routine's parameters and, if there is a result, a pointer to store it through as
// the last one.
llvm::FunctionCallee Emitter::register_keeping_thunk(std::string_view name, llvm::FunctionCallee callee) {
  llvm::Module& m = *fn_.getParent();
  const std::string thunk_name = std::string(name) + ".keeping";
  if (llvm::Function* f = m.getFunction(thunk_name)) return llvm::FunctionCallee(f->getFunctionType(), f);
  llvm::FunctionType* inner_type = callee.getFunctionType();
  const bool returns = !inner_type->getReturnType()->isVoidTy();
  std::vector<llvm::Type*> params(inner_type->param_begin(), inner_type->param_end());
  if (returns) params.push_back(llvm::PointerType::get(context(), 0));
  llvm::Function* f = llvm::Function::Create(llvm::FunctionType::get(b_.getVoidTy(), params, false),
                                             llvm::Function::InternalLinkage, thunk_name, m);
  f->setCallingConv(llvm::CallingConv::PreserveAll);
  // Kept out of line: inlined, its call would clobber the caller's registers again. Not marked
  // cold, which would move it to a section of its own: the code must stay one image.
  f->addFnAttr(llvm::Attribute::NoInline);
  llvm::IRBuilder<> at(llvm::BasicBlock::Create(context(), "entry", f));
  std::vector<llvm::Value*> forwarded;
  for (unsigned i = 0; i < inner_type->getNumParams(); ++i) forwarded.push_back(f->getArg(i));
  llvm::CallInst* inner = at.CreateCall(callee, forwarded);
  if (returns) at.CreateStore(inner, f->getArg(inner_type->getNumParams()));
  at.CreateRetVoid();
  return llvm::FunctionCallee(f->getFunctionType(), f);
}

// A memory routine's fault is tested right after its call, on the routine's own path, so that the
// paths through host memory in place test nothing. Every fault block undoes the whole packet (the
// run, or the loop pass or iteration it is in), so leaving before the packet's other slots have
// run ends the same. Without a fault block yet, the shape tests after the packet.
void Emitter::test_routine_fault() {
  if (fault_block == nullptr) {
    mem_helper_called_ = true;
    return;
  }
  check_mem_fault();
}

// The condition counts only for the Guarded category; with another category, or without a
// condition, the call is made unconditionally. A guarded call that is skipped yields 0, or null
// when no return type was given.
llvm::Value* Emitter::call_helper_guarded(CallCategory category, llvm::Value* cond, std::string_view name,
                                          llvm::ArrayRef<llvm::Value*> args, llvm::Type* ret) {
  call_category_ = category;
  if (category != CallCategory::Guarded || cond == nullptr) {
    llvm::Value* v = call_helper(name, args);
    test_routine_fault();
    return v;
  }
  llvm::AllocaInst* result = nullptr;
  if (ret != nullptr) {
    result = new_variable(ret, "guarded");
    // Stored before the branch, so the join reads a defined value when the call is skipped.
    b_.CreateStore(llvm::Constant::getNullValue(ret), result);
  }
  llvm::BasicBlock* call_bb = llvm::BasicBlock::Create(context(), "guarded.call", &fn_);
  llvm::BasicBlock* join_bb = llvm::BasicBlock::Create(context(), "guarded.join", &fn_);
  b_.CreateCondBr(cond, call_bb, join_bb);
  b_.SetInsertPoint(call_bb);
  llvm::Value* v = call_helper(name, args);
  test_routine_fault();
  // The fault test may have moved the builder to a new block, so this store runs only when no
  // fault was raised.
  if (result != nullptr && v != nullptr) b_.CreateStore(v, result);
  b_.CreateBr(join_bb);
  b_.SetInsertPoint(join_bb);
  return result != nullptr ? b_.CreateLoad(ret, result) : nullptr;
}

// Needs a fault block. The test ends the current block and leaves the builder in a new one, so a
// caller must not hold on to the old block as its insertion point.
void Emitter::check_mem_fault() {
  if (fault_block == nullptr) broken_invariant("fault test without a fault block", "check_mem_fault");
  llvm::Value* word = b_.CreateAlignedLoad(b_.getInt32Ty(), fault_, llvm::MaybeAlign(4));
  llvm::BasicBlock* next = llvm::BasicBlock::Create(context(), "no_fault", &fn_);
  // A fault is the rare way out: weigh the branch so the fall-through stays the hot path.
  llvm::MDNode* weights = llvm::MDBuilder(context()).createBranchWeights(1, 1u << 20);
  b_.CreateCondBr(b_.CreateICmpNE(word, iconst32(0)), fault_block, next, weights);
  b_.SetInsertPoint(next);
}

// Emits nothing unless the flag, its exit and at least one check exist, so code without such
// checks has no test. Like the fault test, it moves the builder to a new block.
void Emitter::test_nan_flag() {
  if (nan_flag == nullptr || nan_exit == nullptr || !nan_check_emitted) return;
  llvm::Value* flag = b_.CreateLoad(b_.getInt32Ty(), nan_flag);
  llvm::BasicBlock* next = llvm::BasicBlock::Create(context(), "no_nan", &fn_);
  llvm::MDNode* weights = llvm::MDBuilder(context()).createBranchWeights(1, 1u << 20);
  b_.CreateCondBr(b_.CreateICmpNE(flag, iconst32(0)), nan_exit, next, weights);
  b_.SetInsertPoint(next);
}

}  // namespace quimbo::translate
