// The lowering state of one translation while its LLVM function is being built: the guest
// register file as 64 variables, the delayed register writes still in flight, the predicate of
// the slot being lowered, the calls of the run-time helper routines and the exit variables the
// shape emitters read when they leave.
//
// Registers are allocas of the function's entry block that mem2reg promotes to SSA values: a
// register read is a load, and only landing a pending write stores. Every write the lowering
// makes is queued with its delay slots and lands at a cycle boundary (land_due_writes), so all
// slots of an execute packet read the registers as they were when the packet's cycle began, and
// a result with no delay slots is seen from the next cycle on, exactly as the interpreter
// commits its pending writes.
//
// The emitter works on a function and a context it is given; it never creates a module, and it
// reaches helper routines only through the lookup it is handed (name -> declared callee), never
// by address.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <llvm/IR/IRBuilder.h>

#include "translate/emit/fpcut.hpp"
#include "translate/run/context.hpp"
#include "translate/run/memraw.hpp"

namespace quimbo::translate {

// A helper routine declared in the function's module, by name; none when it is not declared.
using HelperLookup = std::function<std::optional<llvm::FunctionCallee>(std::string_view name)>;

// One delayed register write of the lowering.
struct PendingRec {
  llvm::Value* pred = nullptr;  // i1; set: the write lands as select(pred, value, old)
  uint64_t due = 0;             // cycle at whose boundary it lands: issue + delay slots + 1
  uint64_t issued = 0;
  uint8_t reg = 0;              // side * 32 + number
  llvm::Value* value = nullptr; // i32
};

// Categories of the helper calls counted in helper_calls.
enum class HelperCount : uint8_t { Guarded = 0, Memory = 1, Float = 2, Callback = 3, Other = 4 };

// The eight counters a translation reports (call_counts, a Translation's helper_call_counts):
// indices 0 to 4 are the helper calls by HelperCount, then the direct-memory counters: the
// accesses given a direct host path, the stores among them, and the misses whose cold path calls
// the memory routine.
enum class CallCount : uint8_t { DirectAccesses = 5, DirectStores = 6, MissRoutineCalls = 7 };
inline constexpr std::size_t kCallCounts = 8;

// The category a call takes: what the next call_helper counts it as.
enum class CallCategory : uint8_t { Memory = 0, Guarded = 1, ByName = 2 };

// The counter a helper's name falls under (a call made with CallCategory::ByName).
HelperCount helper_count_of(std::string_view name) noexcept;

class Emitter {
 public:
  // `fn` has the translated-function signature (context, memory object, fault record,
  // entry_arg) and an entry block; the builder is positioned where lowering starts (the
  // register allocas go to the start of the entry block).
  Emitter(llvm::Function& fn, llvm::IRBuilder<>& builder, HelperLookup helpers);
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  llvm::IRBuilder<>& ir() { return b_; }
  llvm::LLVMContext& context() { return b_.getContext(); }
  llvm::Function& function() { return fn_; }

  // ---- entry parameters --------------------------------------------------------------------
  llvm::Value* ctx_ptr() const { return ctx_; }
  llvm::Value* mem_object() const { return mem_; }
  llvm::Value* mem_fault() const { return fault_; }
  llvm::Value* page_table() const { return entry_arg_; }

  // The address of the context byte at `offset` (an i8 GEP on the context pointer).
  llvm::Value* context_field(uint32_t offset);
  llvm::Value* load_context_u32(uint32_t offset);
  void store_context_u32(uint32_t offset, llvm::Value* v);

  // Defines every register variable from the context's register words (the shapes' entry); each
  // load is listed in entry_loads for the floating-point cut.
  void define_registers_from_context();
  std::vector<EntryLoad> entry_loads;
  // Stores every register variable into the context's register words (the shapes' exits).
  void store_registers_to_context();

