/*
 * Lays out a SPLOOP body, and the packets that run behind the loop, as rows of one cycle each: a
 * packet's own row, then one idle row for each extra cycle it takes. The body scan is the base of
 * the other two planners: the reload planner compares its result with a descriptor, and the cruise
 * planner builds a second row list behind it, which may carry one branch in flight. Because a
 * row's index is its cycle, limits, landings and launch counts are all worked out from row counts.
 * Refusals come back as values, and the queries at the end read finished rows.
 */
#include "translate/plan/sploop_body.hpp"

#include <algorithm>
#include <variant>

#include "cpu/fetch/fetch.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/mem/memory_map.hpp"
#include "translate/plan/slot_timing.hpp"
#include "translate/plan/sploop_slots.hpp"

namespace quimbo::translate {
namespace {

namespace sr = sploop_refusal;
using namespace sploop_slots;

// The cycles a protected load stalls its packet (the core's protection stall).
constexpr uint32_t kProtectionStall = 4;

// Carries the pc of the packet that causes the wait, so run_boundary sees no change of row_pc and
// keeps the packet and its idle rows in one run.
SpLoopBodyRow idle_row(uint32_t pc) {
  SpLoopBodyRow row;
  row.kind = SpLoopBodyRow::kIdle;
  row.row_pc = pc;
  return row;
}

}  // namespace

// ---- body scan -----------------------------------------------------------------------------

std::expected<SpLoopBody, SploopRefusal> scan_sploop_body(const cpu::MemoryMap& mem, uint32_t pc,
                                                          const TranslateEnv& env) {
  SpLoopBody body;
  for (;;) {
    // Tested before each packet, which also ends the scan when no SPKERNEL turns up, since each
    // pass adds at least one row. The SPKERNEL packet adds exactly one row, so a returned body
    // never exceeds kMaxBodyRows.
    if (body.rows.size() >= kMaxBodyRows) return std::unexpected(sr::BodyTooLong{});
    // The core's own decoding of the packet: resolved slots and the SPMASK-masked bitmap.
    const auto decoded = cpu::decode_packet(mem, pc);
    if (!decoded) return std::unexpected(malformed("body-fetch", pc));
    const cpu::DecodedPacket& p = **decoded;

    // A first pass over the whole packet, so that the SPKERNEL is known, wherever it stands,
    // before the second pass's idle and stall cycles are judged.
    bool kernel = false;
    uint32_t field = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const cpu::FetchSlot& slot = p.slots[i];
      if (!mem.range_mapped(slot.pc, slot.size)) return std::unexpected(malformed("body-unmapped-slot", slot.pc));
      const cpu::ResolvedInsn& r = p.insns[i];
      if (r.unimplemented()) return std::unexpected(malformed("body-decode", slot.pc));
      if (const auto* m = r.op.get_if<cpu::op::SpMask>(); m && m->reload) return std::unexpected(sr::MaskR{});
      if (const auto* k = r.op.get_if<cpu::op::SpKernel>()) {
        kernel = true;
        field = k->fstgfcyc;
      }
    }

    SpLoopBodyRow row;
    row.kind = SpLoopBodyRow::kPacket;
    row.packet_pc = pc;
    row.row_pc = pc;
    row.masked = p.masked;
    uint32_t extra = 0;
    bool protected_load = false;
    unsigned branches = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const cpu::FetchSlot& slot = p.slots[i];
      const cpu::ResolvedInsn& r = p.insns[i];
      // A SPLOOP inside a body would wait for this loop to retire before it starts: the core
      // then stops issuing the body, which no plan follows.
      if (r.op.is<cpu::op::SpLoop>()) return std::unexpected(malformed("body-sploop", slot.pc));
      // These two only steer the loop buffer: their effect is already held in kernel, field and
      // p.masked, so they get no slot in the row.
      if (r.op.is<cpu::op::SpKernel>() || r.op.is<cpu::op::SpMask>()) continue;
      if (names_control_reg(r.op, kRilc)) return std::unexpected(sr::UnsupportedOp{r.text});
      const SlotClass cls = classify_slot(slot.pc, slot.prot != 0, r);
      switch (cls.kind) {
        // The load is kept as an ordinary slot; only the flag is added, so several protected loads
        // in one packet still cost a single stall.
        case SlotClass::Kind::ProtectedLoad: protected_load = true; [[fallthrough]];
        case SlotClass::Kind::Plain:
          // Mask bits count positions in the packet, skipped SPKERNEL and SPMASK slots included,
          // so i is used and not the index in row.slots. With masked = 0b100 only the packet's
          // third slot is marked. Slots from 16 on count as unmasked.
          row.slots.push_back({plain_slot(r, slot), i < 16 && ((p.masked >> i) & 1u) != 0});
          break;
        case SlotClass::Kind::Branch:
          return std::unexpected(
              branch_in_body("body", refused_branch_end(mem, r, branches++ > 0, env), slot.pc));
        default: return std::unexpected(sr::UnsupportedOp{r.text});
      }
      // The slots issue together, so the longest wait decides: idle counts of 0 and 3 give 3 extra
      // cycles, four rows in all.
      extra = std::max(extra, slot_timing(r).idle);
    }
    if (protected_load) {
      // A stall is planned only when it is the packet's sole extra time. Such a packet then takes
      // five rows, its own and four idle ones.
      if (extra != 0 || kernel) return std::unexpected(sr::ProtectedLoad{});
      extra = kProtectionStall;
    }
    // The buffer's body ends with the SPKERNEL packet's own row: the core fixes the body length
    // when that packet issues, so idle cycles it would add are no rows of the body, yet they
    // still hold up the fetch behind the loop. No plan follows that.
    if (kernel && extra != 0) return std::unexpected(malformed("body-kernel-idle", pc));
    body.rows.push_back(std::move(row));
    for (uint32_t k = 0; k < extra; ++k) body.rows.push_back(idle_row(pc));
    if (kernel) {
      body.fstgfcyc = field;
      body.next_pc = p.next_pc;
      return body;
    }
    pc = p.next_pc;
  }
}

