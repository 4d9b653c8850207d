/*
 * Walks the code sections of an ELF object with our fetch and decode and holds each slot against
 * the objdump line at the same address. Differences in a slot are gathered as a bit set, looked up
 * in a table of known disagreements, and counted in a class with one example. compare_object
 * drives this for one input, and the CompareStats it fills can be merged with those of other
 * inputs. print_report then lists the classes and returns how many disagreements no table row
 * explains.
 */
#include "decode_compare.hpp"

#include <cstdio>
#include <functional>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/isa/listing.hpp"
#include "elf_slice.hpp"
#include "objdump_syntax.hpp"

namespace fxinspect {

using namespace quimbo::cpu;

namespace {

// What differs between our slot and the reference's line.
enum DiffField : unsigned {
  // The values are bits, so one slot can differ in several fields at once. The first nine follow
  // the order of kNames in field_names, and the two must be changed together. kOursFault and
  // kReferenceUndef are set alone, since with one side undecoded there are no fields to compare.
  kPred = 1, kMnemonic = 2, kUnit = 4, kSide = 8, kDataSide = 16, kCross = 32, kOperands = 64,
  kParallel = 128, kProt = 256,
  kOursFault = 512,       // our decoder faults, the reference decodes
  kReferenceUndef = 1024, // the reference does not decode, ours does
};

// Borrows its pointers from compare_section's loop, so it must not outlive the slot being
// compared. insn is null when our decoder faults. When either side fails to decode, ours is null
// too and theirs_form stays unfilled, so a row has to test fields or insn before it follows ours.
struct Diff {
  unsigned fields = 0;
  const FetchSlot* slot = nullptr;
  const Insn* insn = nullptr;
  const AsmForm* ours = nullptr;
  const DisLine* theirs = nullptr;
  AsmForm theirs_form;  // the reference's line in the same shape as ours
};

// Exact equality, not a mask test: a slot that differs in the mnemonic and also in the operands
// fails only(d, kMnemonic). This keeps a spelling row from hiding a second, real difference.
bool only(const Diff& d, unsigned f) { return d.fields == f; }
bool ours_is(const Diff& d, OpTag t) { return d.insn && d.insn->op.tag() == t; }
// Whether our operands and the reference's are equal except at index SKIP, where PRED decides.
bool operands_equal_but(const Diff& d, size_t skip, const std::function<bool(const std::string&, const std::string&)>& pred) {
  // A differing operand count or a SKIP past the end gives false, so the rows can name an index
  // without checking it first.
  const auto& a = d.ours->operands;
  const auto& b = d.theirs_form.operands;
  if (a.size() != b.size() || skip >= a.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (i != skip && a[i] != b[i]) return false;
  return pred(a[skip], b[skip]);
}

// "a17" -> 17 + 32 * side; -1 when not a register.
int reg_number(const std::string& r) {
  if (r.size() < 2 || (r[0] != 'a' && r[0] != 'b')) return -1;
  int n = 0;
  // Nothing but digits may follow the side letter, so a register pair such as a5:a4 stops at the
  // colon and gives -1, as constants do earlier.
  for (size_t i = 1; i < r.size(); ++i) {
    if (r[i] < '0' || r[i] > '9') return -1;
    n = n * 10 + (r[i] - '0');
  }
  // Side B starts at 64: a17 gives 17 and b3 gives 67. The gap leaves room for numbers past 31, so
  // adding 16 to a31 gives 47 and cannot be taken for a side B register, and the low five bits
  // still hold the number within the side.
  return (r[0] == 'b' ? 64 : 0) + n;
}

// True when the reference alone failed to decode and our operation is among the tags. The rows
// built on it must stay off d.ours, which is null in that case.
bool undefined_ours(const Diff& d, std::initializer_list<OpTag> tags) {
  if (d.fields != kReferenceUndef || !d.insn) return false;
  for (OpTag t : tags)
    if (d.insn->op.tag() == t) return true;
  return false;
}

bool rs_set(const Diff& d) { return d.slot->compact && d.slot->compact->rs; }

// The compact SPKERNEL field as the modules' loops need it: b0 : b15 : b14 : b9..7.
uint8_t spkernel_field_from_loops(uint32_t h) {
  // For h = 0x4101, b0 is 1, b15 is 0, b14 is 1 and b9..7 are 010, which gives 32 + 0 + 8 + 2 =
  // 42.
  return static_cast<uint8_t>(((h & 1) << 5) | (((h >> 15) & 1) << 4) | (((h >> 14) & 1) << 3) | ((h >> 7) & 7));
}

// Known differences: each row is a class of disagreement with its reason. A disagreement that
// matches no row is unexplained and fails the run.
struct Exception {
  // name goes in brackets into the class key, and reason is what marks a class as known:
  // unexplained() counts the classes whose reason is null. Both pointers are copied into the
  // statistics, so they must point at text that lasts, such as string literals.
  const char* name;
  const char* reason;
  std::function<bool(const Diff&)> match;
};

// The first matching row wins, so order matters. wider-32 takes any 32-bit word that the reference
// alone rejects, and a narrower row for such words, like loop-context, has to stand before it or
// its cases would be reported under the wrong reason.
const std::vector<Exception>& exceptions() {
  static const std::vector<Exception> rows = {
      {"sub-for-negative-add",
       "spelling: our listing names ADD of a negative 5-bit constant SUB; the reference prints "
       "add with the negative constant (same operation)",
       [](const Diff& d) {
         return (ours_is(d, OpTag::AddU5) || ours_is(d, OpTag::AddU5X)) && only(d, kMnemonic) &&
                d.ours->mnemonic == "sub" && d.theirs->mnemonic == "add";
       }},
      {"zero-alias",
       "spelling: our listing names SUB of a register from itself into a pair ZERO; the reference "
       "prints the sub",
       [](const Diff& d) {
         return ours_is(d, OpTag::SubLong) && only(d, kMnemonic) && d.ours->mnemonic == "zero" &&
                d.theirs->mnemonic == "sub";
       }},
      {"mv-neg-alias",
       "spelling: our listing names the 40-bit ADD/SUB of constant 0 MV / NEG; the reference "
       "prints add / sub",
       [](const Diff& d) {
         return (ours_is(d, OpTag::AddS5Long) || ours_is(d, OpTag::SubS5Long)) && only(d, kMnemonic) &&
                ((d.ours->mnemonic == "mv" && d.theirs->mnemonic == "add") ||
                 (d.ours->mnemonic == "neg" && d.theirs->mnemonic == "sub"));
       }},
      {"idle-nop",
       "spelling: the IDLE word decodes as a 16-cycle NOP; the reference prints idle",
       [](const Diff& d) {
         // Bit 0, the parallel bit, is masked off so that the word matches in either state. The
         // fields are not limited here, because the two spellings may differ in their operands as
         // well as in the name.
         return ours_is(d, OpTag::Nop) && d.theirs->mnemonic == "idle" && (d.slot->word & ~1u) == 0x0001E000;
       }},
      {"addk-minus-one",
       "spelling: compact .S one-operand op 3 is ADDK -1; the reference prints add -1 (same "
       "operation)",
       [](const Diff& d) {
         // There is no only() test, so the order of the conditions matters: the operand count of
         // theirs_form is checked before ours is followed. When the reference did not decode,
         // theirs_form is unfilled and the count test fails first.
         return ours_is(d, OpTag::AddK) && d.slot->size == 2 && d.theirs->mnemonic == "add" &&
                d.theirs_form.operands.size() == 3 && d.theirs_form.operands[0] == "-1" &&
                d.theirs_form.operands[1] == d.theirs_form.operands[2] &&
                d.ours->operands.size() == 2 && d.ours->operands[0] == "-1" &&
                d.ours->operands[1] == d.theirs_form.operands[2];
       }},
      {"d-add-negative",
       "spelling: the .D extended ADD of a negative constant decodes as SUB of its magnitude; "
       "the reference prints add with the negative constant (same operation)",
       [](const Diff& d) {
         // Both the mnemonic and the operands must differ, and nothing else. Operand 1 is the
         // constant: our 5 matches the reference's -5, while the other operands have to be equal.
         return ours_is(d, OpTag::SubU5) && d.slot->size == 4 && only(d, kMnemonic | kOperands) &&
                d.ours->mnemonic == "sub" && d.theirs->mnemonic == "add" &&
                operands_equal_but(d, 1, [](const std::string& a, const std::string& b) { return "-" + a == b; });
       }},
      {"mv-rs-5bit-source",
       "reference fault: under RS it adds 16 to the full 5-bit register field of compact MV (source "
       "or destination; it even prints registers such as b34); the unmodified field is what the code needs",
       [](const Diff& d) {
         // Our b18 is 82 and the reference's b34 is 98, so the pair matches. Operands that are not
         // single registers give -1 and are turned away before the sum is tested.
         const auto plus16 = [](const std::string& a, const std::string& b) {
           const int x = reg_number(a), y = reg_number(b);
           return x >= 0 && y >= 0 && y == x + 16;
         };
         return ours_is(d, OpTag::Mv) && d.slot->size == 2 && rs_set(d) && only(d, kOperands) &&
                (operands_equal_but(d, 0, plus16) || operands_equal_but(d, 1, plus16));
       }},
      {"cmp-const-rs-dst",
       "reference fault: under RS it adds 16 to the 1-bit destination of compact compares with a "
       "constant; the next packets are predicated on A0/B0, which our reading writes",
       [](const Diff& d) {
         // Operand 2 is the destination. Masking with 31 drops the side, so a0, a1, b0 and b1
         // pass, and the reference must then show the same side 16 higher, as a17 for a1.
         return (ours_is(d, OpTag::CmpLong) || ours_is(d, OpTag::CmpLtL)) && d.slot->size == 2 && rs_set(d) &&
                only(d, kOperands) && operands_equal_but(d, 2, [](const std::string& a, const std::string& b) {
                  const int x = reg_number(a), y = reg_number(b);
                  return x >= 0 && (x & 31) <= 1 && y == x + 16;
                });
       }},
      {"spkernel-compact-order",
       "reference fault: it reads the compact SPKERNEL field as b15:b14:b9..7:b0; the loops of the "
       "modules fit b0:b15:b14:b9..7 (all 839 compact SPKERNELs; the reference's order fails 19)",
       [](const Diff& d) {
         // The field is worked out again from the raw word, so the row holds only while our
         // decoder reads the bits in this order. If the decoder changed, these slots would turn up
         // as unexplained instead of being hidden here.
         return ours_is(d, OpTag::SpKernel) && d.slot->size == 2 && only(d, kOperands) &&
                d.insn->op.as<op::SpKernel>().fstgfcyc == spkernel_field_from_loops(d.slot->word);
       }},
      // Encodings the decoder accepts and the reference rejects. None occurs in the modules;
      // the decoder's tables take them by design.
      {"wider-compact-b15-word",
       "wider: compact B15-relative LDW/STW with b0 = 0; the decoder ignores b0 by design, the "
       "reference requires the .D2 form",
       [](const Diff& d) {
         // The mask takes in b0 and the expected value has it clear, so words with b0 set are not
         // excused.
         return undefined_ours(d, {OpTag::Load, OpTag::LoadX, OpTag::Store, OpTag::StoreX}) && d.slot->size == 2 &&
                (d.slot->word & 0x8C07) == 0x8C04;
       }},
      {"wider-compact-b0",
       "wider: compact NOP and B15 double-word forms whose b0 or odd pair register the decoder "
       "ignores by design; the reference rejects them",
       [](const Diff& d) { return undefined_ours(d, {OpTag::Nop, OpTag::DwStack}) && d.slot->size == 2; }},
      {"wider-compact-d-op2",
       "wider: the compact .D one-operand op 2 (SUB 0 from the register) is in the decoder's table; "
       "the reference has no such form",
       [](const Diff& d) {
         return undefined_ours(d, {OpTag::SubU5}) && d.slot->size == 2 && (d.slot->word & 0xFC7E) == 0x5876;
       }},
      {"loop-context",
       "reference context: it decodes SPKERNEL only inside a loop it tracks itself (never without a "
       "SPLOOP before it), and no SPLOOP-family word with the s bit set; the decoder takes these words "
       "by their patterns alone",
       [](const Diff& d) {
         // SPKERNEL matches at either size, but SPLOOP and SPMASK match just as 32-bit words with
         // bit 1, the s bit, set.
         if (!undefined_ours(d, {OpTag::SpKernel, OpTag::SpLoop, OpTag::SpMask})) return false;
         return (d.slot->size == 4 && (d.slot->word & 2)) || ours_is(d, OpTag::SpKernel);
       }},
      {"wider-32",
       "wider: 32-bit encodings with fields the decoder's tables ignore (src1 of unary and conversion "
       "forms, x of MVC from, the reserved load/store NOP), control-register numbers and predicated "
       "SPLOOP words the reference rejects",
       [](const Diff& d) { return d.fields == kReferenceUndef && d.insn && d.slot->size == 4; }},
      {"x-faults",
       "narrower: the 40-bit .L forms with a constant or pair operand fault when x = 1 by design; the "
       "reference ignores x there",
       [](const Diff& d) {
         // Looks for a .L word with bit 12, the x bit, set, on which our decoder faults. The word
         // is then decoded again with that bit cleared, and the row applies when this succeeds,
         // which shows that x alone caused the fault.
         if (d.fields != kOursFault || d.slot->size != 4 || (d.slot->word & 0x1C) != 0x18 || !(d.slot->word & 0x1000))
           return false;
         return decode_instruction(d.slot->word & ~0x1000u, d.slot->pc, std::nullopt).has_value();
       }},
      {"outside-subset",
       "narrower: instructions outside the implemented subset (ADD of a 32-bit and a 40-bit operand, "
       "the atomic LL/SL/CMTL); no module uses them",
       [](const Diff& d) {
         if (d.fields != kOursFault || d.slot->size != 4) return false;
         const std::string& m = d.theirs->mnemonic;
         const bool l_add_long = (d.slot->word & 0x1C) == 0x18 && ((d.slot->word >> 5) & 0x7F) == 0x21;
         return m == "ll" || m == "sl" || m == "cmtl" || l_add_long;
       }},
      {"dp-pair-src1",
       "reference reading: RCPDP/RSQRDP/ABSDP and DPSP/DPINT/DPTRUNC name the double source by the "
       "src2 field alone; the decoder keeps src1 as the low register by design, and real code "
       "always has an odd src2 with src1 = src2 - 1, where the readings agree",
       [](const Diff& d) {
         // With src1 = 4 and src2 = 5 the two readings name the same pair, so the row declines and
         // any operand difference stays unexplained. It accepts the case where src2 is even or
         // src1 is not the register just below it.
         if (d.fields != kOperands || !d.insn) return false;
         unsigned lo = 0, hi = 0;
         if (const auto* c = d.insn->op.get_if<op::FloatCvt>()) {
           if (c->kind != FloatCvtKind::DpSp && c->kind != FloatCvtKind::DpInt && c->kind != FloatCvtKind::DpTrunc)
             return false;
           lo = c->src1, hi = c->src2;
         } else if (ours_is(d, OpTag::Rcpdp) || ours_is(d, OpTag::Rsqrdp) || ours_is(d, OpTag::AbsDp)) {
           const auto& r = d.insn->op.as<op::Rcpdp>();  // the three share one layout
           lo = r.src_lo, hi = r.src_hi;
         } else {
           return false;
         }
         // Real code names the pair as odd high : even low, where both readings agree.
         return !((hi & 1) && lo == hi - 1);
       }},
      {"lmbd-constant",
       "spelling: the reference prints the LMBD constant as a signed 5-bit number; only its bit 0 matters",
       [](const Diff& d) {
         // Our listing prints the constant unsigned: 31 stands against the reference's -1, and 16
         // against -16. Values below 16 look alike in both and give no difference to explain.
         return ours_is(d, OpTag::Lmbd) && only(d, kOperands) &&
                operands_equal_but(d, 0, [](const std::string& a, const std::string& b) {
                  return std::atoi(a.c_str()) - 32 == std::atoi(b.c_str());
                });
       }},
      {"compact-side-b-forms",
       "reference reading: compact BNOP register, MVC to ILC and the B15 ADDAW/SUBAW exist only on .S2/.D2; "
       "with b0 = 0 (never in the modules) the reference prints the .1 unit, the decoder keeps side B",
       [](const Diff& d) {
         // Any mix of side, cross and operand differences is accepted, since printing the other
         // unit can change all three. One more bit, kReferenceUndef included, makes the row fail.
         return d.slot->size == 2 && !(d.slot->word & 1) &&
                (ours_is(d, OpTag::BNopReg) || ours_is(d, OpTag::MvcTo) || ours_is(d, OpTag::AddScaled) ||
                 ours_is(d, OpTag::SubScaled)) &&
                (d.fields & ~(kSide | kCross | kOperands)) == 0;
       }},
  };
  return rows;
}

// The result points into the static table and stays valid for the rest of the run. Null means that
// no row explains the difference.
const Exception* match_exception(const Diff& d) {
  for (const Exception& e : exceptions())
    if (e.match(d)) return &e;
  return nullptr;
}

// digits is a minimum width, not a limit: 0x1e000 with 8 digits gives 0001e000. Slots pass twice
// their size in bytes, so a compact word shows 4 digits and a full word 8.
std::string hex8(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*x", digits, v);
  return b;
}

// kPred | kOperands gives "pred+operands". The two decode-failure bits have no name here;
// compare_section words those classes itself.
std::string field_names(unsigned f) {
  static const char* const kNames[] = {"pred", "mnemonic", "unit", "side", "data-side", "cross",
                                       "operands", "parallel", "prot"};
  std::string r;
  for (unsigned i = 0; i < 9; ++i)
    if (f & (1u << i)) r += (r.empty() ? "" : "+") + std::string(kNames[i]);
  return r;
}

struct Recorder {
  CompareStats& stats;
  const std::string& origin;
  size_t rank;

  void add(const std::string& key, uint32_t pc, const std::string& example, const Exception* row = nullptr) {
    DiffClass& c = stats.classes[key];
    ++c.count;
    // Overwriting is harmless because a matched key begins with the row's name in brackets and an
    // unmatched one does not, so a class never mixes known and unexplained cases. Calls without a
    // row, such as the layout ones, count as unexplained.
    c.exception = row ? row->reason : nullptr;
    c.row = row ? row->name : nullptr;
    // Orders examples by input first and address second: rank 2 at 0x100 gives 0x200000100.
    // Keeping the lowest makes the example independent of the order in which inputs are finished
    // and merged.
    const size_t r = rank * (size_t{1} << 32) + pc;
    if (r < c.example_rank) {
      c.example_rank = r;
      c.example = origin + "@0x" + hex8(pc, 8) + " " + example;
    }
  }
};

// Checks in both directions: the main loop looks up a reference line for our slots, and the last
// loop reports reference lines that none of our slots reached.
void compare_section(const ElfSection& sec, std::span<const uint8_t> object, const DisSection& dis,
                     Recorder& rec) {
  const CodeBytes code{sec.addr, object.subspan(sec.offset, sec.size)};
  // Held in 64 bits so that a section ending at the top of the address space does not wrap:
  // 0xFFFFFFE0 + 0x20 stays above every pc.
  const uint64_t end = uint64_t{sec.addr} + sec.size;

  // The reference's lines by address (they come in address order).
  std::map<uint32_t, const DisLine*> lines;
  for (const DisLine& l : dis.lines) lines.emplace(l.addr, &l);
  std::map<uint32_t, bool> seen;  // addresses of our slots

  AsmContext ctx;
  uint32_t pc = sec.addr;
  while (pc < end) {
    auto packet = fetch_execute_packet(code, pc);
    if (!packet) {
      // Without a packet there is no next address, so the walk of this section ends. The reference
      // lines after this point are then reported one by one by the last loop.
      rec.add("fetch fault", pc, packet.error().display());
      break;
    }
    ++rec.stats.packets;
    bool first = true;
    for (const FetchSlot& slot : packet->slots.span()) {
      if (slot.pc >= end) break;
      // Copied before the flag is cleared, because several paths below leave the iteration early
      // and the next slot must still count as a later one.
      const bool first_in_packet = first;
      first = false;
      seen[slot.pc] = true;
      ++rec.stats.slots;
      const auto it = lines.find(slot.pc);
      const std::string raw = hex8(slot.word, slot.size * 2);
      if (it == lines.end()) {
        rec.add("layout: our slot has no reference line", slot.pc, raw);
        continue;
      }
      const DisLine& d = *it->second;
      // Once the two sides disagree on the size or the bits, comparing the decoded text would mean
      // nothing, so the slot is recorded as a layout difference and left.
      if (d.header || d.size != slot.size || d.raw != slot.word) {
        rec.add("layout: slot size or word differs", slot.pc,
                raw + ": reference '" + hex8(d.raw, d.size * 2) + " " + d.text + "'");
        continue;
      }
      const auto insn = decode_slot(slot);
      const char* width = slot.size == 2 ? "16-bit" : "32-bit";
      if (insn) {
        // The interval is stored before the undefined check, so later slots are rendered with it
        // even when the reference rejects the SPLOOP word itself. ctx is made anew for each
        // section and carries nothing over.
        if (const auto* sp = insn->op.get_if<op::SpLoop>()) ctx.ii = sp->ii;
      }
      if (!insn || d.undefined) {
        if (!insn && d.undefined) {
          // Two refusals count as agreement; they get their own total and no class.
          ++rec.stats.both_undefined;
          continue;
        }
        Diff diff;
        diff.slot = &slot;
        diff.insn = insn ? &*insn : nullptr;
        diff.theirs = &d;
        diff.fields = insn ? kReferenceUndef : kOursFault;
        const Exception* row = match_exception(diff);
        // The key holds the width and the operation but not the word, so similar failures fall
        // into one class. The word itself goes into the example.
        std::string key = insn ? std::string("reference undefined, ours decodes: ") + width + " " + insn->op.name()
                               : std::string("DECODE FAULT where the reference decodes: ") + width + " " + d.mnemonic;
        if (row) key = std::string("[") + row->name + "] " + key;
        rec.add(key, slot.pc,
                insn ? raw + ": ours " + to_string(*insn)
                     : raw + ": reference '" + d.text + "', ours " + insn.error().detail(),
                row);
        continue;
      }
      // The header is the last word of the 32-byte fetch packet: for pc 0x1234 the packet starts
      // at 0x1220 and the word is at 0x123C. If that word cannot be read, the packet counts as
      // having no header.
      const auto hw = code.read_fetch_word((slot.pc & ~0x1Fu) + 0x1C);
      ctx.header_packet = hw && CompactHeader::is_header(*hw);
      const AsmForm ours = render_objdump(*insn, slot, ctx);
      Diff diff;
      diff.slot = &slot;
      diff.insn = &*insn;
      diff.ours = &ours;
      diff.theirs = &d;
      // Copies the parsed line into the shape of our form so that the two can be compared field by
      // field. parse_unit supplies the unit, side and cross parts from the unit text.
      AsmForm& t = diff.theirs_form;
      t.has_pred = d.has_pred;
      t.pred_not = d.pred_not;
      t.pred_reg = d.pred_reg;
      t.mnemonic = d.mnemonic;
      parse_unit(d.unit, t);
      t.operands = d.operands;

      unsigned f = 0;
      if (ours.has_pred != t.has_pred || (ours.has_pred && (ours.pred_not != t.pred_not || ours.pred_reg != t.pred_reg)))
        f |= kPred;
      if (ours.mnemonic != t.mnemonic) f |= kMnemonic;
      // A '?' unit or an unknown side means our form makes no statement there, so the reference's
      // value is accepted as it is.
      if (ours.unit != '?' && ours.unit != t.unit) f |= kUnit;
      if (ours.side_known && ours.side != t.side) f |= kSide;
      if (ours.data_side != t.data_side) f |= kDataSide;
      if (ours.cross != t.cross) f |= kCross;
      if (ours.operands != t.operands) f |= kOperands;
      // The reference's parallel mark belongs on the later slots of a packet, so it should be the
      // opposite of first_in_packet; equal values are the mismatch. A first slot marked ||
      // compares true with true and sets the bit.
      if (d.parallel == first_in_packet) f |= kParallel;
      // Compares just whether protection is present, not how many NOP cycles it adds; a negative
      // prot_nops stands for none.
      if ((d.prot_nops >= 0) != (slot.prot != 0)) f |= kProt;
      if (f == 0) continue;
      diff.fields = f;
      const Exception* match = match_exception(diff);
      const char* row = match ? match->name : nullptr;
      std::string key = field_names(f) + " | " + width + " " + insn->op.name() + " | ours " + ours.mnemonic +
                        ", reference " + t.mnemonic;
      if (row) key = std::string("[") + row + "] " + key;
      rec.add(key, slot.pc,
              raw + ": ours '" + (first_in_packet ? "" : "|| ") + ours.text() + "', reference '" + d.text + "'",
              match);
    }
    if (packet->next_pc <= pc) break;  // cannot happen: every packet moves on
    pc = packet->next_pc;
  }

  for (const DisLine& l : dis.lines) {
    if (l.addr < sec.addr || l.addr >= end || seen.count(l.addr)) continue;
    if (l.header && (l.addr & 0x1F) == 0x1C) continue;  // our fetch skips the header word too
    rec.add("layout: reference line without our slot", l.addr, hex8(l.raw, l.size * 2) + " " + l.text);
  }
}

}  // namespace

// Keeps the example with the lower rank, and this side's on a tie. The reason and row can be
// overwritten because equal keys carry the same row. Errors are appended, so their order follows
// the order of the merges.
void CompareStats::merge(const CompareStats& o) {
  units += o.units;
  slots += o.slots;
  packets += o.packets;
  both_undefined += o.both_undefined;
  for (const auto& [k, c] : o.classes) {
    DiffClass& m = classes[k];
    m.count += c.count;
    m.exception = c.exception;
    m.row = c.row;
    if (c.example_rank < m.example_rank) {
      m.example_rank = c.example_rank;
      m.example = c.example;
    }
  }
  errors.insert(errors.end(), o.errors.begin(), o.errors.end());
}

// Sums occurrences, not classes. Inputs that could not be compared are in errors and do not raise
// this number, so a result of 0 does not show that everything was compared.
uint64_t CompareStats::unexplained() const {
  uint64_t n = 0;
  for (const auto& [k, c] : classes)
    if (!c.exception) n += c.count;
  return n;
}

// An input that has no readable ELF or on which the reference fails adds an error and leaves units
// as it was.
void compare_object(std::span<const uint8_t> object, const std::string& origin, size_t rank, CompareStats& stats) {
  auto elf = find_inner_elf(object);
  if (!elf) {
    stats.errors.push_back(origin + ": " + elf.error());
    return;
  }
  auto out = run_objdump(elf->bytes);
  if (!out) {
    stats.errors.push_back(origin + ": " + out.error());
    return;
  }
  const std::vector<DisSection> dis = parse_objdump(*out);
  ++stats.units;
  Recorder rec{stats, origin, rank};
  // The reference lists the code sections in header order; pair them with ours by name, in
  // order.
  size_t next = 0;
  for (const ElfSection& sec : elf->sections) {
    if (!sec.is_code()) continue;
    // next moves on after a match and stays put after a miss. Two sections with the same name
    // therefore pair with successive listings, and a missing one does not stop later sections from
    // finding theirs.
    size_t j = next;
    while (j < dis.size() && dis[j].name != sec.name) ++j;
    if (j == dis.size()) {
      rec.add("layout: section missing from the reference listing", sec.addr, sec.name);
      continue;
    }
    next = j + 1;
    compare_section(sec, elf->bytes, dis[j], rec);
  }
}

uint64_t print_report(const CompareStats& stats, double seconds) {
  for (const std::string& e : stats.errors) std::printf("error: %s\n", e.c_str());
  std::map<std::string, const char*> reasons;
  for (const auto& [key, c] : stats.classes) {
    std::printf("%10llu  %-11s  %s  e.g. %s\n", static_cast<unsigned long long>(c.count),
                c.exception ? "known" : "UNEXPLAINED", key.c_str(), c.example.c_str());
    // Several classes can share a row; the map keeps one entry for it, so its reason is printed
    // once below the classes.
    if (c.row) reasons[c.row] = c.exception;
  }
  for (const auto& [row, why] : reasons) std::printf("  [%s] %s\n", row.c_str(), why);
  const uint64_t bad = stats.unexplained();
  std::printf("%llu objects, %llu execute packets, %llu slots compared (%llu undefined on both sides); "
              "%zu disagreement classes, %llu unexplained disagreements, %zu inputs not compared; %.1f s\n",
              static_cast<unsigned long long>(stats.units), static_cast<unsigned long long>(stats.packets),
              static_cast<unsigned long long>(stats.slots), static_cast<unsigned long long>(stats.both_undefined),
              stats.classes.size(), static_cast<unsigned long long>(bad), stats.errors.size(), seconds);
  return bad;
}

}  // namespace fxinspect
