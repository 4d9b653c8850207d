// The decoded C674x instruction: `Insn` = an `InsnOp` (the operation with its raw operand
// fields) plus the predicate.
//
// The operations are listed once, as data, in insn_ops.def. From that list come the operand
// structs (op::Nop, op::Mvk, ...), the tag enumeration OpTag (the variant order), the names,
// the text form, dest_regs, and any dispatch table a later stage needs:
//
//   switch (insn.op.tag()) { ... }                       // plain switch on OpTag
//   insn.op.visit([](const auto& o) { ... });            // o is the active op::Name struct
//   if (auto* ld = insn.op.get_if<op::Load>()) { ... }   // one variant
//   #define ROW(Name, Dest, ...) &handle<op::Name>,      // a table indexed by OpTag
//   constexpr Handler kTable[] = {QUIMBO_FOR_EACH_INSN_OP(ROW)};
//
// Register operands are raw 5-bit numbers on the side named by the struct's side field;
// constants are raw encoded fields (sign-extended only where the field is signed). The
// arithmetic meaning belongs to the execution handlers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "cpu/isa/insn_ops.def"
#include "cpu/pred.hpp"

// Every operand struct is byte-aligned so that a whole operation fits in 16 bytes with its tag;
// the few 32-bit fields are read and written by value (never bind a non-const reference to one).
#define QUIMBO_INSN_PACKED __attribute__((packed))

// Expands X(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) once per operation in tag
// order, with the fields dropped.
#define QUIMBO_INSN_NO_FIELD(T, n)
#define QUIMBO_FOR_EACH_INSN_OP(X) QUIMBO_INSN_OPS(X, QUIMBO_INSN_NO_FIELD)