// ---- reload-park ---------------------------------------------------------------------------

bool park_admissible(const cpu::ReloadDescriptor& d) {
  // Comes first, so that a zero resume_in is refused even when the pass has ended.
  if (d.resume_in == 0) return false;
  if (d.pass_ended != 0) return true;
  // The launches still to come start inside the span; widened, so no sum wraps into it.
  if (d.next_boundary < d.t) return false;
  // Cycles from t to the last launch still ahead. With ii 4, ahead 2, t 10 and next_boundary 13
  // this is 8 + 3 = 11, so resume_in must be at least 12; 11 is refused. The test above keeps the
  // difference from going below zero.
  const uint64_t end = uint64_t{d.ii} * d.ahead + (d.next_boundary - d.t);
  return end < d.resume_in;
}

// Scans the body afresh and accepts it only if its length, its SPKERNEL field and the pc behind it
// all match the descriptor. A mismatch and an inadmissible park give the same "reload-shape"
// refusal.
std::expected<SpLoopPark, SploopRefusal> plan_reload_body(const cpu::MemoryMap& mem,
                                                          const cpu::ReloadDescriptor& descriptor) {
  auto body = scan_sploop_body(mem, descriptor.body_pc);
  if (!body) return std::unexpected(std::move(body.error()));
  const bool same = body->rows.size() == descriptor.dynlen && body->fstgfcyc == descriptor.fstgfcyc &&
                    body->next_pc == descriptor.resume_pc;
  if (!same || !park_admissible(descriptor)) return std::unexpected(malformed("reload-shape", descriptor.body_pc));
  return SpLoopPark{std::move(body->rows), descriptor};
}

// ---- cruise --------------------------------------------------------------------------------

uint64_t extra_launches(const CruiseRequest& r, uint32_t window) {
  if (r.ii == 0 || r.mode != CruiseRequest::kLaunching || r.extra_first < r.origin) return 0;
  // Signed, so that a window ending before extra_first gives a negative reach and no launches,
  // where an unsigned difference would wrap to a huge count.
  const int64_t reach = int64_t{r.origin} + window - r.extra_first;
  if (reach <= 0) return 0;
  // Rounds up to count the starts strictly inside the window. With origin 10, window 12,
  // extra_first 13 and ii 4, reach is 9 and h is 3: launches at 13, 17 and 21, all before 22.
  const uint64_t h = (uint64_t(reach) + r.ii - 1) / r.ii;
  // A count over the budget is not cut down to it: 3 launches against a budget of 2 give 0.
  return h > r.launch_budget ? 0 : h;
}

