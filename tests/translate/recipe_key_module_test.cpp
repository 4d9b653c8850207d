// Recipe keys of plans that the planners build from a real effect module (zdl/PHASER.ZDL of the
// shared fixtures): two processes, whose host addresses differ, key the same unit equally; a
// one-bit change of one instruction's immediate in the module's code changes the key, and so
// does a change of any member of a planned region, packet or slot, or of any slot of the
// module's SPLOOP launch plans; the host address of a slot's handler does not.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/engine/engine.hpp"
#include "formats/text.hpp"
#include "shared_data.hpp"
#include "key_bytes.hpp"
#include "translate/key/recipe_key.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/unit.hpp"

// Plans are scanned out of a loaded module, wrapped in a Unit, keyed with unit_recipe_key() and
// compared as hex text. load_module() supplies the engine, the region plans and the launch plans;
// module_unit(), plan_key() and launch_key() turn them into units under one fixed fingerprint, so
// that a difference in keys can only come from the plan or the tail. The sensitivity tests copy a
// plan, change the copy and collect the keys in a set, which exposes two changes that collide as
// well as one that goes unnoticed. The cross-process test runs this same binary again and passes
// the child's result back through a temporary file.
extern char** environ;

namespace quimbo::translate {
namespace {

constexpr const char* kModule = "zdl/PHASER.ZDL";
// Doubles as role switch and argument: when the variable is set the test acts as the child, and
// its value is the path the child writes to.
constexpr const char* kChildOut = "QUIMBO_RECIPE_KEY_OUT";

using test::hex;

// The target is spelled out rather than read from the machine, so keys do not depend on where the
// tests run. The result is dereferenced unchecked, so the description has to be one that
// isa_fingerprint() accepts.
Sha256Digest fingerprint() {
  TargetDescription t;
  t.name = "x86-64";
  t.triple = {"x86_64", "pc", "linux", "gnu", "elf"};
  t.cpu = "x86-64";
  t.features = {"+sse2", "+cx8"};
  return *isa_fingerprint(t);
}

// The module's engine and the region plans at its entry and symbols, in pc order.
struct ModulePlans {
  // Stays null when the module could not be loaded; both lists are then empty too.
  std::unique_ptr<emu::Engine> engine;
  std::vector<RegionPlan> plans;
  std::vector<SpLoopLaunch> launches;  // of the SPLOOP packets the region scans stopped at
};

// The set sorts the addresses and merges duplicates: an entry of 0x100 with symbols at 0x200 and
// 0x100 gives 0x100, 0x200. No region is therefore planned twice from one address, which the
// distinct-key count in EqualPlansGiveEqualKeys relies on.
std::vector<uint32_t> start_pcs(const emu::Engine& e) {
  std::set<uint32_t> pcs{e.image.entry};
  for (const auto& s : e.image.symbols)
    if (s.section_index != 0) pcs.insert(s.value);
  return {pcs.begin(), pcs.end()};
}

// Passes the same arguments as the scan in load_module(), so a plan from here can differ from the
// loaded one only through the contents of memory. The reason for a refusal is dropped; the caller
// just gets nullopt.
std::optional<RegionPlan> plan_at(const emu::Engine& e, uint32_t pc) {
  std::optional<Refusal> refusal;
  return scan_region(e.memory, pc, TranslateEnv{}, std::nullopt, refusal, ScanLevers{});
}

// A failed build is recorded with ADD_FAILURE, which does not stop the test, and an empty result
// is returned. Callers therefore assert that the lists they need are not empty before indexing
// them.
ModulePlans load_module() {
  ModulePlans m;
  const auto bytes = test::read_file(test::fixtures_dir() / kModule);
  auto engine = emu::build_engine(bytes);
  if (!engine) {
    ADD_FAILURE() << engine.error().text();
    return m;
  }
  m.engine = std::make_unique<emu::Engine>(std::move(*engine));
  // Several regions can run into the same SPLOOP packet; the set makes sure it is planned once,
  // and in pc order.
  std::set<uint32_t> sploops;
  for (uint32_t pc : start_pcs(*m.engine)) {
    std::optional<Refusal> refusal;
    auto plan = scan_region(m.engine->memory, pc, TranslateEnv{}, std::nullopt, refusal, ScanLevers{});
    // The reason for stopping is in the plan if there is one and in the refusal otherwise, so an
    // SPLOOP that stops the scan before any plan exists is collected as well. It is copied out
    // here because the plan may be moved away two lines below.
    const Refusal end = plan ? plan->stopped_by : refusal.value_or(Refusal::cap());
    if (end.kind == Refusal::Kind::Sploop) sploops.insert(end.pc);
    // Plans of fewer than two packets are not kept, though the SPLOOP they stopped at has already
    // been noted.
    if (plan && plan->packets.size() >= 2) m.plans.push_back(std::move(*plan));
  }
  // A packet for which no launch can be planned is left out, so there may be fewer launches than
  // SPLOOP addresses.
  for (uint32_t pc : sploops)
    if (auto launch = plan_sploop_launch(m.engine->memory, pc, TranslateEnv{})) m.launches.push_back(std::move(*launch));
  return m;
}

// A unit of the module's first four plans, the header dispatching to the others.
Unit module_unit(const ModulePlans& m) {
  Unit u;
  // With five plans the unit has nodes 0 to 3, and node 0 has edges to 1, 2 and 3. With one plan
  // there is no edge, and with none the unit is empty.
  for (std::size_t i = 0; i < m.plans.size() && i < 4; ++i) {
    u.nodes.push_back(UnitNode{{}, m.plans[i]});
    if (i > 0) u.nodes[0].edges.push_back({UnitEdge::kDispatch, std::nullopt, i});
  }
  return u;
}

// A tail whose host addresses are this process's own.
struct HostTail {
  // 1 << 16 is 0x10000 bytes, exactly the two 0x8000-byte halves that the constructor maps.
  std::vector<uint8_t> memory = std::vector<uint8_t>(1 << 16);
  // Only the address of this int matters: it stands in the tail as a host pointer that varies from
  // process to process.
  std::unique_ptr<int> service = std::make_unique<int>(7);
  // Holds bare addresses into the two members above, so it must not be used after this object is
  // gone.
  RecipeTail tail;
  HostTail() {
    const uint64_t host = reinterpret_cast<uintptr_t>(memory.data());
    // The first half of the buffer backs 0x80000000 to 0x80008000 and the second half, at host +
    // 0x8000, backs 0x10000000 to 0x10008000. Both entries thus carry a host address that the key
    // has to ignore.
    tail.memraw = MemrawTail{{{host, 0x80000000, 0x80008000, true}}, {{host + 0x8000, 0x10000000, 0x10008000, false}}, true};
    tail.helpers = {{"callback_note", service.get(), 0x80100000, 1}};
    tail.imports = {"xl_load", "xl_store"};
  }
  uint64_t host_address() const { return tail.memraw->regions[0].host_address; }
};

// The item list is fixed, which leaves the unit and the tail as the only inputs that can move the
// key.
std::optional<RecipeKey> unit_key(const Unit& u, const RecipeTail& tail) {
  const std::vector<KeyItem> items = {{1, 3, 0}};
  return unit_recipe_key(tail, fingerprint(), u, items);
}

// One node, an empty tail and no items: what is left to change the key is the plan itself.
std::optional<RecipeKey> plan_key(const RegionPlan& plan) {
  Unit u;
  u.nodes.push_back(UnitNode{{}, plan});
  return unit_recipe_key(RecipeTail{}, fingerprint(), u, {});
}

// Runs this test program again with the child's variable set; returns its exit status.
int spawn_self(const std::string& filter, const std::string& out_path) {
  // On Linux this link names the running binary, so the child is the same build whatever directory
  // or name the parent was started with.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The argument and environment vectors store pointers into these strings, so the strings have to
  // stay alive and unmodified until posix_spawn() returns.
  std::string filter_arg = "--gtest_filter=" + filter;
  std::string child_env = std::string(kChildOut) + "=" + out_path;
  std::vector<char*> argv = {exe.data(), filter_arg.data(), nullptr};
  std::vector<char*> envp;
  // An inherited copy of the variable is left out, so the child finds just the one added below.
  // The comparison covers the name's 21 characters plus the equals sign, which keeps a variable
  // whose name merely starts the same way.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, std::string_view(kChildOut).size() + 1) != std::string(kChildOut) + "=")
      envp.push_back(*e);
  envp.push_back(child_env.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn() returns an error number instead of setting errno; any non-zero value becomes -1.
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. The -1 of the
  // failure paths has its low seven bits set, so on Linux WIFEXITED is false for it and the caller
  // sees a failure.
  return status;
}

// Both roles run this one body. The parent keys the unit, starts the child with a filter that
// selects this same test, and compares the two results.
TEST(RecipeKeyModule, TwoProcessesKeyTheSameUnitEqually) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / kModule);
  // This check must come before the parent's part: a child that got past it would spawn a child of
  // its own, and so on without end.
  if (const char* out = std::getenv(kChildOut)) {
    // The child: take the heap blocks the parent's tail would get before anything is allocated
    // for the key (allocators that place blocks by size, as the sanitizers' does, included), so
    // that every host address differs from the parent's; then report the key and one address.
    const HostTail taken;
    // Stays allocated until the child returns, as does the tail above, so neither block can be
    // handed out again for the module or for the second tail.
    std::vector<char> shift(3 << 20, 1);
    const ModulePlans m = load_module();
    ASSERT_FALSE(m.plans.empty());
    const HostTail host;
    // The parent reads the two values back separated by white space. The stream is a temporary, so
    // the file is flushed and closed at the end of this statement, before the process exits.
    std::ofstream(out) << hex(unit_key(module_unit(m), host.tail)) << " " << host.host_address() << "\n";
    return;
  }
  const ModulePlans m = load_module();
  // Two plans are the least that give module_unit() a dispatch edge, so edges take part in the
  // comparison.
  ASSERT_GE(m.plans.size(), 2u);
  const HostTail host;
  const std::string key = hex(unit_key(module_unit(m), host.tail));
  // Without this, two processes that both failed to make a key would agree on the text "none" and
  // pass.
  ASSERT_NE(key, "none");