namespace quimbo::cpu {

// ---- small shared types ------------------------------------------------------------------

enum class Side : uint8_t { A = 0, B = 1 };
enum class FuncUnit : uint8_t { S = 0, L = 1, D = 2, M = 3 };

// The functional unit that executes an instruction and its side (0 for .S1 .L1 .D1 .M1, 1 for
// the B-side units), as the encoding names it.
struct UnitSide {
  FuncUnit unit;
  uint8_t side;
  friend constexpr bool operator==(const UnitSide&, const UnitSide&) = default;
};

constexpr Side other_side(Side s) { return s == Side::A ? Side::B : Side::A; }
constexpr Side side_of_bit(uint32_t bit) { return (bit & 1) ? Side::B : Side::A; }

// The control-register number of the MVC encoding; which register each is belongs to the
// control-register model.
enum class ControlReg : uint8_t {
  C0, C1, C2, C3, C4, C5, C6, C7, C8, C9, C10, C11, C12, C13, C14, C15,
  C16, C17, C18, C19, C20, C21, C22, C23, C24, C25, C26, C27, C28, C29, C30, C31,
};

// Whether the translator lowers an operation (or a kind of one) to native code, or leaves the
// region that holds it to the interpreter: the Lower columns of insn_ops.def.
enum class Lowering : uint8_t { Native, Interp };

// Kind enumerations; each carries its variant names, the TI mnemonics the listing prints and
// whether the translator lowers the kind.
#define QUIMBO_KIND_ENUM_(Name, Ti, Lower) Name,
#define QUIMBO_KIND_NAME_(Name, Ti, Lower) #Name,
#define QUIMBO_KIND_TI_(Name, Ti, Lower) Ti,
#define QUIMBO_KIND_LOWER_(Name, Ti, Lower) Lowering::Lower,
#define QUIMBO_DECLARE_KIND_(Type, LIST)                                                     \
  enum class Type : uint8_t { LIST(QUIMBO_KIND_ENUM_) };                                     \
  inline constexpr const char* k##Type##Names[] = {LIST(QUIMBO_KIND_NAME_)};                 \
  inline constexpr const char* k##Type##Mnemonics[] = {LIST(QUIMBO_KIND_TI_)};               \
  inline constexpr Lowering k##Type##Lowering[] = {LIST(QUIMBO_KIND_LOWER_)};                \
  inline constexpr std::size_t k##Type##Count = std::size(k##Type##Names);                   \
  constexpr const char* name(Type k) {                                                       \
    return static_cast<std::size_t>(k) < k##Type##Count ? k##Type##Names[static_cast<std::size_t>(k)] \
                                                        : "?";                               \
  }                                                                                          \
  constexpr const char* ti_mnemonic(Type k) {                                                \
    return static_cast<std::size_t>(k) < k##Type##Count                                      \
               ? k##Type##Mnemonics[static_cast<std::size_t>(k)]                             \
               : "?";                                                                        \
  }                                                                                          \
  constexpr Lowering lowering(Type k) {                                                      \
    return static_cast<std::size_t>(k) < k##Type##Count                                      \
               ? k##Type##Lowering[static_cast<std::size_t>(k)]                              \
               : Lowering::Interp;                                                           \
  }

QUIMBO_DECLARE_KIND_(AluKind, QUIMBO_ALU_KINDS)
QUIMBO_DECLARE_KIND_(AluImmKind, QUIMBO_ALU_IMM_KINDS)
QUIMBO_DECLARE_KIND_(UnaryKind, QUIMBO_UNARY_KINDS)
QUIMBO_DECLARE_KIND_(FloatBinKind, QUIMBO_FLOAT_BIN_KINDS)
QUIMBO_DECLARE_KIND_(FloatCvtKind, QUIMBO_FLOAT_CVT_KINDS)
QUIMBO_DECLARE_KIND_(FloatBinDpKind, QUIMBO_FLOAT_BIN_DP_KINDS)
QUIMBO_DECLARE_KIND_(CmpKind, QUIMBO_CMP_KINDS)
QUIMBO_DECLARE_KIND_(Signedness, QUIMBO_SIGNEDNESS_KINDS)

static_assert(kAluKindCount == 42 && kAluImmKindCount == 7 && kUnaryKindCount == 8 &&
              kFloatBinKindCount == 7 && kFloatCvtKindCount == 10 &&
              kFloatBinDpKindCount == 9 && kCmpKindCount == 4 && kSignednessCount == 2);

// A register number or an unsigned 5-bit constant.
struct QUIMBO_INSN_PACKED RegOrU5 {
  enum class Kind : uint8_t { Reg = 0, U5 = 1 };
  Kind kind;
  uint8_t value;
  static constexpr RegOrU5 reg(uint8_t r) { return {Kind::Reg, r}; }
  static constexpr RegOrU5 u5(uint8_t c) { return {Kind::U5, c}; }
  constexpr bool is_reg() const { return kind == Kind::Reg; }
  friend constexpr bool operator==(const RegOrU5&, const RegOrU5&) = default;
};

// A register number or the raw 5-bit field of a signed constant.
struct QUIMBO_INSN_PACKED RegOrS5 {
  enum class Kind : uint8_t { Reg = 0, S5 = 1 };
  Kind kind;
  uint8_t value;
  static constexpr RegOrS5 reg(uint8_t r) { return {Kind::Reg, r}; }
  static constexpr RegOrS5 s5(uint8_t c) { return {Kind::S5, c}; }
  constexpr bool is_reg() const { return kind == Kind::Reg; }
  friend constexpr bool operator==(const RegOrS5&, const RegOrS5&) = default;
};

// The index of ADDA/SUBA: a register, a 5-bit constant or a 15-bit constant.
struct QUIMBO_INSN_PACKED ScaledIndex {
  enum class Kind : uint8_t { Reg = 0, U5 = 1, U15 = 2 };
  Kind kind;
  uint32_t value;
  static constexpr ScaledIndex reg(uint8_t r) { return {Kind::Reg, r}; }
  static constexpr ScaledIndex u5(uint8_t c) { return {Kind::U5, c}; }
  static constexpr ScaledIndex u15(uint32_t c) { return {Kind::U15, c}; }
  constexpr bool is_reg() const { return kind == Kind::Reg; }
  friend constexpr bool operator==(const ScaledIndex&, const ScaledIndex&) = default;
};

// An optional predicate; absent is stored as z = 2.
struct QUIMBO_INSN_PACKED OptPred {
  uint8_t creg;
  uint8_t z;
  static constexpr OptPred none() { return {0, Pred::kAbsentZ}; }
  static constexpr OptPred some(Pred p) { return {p.creg, p.z}; }
  constexpr bool has_value() const { return z != Pred::kAbsentZ; }
  constexpr Pred value() const { return {creg, z}; }
  friend constexpr bool operator==(const OptPred&, const OptPred&) = default;
};

// ---- operand groups ----------------------------------------------------------------------

#define QUIMBO_INSN_FIELD_(T, n) T n;
#define QUIMBO_INSN_GROUP_STRUCT_(Name, ...)                             \
  struct QUIMBO_INSN_PACKED Name {                                       \
    __VA_ARGS__                                                          \
    friend constexpr bool operator==(const Name&, const Name&) = default; \
  };
QUIMBO_INSN_GROUPS(QUIMBO_INSN_GROUP_STRUCT_, QUIMBO_INSN_FIELD_)
#undef QUIMBO_INSN_GROUP_STRUCT_

// The group of the CmpLong operation has the operation's own name; this alias keeps the two
// apart inside namespace op.
using CmpLongOps = CmpLong;

// ---- the operations ----------------------------------------------------------------------

#define QUIMBO_INSN_TAG_(Name, Dest, ...) Name,
enum class OpTag : uint8_t { QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_TAG_) };
#undef QUIMBO_INSN_TAG_

