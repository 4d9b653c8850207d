/*
 * Decodes code segments into a list of instruction records and offers the analyses that run over
 * it. decode_code_segments produces the list in address order, an order that function_span_at
 * relies on for its search. track_register_write applies one instruction at a time to a symbolic
 * register set, so callers must feed it instructions in program order. The remaining helpers judge
 * store candidates and turn a run of register entries into a result with the register's value
 * where one is known.
 */
#include "fwreader/code.hpp"

#include <algorithm>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/mem/memory_map.hpp"

namespace quimbo::fwreader {

using cpu::InsnOp;
using cpu::OpTag;
namespace op = cpu::op;

namespace {

constexpr std::uint8_t side_bit(cpu::Side s) { return static_cast<std::uint8_t>(s); }

// Whether the fetch packet holding PC starts with a compact header; remembers the last packet
// asked about, since the slots of one packet ask one after the other.
class HeaderProbe {
 public:
  explicit HeaderProbe(const cpu::MemoryMap& mem) : mem_(mem) {}
  bool operator()(std::uint32_t pc) {
    // Clears the low five bits to get the 32-byte packet: 0x1234 gives 0x1220. Those bits being
    // zero is also why the header offset can be joined with OR.
    const std::uint32_t base = pc & ~std::uint32_t{0x1F};
    if (!known_ || base != base_) {
      const auto w = mem_.read_u32(base | cpu::CompactHeader::kHeaderOffset);
      // An unreadable header word counts as no compact header, and that answer is remembered as
      // well.
      header_ = w && cpu::CompactHeader::is_header(*w);
      base_ = base;
      known_ = true;
    }
    return header_;
  }

