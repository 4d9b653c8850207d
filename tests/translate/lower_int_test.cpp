// The register-only lowerings against the interpreter, table-driven over the rows of
// insn_ops.def: every row the translator lowers that does not access memory must have cases among the GNU-assembled words of
// tests/fixtures/lower/int_ops.s (or, for the compact-only forms, among the operations built
// below as the decoder builds them), and every case runs unpredicated and under a predicate that
// holds and one that fails, over edge and random register values. All 64 registers are compared
// after the landing of every cycle up to two past the latest due write.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "cpu/isa/decode.hpp"
#include "lower_rig.hpp"
#include "shared_data.hpp"
#include "translate/emit/lower.hpp"

namespace quimbo::test {
namespace {

namespace op = cpu::op;
using translate::LowerStatus;

// Snapshots: cycles 0..6 cover the latest single-word result (three delay slots, due at 4) and
// two cycles after it; the double-precision sequences take 0..12, for the high word of MPYDP
// (nine delay slots, due at 10, or 11 when issued in a second packet) and a cycle after it.
constexpr unsigned kCycles = 7;
constexpr unsigned kDoubleCycles = 13;
constexpr unsigned kRunsPerVariant = 48;

struct Case {
  cpu::Insn insn;
  uint32_t pc = 0;
  std::string text;
};

cpu::ResolvedInsn resolved(const Case& c) { return cpu::resolve_insn(c.insn, c.pc, 0); }

// The fixture words, decoded: the integer forms, then the single-precision ones.
const std::vector<Case>& fixture_cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    for (const char* file : {"int_ops.txt", "float_ops.txt"}) {
      std::ifstream f(repo_fixtures_dir() / "lower" / file);
      std::string line;
      while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string addr, word, text;
        std::getline(in, addr, '\t');
        std::getline(in, word, '\t');
        std::getline(in, text);
        if (text.empty()) continue;
        const uint32_t pc = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
        const auto insn =
            cpu::decode_instruction(static_cast<uint32_t>(std::stoul(word, nullptr, 16)), pc, std::nullopt);
        if (!insn) {
          ADD_FAILURE() << text << ": " << insn.error().display();
          continue;
        }
        out.push_back({*insn, pc, text});
      }
    }
    return out;
  }();
  return cases;
}

// The forms only the compact encodings produce, built as the compact decoder builds them.
const std::vector<Case>& compact_cases() {
  static const std::vector<Case> cases = [] {
    using cpu::Side;
    std::vector<Case> out;
    const auto add = [&](cpu::InsnOp o, const char* text) { out.push_back({cpu::Insn{o, 2, 0}, 0x100, text}); };
    add(op::Mv{2, Side::A, 3, Side::A}, "mv a2,a3 (compact)");
    add(op::Mv{5, Side::B, 7, Side::A}, "mv b5,a7 (compact)");
    add(op::Mv{1, Side::A, 9, Side::B}, "mv a1,b9 (compact)");
    add(op::BitField{2, 4, true, Side::A}, "set a2,4,4,a2 (compact)");
    add(op::BitField{3, 31, false, Side::B}, "clr b3,31,31,b3 (compact)");
    add(op::BitField{6, 0, true, Side::B}, "set b6,0,0,b6 (compact)");
    return out;
  }();
  return cases;
}

std::vector<Case> all_cases() {
  std::vector<Case> v = fixture_cases();
  v.insert(v.end(), compact_cases().begin(), compact_cases().end());
  return v;
}

// The kind of a kind-carrying operation, as "Row.Kind", or empty.
std::string kind_key(const cpu::InsnOp& o) {
  return o.visit([&](const auto& x) -> std::string {
    if constexpr (requires { x.kind; }) {
      return std::string(o.name()) + "." + cpu::to_string(x.kind);
    } else {
      return {};
    }
  });
}

// The rows of memory accesses run in lower_mem_test over a mapped window.
bool touches_memory(cpu::OpTag tag) {
  const cpu::OpClass c = cpu::op_class(tag);
  return c == cpu::OpClass::Load || c == cpu::OpClass::Store || c == cpu::OpClass::StackPair;
}

// ---- coverage: every lowered row and kind has cases ------------------------------------------

