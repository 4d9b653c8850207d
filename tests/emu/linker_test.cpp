// The loader's relocation arithmetic against the reference linker: one object with a
// relocation of every supported type, linked by tic6x-elf-ld at a fixed address with its
// symbols placed at chosen values; every patched field must equal what the loader computes for
// the same place and value, and a value the linker refuses must be refused by the loader too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/image/elf.hpp"
#include "formats/elf.hpp"
#include "shared_data.hpp"

namespace qe = quimbo::emu;
namespace qf = quimbo::formats;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kTextAt = 0x1000;

constexpr const char* kSource = R"(	.text
	.global _start
_start:
	b .S2 t_branch
	nop 5
	mvk .S1 t_s16, a0
	mvkl .S1 t_val, a1
	mvkh .S1 t_val, a1
	nop
	.word t_val
	.short t_16
	.byte t_8
	.byte 0
)";

struct Symbols {
  uint32_t branch, s16, val, v16, v8;
};

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

uint32_t field(const std::vector<uint8_t>& b, std::size_t at, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}

class LinkerReference : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = quimbo::test::tic6x_dir() / "bin";
    dir_ = fs::temp_directory_path() / ("quimbo_reloc_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "r.s") << kSource;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path bin_, dir_;
};

}  // namespace

TEST_F(LinkerReference, PatchedFieldsMatchTheLinker) {
  QUIMBO_REQUIRE_PATH(quimbo::test::tic6x_dir() / "bin" / "tic6x-elf-ld");
  ASSERT_TRUE(run((bin_ / "tic6x-elf-as").string() + " -march=c674x -o " + (dir_ / "r.o").string() + " " +
                  (dir_ / "r.s").string()));
  std::vector<uint8_t> obj_bytes = quimbo::test::read_file(dir_ / "r.o");
  // A relocatable object has no program headers and says so with an entry size of 0, which the
  // module reader refuses; the object's sections are all this test reads.
  ASSERT_GT(obj_bytes.size(), 52u);
  obj_bytes[42] = 32;
  const auto obj = qf::parse_elf32(obj_bytes);
  ASSERT_TRUE(obj);
  const qf::ElfSection* text = nullptr;
  for (const qf::ElfSection& s : obj->sections) {
    if (s.section_type == 1 && s.size == 0x20) text = &s;
  }
  ASSERT_NE(text, nullptr);
  const std::vector<uint8_t> unpatched(obj_bytes.begin() + text->offset, obj_bytes.begin() + text->offset + text->size);
  ASSERT_EQ(obj->relocations.size(), 7u);

  const Symbols cases[] = {
      {0x3FF000, 0, 0x12345678, 0xFFFF, 0x80},
      {0xFFFFE000, 0xFFFFFFFB, 0xFFFFE080, 0xFFFF8000, 0xFFFFFF80},  // a branch into the stub window wraps
      {0x400FFC, 0x7FFF, 0x80000000, 0x8000, 0xFF},                    // the far ends of each range
      {0xFFC01000, 0xFFFF8000, 0, 0, 0},
      {0x401000, 1, 0, 0, 0},       // branch out of range
      {0xFFC00FFC, 1, 0, 0, 0},     // branch out of range backward
      {0x2000, 0x8000, 0, 0, 0},    // ABS_S16 out of range
      {0x2000, 0, 0, 0x10000, 0},   // ABS16 out of range
      {0x2000, 0, 0, 0, 0x100},     // ABS8 out of range
      {0x2000, 0, 0, 0xFFFF7FFF, 0xFFFFFF7F},
  };
  int n = 0;
  for (const Symbols& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    const fs::path out = dir_ / ("r" + std::to_string(n++) + ".elf");
    char defs[256];
    std::snprintf(defs, sizeof defs,
                  " --defsym t_branch=0x%x --defsym t_s16=0x%x --defsym t_val=0x%x --defsym t_16=0x%x "
                  "--defsym t_8=0x%x",
                  c.branch, c.s16, c.val, c.v16, c.v8);
    const bool linked = run((bin_ / "tic6x-elf-ld").string() + " -Ttext=0x1000 -e _start" + defs + " -o " +
                            out.string() + " " + (dir_ / "r.o").string());
    std::vector<uint8_t> linked_text;
    if (linked) {
      const auto exe = qf::parse_elf32(quimbo::test::read_file(out));
      ASSERT_TRUE(exe);
      for (const qf::ElfSegment& s : exe->segments) {
        const uint32_t off = kTextAt - s.address;
        if (off < s.bytes.size()) linked_text.assign(s.bytes.begin() + off, s.bytes.end());
      }
      ASSERT_GE(linked_text.size(), 0x20u);
    }
    bool refused = false;
    for (const qf::RelocationEntry& r : obj->relocations) {
      const uint32_t s = r.symbol_name == "t_branch" ? c.branch
                         : r.symbol_name == "t_s16"  ? c.s16
                         : r.symbol_name == "t_val"  ? c.val
                         : r.symbol_name == "t_16"   ? c.v16
                                                     : c.v8;
      const unsigned width = r.relocation_type == qe::kRelAbs16 ? 2 : r.relocation_type == qe::kRelAbs8 ? 1 : 4;
      const uint32_t word = field(unpatched, r.offset, width);
      const auto mine = qe::relocate_word(r.relocation_type, word, s + uint32_t(r.addend), kTextAt + r.offset);
      if (!mine) {
        refused = true;
        EXPECT_FALSE(linked) << "the loader refuses what the linker accepts: " << mine.error().text();
        continue;
      }
      if (linked) {
        EXPECT_EQ(*mine, field(linked_text, r.offset, width))
            << "type " << int(r.relocation_type) << " at 0x" << std::hex << r.offset;
      }
    }
    EXPECT_EQ(refused, !linked);
  }
}

// The one place where the loader stays stricter than the linker: a branch to an address that is
// not a word address is refused, where the linker drops the low bits and branches elsewhere.
TEST_F(LinkerReference, UnalignedBranchTargetIsRefused) {
  QUIMBO_REQUIRE_PATH(quimbo::test::tic6x_dir() / "bin" / "tic6x-elf-ld");
  const auto r = qe::relocate_word(qe::kRelPcrS21, 0x12, 0x1002, 0x1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "elf: PCR_S21 displacement is not 4-byte aligned: 2");
}
