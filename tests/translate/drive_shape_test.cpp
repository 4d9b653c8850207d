// The pieces of node-shape translation on their own: the exit code that stores writes in flight
// (compiled through a hook's Jit and run), the checks of a boundary inside a shape, and the
// shape rules and static costs of the driver.
#include <gtest/gtest.h>

#include <llvm/IR/IRBuilder.h>

#include "translate/drive/drive.hpp"
#include "translate/drive/shape_costs.hpp"
#include "translate/emit/emitter.hpp"
#include "translate/emit/exits.hpp"
#include "translate/jit/hook_jit.hpp"
#include "translate/jit/publish.hpp"

namespace quimbo::translate {
namespace {

// Builds and compiles one function whose body `fill` emits after the registers are loaded.
template <class Fill>
NativeEntryFn compile(Jit& jit, const std::string& name, Fill fill) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(cc.function->getContext(), "entry", cc.function));
  {
    // The inner block ends the emitter's life before cc, whose function it works on, is moved into
    // the compile call.
    Emitter e(*cc.function, b, {});
    // This has to come before fill, whose code may read registers, for example A1 for a predicate.
    e.define_registers_from_context();
    fill(e);
    b.CreateRet(b.getInt32(0));
  }
  CompileRequest req;
  req.name = name;
  // Nothing is taken from or left in a cache, so each run tests freshly compiled code.
  req.cacheable = false;
  auto r = compile_and_publish(jit, std::move(cc), req, PublishOptions{.code_map = false, .native_cache = false});
  // An ASSERT needs a function that returns void, so a failed compile is recorded here and
  // answered with a null pointer, which callers must check before they call it.
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? reinterpret_cast<NativeEntryFn>(r->entry) : nullptr;
}

// One write in flight at the exit. Both cycles are relative to the exit, so issued is zero or
// negative here while due is positive. Register numbers run through both files: 4 is A4 and 36 is
// B4.
struct PendSpec {
  uint32_t reg, value;
  int64_t due, issued;
  bool predicated;  // lands only when A1 is not zero
};

// The slots are packed at run time, since a predicate is known only then. With the middle write of
// three predicated and A1 zero, writes 0 and 2 must land in slots 0 and 1 with a count of 2,
// leaving no gap.
TEST(DriveExits, StoreListFillsTheSlotsAndCountsOnlyWritesThatLand) {
  auto jit = create_hook_jit({});
  ASSERT_TRUE(jit) << jit.error();
  struct Case {
    const char* name;
    std::vector<PendSpec> pends;
    uint32_t a1;
    std::vector<uint32_t> landed;  // indices into pends, in slot order
  } cases[] = {
      {"none", {}, 0, {}},
      {"three", {{4, 11, 1, 0, false}, {36, 22, 2, -1, false}, {5, 33, 3, -2, false}}, 0, {0, 1, 2}},
      {"middle predicated, false", {{4, 11, 1, 0, false}, {36, 22, 2, -1, true}, {5, 33, 3, -2, false}}, 0, {0, 2}},
      {"middle predicated, true", {{4, 11, 1, 0, false}, {36, 22, 2, -1, true}, {5, 33, 3, -2, false}}, 7, {0, 1, 2}},
      {"last predicated, false", {{4, 11, 1, 0, false}, {36, 22, 2, -1, true}}, 0, {0}},
  };
  // The counter gives each compiled function a name of its own, as all cases share one Jit.
  int n = 0;
  for (const Case& c : cases) {
    NativeEntryFn fn = compile(**jit, "xs_" + std::to_string(n++), [&](Emitter& e) {
      std::vector<ExitPend> list;
      for (const PendSpec& p : c.pends)
        list.push_back({p.reg, p.due, p.issued, e.iconst32(p.value), p.predicated ? e.pred_value(0, 4) : nullptr});
      // emit_store_list writes the slots and returns the count as a value of the generated code;
      // storing it in pending_count is left to its caller, here this line.
      e.store_context_u32(offsetof(JitContext, pending_count), emit_store_list(e, list));
    });
    ASSERT_NE(fn, nullptr);
    JitContext ctx{};
    // A count no case expects, so that the empty list has to store its 0 rather than pass on a
    // field that was zero from the start.
    ctx.pending_count = 99;
    ctx.a[1] = c.a1;
    MemFault fault{};
    EXPECT_EQ(fn(&ctx, nullptr, &fault, 0), 0u);
    // The loop below reads one slot for each landed write, so a wrong count ends the test here.
    ASSERT_EQ(ctx.pending_count, c.landed.size()) << c.name;
    for (std::size_t i = 0; i < c.landed.size(); ++i) {
      const PendSpec& p = c.pends[c.landed[i]];
      const PendingSlot& got = ctx.pending[i];
      EXPECT_EQ(got.reg, p.reg) << c.name << " slot " << i;
      EXPECT_EQ(got.due, uint32_t(p.due)) << c.name << " slot " << i;
      EXPECT_EQ(got.value, p.value) << c.name << " slot " << i;
      // The slot holds issued as a signed 32-bit number, because a write issued before the exit
      // has a negative cycle such as -2.
      EXPECT_EQ(got.issued, int32_t(p.issued)) << c.name << " slot " << i;
    }
  }
}

