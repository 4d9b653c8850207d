// Module images: finding the object in a file, the header checks, relocation arithmetic, and
// how build_engine sends symbols and relocations to stubs and to the library.
#include "emu/image/elf.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "emu/engine/engine.hpp"
#include "module_builder.hpp"
#include "shared_data.hpp"

namespace qe = quimbo::emu;
using quimbo::test::TestModule;

namespace {

// Folds a load result into one string, so a single comparison checks both that a load passed or
// failed and the exact error text. It loads with a bias of 0, so addresses in the messages equal
// those set in the module.
std::string load_text(const std::vector<std::uint8_t>& file) {
  const auto r = qe::load_elf_image(file, 0);
  return r ? "ok" : r.error().text();
}

// The common starting point: 0x40 zero bytes of code, covering addresses 0 to 0x3F, and one
// defined symbol. It is returned by value, so a test can alter its copy freely. m.symbol returns
// the index that relocations and img->symbols use later, so symbols must be added before the
// relocations that name them.
TestModule small_module() {
  TestModule m;
  m.code.assign(0x40, 0);
  m.symbol("start", 0);
  return m;
}

// Reads the live memory, after relocation, not the image's own copy. The address must be mapped,
// because the result is dereferenced without a check.
uint32_t word_at(const qe::Engine& e, uint32_t a) { return *e.memory.read_u32(a); }

}  // namespace

TEST(ModuleImage, FindsTheObjectAndChecksItsHeader) {
  const std::vector<std::uint8_t> obj = small_module().elf();
  // Puts filler bytes in front of the object to move its magic. The two calls below pin the limit:
  // a start at offset 511 is still found, one at 512 is not, so the search covers the first 512
  // offsets.
  const auto at = [&](std::size_t offset) {
    std::vector<std::uint8_t> f(offset, 0x20);
    f.insert(f.end(), obj.begin(), obj.end());
    return f;
  };
  EXPECT_EQ(load_text(obj), "ok");
  EXPECT_EQ(load_text(at(511)), "ok");
  EXPECT_EQ(load_text(at(512)), "elf: ELF magic not found");
  // Three bytes are shorter than the four-byte magic, so the search has to report "not found"
  // without reading past the end.
  EXPECT_EQ(load_text({0x7F, 'E', 'L'}), "elf: ELF magic not found");
  EXPECT_EQ(load_text(quimbo::test::zdl_file(obj)), "ok");
  // One header field is spoiled at a time and set back before the next, so each message can only
  // come from the check it names.
  TestModule m = small_module();
  m.elf_class = 2;
  EXPECT_EQ(load_text(m.elf()), "elf: not ELFCLASS32");
  m.elf_class = 1;
  m.data_encoding = 2;
  EXPECT_EQ(load_text(m.elf()), "elf: not ELFDATA2LSB");
  m.data_encoding = 1;
  m.machine = 3;
  EXPECT_EQ(load_text(m.elf()), "elf: e_machine 3 != TI C6000");
  // The reader's own failure passes through.
  EXPECT_EQ(load_text(std::vector<std::uint8_t>(obj.begin(), obj.begin() + 40)), "elf: parse error: ELF header truncated");
}

TEST(ModuleImage, Zd2NeedsItsDataChunk) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  std::vector<std::uint8_t> f = quimbo::test::read_file(quimbo::test::fixtures_dir() / "zd2/G3n/AIR.ZD2");
  EXPECT_EQ(load_text(f), "ok");
  // Renaming the DATA tag leaves the object in the file but no chunk that holds it.
  for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
    // Only the first match is renamed, to DATX. The length of the file does not change, so the
    // offsets of everything after the tag still hold.
    if (std::memcmp(f.data() + i, "DATA", 4) == 0) {
      f[i + 3] = 'X';
      break;
    }
  }
  EXPECT_EQ(load_text(f), "elf: ZD2 carries no DATA chunk");
  // The flavour does not hang on the DATA tag: the file still counts as Zd2 after its chunk has
  // become unusable.
  EXPECT_EQ(qe::module_flavour(f), qe::Flavour::Zd2);
}