TEST(LowerIntCoverage, EveryLoweredRowAndKindHasCases) {
  std::set<std::string> rows, kinds;
  for (const Case& c : all_cases()) {
    rows.insert(c.insn.op.name());
    if (translate::lower_status(c.insn.op) == LowerStatus::Lowered) kinds.insert(kind_key(c.insn.op));
  }
  for (std::size_t t = 0; t < cpu::kOpCount; ++t) {
    const auto tag = static_cast<cpu::OpTag>(t);
    if (translate::row_status(tag) != LowerStatus::Lowered || touches_memory(tag)) continue;
    EXPECT_TRUE(rows.contains(cpu::name(tag))) << cpu::name(tag) << " is lowered but has no case in int_ops.s or float_ops.s";
  }
  const auto need = [&](const char* row, const auto& names, const auto& lowering, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      if (lowering[k] != cpu::Lowering::Native) continue;
      EXPECT_TRUE(kinds.contains(std::string(row) + "." + names[k])) << row << "." << names[k] << " has no case";
    }
  };
  need("Alu", cpu::kAluKindNames, cpu::kAluKindLowering, cpu::kAluKindCount);
  need("AluImm", cpu::kAluImmKindNames, cpu::kAluImmKindLowering, cpu::kAluImmKindCount);
  need("Unary", cpu::kUnaryKindNames, cpu::kUnaryKindLowering, cpu::kUnaryKindCount);
  need("CmpLong", cpu::kCmpKindNames, cpu::kCmpKindLowering, cpu::kCmpKindCount);
  need("ExtField", cpu::kSignednessNames, cpu::kSignednessLowering, cpu::kSignednessCount);
  need("FloatBin", cpu::kFloatBinKindNames, cpu::kFloatBinKindLowering, cpu::kFloatBinKindCount);
  need("FloatCvt", cpu::kFloatCvtKindNames, cpu::kFloatCvtKindLowering, cpu::kFloatCvtKindCount);
  need("FloatBinDp", cpu::kFloatBinDpKindNames, cpu::kFloatBinDpKindLowering, cpu::kFloatBinDpKindCount);
}

// ---- the differential run --------------------------------------------------------------------

// Register values: edges of the arithmetic (signs, halves, bytes, the 40-bit boundary, shift
// counts around 32 and 64), small numbers (bit-field positions and shift amounts), random words,
// and floats: NaNs of both signs, infinities, denormals, +-2^31, the SPINT tie 0.50000006 and
// small normals whose sums and products fall into the band just below 2^-126.
constexpr uint32_t kEdges[] = {
      0,          1,          2,          0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u, 0x7FFFFFFFu, 0x80000001u,
      0x8000,     0x7FFF,     0xFFFF,     0x10000,     0xFFFF8000u, 0xFFFF7FFFu, 0x00FF,      0x80,
      0x7F,       0x17F,      0xFF00FF00u, 31,         32,          33,          63,          64,
      40,         0x3F,       0x3E0,      0x1F,        0x40000000u, 0xC0000000u, 0x00800000u, 0x7F800000u,
      0x807FFFFFu};
constexpr uint32_t kFloatEdges[] = {
      0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF800001u, 0x7F800000u, 0xFF800000u, 0x00000001u, 0x80000001u,
      0x007FFFFFu, 0x807FFFFFu, 0x00800000u, 0x80800000u, 0x4F000000u, 0xCF000000u, 0x3F800000u, 0xBF800000u,
      0x3F000001u, 0x3F000000u, 0x00800001u, 0x80FFFFFFu, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000000u, 0x80000000u,
      0x3FC00000u, 0x40200000u, 0x40600000u, 0xC02CCCCDu, 0x4F32D05Eu, 0xBF000001u};
// High words of doubles (the low word drawn apart): infinities and NaNs with a zero low word,
// denormals, the smallest normal, one, the largest finite, values whose sums and products
// fall just below the smallest normal, and for the conversions to integers halves (ties) and the
// ends of the 32-bit range.
constexpr uint32_t kDoubleHighEdges[] = {0x7FF00000u, 0xFFF00000u, 0x7FF80000u, 0xFFF80000u, 0x000FFFFFu,
                                         0x800FFFFFu, 0x00100000u, 0x80100000u, 0x3FF00000u, 0xBFF00000u,
                                         0x7FEFFFFFu, 0x20000000u, 0x1FF00001u, 0x00100001u, 0x3FE00000u,
                                         0x40040000u, 0xC0040000u, 0x41DFFFFFu, 0x41E00000u, 0xC1E00000u,
                                         0xC1E00001u};

uint32_t draw(std::mt19937& rng) {
  switch (rng() % 6) {
    case 5: return kDoubleHighEdges[rng() % std::size(kDoubleHighEdges)];
    case 0: return kEdges[rng() % std::size(kEdges)];
    case 1: return rng() & 0x3FF;
    case 2: return kFloatEdges[rng() % std::size(kFloatEdges)];
    case 3: {
      // A float of exponent 0..63 or 100..163: tiny, or near the square root of the band.
      const uint32_t exp = (rng() % 2 ? 0u : 100u) + rng() % 64;
      return (static_cast<uint32_t>(rng()) & 0x807FFFFFu) | (exp << 23);
    }
    default: return static_cast<uint32_t>(rng());
  }
}

