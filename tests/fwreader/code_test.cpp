// Decoding firmware code without running it, the symbolic register file, function spans and
// the store-run helpers, on the assembled firmware of tests/fixtures/fwcode and on small
// hand-made cases.
#include "fwreader/code.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cpu/mem/memory_map.hpp"
#include "firmware_builder.hpp"
#include "fwreader/tipa_image.hpp"
#include "shared_data.hpp"

namespace quimbo::fwreader {
namespace {

using cpu::Side;
namespace op = cpu::op;
namespace fw = quimbo::test::fwcode;

std::filesystem::path fixture(const std::string& name) {
  return quimbo::test::repo_fixtures_dir() / "fwcode" / name;
}

// Symbol addresses of a fixture build (nm output).
std::map<std::string, std::uint32_t> symbols(const std::string& name) {
  std::ifstream in(fixture(name + ".syms"));
  std::map<std::string, std::uint32_t> out;
  std::string addr, type, sym;
  while (in >> addr >> type >> sym) out[sym] = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
  return out;
}

// The fixture's .text segment (the first one), mapped and decoded on its own.
struct DecodedText {
  cpu::MemoryMap mem;
  std::vector<DecodedInsnRecord> records;
};
DecodedText decode_fixture_text() {
  const auto bytes = quimbo::test::read_file(fixture("fw_one.tipa"));
  auto segments = load_tipa_segment_map(bytes);
  EXPECT_TRUE(segments.has_value());
  DecodedText d;
  if (!segments) return d;
  const formats::TipaSegment& text = segments->front();
  EXPECT_TRUE(d.mem.map_region(text.load_address, text.bytes, false).has_value());
  d.records = decode_code_segments(d.mem, std::span(&text, 1));
  return d;
}

std::size_t index_at(const std::vector<DecodedInsnRecord>& records, std::uint32_t pc) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].pc == pc) return i;
  ADD_FAILURE() << "no record at " << std::hex << pc;
  return 0;
}

TEST(FirmwareDecode, FixtureMatchesTheAssembledCode) {
  const DecodedText d = decode_fixture_text();
  const auto sym = symbols("fw_one");
  ASSERT_FALSE(d.records.empty());
  for (std::size_t i = 1; i < d.records.size(); ++i) ASSERT_LT(d.records[i - 1].pc, d.records[i].pc);
  // 4096 bytes: 1024 word slots, less the compact packet's header word, plus its extra halves.
  EXPECT_EQ(d.records.size(), 1024u - 1 - 7 + 14);

  // f_cost, as objdump lists it.
  const std::size_t c = index_at(d.records, sym.at("f_cost"));
  const std::uint32_t words[] = {0x02188219, 0x0280002a, 0x02a1646a, 0x00002000, 0x00949e60, 0x008ca362};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    EXPECT_EQ(d.records[c + i].word, words[i]);
    EXPECT_EQ(d.records[c + i].size, 4);
    EXPECT_FALSE(d.records[c + i].compact_packet);
    ASSERT_TRUE(d.records[c + i].op.has_value());
  }
  EXPECT_EQ(*d.records[c + 2].op, cpu::InsnOp(op::Mvkh{5, 0x42C8, Side::B}));
  EXPECT_TRUE(is_return(d.records[c + 5]));

  // The compact-header packet of f_mix: fourteen 16-bit slots, no record for the header word,
  // then the 32-bit return in the next (plain) fetch packet.
  const std::size_t m = index_at(d.records, sym.at("f_mix"));
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(d.records[m + i].pc, sym.at("f_mix") + 2 * i);
    EXPECT_EQ(d.records[m + i].size, 2);
    EXPECT_TRUE(d.records[m + i].compact_packet);
    EXPECT_LE(d.records[m + i].word, 0xFFFFu);
  }
  EXPECT_EQ(d.records[m].word, 0x2130u);
  EXPECT_EQ(d.records[m + 14].pc, sym.at("f_mix") + 0x20);
  EXPECT_FALSE(d.records[m + 14].compact_packet);
}