TEST(ModuleImage, RebasesSymbolsAndKeepsOnlyRelaRelocations) {
  TestModule m = small_module();
  m.entry = 0x20;
  const uint32_t f = m.symbol("f", 0x10);
  // The third argument is the ELF section index: 0 marks an undefined symbol, and 0xFFF1 on the
  // next line an absolute one. These are the two kinds that the bias must leave alone.
  const uint32_t ext = m.symbol("ext", 0, 0);
  m.symbol("abs", 0x1234, 0xFFF1);
  m.relocs.push_back({0x30, f, qe::kRelAbs32, 4});
  m.relocs.push_back({0x34, ext, qe::kRelAbs32, 0});
  // A REL entry, which has no addend field. It must not show up in the loaded image, which is why
  // exactly two relocations are expected below.
  m.rel_relocs.push_back({0x38, f, qe::kRelAbs32});
  // With a bias of 0x40000000 the entry 0x20 becomes 0x40000020, f at 0x10 becomes 0x40000010, and
  // the place 0x30 becomes 0x40000030.
  const auto img = qe::load_elf_image(m.elf(), 0x40000000);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->entry, 0x40000020u);
  EXPECT_EQ(img->symbols[f].value, 0x40000010u);
  EXPECT_EQ(img->symbols[ext].value, 0u);
  EXPECT_EQ(img->symbols.back().value, 0x1234u);  // absolute: not rebased
  ASSERT_EQ(img->relocations.size(), 2u);
  EXPECT_EQ(img->relocations[0].place, 0x40000030u);
  // The symbol value is already rebased but does not include the addend, which is kept apart and
  // checked on the next line.
  EXPECT_EQ(img->relocations[0].symbol_value, 0x40000010u);
  EXPECT_EQ(img->relocations[0].addend, 4u);
  EXPECT_TRUE(img->relocations[1].undefined);
  EXPECT_EQ(img->relocations[1].symbol_value, 0u);
  EXPECT_TRUE(img->memory.range_mapped(0x40000000, 0x40));
}

// The field arithmetic of every supported type. PCR_S21 takes its displacement modulo 2^32, as
// the linker does, so a call from low memory to the stub window is a short backward branch.
TEST(ModuleImage, RelocationArithmetic) {
  // The 16-bit instruction fields sit in bits 7 to 22 and the other bits of the word survive. For
  // H16, 0x1234 shifted left by 7 is 0x00091A00; merged into 0xFFFFFFFF with the field cleared
  // (0xFF80007F) it gives 0xFF891A7F. ABS16 takes signed and unsigned values alike, so 0xFFFF and
  // 0xFFFF8000 both fit, while ABS_S16 is signed only and rejects 0x8000.
  struct Case {
    uint8_t type;
    // For PCR_S21 the field holds the displacement in words. Value 0xFFFFE000 at place 0x1000 is
    // -0x3000 bytes, or -0xC00 words; its low 21 bits are 0x1FF400, and shifted left by 7 they
    // give 0x0FFA0000. The furthest forward reach is 0x3FFFFC bytes, so 0x400000 is refused.
    uint32_t word, value, place;
    const char* want;  // hex result or error text
  } cases[] = {
      {qe::kRelAbs32, 0, 0x12345678, 0, "0x12345678"},
      {qe::kRelAbs16, 0, 0xFFFF, 0, "0x0000ffff"},
      {qe::kRelAbs16, 0, 0xFFFF8000, 0, "0x00008000"},
      {qe::kRelAbs16, 0, 0x10000, 0x20, "elf: relocation type 2 value 0x00010000 does not fit its field at 0x00000020"},
      {qe::kRelAbs8, 0, 0xFFFFFF80, 0, "0x00000080"},
      {qe::kRelAbs8, 0, 0x100, 0, "elf: relocation type 3 value 0x00000100 does not fit its field at 0x00000000"},
      {qe::kRelAbsH16, 0xFFFFFFFF, 0x12345678, 0, "0xff891a7f"},
      {qe::kRelAbsL16, 0x0000002A, 0x12345678, 0, "0x002b3c2a"},
      {qe::kRelAbsS16, 0x0000002A, 0xFFFF8000, 0, "0x0040002a"},
      {qe::kRelAbsS16, 0, 0x8000, 0, "elf: relocation type 8 value 0x00008000 does not fit its field at 0x00000000"},
      {qe::kRelPcrS21, 0x10000012, 0x3FF000, 0x1000, "0x17fc0012"},
      {qe::kRelPcrS21, 0, 0xFFFFE000, 0x1000, "0x0ffa0000"},
      {qe::kRelPcrS21, 0, 0x401000, 0x1000, "elf: PCR_S21 displacement out of range: 4194304"},
      {qe::kRelPcrS21, 0, 0x1002, 0x1000, "elf: PCR_S21 displacement is not 4-byte aligned: 2"},
      {qe::kRelPcrS7, 0, 0, 0x1234, "elf: unimplemented relocation type 7 at 0x00001234"},
      {11, 0, 0, 0, "elf: unimplemented relocation type 11 at 0x00000000"},
  };
  for (const Case& c : cases) {
    const auto r = qe::relocate_word(c.type, c.word, c.value, c.place);
    char buf[16];
    // The buffer is filled only on success; the comparison below reads it only in that same case
    // and takes the error text otherwise.
    if (r) std::snprintf(buf, sizeof buf, "0x%08x", *r);
    EXPECT_EQ(r ? std::string(buf) : r.error().text(), c.want) << "type " << int(c.type) << " value " << c.value;
  }
}