  // mkstemp() replaces the six X's in place, hence a writable array. The file it creates is closed
  // at once because the child opens it by name.
  char path[] = "/tmp/recipe_key_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The filter has to match this test's suite and name exactly. After a rename on one side only,
  // the child would not run this body and would write no key.
  const int status = spawn_self("RecipeKeyModule.TwoProcessesKeyTheSameUnitEqually", path);
  // spawn_self() has already waited for the child, so the file is complete here. If nothing was
  // written, the key stays empty and cannot match the parent's.
  std::ifstream in(path);
  std::string child_key;
  uint64_t child_address = 0;
  in >> child_key >> child_address;
  // Removed ahead of the assertion, which returns from the test on failure and would leave the
  // file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // Checks the premise of the test: with equal addresses in both processes, equal keys would not
  // show that addresses are kept out.
  EXPECT_NE(child_address, host.host_address()) << "the child's host addresses should differ";
  EXPECT_EQ(child_key, key);
}

// Both modules are alive at once, so their engines occupy different memory within one process. The
// keys of matching plans must still agree pair by pair.
TEST(RecipeKeyModule, EqualPlansGiveEqualKeys) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / kModule);
  const ModulePlans a = load_module();
  const ModulePlans b = load_module();
  ASSERT_FALSE(a.plans.empty());
  ASSERT_EQ(a.plans.size(), b.plans.size());
  std::set<std::string> keys;
  for (std::size_t i = 0; i < a.plans.size(); ++i) {
    EXPECT_EQ(hex(plan_key(a.plans[i])), hex(plan_key(b.plans[i]))) << "plan at " << a.plans[i].entry_pc;
    keys.insert(hex(plan_key(a.plans[i])));
  }
  // The plans have distinct start addresses, so one key each is expected; a shared key would make
  // the set smaller than the list.
  EXPECT_EQ(keys.size(), a.plans.size()) << "plans of different regions share a key";
  std::printf("%zu region plans, %zu keys\n", a.plans.size(), keys.size());
  // One tail serves both units, leaving the separately loaded plans as the only difference between
  // them.
  const HostTail host;
  EXPECT_EQ(hex(unit_key(module_unit(a), host.tail)), hex(unit_key(module_unit(b), host.tail)));
}

