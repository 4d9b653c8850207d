// The comparison of a verification's two end states and the report of a mismatch.
#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>

#include "cpu/pipeline/sploop_handoff.hpp"
#include "emu/translate_hook/verify.hpp"

namespace quimbo::emu {
namespace {

using translate::JitContext;
using translate::Translation;

using PendTuple = std::tuple<uint32_t, uint64_t, uint32_t, uint64_t>;   // slot, due, value, issued
using BranchTuple = std::tuple<uint64_t, uint32_t, uint32_t>;           // due, target, issued_pc

// The digits come without a 0x prefix, so 4096 prints as "1000". The cast matches %llx on hosts
// where uint64_t is unsigned long.
std::string hex(uint64_t v) { return verify_format("%llx", (unsigned long long)v); }

// Numbers are printed in hex and an empty list gives "[]". A write to slot 3, due 16, value 5,
// issued 12 reads "[(3, 10, 5, c)]".
std::string tuples_text(const std::vector<PendTuple>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    const auto& [a, b, c, d] = v[i];
    out += "(" + hex(a) + ", " + hex(b) + ", " + hex(c) + ", " + hex(d) + ")";
  }
  return out + "]";
}
std::string tuples_text(const std::vector<BranchTuple>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    const auto& [a, b, c] = v[i];
    out += "(" + hex(a) + ", " + hex(b) + ", " + hex(c) + ")";
  }
  return out + "]";
}
std::string hex_list(const std::vector<uint32_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + hex(v[i]);
  return out + "]";
}