TEST(ModuleImage, SegmentsMustFitTheAddressSpaceAndNotOverlap) {
  TestModule m = small_module();
  // 0xFFFFFFF0 plus 0x40 bytes is 0x100000030, which would wrap round to low memory in 32-bit
  // arithmetic.
  m.data_address = 0xFFFFFFF0;
  m.data.assign(0x40, 0);
  EXPECT_EQ(load_text(m.elf()), "elf: load segment at 0xfffffff0 of 64 bytes runs past the end of the address space");
  m.data_address = 0x20;  // overlaps the code segment
  EXPECT_EQ(load_text(m.elf()), "memory access at 0x00000020: region overlaps an existing mapping");
}

TEST(ModuleImage, RelocationFaultsAreCpuErrors) {
  TestModule m = small_module();
  const uint32_t f = m.symbol("f", 0x10);
  // The four bytes at 0x3E reach 0x41, while the code ends at 0x3F. Loading still succeeds,
  // because the place is only tested when the relocation is written.
  m.relocs.push_back({0x3E, f, qe::kRelAbs32});  // runs past the segment's end
  auto img = qe::load_elf_image(m.elf(), 0);
  ASSERT_TRUE(img);
  const auto r = qe::apply_relocations(*img);
  ASSERT_FALSE(r);
  // The kind matters as well as the text: a write that faults here is reported as a memory error,
  // not as an ELF error like the header checks.
  EXPECT_EQ(r.error().kind(), qe::EngineError::Kind::Cpu);
  EXPECT_EQ(r.error().text(), "memory access at 0x0000003e: unmapped write");
}

// Undefined symbols all have the value 0, so relocations against them are matched to stubs by
// name: each call lands in its own helper, and a defined routine at 0 keeps its address.
TEST(EngineBuild, RelocationsReachTheStubOfTheirOwnSymbol) {
  TestModule m = small_module();
  const uint32_t divi = m.symbol("__c6xabi_divi", 0, 0);
  const uint32_t divf = m.symbol("__c6xabi_divf", 0, 0);
  const uint32_t other = m.symbol("service_thing", 0, 0);
  // Defined, yet its value 0 equals that of the three undefined symbols above, so matching by
  // value alone would send it to a stub.
  const uint32_t at0 = m.symbol("Fx_edit", 0);
  m.relocs = {{0x20, divi, qe::kRelAbs32}, {0x24, divf, qe::kRelAbs32}, {0x28, other, qe::kRelAbs32},
              {0x2C, at0, qe::kRelAbs32, 8}};
  const auto e = qe::build_engine(m.elf());
  ASSERT_TRUE(e) << e.error().text();
  // Stubs are 32 bytes apart from 0xFFFFE000, so divi at +0x80 is slot 4 and divf is slot 0.
  EXPECT_EQ(word_at(*e, 0x20), 0xFFFFE080u);
  EXPECT_EQ(word_at(*e, 0x24), 0xFFFFE000u);
  // No stub has this name, so the word gets 0 and the name is listed in e->undefined. The next
  // word is the defined symbol's 0 plus its addend 8.
  EXPECT_EQ(word_at(*e, 0x28), 0u);
  EXPECT_EQ(word_at(*e, 0x2C), 8u);
  EXPECT_EQ(e->stub_relocations, 2u);
  EXPECT_EQ(e->undefined, std::vector<std::string>{"service_thing"});
  EXPECT_TRUE(e->retargeted.empty());
  // The image keeps its own memory; the live memory is a copy with the stack added.
  EXPECT_TRUE(e->memory.range_mapped(qe::kStackBase, qe::kStackSize));
  EXPECT_FALSE(e->image.memory.range_mapped(qe::kStackBase, 4));
  EXPECT_FALSE(e->memory.range_mapped(qe::kStubBase, 4));  // a bare engine has no stub window
  // These three checks pin the defaults of an engine built with no further setup.
  EXPECT_EQ(e->host_calls.version, 16u);
  EXPECT_EQ(e->tempo_bpm, 100u);
  EXPECT_EQ(e->knobs.onf, 1u);
}