// The first 32-bit MVK or MVKH slot of the plans: plan index, packet, slot.
struct SlotAt {
  std::size_t plan = 0, packet = 0, slot = 0;
};
// Requiring a fetch size of 4 keeps out compact encodings, in which the constant would not sit in
// the bits that the patch test flips. The search goes in plan, packet and slot order and returns
// nullopt if there is no match.
std::optional<SlotAt> find_mvk(const std::vector<RegionPlan>& plans) {
  for (std::size_t i = 0; i < plans.size(); ++i)
    for (std::size_t p = 0; p < plans[i].packets.size(); ++p)
      for (std::size_t s = 0; s < plans[i].packets[p].slots.size(); ++s) {
        const PlannedSlot& slot = plans[i].packets[p].slots[s];
        if (slot.fetch.size == 4 && (slot.insn.op.is<cpu::op::Mvk>() || slot.insn.op.is<cpu::op::Mvkh>()))
          return SlotAt{i, p, s};
      }
  return std::nullopt;
}

// The operation must be an MVK or an MVKH, as find_mvk() guarantees. Returning uint16_t lets two
// constants be compared as bit patterns.
uint16_t cst_of(const cpu::InsnOp& op) {
  return op.is<cpu::op::Mvk>() ? op.as<cpu::op::Mvk>().cst : op.as<cpu::op::Mvkh>().cst;
}