struct PredVariant {
  uint8_t z, creg;
  const char* text;
};
// Unpredicated, [A1] and [!B0]; an instruction assembled with a predicate keeps its own.
constexpr PredVariant kVariants[] = {{2, 0, ""}, {0, 4, "[a1] "}, {1, 1, "[!b0] "}};

// The register the predicate tests (index side * 32 + number).
unsigned pred_index(uint8_t creg) { return cpu::kPredRegIndex[creg]; }

// The registers a case's text names, with their values: the operands of a failure report.
std::string operands(const std::string& text, const RigState& in) {
  std::string out;
  static const std::regex reg_re("\\b([ab])([0-9]+)\\b");
  std::set<unsigned> seen;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), reg_re); it != std::sregex_iterator(); ++it) {
    const unsigned r = ((*it)[1] == "b" ? 32u : 0u) + static_cast<unsigned>(std::stoul((*it)[2]));
    if (r >= 64 || !seen.insert(r).second) continue;
    char t[32];
    std::snprintf(t, sizeof t, " %s=0x%08x", reg_text(r).c_str(), in.regs[r]);
    out += t;
  }
  char t[48];
  std::snprintf(t, sizeof t, " ILC=0x%08x RILC=0x%08x", in.ilc, in.rilc);
  return out + t;
}

struct Prepared {
  std::vector<RigPacket> packets;
  std::string name, text;
  int pred_reg = -1;  // forced to 0 on even runs and to non-zero on odd ones
  bool inline_float = true;  // false: the float operations through their routines
  unsigned cycles = kCycles;
};

// Compiles every prepared sequence into one module, then runs each kRunsPerVariant times
// against the interpreter. Stops a sequence at its first difference.
void run_differential(std::vector<Prepared> seqs, uint32_t seed) {
  TestJit jit(rig_helper_symbols());
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("lower_int", *ctx);
  for (Prepared& p : seqs) {
    const std::string err = build_sequence(*mod, p.name, p.packets, p.cycles, p.inline_float);
    ASSERT_EQ(err, "") << p.text;
  }
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
  std::mt19937 rng(seed);
  for (const Prepared& p : seqs) {
    auto* fn = jit.lookup<uint32_t(translate::JitContext*, void*, translate::MemFault*, uint64_t)>(p.name);
    ASSERT_NE(fn, nullptr) << jit.error();
    // Random runs, then one run per edge value with every register holding it, so that each
    // edge reaches every operand.
    constexpr unsigned kEdgeRuns = std::size(kEdges) + std::size(kFloatEdges);
    constexpr unsigned kDoubleRuns = std::size(kDoubleHighEdges);
    for (unsigned run = 0; run < kRunsPerVariant + kEdgeRuns + kDoubleRuns; ++run) {
      RigState in;
      if (run < kRunsPerVariant) {
        for (uint32_t& r : in.regs) r = draw(rng);
      } else if (run < kRunsPerVariant + kEdgeRuns) {
        const unsigned k = run - kRunsPerVariant;
        in.regs.fill(k < std::size(kEdges) ? kEdges[k] : kFloatEdges[k - std::size(kEdges)]);
      } else {
        // Every odd register (the high word of a pair) holds the edge, the even ones zero.
        const uint32_t high = kDoubleHighEdges[run - kRunsPerVariant - kEdgeRuns];
        for (unsigned r = 0; r < 64; ++r) in.regs[r] = r % 2 != 0 ? high : 0;
      }
      in.ilc = draw(rng);
      in.rilc = draw(rng);
      if (p.pred_reg >= 0) {
        uint32_t& pr = in.regs[static_cast<unsigned>(p.pred_reg)];
        if (run % 2 == 0) pr = 0;
        else if (pr == 0) pr = 1;
      }
      const RigOutcome native = run_native(fn, in, p.cycles);
      const RigOutcome interp = run_interp(p.packets, in, p.cycles);
      const std::string diff = first_difference(native, interp);
      if (!diff.empty()) {
        ADD_FAILURE() << p.text << (p.inline_float ? "" : " (through the routines)") << " with" << operands(p.text, in)
                      << ": " << diff;
        break;
      }
    }
  }
}

// The operations whose lowering has a routine path.
bool has_float_routines(const cpu::InsnOp& o) {
  return o.is<op::FloatBin>() || o.is<op::FloatCvt>() || o.is<op::FloatBinDp>();
}

class LowerIntRow : public ::testing::TestWithParam<std::string> {};