TEST(FirmwareDecode, SegmentsOrderLengthFaultsAndTheTopOfMemory) {
  cpu::MemoryMap mem;
  const auto low = fw::code_segment(0x1000, {fw::mvk(1, 7), fw::kReturn, fw::nop(), fw::nop(), fw::nop(),
                                             fw::nop(), fw::nop(), fw::nop()});
  const auto high = fw::code_segment(0x2000, {0xFFFFFFFF, fw::nop(), fw::nop(), fw::nop(), fw::nop(),
                                              fw::nop(), fw::nop(), fw::nop()});
  auto empty = fw::segment(0x3000, {});
  const auto unmapped = fw::code_segment(0x4000, {fw::nop(), fw::nop()});
  // The last fetch packet below 2^32: its next packet address wraps to 0, which ends the segment.
  const auto top = fw::code_segment(0xFFFFFFE0, std::vector<std::uint32_t>(8, fw::nop()));
  for (const auto* s : {&low, &high, &top}) ASSERT_TRUE(mem.map_region(s->load_address, s->bytes, false).has_value());

  const std::vector<formats::TipaSegment> order = {top, high, empty, unmapped, low};
  const auto records = decode_code_segments(mem, order);
  ASSERT_EQ(records.size(), 24u);
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_LT(records[i - 1].pc, records[i].pc);
  EXPECT_EQ(records[0].pc, 0x1000u);
  EXPECT_EQ(records[8].pc, 0x2000u);
  EXPECT_FALSE(records[8].op.has_value()) << "a word that does not decode keeps its record";
  EXPECT_EQ(records[8].word, 0xFFFFFFFFu);
  EXPECT_EQ(records[16].pc, 0xFFFFFFE0u);
  EXPECT_EQ(records[23].pc, 0xFFFFFFFCu);
}

// ---- symbolic registers ----------------------------------------------------------------------

SymbolicValue known(std::uint32_t v) { return {TrackState::Known, 0, 0, 0, v}; }
SymbolicValue based(std::uint32_t v) { return {TrackState::Based, 0, 0, 0, v}; }

TEST(SymbolicRegisters, WrittenRegisterByVariant) {
  const cpu::Rrr rrr{1, 2, 9, Side::B, false, cpu::FuncUnit::L};
  const cpu::Rir rir{3, 2, 9, Side::B, false, cpu::FuncUnit::S};
  const std::pair<cpu::InsnOp, std::optional<RegName>> cases[] = {
      {op::Mvk{4, 1, Side::A}, RegName{0, 4}},
      {op::Mvkh{4, 1, Side::B}, RegName{1, 4}},
      {op::AddK{6, 1, Side::A}, RegName{0, 6}},
      {op::CallP{8, Side::B}, RegName{1, 3}},
      {op::CallP{8, Side::A}, RegName{0, 3}},
      {op::Alu{cpu::AluKind::Shl, rrr}, RegName{1, 9}},
      {op::AluImm{cpu::AluImmKind::Or, rir}, RegName{1, 9}},
      {op::AluImm{cpu::AluImmKind::Shl, rir}, std::nullopt},
      {op::LoadX{4, 10, 1, 1, false, 5, Side::A, Side::B}, RegName{1, 5}},
      {op::Mv{1, Side::A, 20, Side::B}, RegName{1, 20}},
      {op::AddKpc{-3, 7, 0, Side::B}, RegName{1, 7}},
      {op::Store{7, 4, 1, 1, false, 5, Side::A}, std::nullopt},
      {op::FloatBin{cpu::FloatBinKind::AddSp, 1, 2, 3, Side::A, false, cpu::FuncUnit::L}, std::nullopt},
  };
  for (const auto& [o, want] : cases) EXPECT_EQ(written_register(o), want) << cpu::to_string(o);
}