TEST(DriveExits, CounterBumpAddsOneToItsOwnWord) {
  auto jit = create_hook_jit({});
  ASSERT_TRUE(jit) << jit.error();
  NativeEntryFn fn = compile(**jit, "xs_counters", [](Emitter& e) {
    auto& b = e.ir();
    // The context holds the counters' address as a 64-bit integer, so the generated code loads
    // that word and turns it into a pointer before it can bump anything.
    llvm::Value* word = b.CreateAlignedLoad(b.getInt64Ty(), e.context_field(offsetof(JitContext, exit_counters)),
                                            llvm::MaybeAlign(8));
    llvm::Value* counters = b.CreateIntToPtr(word, llvm::PointerType::get(e.context(), 0));
    emit_counter_bump(e, counters, 0);
    emit_counter_bump(e, counters, 2);
    emit_counter_bump(e, counters, 2);
  });
  ASSERT_NE(fn, nullptr);
  // Word 1 is never bumped and must stay 6, which shows that an index moves by whole 64-bit words.
  // Word 2 starts at the largest value and is bumped twice, going to 0 and then to 1.
  uint64_t counters[3] = {5, 6, ~uint64_t{0}};
  JitContext ctx{};
  ctx.exit_counters = reinterpret_cast<uint64_t>(counters);
  MemFault fault{};
  fn(&ctx, nullptr, &fault, 0);
  EXPECT_EQ(counters[0], 6u);
  EXPECT_EQ(counters[1], 6u);
  EXPECT_EQ(counters[2], 1u);  // wrapped
}