LaunchRun SpLoopCruise::stop_run() const { return {request.stop_first, request.stop_count, request.ii}; }
LaunchRun SpLoopCruise::last_run() const {
  return LaunchRun::ending_at(request.last_time, request.last_count, request.ii);
}
// Uses cycles as the window, so the result holds only once plan_sploop_cruise has set the final
// row count.
LaunchRun SpLoopCruise::extra_run() const {
  return {request.extra_first, extra_launches(request, cycles), request.ii};
}

namespace {

// A branch published into the cruise: where its slot is and when it lands.
struct Published {
  // Left at 0 by read_cruise_packet and set by plan_sploop_cruise when the packet is accepted.
  std::size_t row = 0;
  std::size_t slot = 0;
  ExitBranch branch;
  // Counted in rows from the start of the cruise.
  uint64_t landing = 0;
};

// What reading one shadow packet gave: a row to plan, a reason to stop the cruise before it,
// or a refusal of the whole plan.
struct PacketRead {
  SpLoopBodyRow row;
  uint32_t cycles = 1;
  uint32_t next_pc = 0;
  std::optional<Published> publish;  // a branch this packet would publish
};
using ReadResult = std::variant<PacketRead, CruiseWhy, SploopRefusal>;

// Reads one packet without changing the cruise. `rows` is the number of rows planned so far and
// therefore the cycle in which this packet would start. Any early return drops the whole packet,
// including slots already read, so a cruise always ends between packets.
ReadResult read_cruise_packet(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env,
                              const CruiseRequest& req, bool published_before, std::size_t rows) {
  const auto packet = cpu::fetch_execute_packet(mem, pc);
  if (!packet) return CruiseWhy::of(Refusal::at(Refusal::Kind::FetchFault, pc));
  PacketRead read;
  read.row.kind = SpLoopBodyRow::kPacket;
  read.row.packet_pc = pc;
  read.row.row_pc = pc;
  uint32_t extra = 0;
  for (const cpu::FetchSlot& slot : packet->slots) {
    if (!mem.range_mapped(slot.pc, slot.size)) return CruiseWhy::of(Refusal::at(Refusal::Kind::FetchFault, slot.pc));
    const auto insn = cpu::decode_slot(slot);
    if (!insn) return CruiseWhy::of(Refusal::at(Refusal::Kind::DecodeGap, slot.pc));
    if (insn->op.is<cpu::op::SpLoop>() || insn->op.is<cpu::op::SpKernel>()) {
      // With no row planned there is nothing to keep, so the whole plan is refused. Leading idle
      // rows count as rows: after them the same instruction merely stops the cruise.
      if (rows == 0) return sr::FireExtraControl{};
      return CruiseWhy::of(Refusal::at(Refusal::Kind::Sploop, slot.pc));
    }
    if (const auto* m = insn->op.get_if<cpu::op::SpMask>()) {
      // A plain SPMASK leaves no slot, and its mask is not applied here: the slots of this row are
      // all stored as unmasked.
      if (!m->reload) continue;
      if (rows == 0) return sr::MaskR{};
      return CruiseWhy::of(Refusal::at(Refusal::Kind::Sploop, slot.pc));
    }
    const cpu::ResolvedInsn r = cpu::resolve_insn(*insn, slot.pc, slot.word);
    if (names_control_reg(r.op, kRilc)) return CruiseWhy::of(Refusal::unsupported(slot.pc, r.text));
    if (names_control_reg(r.op, kIlc)) return CruiseWhy::touches_ilc();
    const SlotClass cls = classify_slot(slot.pc, slot.prot != 0, r);
    switch (cls.kind) {
      case SlotClass::Kind::Plain: break;
      case SlotClass::Kind::Branch: {
        std::optional<PacketBranch> plan;
        // At most one branch is published per cruise. When any of these conditions fails, plan
        // stays empty and the branch stops the cruise in front of its packet.
        if (env.env_switch_c && req.publish_block == 0 && !published_before && !read.publish)
          plan = plan_branch(mem, slot.pc, r, env);
        // A followed branch, or one whose only condition is its predicate: a static, plain
        // branch to code the region may enter, taken or not as the predicate says.
        const auto publishable = [&](const PacketBranch& p) {
          // Tested before the kind, so that a call is turned away even when its plan is Absorb.
          if (p.branch.form.is_call()) return false;
          if (p.kind == PacketBranch::Kind::Absorb) return true;
          const uint32_t target = p.branch.target.pc;
          return p.kind == PacketBranch::Kind::Exit && p.why == ExitRefusal::Predicated &&
                 p.branch.target.is_static() && p.branch.cond.kind == BranchCond::Kind::Unconditional &&
                 !p.branch.decrement && env.superblocks && target < env.intercept_from &&
                 !env.intercepted.contains(target);
        };
        if (!plan || !publishable(*plan))
          return CruiseWhy::of(Refusal::branch(slot.pc, RegionEnd::of(RegionEnd::Kind::Ender)));
        // The slot index is the place this branch takes when it is pushed below, not its place in
        // the packet, as SPMASK slots are skipped. The landing is the issue cycle plus six: a
        // packet starting at row 4 has its branch land at 10.
        read.publish = Published{0, read.row.slots.size(), plan->branch, rows + 6};
        break;
      }
      case SlotClass::Kind::PredicatedIdle: return CruiseWhy::of(Refusal::at(Refusal::Kind::Predicated, slot.pc));
      // Unlike in the body scan, no stall rows are planned for a protected load; it ends the
      // cruise.
      case SlotClass::Kind::ProtectedLoad: return CruiseWhy::of(Refusal::at(Refusal::Kind::ProtectedLoad, slot.pc));
      case SlotClass::Kind::Unsupported: return CruiseWhy::of(Refusal::unsupported(slot.pc, cls.mnemonic));
      case SlotClass::Kind::Sploop: return CruiseWhy::of(Refusal::at(Refusal::Kind::Sploop, slot.pc));
    }
    extra = std::max(extra, slot_timing(r).idle);
    read.row.slots.push_back({plain_slot(r, slot), false});
  }
  read.cycles = 1 + extra;
  read.next_pc = packet->next_pc;
  return read;
}

}  // namespace