TEST(SymbolicRegisters, ConstantsAndAddresses) {
  SymbolicRegisters r;
  // MVK writes its constant sign-extended: -1 is all ones, as the core computes it.
  track_register_write(r, op::Mvk{1, 0xFFFF, Side::A});
  EXPECT_EQ(r.at(0, 1), known(0xFFFFFFFF));
  track_register_write(r, op::Mvk{1, 0x1234, Side::A});
  EXPECT_EQ(r.at(0, 1), known(0x1234));
  track_register_write(r, op::Mvkh{1, 0x8000, Side::A});
  EXPECT_EQ(r.at(0, 1).state, TrackState::Known);
  EXPECT_EQ(r.at(0, 1).value, 0x80001234u);
  // MVKH over an unknown register keeps only the high half.
  track_register_write(r, op::Mvkh{2, 0x4120, Side::B});
  EXPECT_EQ(r.at(1, 2).state, TrackState::HighHalf);
  EXPECT_EQ(r.at(1, 2).high, 0x4120);

  // ADD: Known + Unknown is Based on the known part; Based + Known adds.
  const auto add = [](std::uint8_t s1, std::uint8_t s2, std::uint8_t d, bool cross) {
    return op::Alu{cpu::AluKind::Add, cpu::Rrr{s1, s2, d, Side::A, cross, cpu::FuncUnit::L}};
  };
  track_register_write(r, add(1, 3, 4, false));  // A1 + A3 (unknown)
  EXPECT_EQ(r.at(0, 4), based(0x80001234));
  track_register_write(r, op::Mvk{5, 0x10, Side::B});
  track_register_write(r, add(4, 5, 6, true));  // A4 + B5 through the cross path
  EXPECT_EQ(r.at(0, 6), based(0x80001244));
  track_register_write(r, add(4, 3, 7, false));  // Based + Unknown
  EXPECT_EQ(r.at(0, 7).state, TrackState::Unknown);

  track_register_write(r, op::Alu{cpu::AluKind::Andn, cpu::Rrr{1, 5, 8, Side::A, true, cpu::FuncUnit::L}});
  EXPECT_EQ(r.at(0, 8), known(0x80001234u & ~0x10u));

  // ADD with an unsigned 5-bit constant follows Known and Based sources.
  track_register_write(r, op::AddU5{31, 6, 9, Side::A, cpu::FuncUnit::L});
  EXPECT_EQ(r.at(0, 9), based(0x80001244u + 31));

  // OR with a 5-bit constant, sign-extended.
  track_register_write(r, op::Mvk{10, 0x0100, Side::A});
  track_register_write(r, op::AluImm{cpu::AluImmKind::Or, cpu::Rir{0x1F, 10, 11, Side::A, false, cpu::FuncUnit::S}});
  EXPECT_EQ(r.at(0, 11), known(0xFFFFFFFF));
  track_register_write(r, op::AluImm{cpu::AluImmKind::Or, cpu::Rir{0x01, 10, 11, Side::A, false, cpu::FuncUnit::S}});
  EXPECT_EQ(r.at(0, 11), known(0x0101));
}

TEST(SymbolicRegisters, ScaledAddressesLoadsAndMoves) {
  SymbolicRegisters r;
  r.at(1, 4) = known(0x1000);
  r.at(1, 5) = known(3);
  r.at(1, 6) = based(0x2000);
  // ADDAW B4, B5 (known index) and ADDAH B6, 15-bit constant.
  track_register_write(r, op::AddScaled{cpu::ScaledIndex::reg(5), 4, Side::B, 1, Side::B, 4});
  EXPECT_EQ(r.at(1, 1), known(0x100C));
  track_register_write(r, op::AddScaled{cpu::ScaledIndex::u15(0x100), 6, Side::B, 2, Side::B, 2});
  EXPECT_EQ(r.at(1, 2), based(0x2200));
  // An index register that is not known leaves only the base's part.
  track_register_write(r, op::AddScaled{cpu::ScaledIndex::reg(9), 4, Side::B, 3, Side::B, 4});
  EXPECT_EQ(r.at(1, 3), based(0x1000));
  // SUBAW: a constant offset comes off Known and Based bases alike.
  track_register_write(r, op::SubScaled{cpu::ScaledIndex::u5(2), 4, 7, Side::B, 4});
  EXPECT_EQ(r.at(1, 7), known(0x0FF8));
  track_register_write(r, op::SubScaled{cpu::ScaledIndex::u5(2), 6, 8, Side::B, 4});
  EXPECT_EQ(r.at(1, 8), based(0x1FF8));

  // Loads note their base register; MV copies the whole entry, across sides too.
  track_register_write(r, op::Load{4, 15, 2, 1, false, 20, Side::B});
  EXPECT_EQ(r.at(1, 20).state, TrackState::Loaded);
  EXPECT_EQ(r.at(1, 20).base_reg, 15);
  EXPECT_EQ(r.at(1, 20).base_side, 1);
  track_register_write(r, op::LoadX{4, 4, 0, 1, false, 21, Side::A, Side::B});
  EXPECT_EQ(r.at(1, 21).base_reg, 4);
  EXPECT_EQ(r.at(1, 21).base_side, 0);
  track_register_write(r, op::Mv{20, Side::B, 2, Side::A});
  EXPECT_EQ(r.at(0, 2), r.at(1, 20));

  // Any other write makes its register unknown: a register-ALU SHL, a constant SHL, an MPY and
  // a CALLP's return register. A store writes no register.
  r.at(1, 4) = known(0x1000);
  r.at(1, 9) = known(1);
  r.at(1, 10) = known(1);
  r.at(1, 3) = known(1);
  track_register_write(r, op::Alu{cpu::AluKind::Shl, cpu::Rrr{1, 2, 4, Side::B, false, cpu::FuncUnit::S}});
  track_register_write(r, op::AluImm{cpu::AluImmKind::Shl, cpu::Rir{2, 9, 9, Side::B, false, cpu::FuncUnit::S}});
  track_register_write(r, op::Mpy32{1, 2, 10, Side::B, false});
  track_register_write(r, op::CallP{4, Side::B});
  for (std::uint8_t reg : {4, 9, 10, 3}) EXPECT_EQ(r.at(1, reg).state, TrackState::Unknown) << int(reg);
  const SymbolicRegisters before = r;
  track_register_write(r, op::Store{7, 4, 1, 1, false, 5, Side::B});
  EXPECT_EQ(r.regs, before.regs);
}

