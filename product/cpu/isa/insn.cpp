/*
 * Turns decoded instructions into text, lists the registers an instruction writes, and says
 * whether it is lowered natively or left to the interpreter. All three are expanded from the
 * instruction tables: the row's fields generate the printer, its Dest entry is pasted into the
 * name of a dest_ helper, and its Lower entry names a function in lower_rule. A new row must
 * therefore use entries that exist here and suit its operand struct, or the build fails. Printing
 * appends to one caller-owned string, going from Insn to InsnOp, then to the concrete operation
 * and its fields. Nothing here keeps state between calls.
 */
#include "cpu/isa/insn.hpp"

#include <cstdio>

namespace quimbo::cpu {

namespace {

// The largest value, 4294967295, needs 10 digits and a terminator, so 16 bytes never truncate and
// n is the exact length to append.
void append_uint(std::string& out, uint32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u", v);
  out.append(buf, static_cast<std::size_t>(n));
}

// Appends ", name: " (or " { name: " for the first field); a trailing underscore that keeps a
// field name clear of a C++ keyword is not part of the printed name.
void append_field_name(std::string& out, bool& first, const char* name) {
  out += first ? " { " : ", ";
  first = false;
  std::string_view n(name);
  // The emptiness test must come first, because back() on an empty view is undefined.
  if (!n.empty() && n.back() == '_') n.remove_suffix(1);
  out += n;
  out += ": ";
}

// If first is still true no field was printed and no brace was opened, so an operation without
// fields prints as its bare name.
void close_fields(std::string& out, bool first) {
  if (!first) out += " }";
}

}  // namespace

// A byte goes through the number printer, so 65 prints as "65" and not as the character A.
void append_text(std::string& out, uint8_t v) { append_uint(out, v); }
void append_text(std::string& out, uint16_t v) { append_uint(out, v); }
void append_text(std::string& out, uint32_t v) { append_uint(out, v); }
void append_text(std::string& out, int32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%d", v);
  out.append(buf, static_cast<std::size_t>(n));
}
// Needs its own overload: a bool would otherwise promote to int and print as 1 or 0.
void append_text(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_text(std::string& out, Side v) { out += name(v); }
void append_text(std::string& out, FuncUnit v) { out += name(v); }
// Prints the enumerator's numeric value after the letter, so a register with value 13 gives "C13".
void append_text(std::string& out, ControlReg v) {
  out += 'C';
  append_uint(out, static_cast<uint8_t>(v));
}
void append_text(std::string& out, AluKind v) { out += name(v); }
void append_text(std::string& out, AluImmKind v) { out += name(v); }
void append_text(std::string& out, UnaryKind v) { out += name(v); }
void append_text(std::string& out, FloatBinKind v) { out += name(v); }
void append_text(std::string& out, FloatCvtKind v) { out += name(v); }
void append_text(std::string& out, FloatBinDpKind v) { out += name(v); }
void append_text(std::string& out, CmpKind v) { out += name(v); }
void append_text(std::string& out, Signedness v) { out += name(v); }

void append_text(std::string& out, const RegOrU5& v) {
  out += v.kind == RegOrU5::Kind::Reg ? "Reg(" : "U5(";
  append_uint(out, v.value);
  out += ')';
}
void append_text(std::string& out, const RegOrS5& v) {
  out += v.kind == RegOrS5::Kind::Reg ? "Reg(" : "S5(";
  append_uint(out, v.value);
  out += ')';
}
// The default branch stands for the 15-bit constant form, so a new kind would print as U15 until
// it gets its own case.
void append_text(std::string& out, const ScaledIndex& v) {
  switch (v.kind) {
    case ScaledIndex::Kind::Reg: out += "Reg("; break;
    case ScaledIndex::Kind::U5: out += "U5("; break;
    default: out += "U15("; break;
  }
  append_uint(out, v.value);
  out += ')';
}
void append_text(std::string& out, const Pred& v) {
  out += "Pred { creg: ";
  append_uint(out, v.creg);
  out += ", z: ";
  out += v.z ? "true" : "false";
  out += " }";
}
// An absent predicate prints as "None"; a present one nests the Pred text, as in "Some(Pred {
// creg: 1, z: true })".
void append_text(std::string& out, const OptPred& v) {
  if (!v.has_value()) {
    out += "None";
    return;
  }
  out += "Some(";
  append_text(out, v.value());
  out += ')';
}

// Field printers generated from the tables: the value is copied out first, since the structs
// are packed and a 32-bit field cannot be bound by reference.
#define QUIMBO_INSN_TEXT_FIELD_(T, n)      \
  {                                        \
    append_field_name(out, first, #n);     \
    const T field_value = v.n;             \
    append_text(out, field_value);         \
  }

// The field macro refers to out, v and first by name, so the parameters and the local here must
// keep those names. With two fields a and b the result reads "Name { a: 1, b: 2 }".
#define QUIMBO_INSN_GROUP_TEXT_(Name, ...)                    \
  void append_text(std::string& out, const Name& v) {         \
    out += #Name;                                             \
    bool first = true;                                        \
    __VA_ARGS__                                               \
    close_fields(out, first);                                 \
  }
QUIMBO_INSN_GROUPS(QUIMBO_INSN_GROUP_TEXT_, QUIMBO_INSN_TEXT_FIELD_)
#undef QUIMBO_INSN_GROUP_TEXT_

namespace {
// Same layout as the group printer. An operation without fields never reads v, hence the
// maybe_unused.
#define QUIMBO_INSN_OP_TEXT_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  void append_op_text(std::string& out, [[maybe_unused]] const op::Name& v) {      \
    out += #Name;                                                                  \
    bool first = true;                                                             \
    Fields                                                                         \
    close_fields(out, first);                                                 \
  }
QUIMBO_INSN_OPS(QUIMBO_INSN_OP_TEXT_, QUIMBO_INSN_TEXT_FIELD_)
#undef QUIMBO_INSN_OP_TEXT_
}  // namespace

// visit passes the operation as its concrete type, and overload resolution then picks the printer
// generated for that row.
void append_text(std::string& out, const InsnOp& op) {
  op.visit([&out](const auto& v) { append_op_text(out, v); });
}

// Here z and creg print as plain numbers, unlike in a Pred, where z prints as true or false.
void append_text(std::string& out, const Insn& insn) {
  out += "Insn { op: ";
  append_text(out, insn.op);
  out += ", z: ";
  append_uint(out, insn.z);
  out += ", creg: ";
  append_uint(out, insn.creg);
  out += " }";
}

std::string to_string(const InsnOp& op) {
  std::string s;
  append_text(s, op);
  return s;
}

std::string to_string(const Insn& insn) {
  std::string s;
  append_text(s, insn);
  return s;
}

// Registers appear in list order, each as side name then number; an instruction that writes none
// gives "[]".
std::string to_string(const DestRegs& d) {
  std::string s = "[";
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) s += ", ";
    s += name(d[i].side);
    append_uint(s, d[i].reg);
  }
  s += ']';
  return s;
}