std::expected<SpLoopCruise, SploopRefusal> plan_sploop_cruise(const cpu::MemoryMap& mem, const CruiseRequest& request,
                                                              const TranslateEnv& env) {
  auto body = scan_sploop_body(mem, request.body_pc, env);
  if (!body) return std::unexpected(std::move(body.error()));
  // The body must be as long as the request's dynlen, and a zero ceiling would leave no cycle to
  // plan.
  if (body->rows.size() != request.dynlen || request.ceiling == 0)
    return std::unexpected(malformed("cruise-body-shape", request.body_pc));

  SpLoopCruise cruise;
  cruise.body = std::move(body->rows);
  cruise.request = request;
  const uint32_t ceiling = std::min(request.ceiling, kMaxCruiseCycles);
  uint64_t limit = ceiling;
  std::vector<SpLoopBodyRow>& rows = cruise.rows;
  // Idle cycles come before the first packet and share its pc, so they form one run with it. If
  // they fill the ceiling, no packet is read and resume_pc stays at shadow_pc.
  for (uint32_t k = 0; k < std::min(ceiling, request.idle_count); ++k) rows.push_back(idle_row(request.shadow_pc));

  uint32_t pc = request.shadow_pc;
  std::optional<Published> published;
  std::optional<CruiseWhy> stop;
  while (rows.size() < limit) {
    ReadResult read = read_cruise_packet(mem, pc, env, request, published.has_value(), rows.size());
    if (auto* refused = std::get_if<SploopRefusal>(&read)) return std::unexpected(std::move(*refused));
    if (auto* why = std::get_if<CruiseWhy>(&read)) {
      stop = *why;
      break;
    }
    PacketRead& packet = std::get<PacketRead>(read);
    // A branch published here lands six cycles after its packet starts; the cruise must end by
    // then (on the landing itself with env_switch_d).
    uint64_t packet_limit = limit, new_limit = limit;
    if (packet.publish) {
      const uint64_t landing = packet.publish->landing;
      // For a branch at row 4 that lands at 10, the cruise may reach 10 rows with env_switch_d and
      // 9 without. A BNOP with five idle cycles needs rows 4 to 9, so it fits only with the switch
      // on.
      new_limit = std::min(limit, env.env_switch_d ? landing : landing - 1);
      packet_limit = new_limit;
    }
    if (published || packet.publish)
      packet_limit = std::min<uint64_t>(packet_limit, rows.size() + (env.env_switch_d ? 6 : 5));
    // A packet is never split: if its idle cycles do not fit, it is left out whole and execution
    // resumes at its pc.
    if (rows.size() + packet.cycles > packet_limit) {
      stop = CruiseWhy::ceiling(packet.cycles);
      break;
    }
    if (packet.publish) {
      // Must be taken before the row is pushed, while rows.size() is still the index this packet
      // will get. From here on the tighter limit binds the later packets too.
      packet.publish->row = rows.size();
      published = packet.publish;
      limit = new_limit;
    }
    rows.push_back(std::move(packet.row));
    for (uint32_t k = 1; k < packet.cycles; ++k) rows.push_back(idle_row(pc));
    pc = packet.next_pc;
  }
  // A stop is an error only when nothing was planned. After at least one row the cruise is
  // returned as it stands and the reason for the stop is dropped.
  if (rows.empty() && stop) return std::unexpected(sr::CruiseEmpty{*stop, ceiling});

  cruise.cycles = uint32_t(rows.size());
  cruise.resume_pc = pc;
  if (published) {
    PlannedSlot& slot = rows.at(published->row).slots.at(published->slot).slot;
    // The limit keeps rows.size() from passing the landing. With a landing at 10, ten rows make
    // the branch the region's exit, while eight rows leave it pending with due_rel 2.
    if (published->landing == rows.size()) {
      ExitBranch b = published->branch;
      // The rows already cover the delay slots, so an untaken branch must continue behind the last
      // planned packet, not behind its own.
      b.fallthrough_pc = pc;
      slot.exit = b;
    } else {
      slot.exit = PendingBranch{published->branch, uint32_t(published->landing - rows.size())};
    }
  }
  return cruise;
}