TEST(RecipeKeyModule, OneImmediateBitInTheModuleChangesTheKey) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / kModule);
  ModulePlans m = load_module();
  const auto at = find_mvk(m.plans);
  ASSERT_TRUE(at) << "no MVK in the module's plans";
  const RegionPlan& before = m.plans[at->plan];
  const PlannedSlot& slot = before.packets[at->packet].slots[at->slot];
  const std::string key = hex(plan_key(before));

  // The 16-bit constant of MVK and MVKH sits in bits 7..22: flip its lowest bit in memory.
  const uint32_t pc = slot.fetch.pc;
  const uint32_t word = slot.fetch.word;
  // Bit 7 of the word is bit 0 of the constant, so a constant of 0x1234 becomes 0x1235 and the
  // rest of the instruction stays the same.
  const uint32_t patched[] = {word ^ (1u << 7)};
  ASSERT_TRUE(m.engine->memory.write_words(pc, patched).has_value());
  // The whole region is scanned again from its entry, so the change reaches the key by way of
  // fetch and decode. The earlier plan remains as the reference.
  const auto after = plan_at(*m.engine, before.entry_pc);
  ASSERT_TRUE(after);
  // The packet count is confirmed before the old indices are applied to the new plan.
  ASSERT_EQ(after->packets.size(), before.packets.size());
  const PlannedSlot& changed = after->packets[at->packet].slots[at->slot];
  // Same operation, constant off by one bit: together these two checks tie the key change to the
  // immediate and not to a different decoding.
  ASSERT_EQ(changed.insn.op.tag(), slot.insn.op.tag());
  ASSERT_EQ(cst_of(changed.insn.op), cst_of(slot.insn.op) ^ 1) << "the patched bit is not the constant's";
  EXPECT_NE(hex(plan_key(*after)), key);

  // Restored, the region keys as before.
  const uint32_t original[] = {word};
  ASSERT_TRUE(m.engine->memory.write_words(pc, original).has_value());
  // Getting the first key back also shows that the patched scan left nothing behind that affects
  // later keys.
  EXPECT_EQ(hex(plan_key(*plan_at(*m.engine, before.entry_pc))), key);
}