// ---- function spans --------------------------------------------------------------------------

std::vector<DecodedInsnRecord> records_of(std::uint32_t base, std::initializer_list<std::optional<cpu::InsnOp>> ops) {
  std::vector<DecodedInsnRecord> out;
  std::uint32_t pc = base;
  for (const auto& o : ops) {
    out.push_back(DecodedInsnRecord{o, pc, 0, 4, false});
    pc += 4;
  }
  return out;
}

TEST(FunctionSpan, EdgesOfTheList) {
  const cpu::InsnOp nop = op::Nop{1}, ret = op::BNopReg{3, Side::B, false, 5}, mvk = op::Mvk{1, 1, Side::A};
  const cpu::InsnOp cross_ret = op::BReg{3, Side::B, true};
  const auto recs = records_of(0x100, {nop, mvk, mvk, ret, nop, nop, std::nullopt, mvk, cross_ret, mvk, ret});
  // Inside the first function: it starts at its first non-NOP record, with no return before it.
  EXPECT_EQ(function_span_at(recs, 0x108), (FunctionSpan{1, 3, std::nullopt}));
  // After the first return: NOPs are skipped, a record that did not decode is not a NOP, and a
  // B through B3 on the cross path is no return.
  EXPECT_EQ(function_span_at(recs, 0x11C), (FunctionSpan{6, 10, 0x10C}));
  // An address on a NOP just after the return: the span starts after that return.
  EXPECT_EQ(function_span_at(recs, 0x110), (FunctionSpan{4, 10, 0x10C}));
  // Between records, the next record counts; beyond the last, no span.
  EXPECT_EQ(function_span_at(recs, 0x101), (FunctionSpan{1, 3, std::nullopt}));
  EXPECT_EQ(function_span_at(recs, 0x12C), std::nullopt);
  // No return after the address: the span runs to the end.
  const auto open = records_of(0x0, {mvk, mvk});
  EXPECT_EQ(function_span_at(open, 0), (FunctionSpan{0, 1, std::nullopt}));
}

TEST(FunctionSpan, FixtureFunctions) {
  const DecodedText d = decode_fixture_text();
  const auto sym = symbols("fw_one");
  const auto span = function_span_at(d.records, sym.at("f_cost") + 0x10);  // the compare
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(d.records[span->first].pc, sym.at("f_cost"));
  EXPECT_EQ(d.records[span->last].pc, sym.at("f_reject") - 4);
  EXPECT_EQ(span->previous_return, sym.at("f_cost") - 4);  // main's BNOP B3
}

// ---- store runs ------------------------------------------------------------------------------

TEST(StoreRuns, DistinctKeys) {
  const auto candidates = [](std::initializer_list<std::uint32_t> offsets) {
    std::vector<StoreCandidate> out;
    for (std::uint32_t o : offsets) out.push_back(StoreCandidate{out.size(), o, 4, 5, 0, 0});
    return out;
  };
  EXPECT_FALSE(has_eight_distinct_keys(candidates({})));
  EXPECT_FALSE(has_eight_distinct_keys(candidates({1, 2, 3, 4, 5, 6, 7})));
  EXPECT_FALSE(has_eight_distinct_keys(candidates({7, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 6, 6})));
  EXPECT_TRUE(has_eight_distinct_keys(candidates({8, 7, 6, 5, 4, 3, 2, 1})));
  EXPECT_TRUE(has_eight_distinct_keys(candidates({0, 0, 9, 1, 2, 3, 4, 5, 6, 6})));
}