// ---- queries over rows ---------------------------------------------------------------------

namespace {
// An index at or past the end counts as a boundary, while index 0 does not unless there are no
// rows. For row_pc values 8, 8, 12 the boundaries are 2 and 3.
bool run_boundary(std::span<const SpLoopBodyRow> rows, std::size_t i) {
  return i >= rows.size() || (i > 0 && rows[i].row_pc != rows[i - 1].row_pc);
}
}  // namespace

// Moves the cursor past the index it returns, so repeated calls list the run ends in rising order.
// To get the end of the last run, cursor.end must be greater than rows.size(): three rows need an
// end of 4.
std::optional<std::size_t> next_run_end(RunCursor& cursor, std::span<const SpLoopBodyRow> rows) {
  while (cursor.index < cursor.end) {
    const std::size_t i = cursor.index++;
    if (run_boundary(rows, i)) return i;
  }
  return std::nullopt;
}

// Searches downwards from the smaller upper bound, which is itself a candidate, and never returns
// less than lower + 2. For row_pc values 8, 8, 12, lower 0 and bounds 2 and 5 the result is 2;
// with lower 1 there is none.
std::optional<std::size_t> last_run_start(std::span<const SpLoopBodyRow> rows, std::size_t lower, std::size_t upper_a,
                                          std::size_t upper_b) {
  const std::size_t floor = lower + 2;
  for (std::size_t i = std::min(upper_a, upper_b); i >= floor && i > 0; --i)
    if (run_boundary(rows, i)) return i;
  return std::nullopt;
}

// Swapping with an empty temporary releases the storage at once; clear() would keep the capacity.
void drop_run_records(std::vector<SpLoopBodyRow>& rows) { std::vector<SpLoopBodyRow>().swap(rows); }

// Looks only at destination registers, so a predicated write or one in a masked slot counts as a
// write even if it might not take place. Idle rows hold no slots and add nothing.
bool region_writes_register(std::span<const SpLoopBodyRow> rows, uint8_t side, uint8_t reg) {
  for (const SpLoopBodyRow& row : rows)
    for (const SpLoopBodySlot& s : row.slots)
      for (const cpu::RegRef& d : cpu::dest_regs(s.slot.insn.op))
        if (static_cast<uint8_t>(d.side) == side && d.reg == reg) return true;
  return false;
}

}  // namespace quimbo::translate