// Each mutation works on a fresh copy of one plan. Its key must differ from the base key and from
// the keys of the mutations before it, so two members that were mixed up in the encoding would be
// caught as well.
TEST(RecipeKeyModule, EveryMemberOfAPlannedRegionChangesTheKey) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / kModule);
  const ModulePlans m = load_module();
  const auto at = find_mvk(m.plans);
  ASSERT_TRUE(at);
  const RegionPlan& base = m.plans[at->plan];
  // The chosen slot holds an MVK or MVKH, which the operation mutations below depend on when they
  // call as<>() for one of the two.
  const std::size_t P = at->packet, S = at->slot;
  struct Mutation {
    const char* name;
    std::function<void(RegionPlan&)> apply;
  };
  // Returns a reference into whichever plan it is given, so the mutations that capture it edit
  // their own copy and not the base.
  const auto slot = [P, S](RegionPlan& r) -> PlannedSlot& { return r.packets[P].slots[S]; };
  const std::vector<Mutation> change = {
      {"entry pc", [](RegionPlan& r) { r.entry_pc += 4; }},
      {"exit pc", [](RegionPlan& r) { r.exit_pc += 4; }},
      {"cycles", [](RegionPlan& r) { r.cycles += 1; }},
      {"absorbed", [](RegionPlan& r) { r.absorbed += 1; }},
      {"end kind", [](RegionPlan& r) {
         // Picks a kind the base does not have, so the mutation is a real change whatever the
         // region stopped at; the pc is kept.
         const bool gap = r.stopped_by.kind == Refusal::Kind::DecodeGap;
         r.stopped_by = Refusal::at(gap ? Refusal::Kind::Predicated : Refusal::Kind::DecodeGap, r.stopped_by.pc);
       }},
      {"end fetch fault", [](RegionPlan& r) { r.stopped_by = Refusal::at(Refusal::Kind::FetchFault, 0x100); }},
      {"end fetch fault pc", [](RegionPlan& r) { r.stopped_by = Refusal::at(Refusal::Kind::FetchFault, 0x104); }},
      {"end unsupported", [](RegionPlan& r) { r.stopped_by = Refusal::unsupported(0x100, "MVC"); }},
      {"end mnemonic", [](RegionPlan& r) { r.stopped_by = Refusal::unsupported(0x100, "IDLE"); }},
      {"end residual", [](RegionPlan& r) { r.stopped_by = Refusal::branch(0x100, RegionEnd::shadow_residual(3)); }},
      {"end exit why", [](RegionPlan& r) { r.stopped_by = Refusal::branch(0x100, RegionEnd::exit(ExitRefusal::Predicated)); }},
      {"packet dropped", [](RegionPlan& r) { r.packets.pop_back(); }},
      {"packet pc", [P](RegionPlan& r) { r.packets[P].pc += 4; }},
      {"packet next pc", [P](RegionPlan& r) { r.packets[P].next_pc += 4; }},
      {"packet cycles", [P](RegionPlan& r) { r.packets[P].cycles += 1; }},
      {"packet protected load", [P](RegionPlan& r) { r.packets[P].protected_load = !r.packets[P].protected_load; }},
      {"packet branch", [P](RegionPlan& r) {
         auto& b = r.packets[P].branch;
         b.kind = b.kind == PacketBranch::Kind::None ? PacketBranch::Kind::Stop : PacketBranch::Kind::None;
       }},
      {"packet branch slot", [P](RegionPlan& r) {
         auto& b = r.packets[P].branch;
         // Forcing the kind isolates the slot number: if the base has no branch, the mutation
         // above gives Stop with slot n and this one gives Stop with slot n + 1.
         b.kind = PacketBranch::Kind::Stop;
         b.slot += 1;
       }},
      {"slot dropped", [P](RegionPlan& r) { r.packets[P].slots.pop_back(); }},
      {"fetch pc", [slot](RegionPlan& r) { slot(r).fetch.pc += 2; }},
      {"fetch word", [slot](RegionPlan& r) { slot(r).fetch.word ^= 1u << 31; }},
      {"fetch size", [slot](RegionPlan& r) { slot(r).fetch.size = 2; }},
      {"fetch compact bits", [slot](RegionPlan& r) { slot(r).fetch.compact = cpu::CompactBits{}; }},
      {"fetch prot", [slot](RegionPlan& r) { slot(r).fetch.prot ^= 1; }},
      {"fetch p-bit", [slot](RegionPlan& r) { slot(r).fetch.pbit = !slot(r).fetch.pbit; }},
      {"predicate", [slot](RegionPlan& r) {
         cpu::ResolvedInsn& i = slot(r).insn;
         // Turns an absent predicate into a present one and the reverse, so either kind of base is
         // changed.
         const bool had = i.pred_z != cpu::Pred::kAbsentZ;
         i.pred_z = had ? cpu::Pred::kAbsentZ : 1;
         i.pred_creg = had ? 0 : 1;
       }},
      {"predicate register", [slot](RegionPlan& r) {
         cpu::ResolvedInsn& i = slot(r).insn;
         // Chooses a register the base does not use. A base with no predicate and creg 0 gets creg
         // 1 above and 2 here, both with z set to 1, so those two keys can differ only through the
         // register.
         i.pred_creg = i.pred_creg == 2 ? 3 : 2;
         i.pred_z = 1;
       }},
      {"operation constant", [slot](RegionPlan& r) {
         auto& op = slot(r).insn.op;
         if (op.is<cpu::op::Mvk>()) op.as<cpu::op::Mvk>().cst ^= 0x8000;
         else op.as<cpu::op::Mvkh>().cst ^= 0x8000;
       }},
      {"operation register", [slot](RegionPlan& r) {
         auto& op = slot(r).insn.op;
         if (op.is<cpu::op::Mvk>()) op.as<cpu::op::Mvk>().dst ^= 1;
         else op.as<cpu::op::Mvkh>().dst ^= 1;
       }},
      {"operation side", [slot](RegionPlan& r) {
         auto& op = slot(r).insn.op;
         auto flip = [](cpu::Side s) { return s == cpu::Side::A ? cpu::Side::B : cpu::Side::A; };
         if (op.is<cpu::op::Mvk>()) op.as<cpu::op::Mvk>().side = flip(op.as<cpu::op::Mvk>().side);
         else op.as<cpu::op::Mvkh>().side = flip(op.as<cpu::op::Mvkh>().side);
       }},
      {"operation kind", [slot](RegionPlan& r) { slot(r).insn.op = cpu::op::Nop{1}; }},
      {"mnemonic", [slot](RegionPlan& r) { slot(r).insn.text = "MVKL"; }},
      {"layout constant", [slot](RegionPlan& r) { slot(r).insn.layout.cst ^= 1; }},
      {"layout register", [slot](RegionPlan& r) { slot(r).insn.layout.reg ^= 1; }},
      {"layout own condition", [slot](RegionPlan& r) { slot(r).insn.layout.own_condition = true; }},
      {"class", [slot](RegionPlan& r) { slot(r).insn.cls = cpu::InsnClass::Unimplemented; }},
      {"handler id", [slot](RegionPlan& r) { slot(r).insn.handler_id = cpu::HandlerId::NoEffect; }},
      {"insn word", [slot](RegionPlan& r) { slot(r).insn.word ^= 1; }},
      {"fault detail", [slot](RegionPlan& r) { slot(r).insn.fault_detail = "bad"; }},
      {"exit pending", [slot](RegionPlan& r) { slot(r).exit = PendingBranch{ExitBranch{}, 2}; }},
      {"exit pending due", [slot](RegionPlan& r) { slot(r).exit = PendingBranch{ExitBranch{}, 3}; }},
      {"exit branch", [slot](RegionPlan& r) { slot(r).exit = ExitBranch{}; }},
      {"exit branch target", [slot](RegionPlan& r) { slot(r).exit = ExitBranch{BranchTarget::to(0x200), 0, {}, {}, {}}; }},
      {"exit branch register", [slot](RegionPlan& r) {
         // The exit branch mutations each fill in one member of an otherwise default ExitBranch.
         // They are therefore measured against the plain "exit branch" entry through the set of
         // seen keys, as well as against the base.
         slot(r).exit = ExitBranch{BranchTarget::in({cpu::Side::B, 15}), 0, {}, {}, {}};
       }},
      {"exit branch fallthrough", [slot](RegionPlan& r) { slot(r).exit = ExitBranch{{}, 0x300, {}, {}, {}}; }},
      {"exit branch counter", [slot](RegionPlan& r) {
         slot(r).exit = ExitBranch{{}, 0, {BranchCond::Kind::CounterNonNegative, {cpu::Side::A, 1}}, {}, {}};
       }},
      {"exit branch decrement", [slot](RegionPlan& r) {
         slot(r).exit = ExitBranch{{}, 0, {}, cpu::RegRef{cpu::Side::A, 1}, {}};
       }},
      {"exit branch call", [slot](RegionPlan& r) {
         slot(r).exit = ExitBranch{{}, 0, {}, {}, ExitShadow::call({cpu::Side::B, 3}, 0x400)};
       }},
      {"exit branch idle", [slot](RegionPlan& r) { slot(r).exit = ExitBranch{{}, 0, {}, {}, ExitShadow::shadow(2)}; }},
      {"exit absorbed", [slot](RegionPlan& r) { slot(r).exit = AbsorbedBranch{}; }},
  };
  const std::string base_key = hex(plan_key(base));
  // Starting with the base key lets one set check cover both requirements; the separate comparison
  // in the loop only gives a clearer message.
  std::set<std::string> seen{base_key};
  for (const Mutation& mu : change) {
    RegionPlan r = base;
    mu.apply(r);
    const std::string k = hex(plan_key(r));
    EXPECT_NE(k, base_key) << mu.name;
    EXPECT_TRUE(seen.insert(k).second) << mu.name << " gives the key of another mutation";
  }

  // The handler's host address is not part of the recipe.
  RegionPlan other = base;
  // Clears the pointer in every slot of the plan, while handler_id, which does count, stays as it
  // was.
  for (auto& p : other.packets)
    for (auto& s : p.slots) s.insn.handler = nullptr;
  EXPECT_EQ(hex(plan_key(other)), base_key);
}