TEST(StoreRuns, CloseRun) {
  const RegisterMap map = {{RegName{1, 4}, 0xCAFE}};
  const auto entry = [](std::uint8_t side, std::uint8_t reg, std::uint32_t offset) {
    return RunEntry{SymbolicValue{}, offset, 0x100 + offset, reg, side};
  };
  std::vector<ClosedRun> out;

  std::vector<RunEntry> run = {entry(1, 4, 0), entry(1, 4, 1)};
  close_register_run(3, 7, run, map, out);  // too short: dropped
  EXPECT_TRUE(run.empty());
  EXPECT_TRUE(out.empty());

  run = {entry(1, 4, 0), entry(1, 4, 1), entry(1, 4, 2)};
  close_register_run(3, 7, run, map, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(out[0].entries.size(), 3u);
  EXPECT_EQ(out[0].found, 1u);
  EXPECT_EQ(out[0].value, 0xCAFEu);
  EXPECT_EQ(out[0].tag, 7u);

  run = {entry(0, 4, 0), entry(0, 4, 1)};  // A4: not in the map
  close_register_run(1, 8, run, map, out);
  run = {entry(1, 4, 0), entry(0, 4, 1)};  // two registers: no lookup
  close_register_run(1, 9, run, map, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].found, 0u);
  EXPECT_EQ(out[1].value, 0u);
  EXPECT_EQ(out[2].found, 0u);
  EXPECT_EQ(out[2].tag, 9u);

  run.clear();
  close_register_run(0, 1, run, map, out);  // an empty run closes to nothing
  EXPECT_EQ(out.size(), 3u);
}

// The loader's way over the fixture's f_table: track registers through the function, gather
// the word stores with a positive constant offset per base register, and close each run.
TEST(StoreRuns, FixtureTableStores) {
  const DecodedText d = decode_fixture_text();
  const auto sym = symbols("fw_one");
  const auto span = function_span_at(d.records, sym.at("f_table"));
  ASSERT_TRUE(span.has_value());

  SymbolicRegisters regs;
  std::map<RegName, std::vector<StoreCandidate>> candidates;
  std::map<RegName, std::vector<RunEntry>> runs;
  std::map<RegName, SymbolicValue> bases;
  for (std::size_t i = span->first; i <= span->last; ++i) {
    const auto& r = d.records[i];
    ASSERT_TRUE(r.op.has_value());
    // STW with a positive constant offset; the data register may sit on the other side.
    std::optional<StoreCandidate> c;
    if (const auto* st = r.op->get_if<op::Store>(); st && st->op == 7 && st->mode == 1 && !st->r_bit) {
      const auto side = static_cast<std::uint8_t>(st->side);
      c = StoreCandidate{i, st->offset, st->base, st->src, side, side};
    } else if (const auto* sx = r.op->get_if<op::StoreX>(); sx && sx->op == 7 && sx->mode == 1 && !sx->r_bit) {
      c = StoreCandidate{i, sx->offset, sx->base, sx->src, static_cast<std::uint8_t>(sx->base_side),
                         static_cast<std::uint8_t>(sx->src_side)};
    }
    if (c) {
      const RegName base{c->base_side, c->base};
      candidates[base].push_back(*c);
      runs[base].push_back(RunEntry{regs.at(c->src_side, c->src), c->offset, r.pc, c->src, c->src_side});
      bases[base] = regs.at(base);
    }
    track_register_write(regs, *r.op);
  }
  const RegName a4{0, 4}, b6{1, 6};
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(has_eight_distinct_keys(candidates[a4]));
  EXPECT_FALSE(has_eight_distinct_keys(candidates[b6])) << "seven offsets, each stored twice";
  EXPECT_EQ(bases[a4].state, TrackState::Known);
  EXPECT_EQ(bases[a4].value, 0x80001000u);  // MVKL / MVKH
  EXPECT_EQ(bases[b6].state, TrackState::Known);
  EXPECT_EQ(bases[b6].value, 0x80002000u);

  std::vector<ClosedRun> closed;
  const RegisterMap loader_values = {{RegName{1, 4}, 0x00C0FFEE}};
  close_register_run(8, 1, runs[a4], loader_values, closed);
  close_register_run(8, 2, runs[b6], loader_values, closed);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].entries.size(), 9u);
  EXPECT_EQ(closed[0].found, 1u);
  EXPECT_EQ(closed[0].value, 0x00C0FFEEu);
  EXPECT_EQ(closed[0].entries[0].tracked, known(0));
  EXPECT_EQ(closed[1].entries.size(), 14u);
  EXPECT_EQ(closed[1].found, 0u);
  EXPECT_EQ(closed[1].entries[13].tracked, known(0xFFFFFFFF));  // MVK -1
}

}  // namespace
}  // namespace quimbo::fwreader
