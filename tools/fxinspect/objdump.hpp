// Running the reference disassembler (tic6x-elf-objdump) and reading its listing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fxinspect {

// The objdump program of the configured toolchain.
std::string objdump_program();

// Writes OBJECT to a temporary file, runs "objdump -d -z" on it (spawned directly, no shell)
// and returns its standard output.
std::expected<std::string, std::string> run_objdump(std::span<const uint8_t> object);

// One listing line of objdump for an instruction slot or a fetch-packet header.
struct DisLine {
  uint32_t addr = 0;
  uint32_t raw = 0;        // the word or halfword as printed
  uint8_t size = 0;        // 4 or 2 (bytes)
  bool header = false;     // "<fetch packet header 0x...>"
  bool undefined = false;  // "<undefined instruction 0x...>"
  bool parallel = false;   // "||": executes in parallel with the slot before it
  bool has_pred = false;
  bool pred_not = false;       // "[!reg]"
  std::string pred_reg;        // "a0", "b1", ...
  std::string mnemonic;        // lower case as printed
  std::string unit;            // ".D1T2" etc., empty when none is printed
  std::vector<std::string> operands;  // split at top-level commas, symbols "<...>" removed
  int prot_nops = -1;          // N of a trailing "|| nop N", -1 when absent
  std::string text;            // the instruction text as printed
};

struct DisSection {
  std::string name;
  std::vector<DisLine> lines;
};

// Parses the output of "objdump -d"; lines that are not instruction lines are skipped.
std::vector<DisSection> parse_objdump(std::string_view out);

// Parses the instruction text of one listing line (after the raw word) into LINE.
void parse_instruction_text(std::string_view text, DisLine& line);

}  // namespace fxinspect