 private:
  const cpu::MemoryMap& mem_;
  std::uint32_t base_ = 0;
  // Needed because 0 is a valid packet address, so base_ alone cannot show that nothing has been
  // looked up yet.
  bool known_ = false;
  bool header_ = false;
};

}  // namespace

// The stable sort keeps records with the same address in the order they were decoded, which makes
// the result repeatable.
void sort_by_pc(std::vector<DecodedInsnRecord>& records) {
  const auto by_pc = [](const DecodedInsnRecord& a, const DecodedInsnRecord& b) { return a.pc < b.pc; };
  // Code decoded in address order is sorted already; only segments out of order need the sort.
  if (!std::is_sorted(records.begin(), records.end(), by_pc))
    std::stable_sort(records.begin(), records.end(), by_pc);
}

std::vector<DecodedInsnRecord> decode_code_segments(const cpu::MemoryMap& mem,
                                                    std::span<const formats::TipaSegment> segments) {
  std::vector<DecodedInsnRecord> out;
  std::uint64_t words = 0;
  for (const formats::TipaSegment& seg : segments) words += seg.bytes.size() / 4;  // a hint only
  out.reserve(words);
  HeaderProbe compact_header(mem);
  for (const formats::TipaSegment& seg : segments) {
    // 64-bit positions: a segment may end exactly at the top of the address space, and a skip
    // past the last word must end the loop rather than wrap to address 0.
    std::uint64_t pc = seg.load_address;
    const std::uint64_t end = std::uint64_t{seg.load_address} + seg.length;
    while (pc < end) {
      // Instructions come from the memory map and not from seg.bytes; the segments only say which
      // addresses to visit, so the map must already hold their contents.
      const auto packet = cpu::fetch_execute_packet(mem, static_cast<std::uint32_t>(pc));
      if (!packet) {
        // Where no packet can be fetched, the walk moves one 32-bit word on and tries again, so a
        // hole does not end the segment.
        pc += 4;
        continue;
      }
      for (const cpu::FetchSlot& slot : packet->slots) {
        DecodedInsnRecord r;
        // A slot that does not decode still gets a record, with op left empty, so its address and
        // word stay visible to later passes.
        if (const auto insn = cpu::decode_slot(slot)) r.op = insn->op;
        r.pc = slot.pc;
        r.word = slot.word;
        r.size = slot.size;
        r.compact_packet = compact_header(slot.pc);
        out.push_back(r);
      }
      if (packet->next_pc <= pc) break;  // no progress (or wrapped past 2^32): segment ends
      pc = packet->next_pc;
    }
  }
  sort_by_pc(out);
  return out;
}

namespace {

// The operations the tracker models; each writes the first register dest_regs names.
bool modelled(const InsnOp& o) {
  switch (o.tag()) {
    case OpTag::Mvk: case OpTag::Mvkh: case OpTag::AddK: case OpTag::Alu: case OpTag::AddU5:
    case OpTag::SubU5: case OpTag::AddScaled: case OpTag::SubScaled: case OpTag::Load:
    case OpTag::LoadX: case OpTag::Mv: case OpTag::AddKpc:
      return true;
    case OpTag::AluImm:
      // Other immediate operations are not followed; their results are forgotten by
      // forget_written.
      return o.as<op::AluImm>().kind == cpu::AluImmKind::Or;
    default:
      return false;
  }
}

constexpr std::uint8_t kReturnRegister = 3;  // CALLP writes its return address to A3 or B3

}  // namespace

// An empty result means that the tracker follows no register here, not that the instruction writes
// none. For several destinations only the first is named.
std::optional<RegName> written_register(const InsnOp& o) {
  // dest_regs leaves out CALLP's return address; the tracker follows it.
  if (const auto* c = o.get_if<op::CallP>()) return RegName{side_bit(c->link_side), kReturnRegister};
  if (!modelled(o)) return std::nullopt;
  const cpu::DestRegs d = cpu::dest_regs(o);
  if (d.empty()) return std::nullopt;
  return RegName{side_bit(d[0].side), d[0].reg};
}

namespace {

// A crossed operand comes from the other register file, so the XOR swaps side 0 and side 1.
constexpr std::uint8_t operand_side(cpu::Side side, bool cross) {
  return static_cast<std::uint8_t>(side_bit(side) ^ (cross ? 1u : 0u));
}

// Leaves high and the base register fields as they were; only the state tells which fields are
// meaningful.
void set(SymbolicValue& v, TrackState state, std::uint32_t value) {
  v.state = state;
  v.value = value;
}

// Every register OP writes that the tracker does not follow becomes Unknown: the registers of
// written_register and the result registers the decoder knows of.
void forget_written(SymbolicRegisters& regs, const InsnOp& o) {
  if (const auto w = written_register(o)) regs.at(*w).state = TrackState::Unknown;
  for (const cpu::RegRef& r : cpu::dest_regs(o)) regs.at(side_bit(r.side), r.reg).state = TrackState::Unknown;
}

void track_add(SymbolicRegisters& regs, const cpu::Rrr& ops) {
  // The sources are copied because the destination may be one of them, and writing through d would
  // change the operand.
  const SymbolicValue a = regs.at(side_bit(ops.side), ops.src1);
  const SymbolicValue b = regs.at(operand_side(ops.side, ops.cross), ops.src2);
  SymbolicValue& d = regs.at(side_bit(ops.side), ops.dst);
  using S = TrackState;
  if (a.state == S::Known && b.state == S::Known) return set(d, S::Known, a.value + b.value);
  // Based means a known part plus something unknown: 0x100 plus an unknown register is Based
  // 0x100, and adding a known 8 then gives Based 0x108.
  if (a.state == S::Known && b.state == S::Unknown) return set(d, S::Based, a.value);
  if (a.state == S::Unknown && b.state == S::Known) return set(d, S::Based, b.value);
  if ((a.state == S::Known && b.state == S::Based) || (a.state == S::Based && b.state == S::Known))
    return set(d, S::Based, a.value + b.value);
  // Two Based values, or an operand that is HighHalf or Loaded, leave no single known part to
  // carry on.
  d.state = S::Unknown;
}

// The scaled index of ADDA / SUBA: its offset, or none when it is a register not known.
std::optional<std::uint32_t> scaled_offset(const SymbolicRegisters& regs, const cpu::ScaledIndex& index,
                                           cpu::Side side, std::uint8_t scale) {
  std::uint32_t n = index.value;
  if (index.is_reg()) {
    const SymbolicValue& r = regs.at(side_bit(side), static_cast<std::uint8_t>(n));
    // Only a fully known index gives an offset; the callers turn a missing one into a Based
    // result.
    if (r.state != TrackState::Known) return std::nullopt;
    n = r.value;
  }
  // Index 3 with scale 4 gives an offset of 12.
  return n * scale;
}

}  // namespace

void track_register_write(SymbolicRegisters& regs, const InsnOp& o) {
  using S = TrackState;
  // A handled case returns from inside the switch. Cases that break reach forget_written, so a
  // register changed by an operation not modelled cannot keep a stale value.
  switch (o.tag()) {
    case OpTag::Mvk: {
      const auto& m = o.as<op::Mvk>();
      // MVK writes its 16-bit constant sign-extended, as the core does.
      const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(m.cst)));
      return set(regs.at(side_bit(m.side), m.dst), S::Known, value);
    }
    case OpTag::Mvkh: {
      const auto& m = o.as<op::Mvkh>();
      SymbolicValue& d = regs.at(side_bit(m.side), m.dst);
      // Usually completes a constant begun by MVK: with 0xFFFF8000 in the register and the
      // constant 0xC000, the result is 0xC0008000. If the low half is not known, only the high
      // half can be recorded.
      if (d.state == S::Known)
        d.value = (std::uint32_t{m.cst} << 16) | (d.value & 0xFFFFu);
      else
        d.state = S::HighHalf;
      d.high = m.cst;
      return;
    }
    case OpTag::Alu: {
      const auto& a = o.as<op::Alu>();
      if (a.kind == cpu::AluKind::Add) return track_add(regs, a.ops);
      if (a.kind == cpu::AluKind::Andn) {
        const SymbolicValue x = regs.at(side_bit(a.ops.side), a.ops.src1);
        // Only the second source can come through the cross path, and it is the one that gets
        // inverted.
        const SymbolicValue y = regs.at(operand_side(a.ops.side, a.ops.cross), a.ops.src2);
        SymbolicValue& d = regs.at(side_bit(a.ops.side), a.ops.dst);
        if (x.state == S::Known && y.state == S::Known) return set(d, S::Known, x.value & ~y.value);
        d.state = S::Unknown;
        return;
      }
      break;
    }
    case OpTag::AddU5: {
      const auto& a = o.as<op::AddU5>();
      const SymbolicValue src = regs.at(side_bit(a.side), a.src2);
      SymbolicValue& d = regs.at(side_bit(a.side), a.dst);
      const std::uint32_t cst = a.cst5 & 31u;
      // The constant is unsigned, 0 to 31. A Based value stays Based, with its known part moved by
      // the constant.
      if (src.state == S::Known || src.state == S::Based) return set(d, src.state, src.value + cst);
      d.state = S::Unknown;
      return;
    }
    case OpTag::AddScaled: {
      const auto& a = o.as<op::AddScaled>();
      const SymbolicValue base = regs.at(side_bit(a.base_side), a.src2);
      // The offset is worked out before the destination is written, since the index register may
      // also be the destination.
      const auto offset = scaled_offset(regs, a.index, a.side, a.scale);
      SymbolicValue& d = regs.at(side_bit(a.side), a.dst);
      d = base;  // the destination takes the base entry's other fields too
      const bool tracked = base.state == S::Known || base.state == S::Based;
      if (!tracked) return set(d, S::Unknown, base.value);
      // A known base with an unknown index, as in an array access, keeps the base address as its
      // known part.
      if (!offset) return set(d, S::Based, base.value);
      return set(d, base.state, base.value + *offset);
    }
    case OpTag::SubScaled: {
      const auto& a = o.as<op::SubScaled>();
      const SymbolicValue base = regs.at(side_bit(a.side), a.src2);
      const auto offset = scaled_offset(regs, a.index, a.side, a.scale);
      SymbolicValue& d = regs.at(side_bit(a.side), a.dst);
      const bool tracked = base.state == S::Known || base.state == S::Based;
      if (!tracked) {
        d.state = S::Unknown;
        return;
      }
      // As for addition, an unknown index leaves the base as the known part. Unlike there, the
      // destination keeps its own other fields.
      if (!offset) return set(d, S::Based, base.value);
      return set(d, base.state, base.value - *offset);
    }
    case OpTag::AluImm: {
      const auto& a = o.as<op::AluImm>();
      if (a.kind != cpu::AluImmKind::Or) break;
      const SymbolicValue src = regs.at(operand_side(a.ops.side, a.ops.cross), a.ops.src2);
      SymbolicValue& d = regs.at(side_bit(a.ops.side), a.ops.dst);
      if (src.state != S::Known) {
        d.state = S::Unknown;
        return;
      }
      // The 5-bit constant is sign-extended from bit 4: 0x1F becomes 0xFFFFFFFF, while 0x0F stays
      // 15.
      const std::uint32_t cst = (a.ops.cst5 & 0x10u) ? (a.ops.cst5 | 0xFFFFFFE0u) : (a.ops.cst5 & 31u);
      return set(d, S::Known, cst | src.value);
    }
    case OpTag::Load: {
      const auto& l = o.as<op::Load>();
      SymbolicValue& d = regs.at(side_bit(l.side), l.dst);
      // The loaded content is unknown, so the entry records which register supplied the address.
      // That is a register name and not its value, so it does not follow later writes to the base.
      d.state = S::Loaded;
      d.base_reg = l.base;
      d.base_side = side_bit(l.side);
      return;
    }
    case OpTag::LoadX: {
      const auto& l = o.as<op::LoadX>();
      SymbolicValue& d = regs.at(side_bit(l.dst_side), l.dst);
      d.state = S::Loaded;
      d.base_reg = l.base;
      // This form can load into a different side from its base, so the base side has its own
      // field.
      d.base_side = side_bit(l.base_side);
      return;
    }
    case OpTag::Mv: {
      const auto& m = o.as<op::Mv>();
      // The whole entry is copied, so a Loaded or HighHalf state survives the move with its
      // details.
      regs.at(side_bit(m.dst_side), m.dst) = regs.at(side_bit(m.src_side), m.src);
      return;
    }
    default:
      break;
  }
  forget_written(regs, o);
}