TEST_P(LowerIntRow, MatchesTheInterpreterAtEveryCycle) {
  std::vector<Prepared> seqs;
  for (const Case& c : all_cases()) {
    if (c.insn.op.name() != GetParam()) continue;
    if (translate::lower_status(c.insn.op) != LowerStatus::Lowered) continue;
    for (const PredVariant& v : kVariants) {
      Case pc = c;
      std::string text = c.text;
      if (!c.insn.predicated()) {
        pc.insn.z = v.z;
        pc.insn.creg = v.creg;
        text = v.text + text;
      } else if (v.z != 2) {
        continue;  // its own predicate is the one variant
      }
      Prepared p;
      p.packets = {{RigSlot{resolved(pc), pc.pc, text}}};
      p.text = text;
      if (pc.insn.op.is<op::FloatBinDp>()) p.cycles = kDoubleCycles;
      if (pc.insn.predicated()) p.pred_reg = static_cast<int>(pred_index(pc.insn.creg));
      // The float operations also run through their routines (the inline switches off).
      for (const bool inline_float : {true, false}) {
        if (!inline_float && !has_float_routines(pc.insn.op)) continue;
        p.name = "case" + std::to_string(seqs.size());
        p.inline_float = inline_float;
        seqs.push_back(p);
      }
    }
  }
  ASSERT_FALSE(seqs.empty()) << "no lowered case for " << GetParam();
  run_differential(std::move(seqs), static_cast<uint32_t>(std::hash<std::string>{}(GetParam())));
}

std::vector<std::string> lowered_rows() {
  std::set<std::string> rows;
  for (std::size_t t = 0; t < cpu::kOpCount; ++t)
    if (translate::row_status(static_cast<cpu::OpTag>(t)) == LowerStatus::Lowered && !touches_memory(static_cast<cpu::OpTag>(t)))
      rows.insert(cpu::name(static_cast<cpu::OpTag>(t)));
  return {rows.begin(), rows.end()};
}

INSTANTIATE_TEST_SUITE_P(Rows, LowerIntRow, ::testing::ValuesIn(lowered_rows()),
                         [](const auto& info) { return info.param; });

// The high words of double operands are read a cycle late: a write issued in an earlier packet
// and landing in the next cycle is seen by the add, subtract, compare and MPYSPDP forms, and
// MPYDP sees those landing in the next three cycles. Each sequence issues writes to the high
// registers (A5, A7) with one and three delay slots, predicated or not, then the double
// operation a cycle later.
TEST(LowerFloatDouble, HighWordsInFlightAreReadAsTheInterpreterReadsThem) {
  const auto find = [](const std::string& text) -> const Case* {
    for (const Case& c : fixture_cases())
      if (c.text == text) return &c;
    ADD_FAILURE() << "no fixture case " << text;
    return nullptr;
  };
  struct Seq {
    std::vector<const char*> first;  // the writers, in one packet
    const char* then;               // the double operation, in the next
  };
  const char* users[] = {"adddp .l1 a5:a4,a7:a6,a9:a8", "subdp .l1 a5:a4,a7:a6,a9:a8", "mpydp .m1 a5:a4,a7:a6,a9:a8",
                         "mpyspdp .m1 a4,a7:a6,a9:a8",  "cmpgtdp .s2x b5:b4,a7:a6,b3", "cmpeqdp .s1 a5:a4,a7:a6,a3"};
  const std::vector<std::vector<const char*>> writers = {
      {"mpy .m1 a2,a3,a5", "mpy .m1 a2,a3,a7"},      // land in the next cycle
      {"mpysp .m1 a2,a3,a5", "mpysp .m1 a2,a3,a7"},  // land three cycles on
      {"mpy .m1 a2,a3,a7", "add .l1 a2,a3,a7"},      // one landing before the read, one with it
  };
  std::vector<Prepared> seqs;
  for (const char* user : users) {
    for (const auto& w : writers) {
      for (const bool predicated : {false, true}) {
        for (const bool inline_float : {true, false}) {
          Prepared p;
          RigPacket first;
          for (const char* t : w) {
            const Case* c = find(t);
            if (c == nullptr) return;
            Case pc = *c;
            if (predicated) {
              pc.insn.z = 0;
              pc.insn.creg = 4;  // [a1]
            }
            first.push_back(RigSlot{resolved(pc), pc.pc, (predicated ? "[a1] " : "") + c->text});
          }
          const Case* u = find(user);
          if (u == nullptr) return;
          p.packets = {first, {RigSlot{resolved(*u), u->pc, u->text}}};
          p.text = first[0].text + " || " + first[1].text + "; " + u->text;
          if (predicated) p.pred_reg = static_cast<int>(pred_index(4));
          p.inline_float = inline_float;
          p.cycles = kDoubleCycles;
          p.name = "late" + std::to_string(seqs.size());
          seqs.push_back(std::move(p));
        }
      }
    }
  }
  run_differential(std::move(seqs), 77);
}

}  // namespace
}  // namespace quimbo::test
