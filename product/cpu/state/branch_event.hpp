// One branch executed during the current step, as the trace and the listing show it.
#pragma once

#include <cstdint>

namespace quimbo::cpu {

struct BranchEvent {
  // How the target was formed.
  enum Kind : uint8_t { kDisplacement = 0, kRegister = 1, kReturnPointer = 2 };

  const char* mnemonic = "";  // "B", "BNOP", "CALLP", "BDEC" or "BPOS"
  uint64_t due = 0;           // cycle + 6
  uint32_t pc = 0;            // slot_pc of the branch
  uint32_t target = 0;
  uint8_t kind = kDisplacement;
  // Displacement: the shift of the displacement (2 word units, 1 half-word units); register:
  // the source register number; return pointer: the control register read (6 IRP, 7 NRP).
  uint8_t detail = 0;
  uint8_t source_side = 0;   // register only: side of the source register (0 A, 1 B)
  uint32_t base = 0;         // displacement: the fetch-packet address; otherwise the target
  int32_t displacement = 0;  // displacement only: the field as decoded
};

}  // namespace quimbo::cpu