// The counterpart of plan_key() for a node that holds a launch plan instead of a region.
std::optional<RecipeKey> launch_key(const SpLoopLaunch& launch) {
  Unit u;
  u.nodes.push_back(UnitNode{{}, launch});
  return unit_recipe_key(RecipeTail{}, fingerprint(), u, {});
}

// Every slot of a real launch plan counts: its operation, its mask and its row, in the setup,
// the body, the overlap and the tail.
TEST(RecipeKeyModule, EverySlotOfARealLaunchPlanChangesTheKey) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / kModule);
  const ModulePlans m = load_module();
  ASSERT_FALSE(m.launches.empty()) << "no SPLOOP launch planned in the module";
  const ModulePlans again = load_module();
  // Must hold before the loop indexes the second list with the positions of the first.
  ASSERT_EQ(again.launches.size(), m.launches.size());
  std::size_t slots = 0;
  for (std::size_t i = 0; i < m.launches.size(); ++i) {
    const SpLoopLaunch& base = m.launches[i];
    const std::string key = hex(launch_key(base));
    EXPECT_EQ(hex(launch_key(again.launches[i])), key);
    // Begins afresh for each launch, so changes are compared within one launch and not across
    // launches.
    std::set<std::string> seen{key};
    // Fails if the changed plan has the key of the unchanged launch or of any earlier change to
    // it. The same NOP put in two different slots must therefore give two different keys, which
    // makes position count.
    const auto expect_new = [&](const SpLoopLaunch& l, const std::string& what) {
      EXPECT_TRUE(seen.insert(hex(launch_key(l))).second) << "launch at " << base.launch_pc << ": " << what;
    };
    // A different operation in one slot: a NOP of another length than any it could hold.
    const auto replace_op = [](PlannedSlot& s) { s.insn.op = cpu::op::Nop{200}; };
    for (std::size_t k = 0; k < base.setup.size(); ++k) {
      SpLoopLaunch l = base;
      replace_op(l.setup[k]);
      expect_new(l, "setup slot " + std::to_string(k));
    }
    for (std::size_t r = 0; r < base.body.size(); ++r) {
      for (std::size_t k = 0; k < base.body[r].slots.size(); ++k, ++slots) {
        SpLoopLaunch l = base;
        replace_op(l.body[r].slots[k].slot);
        expect_new(l, "body row " + std::to_string(r) + " slot " + std::to_string(k));
        // Starts from the base again and not from the copy with the NOP, so the mask is the only
        // difference.
        SpLoopLaunch masked = base;
        masked.body[r].slots[k].masked = !masked.body[r].slots[k].masked;
        expect_new(masked, "mask of body row " + std::to_string(r) + " slot " + std::to_string(k));
      }
      SpLoopLaunch l = base;
      l.body[r].row_pc += 4;
      expect_new(l, "pc of body row " + std::to_string(r));
    }
    // Pointers to members let one loop serve both lists. They share the set, so a NOP in the first
    // overlap packet must also key differently from one in the first tail packet, though both
    // print as "shadow packet".
    for (auto list : {&SpLoopLaunch::overlap, &SpLoopLaunch::tail})
      for (std::size_t p = 0; p < (base.*list).size(); ++p)
        for (std::size_t k = 0; k < (base.*list)[p].slots.size(); ++k) {
          SpLoopLaunch l = base;
          replace_op((l.*list)[p].slots[k]);
          expect_new(l, "shadow packet " + std::to_string(p) + " slot " + std::to_string(k));
        }
    // As a node, a launch is not a region.
    EXPECT_NE(key, hex(plan_key(RegionPlan{})));
  }
  // Guards against an empty pass: launches without body slots would skip the inner loops and check
  // none of the operations or masks.
  EXPECT_GT(slots, 0u);
  std::printf("%zu launch plans, %zu body slots changed one at a time\n", m.launches.size(), slots);
}

}  // namespace
}  // namespace quimbo::translate