#define QUIMBO_INSN_COUNT_(Name, Dest, ...) +1
inline constexpr std::size_t kOpCount = 0 QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_COUNT_);
#undef QUIMBO_INSN_COUNT_
static_assert(kOpCount == 124);

#define QUIMBO_INSN_NAME_(Name, Dest, ...) #Name,
inline constexpr const char* kOpNames[kOpCount] = {QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_NAME_)};
#undef QUIMBO_INSN_NAME_

constexpr const char* name(OpTag t) {
  return static_cast<std::size_t>(t) < kOpCount ? kOpNames[static_cast<std::size_t>(t)] : "?";
}

// What an operation is for the stages that order, count or end packets: the Class column.
enum class OpClass : uint8_t {
  Plain,
  Load,         // a load from memory into registers
  Store,        // a store to memory
  Branch,       // a branch, taken six cycles after issue
  LoopControl,  // SPLOOP, SPKERNEL, SPMASK
  StackPair,    // the compact B15 double-word access: a load or a store by its is_load flag
};

#define QUIMBO_INSN_CLASS_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) OpClass::Class,
inline constexpr OpClass kOpClasses[kOpCount] = {QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_CLASS_)};
#undef QUIMBO_INSN_CLASS_

constexpr OpClass op_class(OpTag t) { return kOpClasses[static_cast<std::size_t>(t) % kOpCount]; }

// The operand structs, one per operation: op::Nop, op::Mvk, ... Each knows its tag (kTag).
namespace op {
#define QUIMBO_INSN_OP_STRUCT_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  struct QUIMBO_INSN_PACKED Name {                                                    \
    static constexpr OpTag kTag = OpTag::Name;                                        \
    Fields                                                                            \
    friend constexpr bool operator==(const Name&, const Name&) = default; \
  };
QUIMBO_INSN_OPS(QUIMBO_INSN_OP_STRUCT_, QUIMBO_INSN_FIELD_)
#undef QUIMBO_INSN_OP_STRUCT_
}  // namespace op

// The operand struct of a tag: OpType<OpTag::Load> is op::Load.
template <OpTag T>
struct OpTypeOf;
#define QUIMBO_INSN_TYPE_OF_(Name, Dest, ...) \
  template <>                                 \
  struct OpTypeOf<OpTag::Name> {              \
    using type = op::Name;                    \
  };
QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_TYPE_OF_)
#undef QUIMBO_INSN_TYPE_OF_
template <OpTag T>
using OpType = typename OpTypeOf<T>::type;

#define QUIMBO_INSN_MAX_SIZE_(Name, Dest, ...) sizeof(op::Name),
inline constexpr std::size_t kOpPayloadBytes = [] {
  std::size_t m = 0;
  for (std::size_t s : {QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_MAX_SIZE_) std::size_t{0}}) {
    if (s > m) m = s;
  }
  return m;
}();
#undef QUIMBO_INSN_MAX_SIZE_
static_assert(kOpPayloadBytes <= 15, "an operation must fit in a tag and 15 bytes");

