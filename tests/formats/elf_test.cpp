#include "formats/elf.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "elf_builder.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "run_command.hpp"
#include "shared_data.hpp"

namespace qf = quimbo::formats;
using quimbo::test::put16;
using quimbo::test::put32;
using quimbo::test::TestElf;
using quimbo::test::TestSection;
using quimbo::test::TestSegment;
using quimbo::test::TestSymbols;

namespace {

std::string parse_message(const std::vector<std::uint8_t>& b) {
  const auto r = qf::parse_elf32(b);
  return r ? std::string("ok") : r.error().text();
}

// A bare 52-byte header with the magic and non-zero entry sizes.
std::vector<std::uint8_t> bare_header() {
  std::vector<std::uint8_t> b(52, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1;
  put16(b, 42, 32);
  put16(b, 46, 40);
  return b;
}

qf::ElfFile parse_ok(const std::vector<std::uint8_t>& b) {
  auto r = qf::parse_elf32(b);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : qf::ElfFile{};
}

}  // namespace

TEST(ElfHeader, ChecksInOrder) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  std::vector<Case> cases;
  {
    auto b = bare_header();
    b.resize(51);
    cases.push_back({"51 bytes", b, "parse error: ELF header truncated"});
  }
  {
    auto b = bare_header();
    b[1] = 'e';
    cases.push_back({"magic", b, "parse error: missing ELF magic"});
  }
  {
    auto b = bare_header();
    put16(b, 42, 0);  // e_phentsize 0 with e_phnum 0 still fails
    cases.push_back({"phentsize 0", b, "parse error: zero phentsize or shentsize in ELF header"});
  }
  {
    auto b = bare_header();
    put16(b, 46, 0);
    cases.push_back({"shentsize 0", b, "parse error: zero phentsize or shentsize in ELF header"});
  }
  {
    auto b = bare_header();
    put16(b, 42, 16);
    put16(b, 44, 1);
    cases.push_back({"small phentsize", b, "parse error: program header entry is too small"});
  }
  {
    auto b = bare_header();
    b.resize(52 + 31);
    put32(b, 28, 52);
    put16(b, 44, 1);
    cases.push_back({"ph table one byte short", b, "parse error: program header table truncated"});
  }
  {
    auto b = bare_header();
    put16(b, 46, 39);
    put16(b, 48, 1);
    cases.push_back({"small shentsize", b, "parse error: section header entry is too small"});
  }
  {
    auto b = bare_header();
    put32(b, 32, 0xFFFFFFF0u);  // offset + size would wrap in 32 bits
    put16(b, 48, 1);
    cases.push_back({"sh table past the end", b, "parse error: section header table truncated"});
  }
  cases.push_back({"bare header", bare_header(), "ok"});
  for (const Case& c : cases) EXPECT_EQ(parse_message(c.bytes), c.message) << c.what;

  const qf::ElfFile empty = parse_ok(bare_header());
  EXPECT_TRUE(empty.segments.empty() && empty.sections.empty() && empty.symbols.empty());
  EXPECT_EQ(empty.elf_class, 1);
  EXPECT_FALSE(empty.soname.has_value());
}

