// Region planning: what a translated straight region of C674x code would be, or why not.
//
// scan_region walks execute packets from a pc through the core's own fetch, decode and
// resolution, keeps a cycle-exact timeline of the register writes and branches the packets
// start, follows static branches when the environment lets it, and stops at the first thing it
// cannot or may not plan. It either returns a RegionPlan that ends at the last point where the
// region can be left cleanly, or declines with the Refusal that ended it. Planning only reads
// memory: it changes no core state, prints nothing and fails only with values.
//
// The packet and branch planners (plan_packet, plan_branch, classify_slot) are shared with the
// SPLOOP planners; the emitters walk a packet's slots in packet_slot_order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cpu/fetch/fetch.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/isa/insn.hpp"

namespace quimbo::cpu {
class MemoryMap;
}

namespace quimbo::translate {

// The hook's translation environment, in its field order.
struct TranslateEnv {
  std::set<uint32_t> intercepted;       // a branch into one of these is never followed
  uint64_t max_packets = 256;           // the most execute packets a region may hold
  uint64_t min_packets = 2;             // the fewest packets a plan that was cut back may keep
  uint32_t intercept_from = 0xFFFFFFFF; // a branch target at or above it is never followed
  uint8_t superblocks = 1;              // static branches may be followed
  uint8_t exits = 1;                    // a region may end in a branch that leaves it
  uint8_t env_switch_a = 1;             // the four switches of the levers, read by the SPLOOP
  uint8_t env_switch_b = 1;             // planners
  uint8_t env_switch_c = 1;
  uint8_t env_switch_d = 1;

  friend bool operator==(const TranslateEnv&, const TranslateEnv&) = default;
};

// The first host-call stub address of an effect world, and the firmware world's cut-off.
inline constexpr uint32_t kEffectInterceptFrom = 0xFFFFE000;
inline constexpr uint32_t kFirmwareInterceptFrom = 0xFFFFFFF0;

// The environment of an effect module's audio calls: the engine's retargeted entries as
// intercepted addresses, the region packet cap of the levers (else 256), stubs from 0xFFFFE000,
// superblocks and exits on, the four switches from the levers.
TranslateEnv audio_call_env(std::set<uint32_t> intercepted);

// The three levers the region scan reads, taken from the process's levers by default; tests and
// tools may plan under other settings.
struct ScanLevers {
  bool carry_predicated_pending = true;
  bool shadow_cut = true;
  bool shadow_branches = true;

  static ScanLevers current();
};

// ---- branch plans --------------------------------------------------------------------------

// Where a branch goes.
struct BranchTarget {
  enum class Kind : uint8_t { Static, Register };
  Kind kind = Kind::Static;
  uint32_t pc = 0;     // Static
  cpu::RegRef reg{};   // Register: the register read (after the cross path)

  static BranchTarget to(uint32_t pc) { return {Kind::Static, pc, {}}; }
  static BranchTarget in(cpu::RegRef r) { return {Kind::Register, 0, r}; }
  bool is_static() const { return kind == Kind::Static; }
  friend bool operator==(const BranchTarget&, const BranchTarget&) = default;
};

// When a branch is taken, apart from its predicate.
struct BranchCond {
  enum class Kind : uint8_t { Unconditional, CounterNonNegative };
  Kind kind = Kind::Unconditional;
  cpu::RegRef reg{};  // CounterNonNegative: taken while this register is not negative

  friend bool operator==(const BranchCond&, const BranchCond&) = default;
};

// What the branch does to its own delay slots.
struct ExitShadow {
  enum class Kind : uint8_t { Shadow, Call };
  Kind kind = Kind::Shadow;
  uint8_t idle = 0;     // Shadow: idle delay-slot cycles the branch itself inserts (at most 5)
  cpu::RegRef link{};   // Call: the register that receives the return pc (A3 or B3)
  uint32_t ret_pc = 0;  // Call: the return pc (the pc after the five implied NOP packets)

