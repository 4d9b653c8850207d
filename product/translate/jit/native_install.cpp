/*
 * Turns a compiled ELF object into one position-free code image that can be stored or placed
 * without the linker. The object is parsed into a JITLink graph, the chosen blocks are laid out in
 * the image, and then their relocation edges are rewritten from graph symbols to import names or
 * image offsets. Layout has to be complete before edges are read, because code may refer to a
 * constant block placed after it. Whatever the image cannot express ends the capture with an error
 * text.
 */
#include "translate/jit/native_install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <llvm/ExecutionEngine/JITLink/JITLink.h>
#include <llvm/Support/MemoryBuffer.h>

namespace quimbo::translate {

namespace jl = llvm::jitlink;

std::expected<CapturedBody, std::string> capture_native_body(std::span<const uint8_t> object,
                                                             std::string_view function,
                                                             uint32_t* function_size) {
  llvm::MemoryBufferRef ref(llvm::StringRef(reinterpret_cast<const char*>(object.data()), object.size()),
                            "translated-unit");
  auto graph = jl::createLinkGraphFromObject(ref);
  if (!graph) return std::unexpected(llvm::toString(graph.takeError()));
  jl::LinkGraph& g = **graph;

  jl::Symbol* fn = nullptr;
  for (jl::Symbol* s : g.defined_symbols()) {
    if (s->hasName() && s->getName() == llvm::StringRef(function.data(), function.size())) fn = s;
  }
  if (fn == nullptr) return std::unexpected("the object defines no " + std::string(function));
  if (function_size != nullptr) *function_size = static_cast<uint32_t>(fn->getSize());

  // The image: the blocks of the function's section in address order, then every constant pool.
  struct Placed {
    const jl::Block* block;
    uint64_t offset;
  };
  std::vector<Placed> placed;
  uint64_t end = 0, alignment = 1;
  auto place = [&](jl::Section& sec) -> std::optional<std::string> {
    std::vector<const jl::Block*> blocks(sec.blocks().begin(), sec.blocks().end());
    std::sort(blocks.begin(), blocks.end(),
              [](const jl::Block* a, const jl::Block* b) { return a->getAddress() < b->getAddress(); });
    for (const jl::Block* b : blocks) {
      // A zero-fill block has no bytes to copy, and a non-zero alignment offset asks for an
      // address that rounding up cannot give.
      if (b->isZeroFill() || b->getAlignmentOffset() != 0 || !power_of_two_up_to_page(b->getAlignment()))
        return "block of " + sec.getName().str() + " cannot travel with the code";
      // For example, 0x35 bytes of code followed by a 16-byte block aligned to 16 put that block
      // at 0x40 and move the end to 0x50.
      end = align_up(end, b->getAlignment());
      placed.push_back({b, end});
      end += b->getSize();
      // With powers of two the largest alignment is a multiple of the others, so offsets aligned
      // in the image stay aligned in memory.
      alignment = std::max<uint64_t>(alignment, b->getAlignment());
    }
    return std::nullopt;
  };
  jl::Section& text = fn->getBlock().getSection();
  if (auto why = place(text)) return std::unexpected(*why);
  for (jl::Section& sec : g.sections()) {
    if (&sec != &text && sec.getName().startswith(".rodata.cst")) {
      if (auto why = place(sec)) return std::unexpected(*why);
    }
  }
  // Relocation sites and code targets are stored as 32-bit offsets; this bound keeps the casts
  // below from cutting them.
  if (end > UINT32_MAX) return std::unexpected(std::string("the code image is too large"));
  auto offset_of = [&](const jl::Block& b) -> std::optional<uint64_t> {
    for (const Placed& p : placed)
      if (p.block == &b) return p.offset;
    return std::nullopt;
  };
  // The installer reports the start of its mapping as the entry address, so the function must lie
  // at offset 0.
  if (offset_of(fn->getBlock()).value_or(1) + fn->getOffset() != 0)
    return std::unexpected("the function does not begin its code");

  CapturedBody out;
  out.function_size = static_cast<uint32_t>(fn->getSize());
  out.entry.alignment = static_cast<uint32_t>(alignment);
  out.entry.code.assign(end, 0);  // padding between blocks is zero
  for (const Placed& p : placed) {
    auto content = p.block->getContent();
    std::memcpy(out.entry.code.data() + p.offset, content.data(), content.size());
    for (const jl::Edge& e : p.block->edges()) {
      if (!e.isRelocation()) continue;  // a keep-alive edge patches nothing
      auto code = reloc_code_of(e.getKind());
      if (!code) return std::unexpected(std::string("relocation kind ") + g.getEdgeKindName(e.getKind()));
      NativeReloc r;
      // Edge offsets count from their block: an edge at 4 in a block placed at 0x40 patches 0x44.
      r.offset = static_cast<uint32_t>(p.offset + e.getOffset());
      r.kind = e.getKind();
      r.addend = e.getAddend();
      const jl::Symbol& t = e.getTarget();
      if (t.isExternal()) {
        if (!t.hasName()) return std::unexpected(std::string("a reference to a nameless symbol"));
        r.target = ImportName{t.getName().str()};
      } else if (t.isDefined()) {
        auto base = offset_of(t.getBlock());
        if (!base) return std::unexpected("a reference into " + t.getBlock().getSection().getName().str());
        r.target = CodeOffset{static_cast<uint32_t>(*base + t.getOffset())};
      } else {
        return std::unexpected(std::string("a reference to an absolute symbol"));
      }
      // A 4-byte site at 0x3e in an image of 0x40 bytes would end at 0x42 and is refused.
      if (uint64_t(r.offset) + kRelocKinds[*code].width > end)
        return std::unexpected("relocation at " + offset_text(r.offset) + " leaves the code");
      out.entry.relocs.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace quimbo::translate
