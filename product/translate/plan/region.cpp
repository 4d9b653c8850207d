#include "translate/plan/region.hpp"

#include <string_view>

#include "emu/levers.hpp"

namespace quimbo::translate {

TranslateEnv audio_call_env(std::set<uint32_t> intercepted) {
  const emu::Levers& l = emu::levers();
  TranslateEnv env;
  env.intercepted = std::move(intercepted);
  env.max_packets = l.region_packet_cap_or_default();
  env.intercept_from = kEffectInterceptFrom;
  env.env_switch_a = l.env_switch_a;
  env.env_switch_b = l.env_switch_b;
  env.env_switch_c = l.env_switch_c;
  env.env_switch_d = l.env_switch_d;
  return env;
}

ScanLevers ScanLevers::current() {
  const emu::Levers& l = emu::levers();
  return {l.carry_predicated_pending, l.shadow_cut, l.shadow_branches};
}

const char* exit_refusal_word(ExitRefusal r) {
  switch (r) {
    case ExitRefusal::Dynamic: return "dynamic";
    case ExitRefusal::SuperblocksOff: return "superblocks-off";
    case ExitRefusal::Intercepted: return "intercepted";
    case ExitRefusal::Conditional: return "conditional";
    case ExitRefusal::Predicated: return "predicated";
  }
  return "?";
}

bool operator==(const Refusal& a, const Refusal& b) {
  return a.kind == b.kind && a.pc == b.pc && a.why == b.why && std::string_view(a.mnemonic) == b.mnemonic;
}

std::string refusal_tag(const Refusal&) { return "cap"; }
std::optional<std::string> residual_note(const Refusal&) { return std::nullopt; }

std::optional<RegionPlan> scan_region(const cpu::MemoryMap&, uint32_t, const TranslateEnv&, std::optional<EntryBranch>,
                                      std::optional<Refusal>& refusal, const ScanLevers&) {
  refusal = Refusal::cap();
  return std::nullopt;
}

std::expected<PlannedPacket, Refusal> plan_packet(const cpu::MemoryMap&, uint32_t pc, const TranslateEnv&) {
  return std::unexpected(Refusal::at(Refusal::Kind::FetchFault, pc));
}

std::optional<PacketBranch> plan_branch(const cpu::MemoryMap&, uint32_t, const cpu::ResolvedInsn&,
                                        const TranslateEnv&) {
  return std::nullopt;
}

SlotClass classify_slot(uint32_t pc, bool, const cpu::ResolvedInsn&) { return {SlotClass::Kind::Plain, pc, ""}; }

std::vector<std::size_t> packet_slot_order(const PlannedPacket& packet) {
  std::vector<std::size_t> order(packet.slots.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

std::size_t plan_slot_count(const RegionPlan&) { return 0; }
bool has_pending_branch(const RegionPlan&) { return false; }
bool has_exit_branch(const RegionPlan&) { return false; }

}  // namespace quimbo::translate