// One decoded operation: a tag and the active operand struct. A plain value: trivially
// copyable, 16 bytes at most, compared field by field. The bytes after the active struct are
// always zero, so the object's bytes are also a stable key.
class InsnOp {
 public:
  // The zero value: Nop { cycles: 0 }.
  constexpr InsnOp() noexcept : tag_(OpTag::Nop), u_{} {}

#define QUIMBO_INSN_CTOR_(Name, Dest, ...) \
  constexpr InsnOp(const op::Name& v) noexcept : tag_(OpTag::Name), u_{} { u_.Name##_ = v; }
  QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_CTOR_)
#undef QUIMBO_INSN_CTOR_

  // Replaces the value with a T built in place from args (no temporary operand struct).
  template <class T, class... Args>
  T& emplace(Args&&... args) noexcept {
    tag_ = T::kTag;
    u_ = Storage{};
#if defined(__clang__) && __clang_major__ < 16
    // Older clang has no parenthesised aggregate initialisation (the fuzz build's compiler).
    return *::new (static_cast<void*>(&u_)) T{std::forward<Args>(args)...};
#else
    return *::new (static_cast<void*>(&u_)) T(std::forward<Args>(args)...);
#endif
  }

  constexpr OpTag tag() const noexcept { return tag_; }
  const char* name() const noexcept { return cpu::name(tag_); }

  template <class T>
  constexpr bool is() const noexcept {
    return tag_ == T::kTag;
  }
  // The active operand struct; T must be the active one (check with is<T>() or the tag).
  template <class T>
  const T& as() const noexcept {
    return *std::launder(reinterpret_cast<const T*>(&u_));
  }
  template <class T>
  T& as() noexcept {
    return *std::launder(reinterpret_cast<T*>(&u_));
  }
  template <class T>
  const T* get_if() const noexcept {
    return is<T>() ? &as<T>() : nullptr;
  }

  // Calls fn with the active operand struct; every call must return the same type.
  template <class Fn>
  decltype(auto) visit(Fn&& fn) const {
    switch (tag_) {
#define QUIMBO_INSN_VISIT_(Name, Dest, ...) \
  case OpTag::Name:                         \
    return fn(u_.Name##_);
      QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_VISIT_)
#undef QUIMBO_INSN_VISIT_
    }
    __builtin_unreachable();
  }

  friend bool operator==(const InsnOp& a, const InsnOp& b) noexcept {
    if (a.tag_ != b.tag_) return false;
    return a.visit([&b](const auto& x) {
      return x == b.as<std::remove_cvref_t<decltype(x)>>();
    });
  }

 private:
  union Storage {
    unsigned char raw_[kOpPayloadBytes];  // first member: value-initialising zeroes all bytes
#define QUIMBO_INSN_MEMBER_(Name, Dest, ...) op::Name Name##_;
    QUIMBO_FOR_EACH_INSN_OP(QUIMBO_INSN_MEMBER_)
#undef QUIMBO_INSN_MEMBER_
  };
  OpTag tag_;
  Storage u_;
};

static_assert(std::is_trivially_copyable_v<InsnOp>);
static_assert(sizeof(InsnOp) <= 16);

// A decoded instruction: the operation and its predicate. z is 0 or 1 (the predicate holds
// when (register != 0) differs from z), or 2 for an unconditional instruction; creg 1..6 names
// B0, B1, B2, A1, A2, A0 and is 0 whenever z = 2.
struct Insn {
  InsnOp op;
  uint8_t z = Pred::kAbsentZ;
  uint8_t creg = 0;

  constexpr bool predicated() const { return z != Pred::kAbsentZ; }
  constexpr Pred pred() const { return {creg, z}; }
  friend bool operator==(const Insn&, const Insn&) = default;
};
static_assert(std::is_trivially_copyable_v<Insn>);

