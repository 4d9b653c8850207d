#include "translate/plan/sploop_fire.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/mem/memory_map.hpp"
#include "translate/plan/slot_timing.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_slots.hpp"

namespace quimbo::translate {
namespace {

namespace sr = sploop_refusal;
using namespace sploop_slots;

// A branch lands this many cycles after the cycle its packet issues in.
constexpr uint32_t kBranchLanding = 6;
// The cycles a protected load stalls its packet (the core's protection stall).
constexpr uint32_t kProtectionStall = 4;

SpLoopBodyRow idle_row(uint32_t pc) {
  SpLoopBodyRow row;
  row.kind = SpLoopBodyRow::kIdle;
  row.row_pc = pc;
  return row;
}

SploopRefusal landing(BranchWhy::Kind kind, uint32_t at, uint32_t packet = 0) {
  BranchWhy why;
  why.kind = kind;
  why.packet = packet;
  return sr::FireLanding{why, at};
}

// The branch of the window, once read.
struct WindowBranch {
  std::size_t row = 0;   // the row of its packet
  std::size_t slot = 0;  // its slot in that row
  ExitBranch branch;
};

}  // namespace

std::expected<SpLoopFire, SploopRefusal> plan_sploop_fire(const cpu::MemoryMap& mem, const FireRequest& q,
                                                          const TranslateEnv& env, bool early_fires) {
  auto body = scan_sploop_body(mem, q.body_pc, env);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->rows.size() != q.dynlen || body->fstgfcyc != q.fstgfcyc || body->next_pc != q.resume_pc)
    return std::unexpected(malformed("fire-body-shape", q.body_pc));
  if (q.cond.creg < 1 || q.cond.creg > 6) return std::unexpected(malformed("fire-pred-reg", q.pc));
  const uint8_t cond_reg = cpu::kPredRegIndex[q.cond.creg];

  SpLoopFire fire;
  fire.body = std::move(body->rows);
  fire.ii = q.ii;
  fire.guard = q.cond;
  std::vector<SpLoopBodyRow>& rows = fire.rows;
  std::vector<uint32_t> cond_writes;  // the cycles in which a window slot writes the condition register
  std::optional<uint32_t> spmaskr;
  std::optional<WindowBranch> branch;
  uint64_t land = 0;  // the branch's landing, once read
  uint32_t pc = q.pc;
  uint32_t packets = 0;
  while (!branch || rows.size() < land) {
    if (rows.size() > kMaxFireRows) return std::unexpected(malformed("fire-runaway", pc));
    const auto packet = cpu::fetch_execute_packet(mem, pc);
    if (!packet) return std::unexpected(malformed("fire-fetch", pc));
    SpLoopBodyRow row;
    row.kind = SpLoopBodyRow::kPacket;
    row.packet_pc = pc;
    row.row_pc = pc;
    uint32_t delay = 0;
    bool protected_load = false;
    std::optional<WindowBranch> here;
    const uint32_t cycle = uint32_t(rows.size());
    for (const cpu::FetchSlot& slot : packet->slots) {
      if (!mem.range_mapped(slot.pc, slot.size)) return std::unexpected(malformed("fire-unmapped-slot", slot.pc));
      const auto insn = cpu::decode_slot(slot);
      if (!insn) return std::unexpected(malformed("fire-decode", slot.pc));
      if (insn->op.is<cpu::op::SpLoop>() || insn->op.is<cpu::op::SpKernel>()) return std::unexpected(sr::FireExtraControl{});
      if (const auto* m = insn->op.get_if<cpu::op::SpMask>()) {
        // A plain SPMASK masks replays of the packet it is recorded in; fetched here it does nothing.
        if (!m->reload) continue;
        if (spmaskr) return std::unexpected(sr::FireExtraControl{});
        spmaskr = cycle;
        continue;
      }
      const cpu::ResolvedInsn r = cpu::resolve_insn(*insn, slot.pc, slot.word);
      if (r.unimplemented()) return std::unexpected(malformed("fire-decode", slot.pc));
      // The fired pass counts its launches in ILC and the plan counts them by time: a window
      // that moves ILC or RILC is left to the interpreter.
      if (names_control_reg(r.op, kRilc) || names_control_reg(r.op, kIlc))
        return std::unexpected(sr::UnsupportedOp{r.text});
      if (r.op.is<cpu::op::Nop>()) {
        delay = std::max(delay, slot_timing(r).idle);
        continue;
      }
      const SlotClass cls = classify_slot(slot.pc, slot.prot != 0, r);
      PlannedSlot planned = plain_slot(r, slot);
      switch (cls.kind) {
        case SlotClass::Kind::Plain: break;
        case SlotClass::Kind::ProtectedLoad: protected_load = true; break;
        case SlotClass::Kind::Branch: {
          if (branch || here) return std::unexpected(landing(BranchWhy::Kind::SecondBranch, slot.pc));
          const bool displacement = r.op.is<cpu::op::BDisp>() || r.op.is<cpu::op::BNopDisp>();
          const auto plan = displacement ? plan_branch(mem, slot.pc, r, env) : std::nullopt;
          if (!plan || !plan->branch.target.is_static() || plan->branch.form.is_call() || plan->branch.decrement ||
              plan->branch.cond.kind != BranchCond::Kind::Unconditional)
            return std::unexpected(landing(BranchWhy::Kind::NotStatic, slot.pc));
          if (r.pred_z != q.cond.z || r.pred_creg != q.cond.creg)
            return std::unexpected(landing(BranchWhy::Kind::PredMismatch, slot.pc));
          if (plan->branch.target.pc != q.resume_pc)
            return std::unexpected(landing(BranchWhy::Kind::TargetMismatch, slot.pc));
          here = WindowBranch{cycle, 0, plan->branch};
          here->slot = row.slots.size();
          break;
        }
        default: return std::unexpected(sr::UnsupportedOp{cls.mnemonic != nullptr && *cls.mnemonic ? std::string(cls.mnemonic) : r.text});
      }
      for (const cpu::RegRef& d : cpu::dest_regs(r.op))
        if (static_cast<uint8_t>(d.side) * 32 + (d.reg & 31) == cond_reg) cond_writes.push_back(cycle);
      delay = std::max(delay, slot_timing(r).idle);
      row.slots.push_back({std::move(planned), false});
    }
    if (protected_load) {
      if (delay != 0 || here) return std::unexpected(sr::ProtectedLoad{});
      delay = kProtectionStall;
    }
    const uint64_t end = uint64_t(cycle) + 1 + delay;
    if (here) {
      branch = here;
      land = uint64_t(cycle) + kBranchLanding;
    }
    if (branch && end > land) return std::unexpected(landing(BranchWhy::Kind::Straddle, pc, packets));
    rows.push_back(std::move(row));
    for (uint32_t k = 0; k < delay; ++k) rows.push_back(idle_row(pc));
    pc = packet->next_pc;
    ++packets;
  }
  const uint32_t fallthrough = pc;