TEST(EngineBuild, ModuleCopiesOfHelpersAreRetargeted) {
  TestModule m = small_module();
  const uint32_t own = m.symbol("__c6xabi_divf", 0x20);
  // Symbols with a section prefix are reported under the bare name. Both names at 0x30 are
  // reported, so one address can appear twice in the list, which is compared in order.
  m.symbol(".text:__c6xabi_divf", 0x30);
  m.symbol(".text:__divi", 0x30);
  const uint32_t alias = m.symbol("divf_alias", 0x20);
  m.relocs = {{0x38, own, qe::kRelAbs32}, {0x3C, alias, qe::kRelAbs32}};
  const auto e = qe::build_engine(m.elf());
  ASSERT_TRUE(e) << e.error().text();
  const std::vector<qe::RetargetedHelper> want = {
      {"__c6xabi_divf", 0x20}, {"__c6xabi_divf", 0x30}, {"__divi", 0x30}};
  EXPECT_EQ(e->retargeted, want);
  // The module's own symbol now points at the stub, so relocations against it bypass the copy at
  // 0x20.
  EXPECT_EQ(e->image.symbols[own].value, 0xFFFFE000u);
  EXPECT_EQ(e->image.symbols[own + 1].value, 0x30u);  // the prefixed name keeps its value
  // A defined symbol is matched by value: another name for the helper follows it.
  EXPECT_EQ(word_at(*e, 0x38), 0xFFFFE000u);
  EXPECT_EQ(word_at(*e, 0x3C), 0xFFFFE000u);
}

TEST(EngineBuild, LibraryAnswersOnlyUndefinedReferences) {
  TestModule lib = small_module();
  lib.symbol("shared", 0x10);
  lib.symbol("lib_only", 0x14);
  const auto library = qe::load_library_image(lib.elf());
  ASSERT_TRUE(library) << library.error().text();
  TestModule m = small_module();
  // Defined on both sides. The module's own 0x8 must win over the library's 0x40000010, while
  // lib_only, undefined here, resolves to the library bias plus 0x14.
  const uint32_t shared = m.symbol("shared", 0x8);
  const uint32_t lib_only = m.symbol("lib_only", 0, 0);
  m.relocs = {{0x20, shared, qe::kRelAbs32}, {0x24, lib_only, qe::kRelAbs32}};
  const auto e = qe::build_engine(m.elf(), &*library);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(word_at(*e, 0x20), 0x8u);
  EXPECT_EQ(word_at(*e, 0x24), 0x40000014u);
  EXPECT_TRUE(e->undefined.empty());
  EXPECT_EQ(word_at(*e, 0x40000000), 0u);  // the library's mapping
}

TEST(EngineBuild, EffectWorldAndStubWindow) {
  auto e = qe::build_engine(small_module().elf());
  ASSERT_TRUE(e);
  ASSERT_TRUE(qe::map_effect_world(*e, qe::Flavour::Zd2));
  EXPECT_TRUE(e->memory.range_mapped(qe::kContextBase, qe::kContextSizeZd2));
  EXPECT_TRUE(e->memory.range_mapped(qe::kDdrBase, qe::kDdrSize));
  // A byte written at 0xC0101234 reads back at offset 0x1234 of the arena, so both addresses reach
  // the same storage.
  ASSERT_TRUE(e->memory.write_u8(0xC0100000 + 0x1234, 0x5A));
  EXPECT_EQ(*e->memory.read_u8(qe::kArenaBase + 0x1234), 0x5A);
  ASSERT_TRUE(qe::map_stub_window(*e));
  // 0xFFFFE1C0 is slot 14, the last one. Each of its eight words holds the address of the slot's
  // start, and the window ends right after it at 0xFFFFE1E0.
  for (uint32_t w = 0; w < 8; ++w) EXPECT_EQ(word_at(*e, 0xFFFFE1C0 + 4 * w), 0xFFFFE1C0u);
  EXPECT_FALSE(e->memory.range_mapped(0xFFFFE000 + 15 * 32, 1));
  // Mapping the world is not repeatable: a second call meets the regions of the first and fails.
  // The debug form prints the same address in decimal, 0x20000000 being 536870912.
  const auto again = qe::map_effect_world(*e, qe::Flavour::Zd2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "memory access at 0x20000000: region overlaps an existing mapping");
  EXPECT_EQ(again.error().debug(), "Cpu(Mem { addr: 536870912, reason: \"region overlaps an existing mapping\" })");
  EXPECT_EQ(qe::EngineError::budget(7).text(), "execution budget exhausted after 7 cycles");
  EXPECT_EQ(qe::EngineError::elf("x \"y\"").debug(), "Elf(\"x \\\"y\\\"\")");
}