std::string flag(bool b) { return b ? "true" : "false"; }
// The number is decimal here, unlike in the tuple lists: a value of 16 reads "Some(16)".
std::string opt(const std::optional<uint32_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

// The loop fields of the two states, one "name: interp .. != native .." line per difference.
std::vector<std::string> sploop_field_lines(const cpu::CpuState& in, const cpu::CpuState& nat) {
  std::vector<std::string> lines;
  cpu::fmt_field_diff(lines, "ilc", std::to_string(in.ilc), std::to_string(nat.ilc));
  cpu::fmt_field_diff(lines, "rilc", std::to_string(in.rilc), std::to_string(nat.rilc));
  const cpu::SploopBuffer& a = in.sploop;
  const cpu::SploopBuffer& b = nat.sploop;
  // When just one side still runs a loop, the buffer fields have nothing to be compared with, so
  // this one line stands for them. The return also keeps the code below from dereferencing the
  // schedule of an inactive buffer.
  if (a.active() != b.active()) {
    cpu::fmt_field_diff(lines, "sploop", flag(a.active()), flag(b.active()));
    return lines;
  }
  // Both loops are over. What an inactive buffer still holds is not compared, so leftovers cannot
  // cause a mismatch.
  if (!a.active()) return lines;
  const auto num = [&](const char* name, uint64_t x, uint64_t y) {
    cpu::fmt_field_diff(lines, name, std::to_string(x), std::to_string(y));
  };
  const auto text = [&](const char* name, const std::string& x, const std::string& y) {
    cpu::fmt_field_diff(lines, name, x, y);
  };
  num("ii", a.ii, b.ii);
  text("delayed", flag(a.delayed), flag(b.delayed));
  text("cond", cpu::optional_pred_debug(a.cond), cpu::optional_pred_debug(b.cond));
  text("cond_exit_armed", flag(a.cond_exit_armed), flag(b.cond_exit_armed));
  num("body_start", a.body_start, b.body_start);
  // The schedules are held through pointers and compared by content, so two separate but equal
  // schedules count as equal. An active buffer must have a schedule, because both are dereferenced
  // here. The test comes first so that the long texts are built only for schedules that differ.
  if (!cpu::sched_equal(*a.sched, *b.sched)) text("sched", cpu::debug_sched(*a.sched), cpu::debug_sched(*b.sched));
  text("dynlen", opt(a.dynlen), opt(b.dynlen));
  text("resume_pc", opt(a.resume_pc), opt(b.resume_pc));
  num("fstgfcyc", a.fstgfcyc, b.fstgfcyc);
  num("launched", a.launched, b.launched);
  text("exit_t", opt(a.exit_t), opt(b.exit_t));
  text("resumed", flag(a.resumed), flag(b.resumed));
  text("reload_cond", cpu::optional_pred_debug(a.reload_cond), cpu::optional_pred_debug(b.reload_cond));
  text("pass_end_t", opt(a.pass_end_t), opt(b.pass_end_t));
  text("reload_pending", flag(a.reload_pending), flag(b.reload_pending));
  num("next_boundary", a.next_boundary, b.next_boundary);
  if (a.launch_ts != b.launch_ts) text("launch_ts", cpu::fmt_u32_list(a.launch_ts), cpu::fmt_u32_list(b.launch_ts));
  text("park_until", opt(a.park_until), opt(b.park_until));
  text("landing_refetch", flag(a.landing_refetch), flag(b.landing_refetch));
  return lines;
}

// Sorting a copy by due cycle, then target, then issuing pc makes the comparison independent of
// the order in which the queue was filled.
std::vector<BranchTuple> sorted_branches(const std::vector<cpu::QueuedBranch>& q) {
  std::vector<BranchTuple> out;
  out.reserve(q.size());
  for (const cpu::QueuedBranch& b : q) out.emplace_back(b.due, b.target, b.issued_pc);
  std::sort(out.begin(), out.end());
  return out;
}

// A word of a mapping as the report shows it: Some("0x........") inside, None outside.
std::optional<uint32_t> word_at(const cpu::Mapping& m, uint32_t address) {
  // The sum is formed in 64 bits: for address 0xfffffffe a 32-bit sum would wrap to 2 and pass the
  // test. The lower bound must hold as well, since the base is subtracted from the address for the
  // copy below.
  if (address < m.base || uint64_t(address) + 4 > m.end()) return std::nullopt;
  uint32_t w;
  std::memcpy(&w, m.data.data() + (address - m.base), 4);
  return w;
}
std::string word_text(const std::optional<uint32_t>& w) {
  return w ? verify_format("Some(\"0x%08x\")", *w) : std::string("None");
}

// The detail of one mapping that differs.
std::string mapping_detail(const cpu::Mapping& in, const cpu::Mapping& nat, const cpu::Mapping* entry) {
  // Only the length both sides share is scanned. The start value of last_word has its low two bits
  // set, so it can never equal an aligned word address and the first differing byte always opens a
  // new word.
  const std::size_t common = std::min(in.data.size(), nat.data.size());
  const uint8_t* a = in.data.data();
  const uint8_t* b = nat.data.data();
  uint64_t bytes = 0, words = 0;
  uint64_t first = 0, last = 0, last_word = ~uint64_t(0);
  for (std::size_t i = 0; i < common;) {
    // Whole equal blocks are skipped by memcmp.
    const std::size_t block = std::min<std::size_t>(4096, common - i);
    if (std::memcmp(a + i, b + i, block) == 0) {
      i += block;
      continue;
    }
    for (const std::size_t end = i + block; i < end; ++i) {
      if (a[i] == b[i]) continue;
      ++bytes;
      // The rounding is done on the guest address, not on the offset, so the words are right for
      // an unaligned base too. The scan goes upward, so the bytes of one word follow each other
      // and comparing with the last word is enough to count it once. With base 0x1000, differing
      // offsets 6, 7 and 8 give 3 bytes over 2 words, 0x1004 and 0x1008.
      const uint64_t w = (uint64_t(in.base) + i) & ~uint64_t(3);
      if (w != last_word) {
        if (words == 0) first = w;
        ++words;
        last = last_word = w;
      }
    }
  }
  // The caller asks for details only when base or contents differ. If the shared length shows no
  // differing byte, the difference must lie in the size or the base.
  if (bytes == 0) return "length or base differs";
  const uint32_t addr = uint32_t(first);
  const std::optional<uint32_t> ew = entry ? word_at(*entry, addr) : std::nullopt;
  const std::optional<uint32_t> iw = word_at(in, addr);
  const std::optional<uint32_t> nw = word_at(nat, addr);
  std::string tag;
  if (ew) {
    // The tag is inferred from values, for the first differing word alone: a side that still holds
    // the entry value is taken as not having stored. Entry 5, interp 5, native 7 gives the NATIVE
    // tag; 5, 6, 7 gives the last one. Later words may differ the other way round.
    if (iw == ew)
      tag = " [NATIVE stored, interp did not]";
    else if (nw == ew)
      tag = " [INTERP stored, native did not]";
    else
      tag = " [both stored, values differ]";
  }
  std::string out = verify_format("first word 0x%08x: entry %s / interp %s != native %s%s; %llu byte(s) over %llu word(s)",
                           addr, word_text(ew).c_str(), word_text(iw).c_str(), word_text(nw).c_str(), tag.c_str(),
                           (unsigned long long)bytes, (unsigned long long)words);
  if (words > 1) out += verify_format(", last 0x%08x", uint32_t(last));
  return out;
}

// The mapping index of the entry memory that holds `a` (the fixed alias resolved), or none.
std::optional<std::size_t> mapping_of(std::span<const cpu::Mapping> maps, uint32_t& a) {
  // The address is rewritten in place, so the caller goes on with the resolved one and the offset
  // within the alias is kept. The end of the alias is computed in 64 bits so that it cannot wrap.
  if (a >= cpu::kFixedAliasFrom && uint64_t(a) < uint64_t(cpu::kFixedAliasFrom) + cpu::kFixedAliasLen)
    a = a - cpu::kFixedAliasFrom + cpu::kFixedAliasTo;
  for (std::size_t k = 0; k < maps.size(); ++k)
    if (maps[k].contains(a, 1)) return k;
  return std::nullopt;
}

// The memory lines when both runs wrote into the entry memory: the bytes where the two sides
// ended differently, by mapping, in the form of the copies' lines.
void written_memory_lines(std::vector<std::string>& lines, const cpu::MemoryMap& entry, const WrittenBytes& nat,
                          const WrittenBytes& in) {
  // The entry memory must hold its entry bytes again when this runs: they serve as the value of a
  // byte that one side did not write, and as the "entry" word of the report.
  const std::span<const cpu::Mapping> maps = entry.mappings();
  struct Side {
    std::map<uint32_t, uint8_t> native, interp;  // resolved address -> value
  };
  // The key is the index in the mapping list, so the lines come out in the order of that list, as
  // they do for the copies.
  std::map<std::size_t, Side> by_mapping;
  const auto add = [&](const WrittenBytes& w, bool native_side) {
    for (const auto& [addr, v] : w.after) {
      // A copy is resolved because map keys are const. A byte reached through the alias and the
      // same byte reached directly end up under one key, so the two sides meet even if they used
      // different addresses.
      uint32_t a = addr;
      const auto k = mapping_of(maps, a);
      // A byte outside the mappings has no entry value to compare with and is left out.
      if (!k) continue;
      (native_side ? by_mapping[*k].native : by_mapping[*k].interp)[a] = v;
    }
  };
  add(nat, true);
  add(in, false);
  for (auto& [k, side] : by_mapping) {
    const cpu::Mapping& m = maps[k];
    // A side that did not write a byte ended with the entry value there. If native stored 7 over a
    // 7 and the interpreter stored nothing, both sides yield 7 and no difference is counted.
    const auto value = [&](const std::map<uint32_t, uint8_t>& w, uint32_t a) {
      const auto it = w.find(a);
      return it != w.end() ? it->second : m.data[a - m.base];
    };
    // The union of both sides' addresses is needed, since a byte written by one side alone can
    // differ too. Sorting brings the bytes of a word together for the word count below, and
    // removing duplicates keeps a byte written by both sides from counting twice.
    std::vector<uint32_t> touched;
    for (const auto& [a, v] : side.native) touched.push_back(a);
    for (const auto& [a, v] : side.interp) touched.push_back(a);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    uint64_t bytes = 0, words = 0;
    // The start value 1 is not a multiple of 4, so it matches no word address.
    uint32_t first = 0, last = 0, last_word = 1;
    for (const uint32_t a : touched) {
      if (value(side.native, a) == value(side.interp, a)) continue;
      ++bytes;
      const uint32_t w = a & ~3u;
      if (w != last_word) {
        if (words == 0) first = w;
        ++words;
        last = last_word = w;
      }
    }
    if (bytes == 0) continue;
    // The word is put together byte by byte in little-endian order, so each byte can come from the
    // writes or from the entry memory; bytes 78 56 34 12 give 0x12345678. A null map asks for the
    // entry word. The lambda reads `first` by reference and is called only after the loop has set
    // it.
    const auto word = [&](const std::map<uint32_t, uint8_t>* w) -> std::optional<uint32_t> {
      if (!m.contains(first, 4)) return std::nullopt;
      uint32_t out = 0;
      for (uint32_t b = 0; b < 4; ++b)
        out |= uint32_t(w ? value(*w, first + b) : m.data[first + b - m.base]) << (8 * b);
      return out;
    };
    const std::optional<uint32_t> ew = word(nullptr), iw = word(&side.interp), nw = word(&side.native);
    std::string tag;
    // The same inference as in mapping_detail. Without a full entry word there is nothing to judge
    // by, and the tag stays empty.
    if (ew) tag = iw == ew ? " [NATIVE stored, interp did not]"
                  : nw == ew ? " [INTERP stored, native did not]"
                             : " [both stored, values differ]";
    std::string detail = verify_format("first word 0x%08x: entry %s / interp %s != native %s%s; %llu byte(s) over %llu word(s)",
                                first, word_text(ew).c_str(), word_text(iw).c_str(), word_text(nw).c_str(),
                                tag.c_str(), (unsigned long long)bytes, (unsigned long long)words);
    if (words > 1) detail += verify_format(", last 0x%08x", last);
    lines.push_back(verify_format("memory region 0x%08x differs (%s)", m.base, detail.c_str()));
  }
}

// One flag for the whole process, because the signal disposition it guards is process-wide and not
// a matter of one hook.
std::once_flag g_sigpipe_once;

}  // namespace

