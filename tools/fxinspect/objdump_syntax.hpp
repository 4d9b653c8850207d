// Our decoded instructions written in the syntax of the reference disassembler, so that the two
// can be compared operand by operand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/insn.hpp"

namespace fxinspect {

// One instruction in the reference syntax, taken apart.
struct AsmForm {
  bool has_pred = false;
  bool pred_not = false;
  std::string pred_reg;   // "a0", "b1", ...
  std::string mnemonic;   // lower case
  char unit = 0;          // 'L', 'S', 'D', 'M'; 0 when none is printed; '?' when ours is unknown
  int side = 0;           // 1 or 2; 0 when none or unknown
  int data_side = 0;      // the T1 / T2 of loads and stores; 0 when none
  bool cross = false;     // the X of the unit
  bool side_known = true; // false where our decoded form does not record the unit's side
  std::vector<std::string> operands;

  std::string text() const;  // "[!a0] ldw .D1T2 *+a4(8),b5"
};

// What the rendering needs besides the instruction: where the slot is (branch targets are
// relative to its fetch packet) and the ii of the latest SPLOOP seen (SPKERNEL's fstg/fcyc
// split depends on it).
struct AsmContext {
  uint32_t ii = 1;
  bool header_packet = false;  // the slot's fetch packet has a compact header
};

AsmForm render_objdump(const quimbo::cpu::Insn& insn, const quimbo::cpu::FetchSlot& slot,
                       const AsmContext& ctx);

// Splits a unit text such as ".D1T2" or ".L2X" into FORM's unit fields.
void parse_unit(const std::string& unit, AsmForm& form);

// The control-register name the reference prints for an MVC number (empty when it has none).
const char* control_reg_name(unsigned number, bool write);

}  // namespace fxinspect