  static ExitShadow shadow(uint8_t idle) { return {Kind::Shadow, idle, {}, 0}; }
  static ExitShadow call(cpu::RegRef link, uint32_t ret_pc) { return {Kind::Call, 5, link, ret_pc}; }
  bool is_call() const { return kind == Kind::Call; }
  friend bool operator==(const ExitShadow&, const ExitShadow&) = default;
};

// A branch that leaves the region (or, inside the shadow planners, any planned branch).
struct ExitBranch {
  BranchTarget target;
  uint32_t fallthrough_pc = 0;            // where execution continues when it is not taken
  BranchCond cond;
  std::optional<cpu::RegRef> decrement;   // the counter the same instruction decrements (BDEC)
  ExitShadow form;

  friend bool operator==(const ExitBranch&, const ExitBranch&) = default;
};

// Why a branch was not followed but ends the region.
enum class ExitRefusal : uint8_t { Dynamic, SuperblocksOff, Intercepted, Conditional, Predicated };

// The word of an exit refusal in tags: "dynamic", "superblocks-off", ...
const char* exit_refusal_word(ExitRefusal r);

// ---- slot exits ----------------------------------------------------------------------------

// Not a branch, or a branch whose effect is cut off.
struct Normal {
  friend bool operator==(const Normal&, const Normal&) = default;
};
// A static branch that the region follows: it continues at the target after the branch lands.
struct AbsorbedBranch {
  ExitShadow form;
  friend bool operator==(const AbsorbedBranch&, const AbsorbedBranch&) = default;
};
// The region ends while this branch is still in flight; it lands due_rel cycles after the
// region's last cycle (a redirect in flight).
struct PendingBranch {
  ExitBranch branch;
  uint32_t due_rel = 0;
  friend bool operator==(const PendingBranch&, const PendingBranch&) = default;
};

// How a slot's branch, if it is one, leaves: Normal, AbsorbedBranch, ExitBranch (the branch
// that leaves the region) or PendingBranch.
using RegionExit = std::variant<Normal, AbsorbedBranch, ExitBranch, PendingBranch>;

// ---- refusals ------------------------------------------------------------------------------

// How a scan ended at a branch.
struct RegionEnd {
  enum class Kind : uint8_t { Ender, InFlight, ShadowBranch, ShadowCut, BoundarySplit, ShadowResidual, Exit };
  Kind kind = Kind::Ender;
  uint16_t residual = 0;                       // ShadowResidual: writes still in flight
  ExitRefusal refusal = ExitRefusal::Dynamic;  // Exit: why the exit branch was not followed

  static RegionEnd of(Kind k) { return {k, 0, ExitRefusal::Dynamic}; }
  static RegionEnd shadow_residual(uint16_t n) { return {Kind::ShadowResidual, n, ExitRefusal::Dynamic}; }
  static RegionEnd exit(ExitRefusal r) { return {Kind::Exit, 0, r}; }
  friend bool operator==(const RegionEnd&, const RegionEnd&) = default;
};

// Why a scan stopped.
struct Refusal {
  enum class Kind : uint8_t { Branch, Sploop, Predicated, ProtectedLoad, Unsupported, DecodeGap, FetchFault, Cap };
  Kind kind = Kind::Cap;
  uint32_t pc = 0;               // every kind but Cap
  RegionEnd why;                 // Branch
  const char* mnemonic = "";     // Unsupported: a static text (the instruction's mnemonic)

  static Refusal branch(uint32_t pc, RegionEnd why) { return {Kind::Branch, pc, why, ""}; }
  static Refusal at(Kind k, uint32_t pc) { return {k, pc, {}, ""}; }
  static Refusal unsupported(uint32_t pc, const char* mnemonic) { return {Kind::Unsupported, pc, {}, mnemonic}; }
  static Refusal cap() { return {Kind::Cap, 0, {}, ""}; }
  friend bool operator==(const Refusal& a, const Refusal& b);
};

// The short tag: "branch" with its end's suffix (":in-flight", ":exit:dynamic", ...), "sploop",
// "predicated", "protected-load", "unsupported:<mnemonic>", "decode-gap", "fetch-fault", "cap".
std::string refusal_tag(const Refusal& r);
// "residual {} vs cap 16" for a ShadowResidual end; nothing otherwise (diagnostics only).
std::optional<std::string> residual_note(const Refusal& r);

// Why a SPLOOP planner did not take a branch (the SPLOOP refusals carry it; the region scan
// never produces it).
struct BranchWhy {
  enum class Kind : uint8_t { Missing, SecondBranch, NotStatic, PredMismatch, TargetMismatch, Straddle, NoLaunch, RilcSpent };
  Kind kind = Kind::Missing;
  uint32_t packet = 0;  // Straddle: the packet number
  // RilcSpent:
  uint32_t launches = 0;
  uint32_t rilc = 0;
  uint32_t last_launch = 0;
  uint32_t pass_exit = 0;
  std::optional<uint32_t> early;