std::vector<uint32_t> find_value_in_memory(std::span<const cpu::MappingSnapshot> snapshots, uint32_t value) {
  std::vector<uint32_t> out;
  for (const cpu::MappingSnapshot& m : snapshots) {
    // Offsets count from the start of the mapping, and a tail shorter than four bytes is not read.
    // The limit of 8 below is shared by the mappings, so an early one can use it up.
    for (std::size_t off = 0; off + 4 <= m.bytes.size(); off += 4) {
      uint32_t w;
      std::memcpy(&w, m.bytes.data() + off, 4);
      if (w != value) continue;
      out.push_back(uint32_t(m.base + off));
      if (out.size() == 8) return out;
    }
  }
  return out;
}

std::vector<std::string> compare_end_states(const TranslateHook& hook, const Translation& t,
                                            const cpu::CpuState& entry_cpu, const cpu::MemoryMap& entry_memory,
                                            const NativeEnd& native, const cpu::CpuState& interp,
                                            const MemoryEnds& memory, bool in_sploop_drain,
                                            const std::optional<CarriedBranch>& carried) {
  (void)t;
  // The steps below append to this list and go on after a difference, so one run can report
  // several. An empty result is what write_verify_report counts as equal.
  std::vector<std::string> lines;
  const JitContext& ctx = native.ctx;
  // 1. Registers.
  for (unsigned i = 0; i < 32; ++i) {
    const uint32_t ia = interp.regs[cpu::reg_index(0, i)], ib = interp.regs[cpu::reg_index(1, i)];
    if (ia != ctx.a[i]) lines.push_back(verify_format("A%u interp=0x%08x native=0x%08x", i, ia, ctx.a[i]));
    if (ib != ctx.b[i]) lines.push_back(verify_format("B%u interp=0x%08x native=0x%08x", i, ib, ctx.b[i]));
  }
  // 2, 3. Position.
  if (interp.cycle != ctx.base_cycle)
    lines.push_back(verify_format("cycle interp=%llu native=%llu", (unsigned long long)interp.cycle,
                           (unsigned long long)ctx.base_cycle));
  if (interp.pc != ctx.pc)
    lines.push_back(verify_format("exit pc: interp 0x%08x != native 0x%08x (region shape or branch model wrong)", interp.pc,
                           ctx.pc));
  // 4. The loop state the hook would publish.
  if (native.sploop_state) {
    // The interpreter's state goes first, since the helper labels its first argument "interp". The
    // differing fields are joined into one report line.
    const std::vector<std::string> fields = sploop_field_lines(interp, *native.sploop_state);
    if (!fields.empty()) {
      std::string joined;
      for (const std::string& f : fields) joined += (joined.empty() ? "" : "; ") + f;
      lines.push_back("private reload-loop state differs after native finalization -- " + joined);
    }
  }
  // 6. The writes in flight.
  std::vector<PendTuple> ip, np;
  for (const cpu::PendingWrite& w : interp.pending) ip.emplace_back(w.slot(), w.due, w.value, w.issued);
  // The count was left by the code under test, so it is limited to the size of the slot array
  // before it is used as an index.
  const uint32_t carried_count = std::min<uint32_t>(ctx.pending_count, translate::kMaxPendingSlots);
  for (uint32_t i = 0; i < carried_count; ++i) {
    const translate::PendingSlot& p = ctx.pending[i];
    // The context keeps both times relative to the end cycle, while the interpreter keeps absolute
    // ones. With base_cycle 100, due 3 and issued -2 become 103 and 98. An issue time that would
    // fall below cycle 0 is held at 0.
    const int64_t issued = int64_t(ctx.base_cycle) + p.issued;
    np.emplace_back(p.reg, ctx.base_cycle + p.due, p.value, issued > 0 ? uint64_t(issued) : 0);
  }
  // The order within the two queues carries no meaning, so both are sorted. Duplicates stay and
  // must match in number.
  std::sort(ip.begin(), ip.end());
  std::sort(np.begin(), np.end());
  if (ip != np) {
    lines.push_back("pending queue at exit: interp " + tuples_text(ip) + " != native " + tuples_text(np) +
                    " (slot, due, value, issued)");
    // 7. Where the two values of a write that differs come from, once per entry pc.
    if (!hook.verifier.reported_pcs.contains(entry_cpu.pc)) {
      // The snapshot is taken when the first matching pair needs it and then reused for the later
      // pairs.
      std::optional<std::vector<cpu::MappingSnapshot>> snap;
      for (const PendTuple& i : ip) {
        for (const PendTuple& n : np) {
          // Two writes form a pair when slot and due cycle agree and the values do not.
          if (std::get<0>(i) != std::get<0>(n) || std::get<1>(i) != std::get<1>(n) || std::get<2>(i) == std::get<2>(n))
            continue;
          if (!snap) snap = entry_memory.snapshot_mappings();
          // Finding both values in the entry memory hints at a load from a wrong address, and the
          // distance between the places suggests by how much. A value at 0x1000 for the
          // interpreter and at 0x1008 for native gives 8. If either value is not found, no
          // distance can be given and the pair is skipped.
          const std::vector<uint32_t> at_i = find_value_in_memory(*snap, std::get<2>(i));
          const std::vector<uint32_t> at_n = find_value_in_memory(*snap, std::get<2>(n));
          if (at_i.empty() || at_n.empty()) continue;
          std::string diffs = "[";
          bool first = true;
          for (const uint32_t x : at_i)
            for (const uint32_t y : at_n) {
              // The subtraction is done in signed 64 bits, so a native address below the
              // interpreter's shows as a negative distance.
              diffs += (first ? "" : ", ") + std::to_string(int64_t(y) - int64_t(x));
              first = false;
            }
          diffs += "]";
          lines.push_back(verify_format("slot %x value located in entry memory: interp 0x%08x at %s, native 0x%08x at %s "
                                 "(native-minus-interp %s)",
                                 std::get<0>(i), std::get<2>(i), hex_list(at_i).c_str(), std::get<2>(n),
                                 hex_list(at_n).c_str(), diffs.c_str()));
        }
      }
    }
  }
  // 8. The branches in flight: the entry's own (without one the translation took over), then the
  // one the run left.
  const std::vector<BranchTuple> ib = sorted_branches(interp.branches);
  std::vector<BranchTuple> nb;
  // Branches queued at entry are expected to be still in flight, except in a drained SPLOOP, where
  // none of them is expected. The one the translation took over is matched by target and removed,
  // because the context reports what became of it.
  if (!in_sploop_drain) {
    std::vector<cpu::QueuedBranch> q = entry_cpu.branches;
    if (carried) std::erase_if(q, [&](const cpu::QueuedBranch& b) { return b.target == carried->target; });
    nb = sorted_branches(q);
  }
  // A due of 0 means that the run left no branch. Otherwise it is relative to the end cycle:
  // base_cycle 100 and branch_due 5 give 105.
  if (ctx.branch_due != 0) nb.emplace_back(ctx.base_cycle + ctx.branch_due, ctx.branch_target, ctx.branch_pc);
  if (ib != nb)
    lines.push_back("branch queue at exit: interp " + tuples_text(ib) + " != native " + tuples_text(nb) +
                    " (due, target, issued_pc)");
  // 9. Memory.
  if (memory.native_writes && memory.interp_writes) {
    // Written bytes take precedence over copies: when both sides have them, the comparison ends
    // here.
    written_memory_lines(lines, entry_memory, *memory.native_writes, *memory.interp_writes);
    return lines;
  }
  // With neither form complete for both sides, memory is not compared and adds no line.
  if (!memory.native || !memory.interp) return lines;
  const std::span<const cpu::Mapping> im = memory.interp->mappings(), nm = memory.native->mappings(),
                                      em = entry_memory.mappings();
  if (im.size() != nm.size()) {
    lines.push_back(verify_format("memory region count %zu vs %zu", im.size(), nm.size()));
  } else {
    for (std::size_t k = 0; k < im.size(); ++k) {
      const cpu::Mapping& a = im[k];
      const cpu::Mapping& b = nm[k];
      // The plain comparison of the contents comes first, so the detailed scan runs only for a
      // mapping that differs.
      if (a.base == b.base && a.data == b.data) continue;
      // The entry mapping is used only if it has the same index and the same base. Without it the
      // report shows the entry word as None and gives no tag.
      const cpu::Mapping* e = k < em.size() && em[k].base == a.base ? &em[k] : nullptr;
      lines.push_back(verify_format("memory region 0x%08x differs (%s)", a.base, mapping_detail(a, b, e).c_str()));
    }
  }
  return lines;
}