  // ---- registers ---------------------------------------------------------------------------
  // The register's value at the start of the current cycle (number taken modulo 32).
  llvm::Value* read_reg(unsigned side, unsigned reg);
  // Queues `value` for (side, reg) due at cycle + delay + 1, predicated when `pred` is set;
  // returns the due cycle. Never defines the variable itself.
  uint64_t write_reg(uint64_t cycle, unsigned side, unsigned reg, uint64_t delay, llvm::Value* value,
                     llvm::Value* pred);
  // Inserts a write at the head of the queue (the CALLP return address), due at cycle + 1, so
  // that it lands before any other write to that register in the same cycle.
  void write_reg_first(uint64_t cycle, unsigned reg_index, llvm::Value* value, llvm::Value* pred);
  // Lands, in queue order, every queued write due at `cycle`; the others keep their order.
  void land_due_writes(uint64_t cycle);
  const std::vector<PendingRec>& pending() const { return pending_; }
  std::vector<PendingRec>& pending() { return pending_; }
  // The writes still in flight when the code leaves after the landing of `cycle`, in queue
  // order. Each must be due after it: one that is not was passed over by the landings and would
  // reach the CPU with a due cycle at or before its base (rebased, about 2^32 cycles late), so
  // the exit is refused with the register and both cycles.
  std::expected<std::vector<PendingRec>, std::string> pending_at_exit(uint64_t cycle) const;
  // Bit i: a write to register i has landed.
  uint64_t written_mask() const { return written_mask_; }
  // The variable of register index i (0..63): the shapes' entry defines it, loops read it at
  // their head.
  llvm::AllocaInst* reg_var(unsigned i) const { return regs_[i & 63]; }

  // The condition under which a slot with predicate (z, creg) runs: none when unconditional
  // (z = 2, or creg outside 1..6), else an i1.
  llvm::Value* pred_value(uint8_t z, uint8_t creg);

  // ---- constants and small helpers ---------------------------------------------------------
  llvm::Value* iconst32(uint32_t v) { return b_.getInt32(v); }
  llvm::Value* iconst64(uint64_t v) { return b_.getInt64(v); }
  llvm::Value* sext64(llvm::Value* v) { return b_.CreateSExt(v, b_.getInt64Ty()); }
  llvm::Value* zext64(llvm::Value* v) { return b_.CreateZExt(v, b_.getInt64Ty()); }
  llvm::Value* zext32(llvm::Value* cond) { return b_.CreateZExt(cond, b_.getInt32Ty()); }
  llvm::Value* trunc32(llvm::Value* v) { return b_.CreateTrunc(v, b_.getInt32Ty()); }
  // Signed clamp of an i64 to [lo, hi].
  llvm::Value* clamp_i64(llvm::Value* v, int64_t lo, int64_t hi);

  // ---- helper calls ------------------------------------------------------------------------
  // Calls a declared helper with `args`; its result, or null for a void helper. A helper that
  // is not declared is a broken invariant of the driver and stops the program.
  llvm::Value* call_helper(std::string_view name, llvm::ArrayRef<llvm::Value*> args);
  // While set, helper calls go through a thunk of the module that keeps every register (the
  // preserve_all convention): set on the cold miss paths of the direct accesses, so that a call
  // there which almost never runs does not make the hot path spill the values it keeps in
  // registers around it.
  bool keep_registers_in_calls = false;
  // The call under `cond` (category Guarded): it runs only where cond holds, and its result is
  // 0 elsewhere (`ret` gives the result type, null for none). Other categories call plainly.
  // The callee is a memory routine: its fault is tested right after the call.
  llvm::Value* call_helper_guarded(CallCategory category, llvm::Value* cond, std::string_view name,
                                   llvm::ArrayRef<llvm::Value*> args, llvm::Type* ret);
  // Branches to fault_block when the fault record's first word is set; continues in a new block.
  void check_mem_fault();
  const std::array<uint32_t, 5>& helper_calls() const { return helper_calls_; }
  // The helper calls, then the direct-memory counters, as CallCount numbers them.
  std::array<uint32_t, kCallCounts> call_counts() const;
  // Whether a memory routine was called since the last clear whose fault is still to be tested
  // (one called before the shape set its fault block).
  bool mem_helper_called() const { return mem_helper_called_; }
  void clear_mem_helper_called() { mem_helper_called_ = false; }

  // The block a faulting memory helper leads to; owned by the shape emitter.
  llvm::BasicBlock* fault_block = nullptr;

  // ---- the slot being lowered and the exit variables ---------------------------------------
  uint32_t slot_pc = 0;
  llvm::AllocaInst* next_pc() const { return next_pc_; }
  llvm::AllocaInst* exit_fallthrough() const { return exit_fallthrough_; }
  llvm::AllocaInst* taken() const { return taken_; }
  llvm::AllocaInst* stage_marks() const { return stage_marks_; }
  llvm::AllocaInst* pend_branch_due() const { return pend_branch_due_; }
  llvm::AllocaInst* pend_branch_target() const { return pend_branch_target_; }
  llvm::AllocaInst* pend_branch_pc() const { return pend_branch_pc_; }
  llvm::AllocaInst* dyn_cycles() const { return dyn_cycles_; }
  llvm::AllocaInst* dyn_slots() const { return dyn_slots_; }

  // A fresh variable of `type` in the entry block (promoted by mem2reg).
  llvm::AllocaInst* new_variable(llvm::Type* type, const char* name);

