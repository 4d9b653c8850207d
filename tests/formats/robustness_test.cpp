// Real modules cut at every header and table boundary, and with bytes of their headers,
// lengths, offsets and symbol sizes overwritten: every reader must answer with a value or an
// error, within memory that the input justifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "formats/bitmap.hpp"
#include "formats/dll.hpp"
#include "formats/elf.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "shared_data.hpp"

namespace qf = quimbo::formats;

// The replacement allocator below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation since the last reset, seen through the global allocator.
namespace {
std::atomic<std::size_t> g_largest{0};
void note(std::size_t n) {
  std::size_t cur = g_largest.load(std::memory_order_relaxed);
  while (n > cur && !g_largest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  note(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  std::size_t errors = 0, problems = 0, values = 0;
};

std::uint32_t rd32(const Bytes& b, std::size_t at) {
  return at + 4 <= b.size() ? static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24) : 0;
}
std::uint16_t rd16(const Bytes& b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// Runs every reader entry point that applies to BYTES and checks the memory it took.
void read_all(const Bytes& bytes, Outcome& out) {
  g_largest = 0;
  bool error = false, problem = false;
  const bool zd2 = bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "ZDLF");
  if (zd2) {
    const auto h = qf::parse_zd2_header(bytes);
    error |= !h;
    if (h) (void)qf::read_zd2_info(bytes, *h);
    const auto t = qf::load_zd2(bytes);
    error |= !t;
    if (t) problem |= !t->problems.empty();
    if (t) (void)qf::trim_dummy_knobs(*t);
  } else {
    (void)qf::find_cabinet_chunk(bytes);
    const auto c = qf::load_zdl(bytes);
    error |= !c;
    if (c) problem |= !c->problems.empty();
    if (const auto h = qf::parse_zdl_header(bytes); h && h->elf_offset <= bytes.size()) {
      const auto elf = qf::parse_elf32(std::span(bytes).subspan(h->elf_offset));
      if (elf) {
        (void)qf::effect_type_image(*elf);
        const auto t = qf::find_dll_table(*elf);
        if (t) problem |= !t->problems.empty();
      }
    }
  }
  // Linear in the input (a record per table entry), plus the capped zero fill of segments.
  const std::size_t bound = 128 * bytes.size() + qf::kElfZeroFillLimit + (1u << 20);
  EXPECT_LE(g_largest.load(), bound) << "input of " << bytes.size() << " bytes";
  (error ? out.errors : problem ? out.problems : out.values)++;
}

// File offsets where the structure of a module changes: its header fields, the chunk or
// size-block boundaries, the inner object's header, program and section tables, segment and
// section contents, and the descriptor table's entries.
struct Layout {
  std::set<std::size_t> cuts;     // truncation points
  std::set<std::size_t> fields;   // first bytes of 32-bit fields worth damaging
};

void add_elf(const Bytes& file, std::size_t base, Layout& l) {
  const Bytes obj(file.begin() + base, file.end());
  for (std::size_t f : {16u, 18u, 24u, 28u, 32u, 40u, 42u, 44u, 46u, 48u, 50u}) l.fields.insert(base + f);
  l.cuts.insert({base, base + 4, base + 51, base + 52});
  const auto elf = qf::parse_elf32(obj);
  if (!elf) return;
  const std::uint32_t phoff = rd32(obj, 28), shoff = rd32(obj, 32);
  const std::uint16_t phnum = rd16(obj, 44), phent = rd16(obj, 42), shnum = rd16(obj, 48), shent = rd16(obj, 46);
  for (std::uint32_t k = 0; k < phnum; ++k) {
    const std::size_t h = phoff + k * phent;
    l.cuts.insert(base + h);
    for (std::size_t f = 0; f < 28; f += 4) l.fields.insert(base + h + f);
    l.cuts.insert(base + rd32(obj, h + 4));
    l.cuts.insert(base + rd32(obj, h + 4) + rd32(obj, h + 16));
  }
  l.cuts.insert(base + phoff + std::size_t{phnum} * phent);
  for (std::uint32_t k = 0; k < shnum; ++k) {
    const std::size_t h = shoff + k * shent;
    l.cuts.insert(base + h);
    for (std::size_t f : {4u, 16u, 20u, 24u, 36u}) l.fields.insert(base + h + f);
    const std::uint32_t off = rd32(obj, h + 16), size = rd32(obj, h + 20), type = rd32(obj, h + 4);
    l.cuts.insert(base + off);
    l.cuts.insert(base + off + size);
    if (type == 2 || type == 11) {  // symbol sizes and values
      for (std::size_t e = off; e + 16 <= off + size && e + 16 <= obj.size(); e += 16) {
        l.fields.insert(base + e + 4);
        l.fields.insert(base + e + 8);
      }
    }
    if (type == 4 || type == 9) l.fields.insert(base + off + 4);  // a relocation's info word
  }
  l.cuts.insert(base + shoff + std::size_t{shnum} * shent);
  // The descriptor table's entries, through the segment that holds it.
  if (const auto t = qf::find_dll_table(*elf)) {
    for (std::uint32_t k = 0; k < phnum; ++k) {
      const std::size_t h = phoff + k * phent;
      const std::uint32_t off = rd32(obj, h + 4), vaddr = rd32(obj, h + 8), filesz = rd32(obj, h + 16);
      if (rd32(obj, h) != 1 || t->address - vaddr >= filesz) continue;
      const std::size_t at = base + off + (t->address - vaddr);
      const std::size_t e = t->wide ? 56 : 48;
      for (std::size_t x = 0; x <= t->length; x += e) l.cuts.insert(at + x);
      for (std::size_t f = 0; f < 2 * e && f < t->length; f += 4) l.fields.insert(at + f);
      break;
    }
  }
}

Layout layout_of(const Bytes& file) {
  Layout l;
  if (file.size() >= 4 && std::equal(file.begin(), file.begin() + 4, "ZDLF")) {
    l.cuts.insert({0, 4, 143, 144});
    for (std::size_t f = 0; f < 0x80; f += 4) l.fields.insert(f);
    const auto h = qf::parse_zd2_header(file);
    if (!h) return l;
    for (const qf::Chunk& c : h->chunks) {
      l.cuts.insert({c.data_offset - 8, c.data_offset - 4, c.data_offset, c.data_offset + c.length});
      l.fields.insert({c.data_offset - 8, c.data_offset - 4});
      if (c.tag == qf::chunk_tag("DATA")) add_elf(Bytes(file.begin(), file.begin() + c.data_offset + c.length), c.data_offset, l);
    }
    l.cuts.insert(file.size() - 16);
  } else {
    l.cuts.insert({0, 4, 8, 20, 0x40, 0x44, 0x47, 0x48});
    for (std::size_t f = 0; f < 0x48; f += 4) l.fields.insert(f);
    const auto h = qf::parse_zdl_header(file);
    if (!h) return l;
    add_elf(file, h->elf_offset, l);
  }
  return l;
}

}  // namespace

TEST(ReaderRobustness, TruncatedAndDamagedRealModules) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const char* modules[] = {"zdl/BOOSTER.ZDL", "zdl/CMN_DRV.ZDL", "zdl/MS-60B/CMN_BASS.ZDL", "zdl/160_COMP.ZDL",
                           "zd2/B1_FOUR/AC370_1U.ZD2", "zd2/G3n/AIR.ZD2"};
  for (const char* m : modules) {
    SCOPED_TRACE(m);
    const Bytes file = quimbo::test::read_file(quimbo::test::fixtures_dir() / m);
    ASSERT_FALSE(file.empty());
    const Layout l = layout_of(file);
    Outcome cut, flip;
    for (std::size_t at : l.cuts) {
      for (std::size_t c : {at - 1, at, at + 1}) {
        if (c < file.size()) read_all(Bytes(file.begin(), file.begin() + c), cut);
      }
    }
    for (std::size_t at : l.fields) {
      for (std::size_t byte = 0; byte < 4 && at + byte < file.size(); ++byte) {
        for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t(~file[at + byte])}) {
          Bytes damaged = file;
          damaged[at + byte] = v;
          read_all(damaged, flip);
        }
      }
    }
    // Cut files never read as the whole module without a word.
    EXPECT_GT(cut.errors, 0u);
    EXPECT_GT(flip.errors + flip.problems, 0u);
    std::printf("%s: %zu cuts (%zu errors, %zu with problems), %zu damaged (%zu errors, %zu with problems)\n", m,
                cut.errors + cut.problems + cut.values, cut.errors, cut.problems, flip.errors + flip.problems + flip.values,
                flip.errors, flip.problems);
  }
}
