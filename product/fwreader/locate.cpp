/*
 * Searches decoded pedal code for the one float constant that serves as the chain ceiling. Float
 * compares are collected when a nearby MVK 0 / MVKH pair builds one of their operands, then tagged
 * by whether the surrounding function holds an ADDSP. The ceiling search keeps just the tagged
 * ones and demands a single hit, so an ambiguous image yields nothing. The image entry point
 * decodes first and treats a parse failure like a search without a result.
 */
#include "fwreader/locate.hpp"

#include <bit>

namespace quimbo::fwreader {

namespace op = cpu::op;

namespace {

// The MVKH constant of the MVK 0 / MVKH pair that builds register REG on SIDE within
// records [lo, hi): the MVKH nearest to hi, then an MVK 0 of the same register before it.
std::optional<std::uint16_t> constant_pair(std::span<const DecodedInsnRecord> records, std::size_t lo,
                                           std::size_t hi, std::uint8_t reg, cpu::Side side) {
  // The test runs before the decrement, so the unsigned index stops at lo even when lo is 0, and
  // record hi, the compare itself, is left out.
  for (std::size_t h = hi; h-- > lo;) {
    const auto& r = records[h];
    const auto* mvkh = r.op ? r.op->get_if<op::Mvkh>() : nullptr;
    if (!mvkh || mvkh->dst != reg || mvkh->side != side) continue;
    for (std::size_t l = h; l-- > lo;) {
      const auto& q = records[l];
      const auto* mvk = q.op ? q.op->get_if<op::Mvk>() : nullptr;
      if (mvk && mvk->dst == reg && mvk->side == side && mvk->cst == 0) return mvkh->cst;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_compare(cpu::FloatBinKind k) {
  return k == cpu::FloatBinKind::CmpGtSp || k == cpu::FloatBinKind::CmpLtSp;
}

}  // namespace

std::vector<CeilingCandidate> ceiling_candidates(const FirmwareCode& code) {
  const std::span<const DecodedInsnRecord> records = code.records;
  std::vector<CeilingCandidate> out;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto* cmp = records[i].op ? records[i].op->get_if<op::FloatBin>() : nullptr;
    if (!cmp || !is_compare(cmp->kind)) continue;
    const std::size_t lo = i > kCeilingWindow ? i - kCeilingWindow : 0;
    auto high = constant_pair(records, lo, i, cmp->src1, cmp->side);
    if (!high) high = constant_pair(records, lo, i, cmp->src2, cmp->cross ? cpu::other_side(cmp->side) : cmp->side);
    if (!high) continue;
    // MVKH supplies the upper half and MVK 0 leaves the lower half zero: 0x42C8 becomes
    // 0x42C80000, which is 100.0f.
    const std::uint32_t bits = std::uint32_t{*high} << 16;
    // The compare is unsigned, so a set sign bit (0x80000000 and up) fails the upper bound too.
    if (bits < 0x00010000u || bits >= 0x7F800000u) continue;  // zero, negative, infinite or NaN
    const auto span = function_span_at(records, records[i].pc);
    if (!span) continue;
    CeilingCandidate c{records[i].pc, bits, false};
    for (std::size_t j = span->first; j <= span->last && j < records.size(); ++j) {
      const auto* f = records[j].op ? records[j].op->get_if<op::FloatBin>() : nullptr;
      if (f && f->kind == cpu::FloatBinKind::AddSp) {
        c.has_addsp = true;
        break;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<float> find_chain_ceiling(const FirmwareCode& code) {
  std::optional<float> ceiling;
  std::size_t kept = 0;
  for (const CeilingCandidate& c : ceiling_candidates(code)) {
    if (!c.has_addsp) continue;
    ++kept;
    ceiling = std::bit_cast<float>(c.bits);
  }
  if (kept != 1) return std::nullopt;
  return ceiling;
}

FirmwareAnchors locate_firmware_anchors(formats::Bytes image) {
  FirmwareAnchors anchors;
  if (auto code = build_firmware_code(image)) anchors.chain_ceiling = find_chain_ceiling(*code);
  return anchors;
}

}  // namespace quimbo::fwreader