TEST(ElfSegments, FileBytesThenZeroFill) {
  TestElf t;
  t.segments.push_back({.vaddr = 0x1000, .data = {1, 2, 3, 4}, .memsz = 12, .flags = 5});
  t.segments.push_back({.vaddr = 0x2000, .data = {9, 9, 9, 9, 9, 9}, .memsz = 2});  // memsz < filesz
  t.segments.push_back({.vaddr = 0x3000, .data = {7}, .offset = 0x7FFFFFFF});          // outside: dropped
  t.segments.push_back({.type = 2, .vaddr = 0x4000, .data = {}});                      // not a load segment
  const qf::ElfFile elf = parse_ok(t.build());
  ASSERT_EQ(elf.segments.size(), 2u);
  EXPECT_EQ(elf.segments[0].bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(elf.segments[1].bytes.size(), 6u);
  EXPECT_EQ(elf.segment_flags, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_TRUE(elf.problems.empty());
}

// A p_memsz from outside input must not make a small file allocate gigabytes: the zero fill
// of all segments together is capped and the cut is reported.
TEST(ElfSegments, ZeroFillIsCappedAcrossSegments) {
  TestElf t;
  t.segments.push_back({.vaddr = 0x1000, .data = {1, 2}, .memsz = 0xFFFFFFFFu});
  t.segments.push_back({.vaddr = 0x80000000u, .data = {3}, .memsz = 0x80000000u});
  const qf::ElfFile elf = parse_ok(t.build());
  ASSERT_EQ(elf.segments.size(), 2u);
  EXPECT_EQ(elf.segments[0].bytes.size(), 2 + qf::kElfZeroFillLimit);
  EXPECT_EQ(elf.segments[1].bytes.size(), 1u);  // the budget is spent
  ASSERT_EQ(elf.problems.size(), 2u);
  EXPECT_EQ(elf.problems[0], "load segment at 0x1000 asks for 0xfffffffd zero bytes; zero fill capped at 0x400000");
  EXPECT_EQ(elf.problems[1], "load segment at 0x80000000 asks for 0x7fffffff zero bytes; zero fill capped at 0x0");
}

TEST(ElfSymbols, TableChoiceNamesAndEntrySize) {
  TestSymbols sym;
  sym.add("", 0, 0, 0);
  sym.add("OnOff", 0x80000450u, 0xF0, 3);
  sym.add("undef", 0, 0, 0);
  TestSymbols dyn;
  dyn.add("", 0, 0, 0);
  dyn.add("dynonly", 7, 1, 1);

  TestElf both;
  both.sections.push_back({.type = 3, .data = sym.strtab});                          // 1
  both.sections.push_back({.type = 11, .data = dyn.symtab, .link = 3, .entsize = 16});  // 2: DYNSYM
  both.sections.push_back({.type = 3, .data = dyn.strtab});                          // 3
  both.sections.push_back({.type = 2, .data = sym.symtab, .link = 1});               // 4: SYMTAB, entsize 0 -> 16
  qf::ElfFile elf = parse_ok(both.build());
  ASSERT_EQ(elf.symbols.size(), 3u);
  EXPECT_EQ(elf.symbols[1].name, "OnOff");
  EXPECT_EQ(elf.symbols[1].value, 0x80000450u);
  EXPECT_EQ(elf.symbols[1].size, 0xF0u);
  EXPECT_EQ(elf.symbols[1].section_index, 3);
  EXPECT_EQ(elf.sections.size(), 5u);
  EXPECT_EQ(elf.sections[4].section_type, 2u);

  TestElf dyn_only = both;
  dyn_only.sections[3].type = 1;  // no SYMTAB any more
  elf = parse_ok(dyn_only.build());
  ASSERT_EQ(elf.symbols.size(), 2u);
  EXPECT_EQ(elf.symbols[1].name, "dynonly");

  TestElf bad_link = both;
  bad_link.sections[3].link = 99;
  EXPECT_TRUE(parse_ok(bad_link.build()).symbols.empty());

  // A table larger than the file ends at the last entry that fits; a name past the end is empty
  // and invalid UTF-8 becomes U+FFFD.
  TestSymbols odd;
  odd.add("ok", 1, 0, 1);
  odd.strtab.push_back(0xFF);
  odd.strtab.push_back('x');
  odd.strtab.push_back(0);
  odd.symtab.resize(32, 0);
  put32(odd.symtab, 16, static_cast<std::uint32_t>(odd.strtab.size() - 3));  // the 0xff 'x' name
  odd.symtab.resize(48, 0);
  put32(odd.symtab, 32, 0x7FFFFFF0u);  // name far past the end
  TestElf tail;
  tail.sections.push_back({.type = 2, .data = odd.symtab, .link = 2, .size = 0x10000000});
  tail.sections.push_back({.type = 3, .data = odd.strtab});
  elf = parse_ok(tail.build());
  ASSERT_GE(elf.symbols.size(), 3u);
  EXPECT_EQ(elf.symbols[0].name, "ok");
  EXPECT_EQ(elf.symbols[1].name, "\xEF\xBF\xBDx");
  EXPECT_EQ(elf.symbols[2].name, "");
}

// Many symbols naming one long unterminated run would otherwise copy it once each.
TEST(ElfSymbols, LongNamesAreCut) {
  TestSymbols sym;
  sym.add(std::string(3000, 'a'), 1, 0, 1);
  TestElf t;
  t.sections.push_back({.type = 2, .data = sym.symtab, .link = 2});
  t.sections.push_back({.type = 3, .data = sym.strtab});
  const qf::ElfFile elf = parse_ok(t.build());
  ASSERT_EQ(elf.symbols.size(), 1u);
  EXPECT_EQ(elf.symbols[0].name, std::string(qf::kElfMaxNameLength, 'a'));
}

TEST(ElfRelocations, EntrySizesAndSymbolResolution) {
  TestSymbols sym;
  sym.add("", 0, 0, 0);
  sym.add("Booster", 0x80000450u, 0xF0, 3);
  sym.add("ext", 0, 0, 0);
  std::vector<std::uint8_t> rela, rel;
  for (std::uint32_t info : {0x109u, 0x20Au, 0x50Au}) {  // symbols 1, 2 and one past the end
    quimbo::test::append32(rela, 0x2A4);
    quimbo::test::append32(rela, info);
    quimbo::test::append32(rela, static_cast<std::uint32_t>(-8));
    quimbo::test::append32(rel, 0x100);
    quimbo::test::append32(rel, info);
  }
  TestElf t;
  t.sections.push_back({.type = 2, .data = sym.symtab, .link = 2});  // 1
  t.sections.push_back({.type = 3, .data = sym.strtab});            // 2
  t.sections.push_back({.type = 4, .data = rela, .link = 1});        // 3: RELA, entsize 0 -> 12
  t.sections.push_back({.type = 9, .data = rel, .link = 1});         // 4: REL, entsize 0 -> 8
  t.sections.push_back({.type = 9, .data = rel, .link = 2});         // 5: links a string table
  const qf::ElfFile elf = parse_ok(t.build());
  ASSERT_EQ(elf.relocations.size(), 9u);
  const qf::RelocationEntry& a = elf.relocations[0];
  EXPECT_EQ(a.symbol_name, "Booster");
  EXPECT_EQ(a.symbol_value, 0x80000450u);
  EXPECT_EQ(a.offset, 0x2A4u);
  EXPECT_EQ(a.addend, -8);
  EXPECT_TRUE(a.is_rela);
  EXPECT_FALSE(a.undefined);
  EXPECT_EQ(a.relocation_type, 9);
  EXPECT_EQ(a.symbol_index, 1u);
  EXPECT_TRUE(elf.relocations[1].undefined);  // section index 0
  EXPECT_EQ(elf.relocations[1].symbol_name, "ext");
  const qf::RelocationEntry& past = elf.relocations[2];
  EXPECT_EQ(past.symbol_name, "");
  EXPECT_EQ(past.symbol_value, 0u);
  EXPECT_TRUE(past.undefined);
  EXPECT_EQ(elf.relocations[3].addend, 0);
  EXPECT_FALSE(elf.relocations[3].is_rela);
  EXPECT_EQ(elf.relocations[3].symbol_name, "Booster");
  EXPECT_EQ(elf.relocations[6].symbol_name, "");  // its link is no symbol table
  EXPECT_TRUE(elf.relocations[6].undefined);
}

TEST(ElfRuntimeReads, AcrossSegmentsAndIntoUnmappedMemory) {
  std::vector<qf::ElfSegment> segs;
  segs.push_back({0x100, {'O', 'n', 'O', 'f', 'f', 0, 0x11, 0x22}});
  segs.push_back({0x108, {0x33, 0x44, 'a', 'b'}});
  EXPECT_EQ(qf::read_runtime_u32(segs, 0x106), 0x44332211u);  // straddles the two segments
  EXPECT_FALSE(qf::read_runtime_u32(segs, 0x10A).has_value());  // last byte uncovered
  EXPECT_EQ(qf::read_runtime_cstring(segs, 0x100, 6), "OnOff");
  EXPECT_EQ(qf::read_runtime_cstring(segs, 0x100, 3), "OnO");
  EXPECT_EQ(qf::read_runtime_cstring(segs, 0x10A, 50), "ab");
  EXPECT_EQ(qf::read_runtime_cstring(segs, 0xFFFFFFFFu, 50), "");
  std::vector<qf::ElfSegment> wrap;
  wrap.push_back({0xFFFFFFFEu, {1, 2, 3, 4}});  // runs over the top of the address space
  EXPECT_EQ(qf::read_runtime_u32(wrap, 0xFFFFFFFEu), 0x04030201u);
}

namespace {

// A dynamic section's entries: (tag, value) pairs.
std::vector<std::uint8_t> dynamic_entries(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> list) {
  std::vector<std::uint8_t> b;
  for (auto [tag, value] : list) {
    quimbo::test::append32(b, tag);
    quimbo::test::append32(b, value);
  }
  return b;
}

}  // namespace

TEST(ElfSoname, ThroughTheDynamicSegment) {
  std::vector<std::uint8_t> data = dynamic_entries({{5, 0x2040}, {14, 1}, {0, 0}});
  data.resize(0x40, 0);
  const std::string name = "ZDL_DRV_Booster.out";
  data.push_back(0);
  data.insert(data.end(), name.begin(), name.end());
  data.push_back(0);
  TestElf t;
  t.segments.push_back({.vaddr = 0x2000, .data = data});
  t.segments.push_back({.type = 2, .vaddr = 0x2000, .data = {}, .filesz = 0xFFFFFFF8u});  // count clamped
  EXPECT_EQ(parse_ok(t.build()).soname, name);

  TestElf no_vaddr = t;
  no_vaddr.segments[1].vaddr = 0;  // unusable: no SONAME, and no section to fall back on
  EXPECT_FALSE(parse_ok(no_vaddr.build()).soname.has_value());
}

// The section fallback reads entries from the file, never past the slice, whatever sh_size says.
TEST(ElfSoname, ThroughDynamicSectionsClampedToTheSlice) {
  TestElf t;
  // The first section's entries sit at file offset 52: DT_STRTAB 0, DT_NULL, then bytes the
  // scan never reaches, which hold the name at offset 72.
  t.sections.push_back({.type = 6, .data = dynamic_entries({{5, 0}, {0, 0}, {0, 0x62696C}})});
  t.sections.push_back({.type = 6, .data = dynamic_entries({{14, 72}}), .size = 0xFFFFFFF0u});
  std::vector<std::uint8_t> b = t.build();
  // The string table address 0 is not covered by a segment, so the name is read from the file.
  ASSERT_EQ(b[72], 'l');
  auto elf = qf::parse_elf32(b);
  ASSERT_TRUE(elf.has_value());
  EXPECT_EQ(elf->soname, "lib");

  put32(b, 56, 0xFFFFFFF0u);  // strtab + name offset overflows: no SONAME
  elf = qf::parse_elf32(b);
  ASSERT_TRUE(elf.has_value());
  EXPECT_FALSE(elf->soname.has_value());
}

namespace {

// The inner object of a real module.
std::vector<std::uint8_t> inner_object(const std::filesystem::path& p) {
  const auto bytes = quimbo::test::read_file(p);
  if (bytes.size() >= 4 && bytes[0] == 'Z' && bytes[1] == 'D' && bytes[2] == 'L' && bytes[3] == 'F') {
    const auto h = qf::parse_zd2_header(bytes);
    const auto data = qf::find_chunk(*h, qf::chunk_tag("DATA"));
    return {bytes.begin() + data->data_offset, bytes.begin() + data->data_offset + data->length};
  }
  const auto h = qf::parse_zdl_header(bytes);
  return {bytes.begin() + h->elf_offset, bytes.end()};
}

std::string run(const std::string& command) { return quimbo::test::run_command(command).out; }

}  // namespace

// The symbols and relocations of real modules agree with the reference toolchain's readelf.
TEST(ElfRealModules, AgreeWithReadelf) {
  const auto readelf = quimbo::test::tic6x_dir() / "bin" / "tic6x-elf-readelf";
  QUIMBO_REQUIRE_PATH(readelf);
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const char* modules[] = {"zdl/BOOSTER.ZDL", "zdl/CMN_DRV.ZDL", "zdl/MS-60B/CMN_BASS.ZDL",
                           "zd2/G1_FOUR/ACOSIM.ZD2", "zd2/G3n/AIR.ZD2"};
  const std::string tmp = ::testing::TempDir() + "quimbo_elf_readelf.o";
  for (const char* m : modules) {
    SCOPED_TRACE(m);
    const auto obj = inner_object(quimbo::test::fixtures_dir() / m);
    {
      std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(obj.data()), obj.size());
    }
    const auto elf = qf::parse_elf32(obj);
    ASSERT_TRUE(elf.has_value());

    // readelf -r: offset, info, type, symbol value, name + addend.
    std::istringstream rel(run(readelf.string() + " -r -W " + tmp));
    std::size_t k = 0;
    for (std::string line; std::getline(rel, line);) {
      unsigned offset = 0, info = 0;
      if (std::sscanf(line.c_str(), "%8x %8x", &offset, &info) != 2 || line.size() < 18 || line[8] != ' ') continue;
      ASSERT_LT(k, elf->relocations.size());
      const qf::RelocationEntry& r = elf->relocations[k++];
      EXPECT_EQ(r.offset, offset);
      EXPECT_EQ(r.symbol_index, info >> 8);
      EXPECT_EQ(r.relocation_type, info & 0xFF);
      if (!r.symbol_name.empty()) {
        EXPECT_NE(line.find(" " + r.symbol_name + " "), std::string::npos) << line;
      }
    }
    EXPECT_EQ(k, elf->relocations.size());

    // readelf -s for the table the reader chose (.symtab when there is one).
    std::istringstream sym(run(readelf.string() + " -s -W " + tmp));
    std::vector<std::string> table;
    bool in_symtab = false, seen_table = false;
    for (std::string line; std::getline(sym, line);) {
      if (line.starts_with("Symbol table")) {
        const bool is_symtab = line.find("'.symtab'") != std::string::npos;
        in_symtab = is_symtab || (!seen_table && line.find("'.dynsym'") != std::string::npos);
        if (is_symtab) table.clear();
        seen_table = true;
        continue;
      }
      unsigned num = 0, value = 0, size = 0;
      char type[16], bind[16], vis[16], ndx[16];
      int used = 0;
      if (in_symtab && std::sscanf(line.c_str(), " %u: %x %u %15s %15s %15s %15s %n", &num, &value, &size, type, bind,
                                   vis, ndx, &used) == 7) {
        (void)vis;
        std::string name = line.substr(used);
        table.push_back(std::to_string(value) + " " + std::to_string(size) + " " + name);
      }
    }
    // readelf puts a visibility word only on symbols that have one; compare value, size and
    // the name's end, which is where readelf prints it.
    ASSERT_EQ(table.size(), elf->symbols.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      const qf::ElfSymbol& s = elf->symbols[i];
      const std::string prefix = std::to_string(s.value) + " " + std::to_string(s.size) + " ";
      EXPECT_TRUE(table[i].starts_with(prefix)) << table[i];
      EXPECT_TRUE(table[i].ends_with(s.name)) << table[i] << " vs " << s.name;
    }
  }
}