// ---- dest_regs ---------------------------------------------------------------------------

namespace {

constexpr DestRegs one(Side s, uint8_t r) { return {{{{s, r}, {}}}, 1}; }
// Lists r first, then its successor on the same side. The mask wraps within the 32 registers: 4
// gives 4 and 5, 31 gives 31 and 0.
constexpr DestRegs pair(Side s, uint8_t r) {
  return {{{{s, r}, {s, static_cast<uint8_t>((r + 1) & 31)}}}, 2};
}

// These templates serve rows whose written registers follow from the operand fields alone. A row
// whose struct lacks the fields read, such as side and dst, does not compile.
template <class T>
DestRegs dest_none(const T&) { return {}; }
template <class T>
DestRegs dest_one(const T& v) { return one(v.side, v.dst); }
template <class T>
DestRegs dest_pair(const T& v) { return pair(v.side, v.dst); }
// For operations that keep side and dst inside a nested ops group.
template <class T>
DestRegs dest_ops(const T& v) { return one(v.ops.side, v.ops.dst); }

// The operations whose written registers depend on other fields.
DestRegs dest_custom(const op::SatAdd& v) { return v.long_ ? pair(v.side, v.dst) : one(v.side, v.dst); }
// With long_ set the result takes two registers: dst 4 reports 4 and 5, otherwise just 4.
DestRegs dest_custom(const op::SatSub& v) { return v.long_ ? pair(v.side, v.dst) : one(v.side, v.dst); }
DestRegs dest_custom(const op::Dotp2& v) { return v.long_ ? pair(v.side, v.dst) : one(v.side, v.dst); }
DestRegs dest_custom(const op::LoadX& v) { return one(v.dst_side, v.dst); }
// The pair lies on data_side, the side of the loaded data, which is a separate field from the side
// of the address base.
DestRegs dest_custom(const op::LdNdw& v) { return pair(v.data_side, v.dst); }
DestRegs dest_custom(const op::LdDw& v) { return pair(v.data_side, v.dst); }
// Only the load form writes data registers; the store form reports an empty list.
DestRegs dest_custom(const op::DwStack& v) { return v.is_load ? pair(v.data_side, v.reg) : DestRegs{}; }
DestRegs dest_custom(const op::Mv& v) { return one(v.dst_side, v.dst); }
DestRegs dest_custom(const op::BitField& v) { return one(v.side, v.srcdst); }
// The listed kinds produce a 64-bit double and so fill a pair. Other kinds fall to the default of
// one register, so a new kind with a double result must be added to the cases.
DestRegs dest_custom(const op::FloatCvt& v) {
  switch (v.kind) {
    case FloatCvtKind::SpDp:
    case FloatCvtKind::IntDp:
    case FloatCvtKind::IntDpU: return pair(v.side, v.dst);
    default: return one(v.side, v.dst);
  }
}
// The default is reversed here: arithmetic yields a double in a pair, while the comparisons write
// a single flag register. A new comparison kind must be listed or it would report one register too
// many.
DestRegs dest_custom(const op::FloatBinDp& v) {
  switch (v.kind) {
    case FloatBinDpKind::CmpEqDp:
    case FloatBinDpKind::CmpGtDp:
    case FloatBinDpKind::CmpLtDp: return one(v.side, v.dst);
    default: return pair(v.side, v.dst);
  }
}

}  // namespace