// A return is a branch through B3 on the direct path, with or without built-in NOPs. A record that
// failed to decode never counts as one.
bool is_return(const DecodedInsnRecord& r) {
  if (!r.op) return false;
  if (const auto* b = r.op->get_if<op::BReg>())
    return b->src2 == 3 && b->side == cpu::Side::B && !b->cross;
  if (const auto* b = r.op->get_if<op::BNopReg>())
    return b->src2 == 3 && b->side == cpu::Side::B && !b->cross;
  return false;
}

std::optional<FunctionSpan> function_span_at(std::span<const DecodedInsnRecord> records,
                                             std::uint32_t address) {
  // The binary search needs records sorted by address. It picks the first record at or after the
  // address, so an address between two records belongs to the later one.
  const auto it = std::partition_point(records.begin(), records.end(),
                                       [address](const DecodedInsnRecord& r) { return r.pc < address; });
  if (it == records.end()) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(it - records.begin());
  const auto is_nop = [](const DecodedInsnRecord& r) { return r.op && r.op->is<op::Nop>(); };

  FunctionSpan span;
  std::size_t start = 0;
  // Searches backwards from just before the address, so a return at the address itself ends this
  // function and does not start it. With no earlier return, start stays 0 and previous_return
  // stays unset.
  for (std::size_t r = k; r-- > 0;) {
    if (is_return(records[r])) {
      start = r + 1;
      span.previous_return = records[r].pc;
      break;
    }
  }
  span.first = is_nop(records[k]) ? start : k;
  // NOPs that follow the previous return are not part of the function. If start is 10, records 10
  // to 12 are NOPs and 13 is not, the span begins at 13 even when the address is at 14.
  for (std::size_t i = start; i < k; ++i) {
    if (!is_nop(records[i])) {
      span.first = i;
      break;
    }
  }
  // Without a later return the span runs to the end of the list; otherwise it ends on the return
  // itself.
  span.last = records.size() - 1;
  for (std::size_t i = k; i < records.size(); ++i) {
    if (is_return(records[i])) {
      span.last = i;
      break;
    }
  }
  return span;
}

