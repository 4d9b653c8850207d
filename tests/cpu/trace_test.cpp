// The trace staging records and the execution census.
#include <gtest/gtest.h>

#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/trace.hpp"

namespace quimbo::cpu {
namespace {

TEST(Trace, StepTakesTheStagedListsAndSortsPending) {
  CpuState s;
  // The rows stand in exactly the reverse of the expected order, so an unsorted copy would fail.
  // The first field decides, then the second, then the fourth: the two rows starting 4, 1 tie
  // until 1 sorts before 7, which puts value 13 ahead of 12.
  s.pending = {{5, 2, 10, 3, 0}, {4, 3, 11, 2, 1}, {4, 1, 12, 7, 0}, {4, 1, 13, 1, 0}};
  ExecTrace t;
  const std::expected<Insn, CpuFault> insns[] = {Insn{op::Nop{1}}, Insn{op::Mvk{1, 5, Side::A}}};
  EXPECT_FALSE(trace_packet(t, insns, s).has_value());
  t.sp_mnemonics.push_back("ADD");
  t.sp_texts.push_back("sp|0x00000100 ADD");
  trace_push_step(t, RegChange{1, 2, 3, 0});
  // A step without a register change adds no entry, so two pushes leave one change.
  trace_push_step(t, std::nullopt);
  const FetchSlot slots[] = {{0x100, 0xAAAA0000, 4, std::nullopt, 0, true}, {0x104, 0x1234, 4, std::nullopt, 0, false}};
  const TraceStep step = trace_cycle_packet(t, s, slots, 7, 0x100);
  EXPECT_EQ(step.words, (std::vector<uint32_t>{0xAAAA0000, 0x1234}));
  // Two mnemonics from the packet plus one replayed one, which is staged in its own list and
  // appended after the packet's.
  ASSERT_EQ(step.mnemonics.size(), 3u);
  EXPECT_STREQ(step.mnemonics[0], "NOP");
  EXPECT_STREQ(step.mnemonics[2], "ADD");
  EXPECT_EQ(step.texts[2], "sp|0x00000100 ADD");
  EXPECT_EQ(step.changes.size(), 1u);
  std::vector<uint64_t> order;
  for (const auto& p : step.pending) order.push_back(p.value);
  EXPECT_EQ(order, (std::vector<uint64_t>{13, 12, 11, 10}));
  EXPECT_TRUE(t.mnemonics.empty() && t.texts.empty() && t.changes.empty() && t.sp_texts.empty());

  // A cycle in which only replayed instructions ran.
  t.sp_mnemonics.push_back("MPYSP");
  t.sp_texts.push_back("sp|0x00000200 MPYSP");
  // No slots are passed, so the step has no words; a single text also shows that nothing leaked
  // from the previous step.
  const TraceStep replay = trace_cycle(t, s, 8, 0x200);
  EXPECT_TRUE(replay.words.empty());
  ASSERT_EQ(replay.texts.size(), 1u);
  EXPECT_EQ(replay.texts[0].rfind("sp|0x", 0), 0u);
}

TEST(Trace, PacketListingStopsAtTheFirstUndecodedSlot) {
  CpuState s;
  ExecTrace t;
  const CpuFault f = CpuFault::decode(0x40, 0xE0000000, "reserved predicate creg=7");
  // The last slot decodes, yet it must not be listed, because listing ends at the fault before it.
  const std::expected<Insn, CpuFault> insns[] = {Insn{op::Nop{1}}, std::unexpected(f), Insn{op::Nop{2}}};
  const auto fault = trace_packet(t, insns, s);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(*fault, f);
  EXPECT_EQ(t.mnemonics.size(), 1u);
}

TEST(Trace, ResolvedPacketListsUpToTheUnimplementedSlot) {
  // MVK .S1 323,A4 in parallel with a word of the reserved predicate, then NOPs.
  const uint8_t bytes[32] = {0xA9, 0xA1, 0x00, 0x02, 0x00, 0x00, 0x00, 0xE0};
  const CodeBytes code{0x1000, bytes};
  auto packet = decode_packet(code, 0x1000);
  ASSERT_TRUE(packet.has_value());
  // Words are little-endian: the first is 0x0200A1A9, whose set bit 0 chains the next word, and
  // 0xE0000000 has it clear, so the packet ends at two. The undecodable word does not fail
  // decode_packet; it surfaces through resolved().
  ASSERT_EQ((*packet)->size(), 2u);
  CpuState s;
  ExecTrace t;
  const auto fault = trace_packet(t, (*packet)->resolved(), s);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->pc(), 0x1004u);
  EXPECT_EQ(fault->word, 0xE0000000u);
  ASSERT_EQ(t.mnemonics.size(), 1u);
  EXPECT_STREQ(t.mnemonics[0], "MVK");
  EXPECT_EQ(t.texts[0], "MVK");
}

TEST(Census, CountsAndMergesIntoItself) {
  ExecCensus c;
  census_slot(c, 0x100, 0x1234, "ADD", true);
  census_slot(c, 0x104, 0x5678, "ADD", true);
  census_slot(c, 0x108, 0x9999, "MV", false);
  // A null mnemonic is counted by word, and by address and word together.
  census_slot(c, 0x10C, 0xE0000000, nullptr, true);
  census_slot(c, 0x10C, 0xE0000000, nullptr, true);
  c.packets = 3;
  c.cycles = 10;
  EXPECT_EQ(c.by_mnemonic.at("ADD"), 2u);
  EXPECT_FALSE(c.by_mnemonic.contains("MV"));
  EXPECT_EQ(c.unimplemented.at(0xE0000000), 2u);
  // Source and destination are the same object, so each count must double exactly once, such as
  // packets from 3 to 6.
  merge_census(c, c);
  EXPECT_EQ(c.by_mnemonic.at("ADD"), 4u);
  EXPECT_EQ(c.packets, 6u);
  EXPECT_EQ(c.cycles, 20u);
  EXPECT_EQ(c.unimplemented.at(0xE0000000), 4u);
  EXPECT_EQ((c.unimplemented_at.at({0x10C, 0xE0000000})), 4u);
  ExecCensus other;
  census_slot(other, 0, 1, "MPY", true);
  merge_census(c, other);
  // A mnemonic missing from the destination is inserted with the source's count.
  EXPECT_EQ(c.by_mnemonic.at("MPY"), 1u);
}

}  // namespace
}  // namespace quimbo::cpu