  // The pass the SPMASKR launches: from X + 1, every ii cycles, RILC launches.
  if (!spmaskr) return std::unexpected(sr::FireNoMaskR{});
  const uint32_t x = *spmaskr;
  if (q.ii == 0 || land <= uint64_t(x) + 1) return std::unexpected(landing(BranchWhy::Kind::NoLaunch, x));
  const uint64_t passes = (land - x - 1 + q.ii - 1) / q.ii;
  const auto written_before = [&](uint64_t cycle) {
    return std::any_of(cond_writes.begin(), cond_writes.end(), [&](uint32_t c) { return c < cycle; });
  };
  fire.fire_start = x;
  if (passes < q.rilc) {
    // The reload still runs when the branch lands: the branch must read the condition the
    // reload read, whichever of the two comes first.
    if (written_before(std::max<uint64_t>(branch->row, x))) return std::unexpected(sr::FirePredDef{});
    PlannedSlot& slot = rows[branch->row].slots[branch->slot].slot;
    ExitBranch b = branch->branch;
    b.fallthrough_pc = fallthrough;
    slot.exit = b;
    fire.fire_end = uint32_t(rows.size());
    fire.resume_pc = q.resume_pc;
    return fire;
  }

  // An early fire: the pass ends at E before the branch lands; the window is cut at the last
  // packet that begins from X + 2 up to E or the branch's cycle.
  if (written_before(x)) return std::unexpected(sr::FirePredDef{});
  const uint64_t pass_end = std::min<uint64_t>(uint64_t(x) + 1 + uint64_t(q.rilc) * q.ii, 0xFFFFFFFFu);
  const auto cut = last_run_start(rows, x, std::size_t(pass_end), branch->row);
  if (!early_fires || !cut) {
    BranchWhy why;
    why.kind = BranchWhy::Kind::RilcSpent;
    why.launches = uint32_t(passes);
    why.rilc = q.rilc;
    why.last_launch = x;
    why.pass_exit = uint32_t(pass_end);
    return std::unexpected(sr::FireLanding{why, x});
  }
  const std::size_t k = *cut;
  fire.resume_pc = k < rows.size() ? rows[k].row_pc : fallthrough;
  rows.resize(k);
  fire.fire_end = uint32_t(k);
  fire.early = true;
  return fire;
}

}  // namespace quimbo::translate