std::string replay_path_text(std::span<const uint32_t> path) {
  std::vector<std::pair<uint32_t, uint64_t>> runs;
  for (const uint32_t pc : path) {
    if (!runs.empty() && runs.back().first == pc)
      ++runs.back().second;
    else
      runs.emplace_back(pc, 1);
  }
  const auto run_text = [&](std::size_t i) {
    return runs[i].second == 1 ? verify_format("0x%08x", runs[i].first)
                               : verify_format("0x%08xx%llu", runs[i].first, (unsigned long long)runs[i].second);
  };
  const auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i == from ? "" : " ") + run_text(i);
    return out;
  };
  // The limit counts runs, not path entries, so a long stay at one pc uses up a single run. With
  // 65 runs the first 32 and the last 32 are shown and "1 elided" stands between them.
  if (runs.size() <= 64) return join(0, runs.size());
  return join(0, 32) + " ... [" + std::to_string(runs.size() - 64) + " elided] ... " +
         join(runs.size() - 32, runs.size());
}

void write_verify_text(const TranslateHook& hook, std::string_view text) {
  // A sink takes the place of stderr, and the signal disposition is then left alone.
  if (hook.verifier.sink) {
    hook.verifier.sink(text);
    return;
  }
  // A reader that went away must not end the program: no SIGPIPE, and a failed write is dropped.
  std::call_once(g_sigpipe_once, [] { std::signal(SIGPIPE, SIG_IGN); });
  // Clearing the error flag keeps a dropped write from showing up as a stream error to later users
  // of stderr.
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) std::clearerr(stderr);
}