// Repeated offsets count once, so nine candidates over seven offsets are not enough. The size test
// avoids sorting lists that cannot succeed.
bool has_eight_distinct_keys(std::span<const StoreCandidate> candidates) {
  if (candidates.size() < 8) return false;
  std::vector<std::uint32_t> keys;
  keys.reserve(candidates.size());
  for (const StoreCandidate& c : candidates) keys.push_back(c.offset);
  std::sort(keys.begin(), keys.end());
  const auto distinct = std::unique(keys.begin(), keys.end()) - keys.begin();
  return distinct > 7;
}

// Leaves run empty on either path, so the caller can start the next run in the same vector. A run
// that is too short is dropped without output.
void close_register_run(std::size_t min_len, std::uint32_t tag, std::vector<RunEntry>& run,
                        const RegisterMap& registers, std::vector<ClosedRun>& out) {
  // An empty run closes to nothing whatever the minimum: there is no register to look up.
  if (run.empty() || run.size() < min_len) {
    run.clear();
    return;
  }
  ClosedRun closed;
  closed.tag = tag;
  const RunEntry& head = run.front();
  // A value is looked up only if every entry uses the same register. A mixed run is still emitted,
  // without a value.
  const bool one_register = std::all_of(run.begin(), run.end(), [&head](const RunEntry& e) {
    return e.reg == head.reg && e.side == head.side;
  });
  if (one_register) {
    if (const auto it = registers.find(RegName{head.side, head.reg}); it != registers.end()) {
      closed.found = 1;
      closed.value = it->second;
    }
  }
  // head refers into run, so the lookup must be finished before the entries are moved away. The
  // clear then makes the moved-from vector certainly empty.
  closed.entries = std::move(run);
  run.clear();
  out.push_back(std::move(closed));
}

}  // namespace quimbo::fwreader