  // ---- float lowering ----------------------------------------------------------------------
  // Inline single-precision arithmetic (else the xlf_ routines), and inline double-precision
  // arithmetic, which needs the single-precision switch too. From the levers; a test may change
  // them before lowering.
  bool inline_sp_float = true;
  bool inline_dp_float = true;
  // The NaN flag of the deopt exit: set by the shape emitter (an i32 variable holding 0 or 1,
  // and the block to leave through when it is 1) only where the levers and the shape allow it.
  // While `nan_flagging` holds, an inline float result is not given the C674x NaN pattern: its
  // NaN sets the flag instead and each such check is listed in `nan_checks`. A store through a
  // routine clears `nan_flagging` (a later NaN could no longer be rolled back).
  llvm::AllocaInst* nan_flag = nullptr;
  llvm::BasicBlock* nan_exit = nullptr;
  bool nan_flagging = true;
  bool nan_check_emitted = false;
  std::vector<NanCheck> nan_checks;
  // Branches to nan_exit when a NaN check has been emitted and the flag is set; continues in a
  // new block. Nothing without a flag or before the first check.
  void test_nan_flag();

  // ---- the float census ------------------------------------------------------------------
  // While `taint_on` (the census lever) holds, inline float results are tainted values; the
  // census counts the float operations, the registers that hold a tainted value, and how often
  // tainted values are used: `taint_reg_reads` every read of a tainted register (the upper
  // bound), `taint_value_uses` the tainted values so read (the lower bound). A read whose value
  // is only written on to another register is a move, no use: the destination is tainted and
  // the counts stay.
  bool taint_on = false;
  // Marks `v` (an inline float result) tainted and counts the operation.
  void note_float_result(llvm::Value* v);
  // Marks `part` tainted when `whole` is (the words of a double result).
  void taint_like(llvm::Value* part, llvm::Value* whole);
  bool tainted(llvm::Value* v) const;
  uint64_t taint_mask() const { return taint_mask_; }
  uint32_t float_binops() const { return float_binops_; }
  uint32_t taint_reg_reads() const { return static_cast<uint32_t>(taint_reads_.size()); }
  uint32_t taint_value_uses() const { return static_cast<uint32_t>(tainted_uses_.size()); }

  // ---- direct host memory ------------------------------------------------------------------
  // With a bake and a deopt exit, loads and stores whose guest address lies inside a raw range
  // reach host memory in place (found through the page table at entry_arg); a miss leaves
  // through `deopt_exit` (after writing the miss pc and descriptor) or calls the routine in a
  // cold block, as `journal_mode` and the flags below decide. Every direct store is journalled
  // first; a full journal leaves through `deopt_exit`. Without a bake every access calls its
  // routine.
  // Arms direct memory for the function being emitted when `bake` has a page table: returns the
  // deopt block (the caller emits its body) that misses and a full journal leave through, else
  // null and every access calls its routine.
  llvm::BasicBlock* arm_direct_memory(const MemrawBake* bake, std::span<const uint32_t> denied, uint8_t mode,
                                      bool loops);
  const MemrawBake* memraw = nullptr;
  llvm::BasicBlock* deopt_exit = nullptr;
  // The store journal as direct stores see it. Once direct stores are armed, its count lives in
  // a variable as the byte offset of the next entry (so that it stays in a register from store
  // to store, and the entries of a run of stores are addressed from one base with constant
  // displacements), and its address and capacity are read once at entry, since a run never
  // moves or resizes its journal; the context's count is brought up to date before every call
  // (the store routines journal through it) and return, and read back after every call
  // (`seal_journal`). Unarmed, each of these reads or writes the context's words.
  llvm::Value* journal_used();
  llvm::Value* journal_address();
  // The next entry's byte offset (i64), its setter, and the capacity in bytes.
  llvm::Value* journal_cursor();
  void set_journal_cursor(llvm::Value* offset);
  llvm::Value* journal_capacity_bytes();
  // Journal entries that a check made earlier on every path to here still holds room for
  // (reserve_region_journal): a direct store journals into them without a check of its own. A
  // call of a routine that may store ends the reservation, since it journals through the context.
  uint32_t journal_room = 0;
  // Run once the function is emitted: the context's count around every call and return.
  void seal_journal();
  // The direct accesses of the loop kernel being lowered whose whole range was checked before
  // the kernel (precheck_kernel_accesses): where `ok` holds, the access at `pc` lies inside the
  // region whose host delta is `delta` on every trip, and skips the page table.
  struct PrecheckedAccess {
    uint32_t pc = 0;
    llvm::Value* ok = nullptr;     // i1
    llvm::Value* delta = nullptr;  // i64
  };
  std::vector<PrecheckedAccess> prechecked;
  // The loads and stores of the linear region being lowered that the plan expects to be made from
  // one value of a base register (plan_access_windows): the span they cover together is checked
  // against one raw region when the first of them is lowered, and each takes the span's host
  // address plus its offset where the check held and its address is the one the plan expects,
  // skipping the page table.
  // The plan is a guess and the test at each access is not: an access whose address is another
  // looks itself up as usual.
  struct AccessWindow {
    bool is_store = false;       // a member stores: the span is checked against the store limit
    uint32_t length = 0;         // bytes from the window's low end
    uint32_t align_mask = 0;     // the low end's alignment the members need: low & mask == residue
    uint32_t align_residue = 0;
    std::vector<std::pair<uint32_t, uint32_t>> members;  // pc, its address less the low end
    llvm::Value* low = nullptr;       // i32, set by the first member lowered
    llvm::Value* ok = nullptr;        // i1
    llvm::Value* host_low = nullptr;  // i64: the low end's host address where `ok` holds
  };
  std::vector<AccessWindow> windows;
  llvm::Value* memraw_table = nullptr;  // i64: the page table's address; entry_arg when null
  std::vector<uint32_t> denied_pcs;    // accesses of these pcs always call the routines
  uint8_t journal_mode = 3;            // 3: direct stores are journalled (the only mode that stores directly)
  bool journal_stores = true;
  bool loops_to_header = false;        // the shape branches back to its own head
  bool direct_predicated_loads = true;
  bool direct_predicated_stores = true;
  bool direct_after_store = true;
  bool store_emitted = false;          // a store was lowered (direct or through a routine)
  bool shim_store = false;             // a store went through a routine
  uint32_t access_index = 0;           // numbers the direct-access sites in the miss descriptor
  uint32_t direct_accesses = 0;
  uint32_t direct_stores = 0;
  uint32_t mem_slow_calls = 0;