void write_verify_report(TranslateHook& hook, const Translation& t, const cpu::CpuState& entry_cpu,
                         const JitContext& ctx, const std::vector<std::string>& lines,
                         std::span<const uint32_t> replay_path) {
  VerifyState& v = hook.verifier;
  // Equal runs are only counted. Their pc is not filed, so a later mismatch there still gets the
  // full report.
  if (lines.empty()) {
    ++v.counts.equal;
    return;
  }
  ++v.counts.mismatches;
  const uint32_t pc = entry_cpu.pc;
  std::string kinds;
  // A translation can be both, which reads "unit+self-loop". "dynamic" is used only when neither
  // applies, and "static" when no kind was found.
  if (t.node_path) kinds = "unit";
  if (t.self_loop) kinds += kinds.empty() ? "self-loop" : "+self-loop";
  if (t.node_tables && !t.node_path && !t.self_loop) kinds += kinds.empty() ? "dynamic" : "+dynamic";
  if (kinds.empty()) kinds = "static";
  // The cycle difference is printed as signed, so a native run that ended before its entry cycle,
  // say at 96 after 100, shows -4 and not a huge number.
  write_verify_text(hook, verify_format("translate-verify MISMATCH region 0x%08x [%s] (static %u packets, %u cycles; native "
                                 "exit 0x%08x after %lld cycles):\n",
                                 pc, kinds.c_str(), t.static_packets, t.static_cycles, ctx.pc,
                                 (long long)(ctx.base_cycle - entry_cpu.cycle)));
  // This must be looked up before the insertion below, or the first report of a pc would already
  // be cut to 12 lines.
  const bool again = v.reported_pcs.contains(pc);
  const std::size_t shown = again ? std::min<std::size_t>(lines.size(), 12) : lines.size();
  for (std::size_t i = 0; i < shown; ++i) write_verify_text(hook, "  " + lines[i] + "\n");
  if (shown < lines.size()) {
    std::string words;
    // The lines left out are named by their text up to the first space: "A3 interp=..." becomes
    // "A3". A line without a space is taken whole.
    for (std::size_t i = shown; i < lines.size(); ++i)
      words += (i == shown ? "" : " ") + lines[i].substr(0, lines[i].find(' '));
    write_verify_text(hook, verify_format("  ... and %zu more: %s\n", lines.size() - shown, words.c_str()));
  }
  // The insertion succeeds only the first time, so the replay path is printed once per entry pc.
  if (v.reported_pcs.insert(pc).second) {
    std::size_t runs = 0;
    // A run starts at the first entry and wherever the pc changes; testing i == 0 first keeps the
    // look back inside the span. The path 0x1000, 0x1000, 0x1020 counts 3 cycles and 2 runs.
    for (std::size_t i = 0; i < replay_path.size(); ++i) runs += i == 0 || replay_path[i] != replay_path[i - 1];
    write_verify_text(hook, verify_format("  interp replay path (%zu cycles, %zu packet runs): ", replay_path.size(), runs) +
                                replay_path_text(replay_path) + "\n");
  }
}

std::string verify_format(const char* f, ...) {
  char text[512];
  va_list args;
  va_start(args, f);
  const int n = std::vsnprintf(text, sizeof text, f, args);
  va_end(args);
  // A formatting error yields an empty string, so callers need no error path.
  if (n < 0) return {};
  // The returned length leaves out the terminating zero, so up to 511 characters fit into the
  // buffer. At 512 the text was cut and has to be formatted again.
  if (std::size_t(n) < sizeof text) return std::string(text, std::size_t(n));
  std::string out(std::size_t(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it is started anew for the second pass. The
  // extra byte of `out` takes the terminating zero and is dropped by the resize.
  va_start(args, f);
  std::vsnprintf(out.data(), out.size(), f, args);
  va_end(args);
  out.resize(std::size_t(n));
  return out;
}

}  // namespace quimbo::emu