// A write lands at cycle + delay + 1 and must still be in flight at the boundary. Issued at 2 with
// delay 4 it is due at 7, which is not after base 7, so it is refused; issued at 5 with delay 2 it
// is due at 8 and passes. The exit has room for 16 such writes, hence the pair of cases with 16
// and 17.
TEST(DriveExits, BoundaryChecksTheWritesInFlight) {
  auto jit = create_hook_jit({});
  ASSERT_TRUE(jit) << jit.error();
  struct Write {
    uint64_t cycle, delay;
    bool predicated;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    uint64_t base;
    std::string error;  // empty: a site
  } cases[] = {
      {"due at the base", {{2, 4, false}}, 7, "unit boundary 0x00001000 pend due 7 not after base 7"},
      {"due after the base", {{5, 2, false}}, 7, ""},
      {"sixteen", std::vector<Write>(16, {6, 3, false}), 7, ""},
      {"seventeen", std::vector<Write>(17, {6, 3, false}), 7, "unit boundary 0x00001000 pend 17 over exit capacity 16"},
      {"predicated", {{6, 3, false}, {6, 3, true}}, 7, ""},
  };
  for (const Case& c : cases) {
    // Each case builds its code in a context of its own, so no queued write carries over to the
    // next. The function is neither compiled nor run: only the check's answer matters.
    CodegenContext cc = new_codegen_context(**jit, std::string("xb_") + c.name);
    llvm::IRBuilder<> b(llvm::BasicBlock::Create(cc.function->getContext(), "entry", cc.function));
    Emitter e(*cc.function, b, {});
    e.define_registers_from_context();
    for (const Write& w : c.writes) e.write_reg(w.cycle, 1, 1, w.delay, e.iconst32(1), w.predicated ? e.pred_value(0, 1) : nullptr);
    // The check may only look at the queue, whether it accepts or refuses, so the length is taken
    // before the call and compared after it.
    const std::size_t queued = e.pending().size();
    auto site = check_unit_boundary(e, 2, 0x1000, c.base);
    EXPECT_EQ(e.pending().size(), queued) << c.name << ": the queue changed";
    if (!c.error.empty()) {
      ASSERT_FALSE(site) << c.name;
      EXPECT_EQ(site.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(site) << c.name << ": " << site.error();
    ASSERT_EQ(site->pends.size(), c.writes.size());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      // The site's cycles are counted from the base. For the write at 5 with delay 2 and base 7,
      // due is 5 + 2 + 1 - 7 = 1 and issued is 5 - 7 = -2, the same form that the store list test
      // feeds in by hand.
      EXPECT_EQ(site->pends[i].due, int64_t(c.writes[i].cycle + c.writes[i].delay + 1 - c.base)) << c.name;
      EXPECT_EQ(site->pends[i].issued, int64_t(c.writes[i].cycle) - int64_t(c.base)) << c.name;
      // Side 1, register 1 in the write_reg call above is number 32 + 1.
      EXPECT_EQ(site->pends[i].reg, 33u);
      EXPECT_EQ(site->pends[i].pred != nullptr, c.writes[i].predicated) << c.name << ": the predicate";
    }
    EXPECT_EQ(site->nodes_run, 2u);
    EXPECT_EQ(site->exit_pc, 0x1000u);
    EXPECT_NE(site->block, nullptr);
  }
}

// ---- shape rules and costs ---------------------------------------------------------------------

RegionPlan region(uint32_t entry, std::vector<uint32_t> packet_cycles, uint32_t slots_per_packet = 1) {
  // Lays out made-up packets end to end, 32 bytes apart, with one entry of packet_cycles for each.
  // region(0x100, {1, 2}) has packets at 0x100 and 0x120, exits at 0x140 and takes 3 cycles. The
  // slots are default ones, so the region has no branch until a test puts one in.
  RegionPlan p;
  p.entry_pc = entry;
  uint32_t pc = entry;
  for (uint32_t c : packet_cycles) {
    PlannedPacket pk;
    pk.pc = pc;
    pk.cycles = c;
    pk.slots.resize(slots_per_packet);
    // The step comes before next_pc is set, so that next_pc names the following packet; after the
    // loop pc is the address just past the last one.
    pc += 32;
    pk.next_pc = pc;
    p.cycles += c;
    p.packets.push_back(pk);
  }
  p.exit_pc = pc;
  return p;
}

// The tables have one entry more than there are nodes: entry i is the sum before node i, and the
// last is the total. The nodes take 3, 5 and 2 cycles, which gives 0, 3, 8, 10. Region b has three
// slots in its one packet, so slots and packets cannot be mixed up unnoticed.
TEST(DriveShape, ChainTablesArePrefixSumsOfTheNodes) {
  const RegionPlan a = region(0x100, {1, 2}), b = region(0x200, {5}, 3), c = region(0x300, {1, 1});
  const NodeRef nodes[] = {{NodeRef::Kind::Linear, &a, nullptr}, {NodeRef::Kind::Linear, &b, nullptr},
                           {NodeRef::Kind::Linear, &c, nullptr}};
  ShapeInputs in{};
  in.nodes = nodes;
  auto costs = shape_costs(in);
  ASSERT_TRUE(costs) << costs.error();
  EXPECT_EQ(costs->tables.cycles, (std::vector<uint64_t>{0, 3, 8, 10}));
  EXPECT_EQ(costs->tables.packets, (std::vector<uint64_t>{0, 2, 3, 5}));
  EXPECT_EQ(costs->tables.slots, (std::vector<uint64_t>{0, 2, 5, 7}));
  EXPECT_EQ(costs->static_cycles, 10u);
  EXPECT_EQ(costs->static_packets, 5u);
  EXPECT_EQ(costs->static_slots, 7u);
  EXPECT_EQ(costs->pcs.entry_pc, 0x100u);
  EXPECT_EQ(costs->pcs.exit_pc, c.exit_pc);
  EXPECT_EQ(shape_code(in), 2);
}

// SPLOOP node cycles are summed in 64 bits: a node whose own count passes the u32 range is
// refused rather than wrapped to a small count.
TEST(DriveShape, SploopNodeCyclesPastTheU32RangeAreRefused) {
  SpLoopLaunch big;
  big.launch_pc = 0x400;
  big.resume_pc = 0x500;
  big.ii = 1;
  big.stages = 1;
  big.dynlen = 0xFFFFFFFFu;
  big.kernel_offset = 0x10;
  // Makes sure that the first case really is past the 32-bit range, and that the count itself does
  // not wrap before it can be refused.
  EXPECT_GT(sploop_node_cycles(big), 0xFFFFFFFFull);
  SpLoopLaunch small = big;
  small.dynlen = 4;
  small.kernel_offset = 0;
  // This region fits in 32 bits with only 3 cycles to spare, so the small node before it pushes
  // the sum over. The two refused cases thus cover a node that is too long by itself and a total
  // that is.
  const RegionPlan tail = region(0x500, {0xFFFFFFFCu});
  struct Case {
    const char* name;
    std::vector<NodeRef> nodes;
    std::string error;
  } cases[] = {
      {"one big node", {{NodeRef::Kind::Sploop, nullptr, &big}}, "unit static cycle count overflow"},
      {"small node, long region", {{NodeRef::Kind::Sploop, nullptr, &small}, {NodeRef::Kind::Linear, &tail, nullptr}},
       "unit static cycle count overflow"},
      {"small node alone", {{NodeRef::Kind::Sploop, nullptr, &small}}, ""},
  };
  for (const Case& c : cases) {
    ShapeInputs in{};
    in.nodes = c.nodes;
    auto costs = shape_costs(in);
    if (c.error.empty()) {
      ASSERT_TRUE(costs) << c.name << ": " << costs.error();
      EXPECT_EQ(costs->static_cycles, sploop_node_cycles(small)) << c.name;
    } else {
      ASSERT_FALSE(costs) << c.name;
      EXPECT_EQ(costs.error(), c.error) << c.name;
    }
  }
}

TEST(DriveShape, CountedSelfLoopTest) {
  // Makes a two-packet region at 0x800 with the same branch in its first one or two packets. No
  // target means a branch back to the region's own entry, and counter marks it as one that
  // decrements a register. The argument branches must not exceed 2, the number of packets.
  const auto loop = [](std::optional<BranchTarget> target, uint8_t z, uint8_t creg, bool counter, int branches) {
    RegionPlan p = region(0x800, {1, 6});
    ExitBranch b;
    b.target = target.value_or(BranchTarget::to(0x800));
    if (counter) b.decrement = cpu::RegRef{};
    for (int i = 0; i < branches; ++i) {
      PlannedSlot& s = p.packets[i].slots[0];
      s.exit = b;
      s.insn.pred_z = z;
      s.insn.pred_creg = creg;
    }
    return p;
  };
  struct Case {
    const char* name;
    RegionPlan plan;
    bool counted;
  } cases[] = {
      {"predicated back edge", loop(std::nullopt, 0, 1, false, 1), true},
      {"BDEC without a predicate", loop(std::nullopt, 2, 0, true, 1), true},
      {"unpredicated, uncounted", loop(std::nullopt, 2, 0, false, 1), false},
      {"aimed elsewhere", loop(BranchTarget::to(0x900), 0, 1, false, 1), false},
      {"register target", loop(BranchTarget::in(cpu::RegRef{}), 0, 1, false, 1), false},
      {"two branches", loop(std::nullopt, 0, 1, false, 2), false},
  };
  for (const Case& c : cases) {
    // A loop counts when its single branch goes to the region's own entry and is either predicated
    // or decrementing. Each rejected case breaks one of these conditions.
    EXPECT_EQ(counted_self_loop(c.plan), c.counted) << c.name;
    // The node points to the plan and the shape inputs only view the node, so both have to live
    // until the check returns.
    const NodeRef node{NodeRef::Kind::Linear, &c.plan, nullptr};
    auto r = check_node_shape(ShapeInputs{std::span(&node, 1), nullptr, nullptr, nullptr, nullptr, {}, true, nullptr});
    EXPECT_EQ(r.has_value(), c.counted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "region is not a counted self-loop") << c.name;
    }
  }

  // A looped chain: a region first, and last a region whose counted branch goes back to the
  // chain's entry, with no branch left in flight.
  const RegionPlan head = region(0x700, {1, 1});
  // Both regions start at 0x800, but this one branches to the chain's entry 0x700 while own
  // branches to itself. Within a chain only the former closes the loop.
  const RegionPlan back = loop(BranchTarget::to(0x700), 0, 1, false, 1);
  const RegionPlan own = loop(std::nullopt, 0, 1, false, 1);
  RegionPlan in_flight = back;
  // The back edge stays as it was and only the second packet changes, so the chain can be refused
  // for the pending branch alone.
  in_flight.packets[1].slots[0].exit = PendingBranch{ExitBranch{}, 3};
  SpLoopLaunch launch;
  launch.launch_pc = 0x700;
  const NodeRef linear_head{NodeRef::Kind::Linear, &head, nullptr};
  const NodeRef sploop{NodeRef::Kind::Sploop, nullptr, &launch};
  // The node keeps the plan's address, so pass a named plan that outlives the chains, never a
  // temporary.
  const auto linear = [](const RegionPlan& p) { return NodeRef{NodeRef::Kind::Linear, &p, nullptr}; };
  struct Chain {
    const char* name;
    std::vector<NodeRef> nodes;
    std::string error;
  } chains[] = {
      {"closed by a counted branch to its entry", {linear_head, sploop, linear(back)}, ""},
      {"last node loops on itself", {linear_head, sploop, linear(own)}, "chain does not end in a counted branch back to its entry"},
      {"ends in a SPLOOP node", {linear_head, sploop}, "chain does not end in a counted branch back to its entry"},
      {"starts with a SPLOOP node", {sploop, linear(back)}, "a looped chain starts with a region"},
      {"leaves a branch in flight", {linear_head, linear(in_flight)}, "a looped chain leaves no branch in flight"},
  };
  // The rules bear on the ends of the chain: a region first, and last a region with the counted
  // branch. A SPLOOP node between them is accepted, as the first chain shows.
  for (const Chain& c : chains) {
    auto r = check_node_shape(ShapeInputs{c.nodes, nullptr, nullptr, nullptr, nullptr, {}, true, nullptr});
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// These are mistakes of the calling code, so the process stops with a message instead of returning
// an error. GoogleTest runs suites whose names end in DeathTest ahead of the others, and it runs
// each dying statement in a child process.
TEST(DriveShapeDeathTest, BrokenShapeRulesStop) {
  const RegionPlan a = region(0x100, {1});
  const NodeRef two[] = {{NodeRef::Kind::Linear, &a, nullptr}, {NodeRef::Kind::Linear, &a, nullptr}};
  SpLoopPark park;
  // A node chain and a park are given together, and a translation takes just one kind of shape.
  EXPECT_DEATH((void)check_node_shape(ShapeInputs{two, &park, nullptr, nullptr, nullptr, {}, false, nullptr}),
               "translate_nodes takes exactly one of a node chain, a reload-park, a reload-fire, a walk or a cruise plan");
  // The park is now the only shape, but it is marked as looped without a merged tail.
  EXPECT_DEATH((void)check_node_shape(ShapeInputs{{}, &park, nullptr, nullptr, nullptr, {}, true, nullptr}),
               "the only looped SPECIAL region is a merged tail ending in a park");
}

// translate_one_node on a real Jit: one node, shape 0, no tables, the region's end tag; a reload
// fire is refused with a message until its emitter is linked in.
TEST(DriveShape, OneNodeTranslationRecordAndStageShapeRefusal) {
  auto jit = create_hook_jit({});
  ASSERT_TRUE(jit) << jit.error();
  RegionPlan p = region(0x1234, {1, 3});
  // The refusal sits at 0x1274, the region's exit address: two packets of 32 bytes after 0x1234.
  // The record turns its kind into the end tag checked below.
  p.stopped_by = Refusal::at(Refusal::Kind::DecodeGap, 0x1274);
  const uint32_t before = (*jit)->function_counter;
  auto t = translate_one_node(**jit, p, {});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*jit)->function_counter, before + 1);
  EXPECT_EQ(t->node_count, 1u);
  EXPECT_FALSE(t->node_tables.has_value());
  EXPECT_EQ(t->end_tag, "decode-gap");
  EXPECT_EQ(t->static_cycles, 4u);
  EXPECT_EQ(t->static_packets, 2u);
  EXPECT_EQ(t->entry_pc, 0x1234u);
  EXPECT_EQ(t->exit_pc, p.exit_pc);
  EXPECT_TRUE(t->branch_free);
  // Run it: four cycles of empty packets advance the cycle and leave the registers alone.
  JitContext ctx{};
  // A start other than zero shows that the code adds its 1 + 3 cycles to base_cycle, giving 104,
  // and does not just store 4.
  ctx.base_cycle = 100;
  ctx.a[3] = 77;
  MemFault fault{};
  EXPECT_EQ(t->entry(&ctx, nullptr, &fault, t->entry_arg), 0u);
  EXPECT_EQ(ctx.base_cycle, 104u);
  EXPECT_EQ(ctx.pc, p.exit_pc);
  EXPECT_EQ(ctx.a[3], 77u);

  // Of the running-loop shapes only a looped merged reload fire is not emitted yet: it is
  // refused with a message. Its merged tail alone is a translation of its own.
  const SpLoopFire fire;
  const MergedTail tail{std::nullopt, SpLoopPark{}};
  auto s = translate_nodes(**jit, {}, nullptr, &fire, nullptr, nullptr, {}, true, &tail);
  ASSERT_FALSE(s);
  // Only a part of the message is checked, enough to tell that the reload fire is the reason.
  EXPECT_NE(s.error().find("reload-fire"), std::string::npos) << s.error();
  // The same call without the loop flag succeeds, so it is the loop that the call above was
  // refused for.
  auto merged = translate_nodes(**jit, {}, nullptr, &fire, nullptr, nullptr, {}, false, &tail);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->merged_kind, kMergedParkOnly);
}