// A store to memory: an operation of class Store, or the compact stack access when it stores.
inline bool is_store(const InsnOp& op) noexcept {
  switch (op_class(op.tag())) {
    case OpClass::Store: return true;
    case OpClass::StackPair: return !op.as<op::DwStack>().is_load;
    default: return false;
  }
}

// Whether the translator lowers this operation (its Lower column applied to its operands).
Lowering lowering(const InsnOp& op) noexcept;

// ---- dest_regs ---------------------------------------------------------------------------

struct RegRef {
  Side side;
  uint8_t reg;
  friend constexpr bool operator==(const RegRef&, const RegRef&) = default;
};

// The general-purpose registers an operation writes as its result, in order (at most two: a
// register pair is listed low word first). Base-register updates of the addressing modes, the
// CALLP return address and control-register writes are not included.
struct DestRegs {
  std::array<RegRef, 2> regs{};
  uint8_t count = 0;

  constexpr std::size_t size() const { return count; }
  constexpr bool empty() const { return count == 0; }
  constexpr const RegRef* begin() const { return regs.data(); }
  constexpr const RegRef* end() const { return regs.data() + count; }
  constexpr const RegRef& operator[](std::size_t i) const { return regs[i]; }
  friend bool operator==(const DestRegs& a, const DestRegs& b) {
    if (a.count != b.count) return false;
    for (uint8_t i = 0; i < a.count; ++i)
      if (!(a.regs[i] == b.regs[i])) return false;
    return true;
  }
};

DestRegs dest_regs(const InsnOp& op) noexcept;

// ---- text form ---------------------------------------------------------------------------
// The one text form of every value: a variant without fields prints its name; otherwise
// "Name { field: value, ... }" in declared order. Integers in decimal, flags true/false,
// Side, FuncUnit and kinds by name, ControlReg as C0..C31, the choice types as Reg(3), U5(3),
// S5(3), U15(100), a Pred as Pred { creg: 1, z: false }, an optional Pred as None or Some(...).

std::string to_string(const InsnOp& op);
std::string to_string(const Insn& insn);
std::string to_string(const DestRegs& d);

void append_text(std::string& out, const InsnOp& op);
void append_text(std::string& out, const Insn& insn);
void append_text(std::string& out, uint8_t v);
void append_text(std::string& out, uint16_t v);
void append_text(std::string& out, uint32_t v);
void append_text(std::string& out, int32_t v);
void append_text(std::string& out, bool v);
void append_text(std::string& out, Side v);
void append_text(std::string& out, FuncUnit v);
void append_text(std::string& out, ControlReg v);
void append_text(std::string& out, AluKind v);
void append_text(std::string& out, AluImmKind v);
void append_text(std::string& out, UnaryKind v);
void append_text(std::string& out, FloatBinKind v);
void append_text(std::string& out, FloatCvtKind v);
void append_text(std::string& out, FloatBinDpKind v);
void append_text(std::string& out, CmpKind v);
void append_text(std::string& out, Signedness v);
void append_text(std::string& out, const RegOrU5& v);
void append_text(std::string& out, const RegOrS5& v);
void append_text(std::string& out, const ScaledIndex& v);
void append_text(std::string& out, const Pred& v);
void append_text(std::string& out, const OptPred& v);
#define QUIMBO_INSN_GROUP_TEXT_(Name, ...) void append_text(std::string& out, const Name& v);
QUIMBO_INSN_GROUPS(QUIMBO_INSN_GROUP_TEXT_, QUIMBO_INSN_NO_FIELD)
#undef QUIMBO_INSN_GROUP_TEXT_

// to_string of any of the types above (kinds, Side, groups, Pred, ...).
template <class T>
std::string to_string(const T& v)
  requires requires(std::string& s) { append_text(s, v); }
{
  std::string s;
  append_text(s, v);
  return s;
}

constexpr const char* name(Side s) { return s == Side::A ? "A" : "B"; }
constexpr const char* name(FuncUnit u) {
  constexpr const char* k[] = {"S", "L", "D", "M"};
  return static_cast<uint8_t>(u) < 4 ? k[static_cast<uint8_t>(u)] : "?";
}

}  // namespace quimbo::cpu