 private:
  void land_taint(unsigned i, llvm::Value* value);

  llvm::Function& fn_;
  llvm::IRBuilder<>& b_;
  HelperLookup lookup_;
  std::unordered_map<std::string, llvm::FunctionCallee> helper_imports_;
  // The thunk of `callee` (named `name`) that keeps every register, made in the module once.
  llvm::FunctionCallee register_keeping_thunk(std::string_view name, llvm::FunctionCallee callee);

  // The byte offset of a count's entry (count * 16, i64), and the count of an offset.
  static llvm::Value* entry_offset(llvm::IRBuilder<>& at, llvm::Value* count);
  static llvm::Value* entry_count(llvm::IRBuilder<>& at, llvm::Value* offset);
  llvm::AllocaInst* journal_cursor_ = nullptr;
  llvm::Value* journal_address_ = nullptr;
  llvm::Value* journal_capacity_bytes_ = nullptr;

  llvm::Value* ctx_ = nullptr;
  llvm::Value* mem_ = nullptr;
  llvm::Value* fault_ = nullptr;
  llvm::Value* entry_arg_ = nullptr;

  std::array<llvm::AllocaInst*, 64> regs_{};
  std::vector<PendingRec> pending_;
  uint64_t written_mask_ = 0;

  // The census: tainted value -> the value it stands for (a register read stands for the value
  // the register holds), the values used, the reads not yet found to be moves.
  std::unordered_map<const llvm::Value*, const llvm::Value*> tainted_values_;
  std::array<const llvm::Value*, 64> reg_taint_{};
  std::unordered_map<const llvm::Value*, uint32_t> tainted_uses_;  // value -> reads of it
  std::vector<std::pair<const llvm::Value*, unsigned>> taint_reads_;
  uint64_t taint_mask_ = 0;
  uint32_t float_binops_ = 0;

  std::array<uint32_t, 5> helper_calls_{};
  CallCategory call_category_ = CallCategory::ByName;
  bool mem_helper_called_ = false;
  void test_routine_fault();

  llvm::AllocaInst* next_pc_ = nullptr;
  llvm::AllocaInst* exit_fallthrough_ = nullptr;
  llvm::AllocaInst* taken_ = nullptr;
  llvm::AllocaInst* stage_marks_ = nullptr;
  llvm::AllocaInst* pend_branch_due_ = nullptr;
  llvm::AllocaInst* pend_branch_target_ = nullptr;
  llvm::AllocaInst* pend_branch_pc_ = nullptr;
  llvm::AllocaInst* dyn_cycles_ = nullptr;
  llvm::AllocaInst* dyn_slots_ = nullptr;
};

}  // namespace quimbo::translate