// The tag selects the case, so as<> always reads the operand type that is stored.
DestRegs dest_regs(const InsnOp& op) noexcept {
  switch (op.tag()) {
#define QUIMBO_INSN_DEST_(Name, Dest, ...) \
  case OpTag::Name:                        \
    return dest_##Dest(op.as<op::Name>());
    QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_DEST_)
#undef QUIMBO_INSN_DEST_
  }
  // Reached only if the tag matches no table row; it then reports no written registers.
  return {};
}

}  // namespace quimbo::cpu

namespace quimbo::cpu {
namespace {

// The rules of the Lower column. A rule that does not fit its row's operand struct fails to
// compile: by_kind needs a kind field, ilc_rilc an MVC.
namespace lower_rule {
constexpr Lowering Native(const auto&) { return Lowering::Native; }
constexpr Lowering Interp(const auto&) { return Lowering::Interp; }
// For rows where the choice varies within one operation: the kind's own lowering overload decides.
template <class O>
  requires requires(const O& o) { lowering(o.kind); }
constexpr Lowering by_kind(const O& o) {
  return lowering(o.kind);
}
// The translator keeps the loop counters ILC (13) and RILC (14) in its context record; the
// other control registers stay with the interpreter.
constexpr bool is_loop_counter(ControlReg r) { return r == ControlReg::C13 || r == ControlReg::C14; }
// The control register is the destination when moving to it and the source when moving from it, so
// each overload tests a different field. C13 gives Native, a register other than C13 and C14 gives
// Interp.
constexpr Lowering ilc_rilc(const op::MvcTo& o) { return is_loop_counter(o.dst_creg) ? Lowering::Native : Lowering::Interp; }
constexpr Lowering ilc_rilc(const op::MvcFrom& o) { return is_loop_counter(o.src2_creg) ? Lowering::Native : Lowering::Interp; }
}  // namespace lower_rule

}  // namespace

// Expands to one case per table row, each calling the rule named in that row's Lower column.
Lowering lowering(const InsnOp& op) noexcept {
  switch (op.tag()) {
#define QUIMBO_INSN_LOWER_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  case OpTag::Name:                                                                    \
    return lower_rule::Lower(op.as<op::Name>());
    QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_LOWER_)
#undef QUIMBO_INSN_LOWER_
  }
  // A tag outside the table falls back to the interpreter and is never claimed as native.
  return Lowering::Interp;
}

}  // namespace quimbo::cpu