  friend bool operator==(const BranchWhy&, const BranchWhy&) = default;
};

// ---- planned code --------------------------------------------------------------------------

// One slot as planned: its resolved instruction, its exit role and its fetch attributes (pc,
// word, size, compact-header bits, the protected-packet bit, the parallel bit).
struct PlannedSlot {
  cpu::ResolvedInsn insn;
  RegionExit exit = Normal{};
  cpu::FetchSlot fetch;

  uint32_t pc() const { return fetch.pc; }
  uint32_t word() const { return fetch.word; }
};

// A packet's branch plan.
struct PacketBranch {
  enum class Kind : uint8_t { None, Absorb, Exit, Stop };
  Kind kind = Kind::None;
  std::size_t slot = 0;                       // index of the branch slot in the packet
  ExitBranch branch;                          // target, condition, decrement, shadow
  ExitRefusal why = ExitRefusal::Dynamic;     // Exit: why the branch is not followed
};

struct PlannedPacket {
  std::vector<PlannedSlot> slots;  // at most 14, program order; none for an implied NOP packet
  PacketBranch branch;
  uint32_t pc = 0;
  uint32_t next_pc = 0;            // the fall-through pc
  uint32_t cycles = 1;             // 1 + the packet's extra cycles
  bool protected_load = false;     // a load in a protected fetch packet (4 stall cycles)
};

struct RegionPlan {
  std::vector<PlannedPacket> packets;  // execution order
  Refusal stopped_by;                  // what ended the scan (kept when the plan was cut back)
  uint32_t entry_pc = 0;
  uint32_t exit_pc = 0;                // where straight-line execution continues after the region
  uint32_t cycles = 0;                 // static cycles from entry to the exit point
  uint32_t absorbed = 0;               // slots whose exit is AbsorbedBranch
};

// A branch already in flight when a region is entered.
struct EntryBranch {
  uint64_t due = 0;      // cycles from the region's start
  uint32_t target = 0;
};

// What a slot is to the planners.
struct SlotClass {
  enum class Kind : uint8_t { Plain, Branch, Sploop, PredicatedIdle, ProtectedLoad, Unsupported };
  Kind kind = Kind::Plain;
  uint32_t pc = 0;
  const char* mnemonic = "";  // Unsupported
};

// ---- operations ----------------------------------------------------------------------------

// Plans the region at pc. On none, `refusal` holds why the scan declined.
std::optional<RegionPlan> scan_region(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env,
                                      std::optional<EntryBranch> entry, std::optional<Refusal>& refusal,
                                      const ScanLevers& levers = ScanLevers::current());

// Plans the execute packet at pc.
std::expected<PlannedPacket, Refusal> plan_packet(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env);

// The absorb or exit plan of a branch instruction at pc (its `slot` is left 0), or none when
// it cannot be planned (an exit with exits off, or a branch of no plannable form).
std::optional<PacketBranch> plan_branch(const cpu::MemoryMap& mem, uint32_t pc, const cpu::ResolvedInsn& insn,
                                        const TranslateEnv& env);

// The planners' class of a resolved instruction at pc in a fetch packet with PROT = prot.
SlotClass classify_slot(uint32_t pc, bool prot, const cpu::ResolvedInsn& insn);

// The order in which a packet's slots are lowered: the core's execution order for the packet,
// program order when the core reports none.
std::vector<std::size_t> packet_slot_order(const PlannedPacket& packet);

// The static figures of a plan that units and drivers read.
std::size_t plan_slot_count(const RegionPlan& plan);
bool has_pending_branch(const RegionPlan& plan);
bool has_exit_branch(const RegionPlan& plan);

}  // namespace quimbo::translate