// The unit driver's refusals, before anything is built.
TEST(DriveUnit, UnitShapesAreRefusedWithTheirReasons) {
  auto jit = create_hook_jit({});
  ASSERT_TRUE(jit) << jit.error();
  // An edge's target is an index into the unit's list of nodes, not an address. The plan is taken
  // by value, so the same region can serve in several cases.
  const auto node = [](RegionPlan p, std::vector<UnitEdge> edges) { return UnitNode{std::move(edges), NodePlan(std::move(p))}; };
  const auto edge = [](uint32_t kind, uint64_t target) { return UnitEdge{kind, std::nullopt, target}; };
  RegionPlan a = region(0x100, {1});  // falls through to 0x120
  // Starts at 0x104 where region a falls through to 0x120, so a chain edge from a to b cannot
  // hold. Region c starts at the right address and is the valid successor.
  RegionPlan b = region(0x104, {1});
  RegionPlan c = region(0x120, {1});
  // Covers the same addresses as a, but leaves through a branch to a register. Such an exit is
  // refused inside a chain, yet a dispatch header must have one, so both a and reg_exit serve as
  // the wrong node in some case.
  RegionPlan reg_exit = region(0x100, {1});
  ExitBranch dyn;
  dyn.target = BranchTarget::in(cpu::RegRef{});
  reg_exit.packets[0].slots[0].exit = dyn;
  const EntryPend pend{1, 4, 0};
  struct Case {
    const char* name;
    Unit unit;
    bool with_shape;
    std::string error;
  } cases[] = {
      {"chain that does not chain", {{node(a, {edge(UnitEdge::kChain, 1)}), node(b, {})}, 0}, false,
       "unit edge 0x00000120 -> 0x00000104 does not chain"},
      {"interior register exit", {{node(reg_exit, {edge(UnitEdge::kChain, 1)}), node(c, {})}, 0}, false,
       "unit node 0x00000100 has a runtime-resolved exit and cannot be interior"},
      {"chain revisits", {{node(a, {edge(UnitEdge::kChain, 1)}), node(c, {edge(UnitEdge::kChain, 0)})}, 0}, false,
       "unit CFG revisits block 0: not a path"},
      {"back edge with an entry shape",
       {{node(reg_exit, {edge(UnitEdge::kDispatch, 1)}), node(c, {edge(UnitEdge::kDispatch, 0)})}, 0}, true,
       "dispatch block 1 rejoins block 0 without the writes the header is entered with"},
      {"edge to an earlier handler",
       {{node(reg_exit, {edge(UnitEdge::kDispatch, 1), edge(UnitEdge::kDispatch, 2)}), node(c, {}),
         node(c, {edge(UnitEdge::kDispatch, 1)})},
        0},
       false,
       "dispatch CFG block 2 edge targets block 1 (a non-header block may rejoin block 0 or reach a forward block it "
       "solely precedes)"},
      {"header self-edge", {{node(reg_exit, {edge(UnitEdge::kDispatch, 0)}), node(c, {})}, 0}, false,
       "dispatch CFG header block 0 has a self-edge"},
      {"header without a register exit", {{node(a, {edge(UnitEdge::kDispatch, 1)}), node(c, {})}, 0}, false,
       "dispatch CFG header has no runtime-resolved exit branch"},
  };
  for (const Case& k : cases) {
    // No entry shape is passed as nullopt, not as an empty span. Only the back edge case passes
    // one: its header is entered with a write in flight that the block rejoining it does not
    // supply.
    auto t = translate_unit(**jit, k.unit, k.with_shape ? std::optional(std::span(&pend, 1)) : std::nullopt, TranslateEnv{});
    ASSERT_FALSE(t) << k.name;
    EXPECT_EQ(t.error(), k.error) << k.name;
  }
}

}  // namespace
}  // namespace quimbo::translate
