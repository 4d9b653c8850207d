/*
 * Turns a module file into an engine ready to run. build_engine loads the ELF image, points
 * symbols and relocations at native stubs or library addresses, applies the relocations, and only
 * then clones the patched memory for the engine. map_effect_world and map_stub_window afterwards
 * add regions to that same memory. Each step that can fail returns its error at once, and the
 * engine under construction is dropped with it.
 */
#include "emu/engine/engine.hpp"

#include <algorithm>
#include <cstring>
#include <set>

namespace quimbo::emu {

namespace {

namespace qf = quimbo::formats;

constexpr std::string_view kTextPrefix = ".text:";

// Strips a leading ".text:", so that ".text:abc" and "abc" both compare equal to a native named
// "abc".
std::string_view helper_name_of(std::string_view symbol) {
  if (symbol.size() >= kTextPrefix.size() && symbol.starts_with(kTextPrefix)) symbol.remove_prefix(kTextPrefix.size());
  return symbol;
}

// A symbol that was sent to a stub: its value before, stub, and whether it was defined.
struct Redirect {
  // Kept because the symbol itself is overwritten with the stub, while relocations still carry the
  // earlier value and are matched against it.
  uint32_t old_value = 0;
  uint32_t stub = 0;
  bool defined = false;
};

EngineResult<void> cpu_result(const cpu::MemResult<void>& r) {
  if (!r) return std::unexpected(EngineError::cpu(r.error()));
  return {};
}

}  // namespace

Flavour module_flavour(qf::Bytes file) {
  // The size test comes first so that memcmp never reads past a file shorter than four bytes;
  // whatever lacks the tag counts as Zdl.
  return file.size() >= 4 && std::memcmp(file.data(), "ZDLF", 4) == 0 ? Flavour::Zd2 : Flavour::Zdl;
}

EngineResult<Engine> build_engine(qf::Bytes module, const LibraryImage* library) {
  auto loaded = load_elf_image(module, 0);
  if (!loaded) return std::unexpected(loaded.error());
  Engine e;
  e.image = std::move(*loaded);
  e.host_calls = build_rts_native_table();

  // Module copies of run-time helpers, answered on the host.
  for (const RtsNative& n : e.host_calls.entries) {
    // This skip only keeps such names out of the retargeted list; the redirect loop below still
    // handles them.
    if (is_call_stub_name(n.name)) continue;
    for (const qf::ElfSymbol& s : e.image.symbols) {
      if (is_defined_section(s.section_index) && helper_name_of(s.name) == n.name) {
        // Records the helper's address in the module, so this pass has to run before the next loop
        // replaces symbol values with stubs.
        e.retargeted.push_back({n.name, s.value});
      }
    }
  }
  // Ordering by address and then name puts equal pairs side by side, which std::unique needs to
  // remove them.
  std::sort(e.retargeted.begin(), e.retargeted.end(), [](const RetargetedHelper& a, const RetargetedHelper& b) {
    return a.address != b.address ? a.address < b.address : a.name < b.name;
  });
  e.retargeted.erase(std::unique(e.retargeted.begin(), e.retargeted.end()), e.retargeted.end());

  // Symbols named after a native take its stub.
  std::vector<Redirect> redirects;
  for (const RtsNative& n : e.host_calls.entries) {
    for (qf::ElfSymbol& s : e.image.symbols) {
      if (s.name != n.name) continue;
      redirects.push_back({s.value, n.stub, is_defined_section(s.section_index)});
      s.value = n.stub;
    }
  }
  // Relocations follow their symbol. An undefined symbol is matched by its name: every
  // undefined symbol has the value 0, so matching by value would send a call to any of them
  // to the first native's stub. A defined symbol is matched by its value, so that another name
  // for the same helper address follows it to the stub too.
  enum : uint8_t { kOpen, kStub, kLibrary };
  // Runs parallel to the module's relocations, so the indexes must stay aligned until the counting
  // below is done.
  std::vector<uint8_t> answered(e.image.relocations.size(), kOpen);
  for (std::size_t i = 0; i < e.image.relocations.size(); ++i) {
    ElfRelocation& r = e.image.relocations[i];
    std::optional<uint32_t> stub;
    if (r.undefined) {
      if (!r.symbol_name.empty()) stub = host_call_address(e.host_calls, r.symbol_name);
    } else {
      for (const Redirect& d : redirects) {
        if (d.defined && r.symbol_value == d.old_value) {
          stub = d.stub;
          break;
        }
      }
    }
    if (stub) {
      r.symbol_value = *stub;
      answered[i] = kStub;
    }
  }
  // Runs after the stub pass and overwrites its result, so an undefined name known to both natives
  // and library ends at the library address and is counted once, as a library relocation.
  if (library != nullptr && !library->symbols.empty()) {
    for (std::size_t i = 0; i < e.image.relocations.size(); ++i) {
      ElfRelocation& r = e.image.relocations[i];
      if (!r.undefined || r.symbol_name.empty()) continue;
      if (const auto it = library->symbols.find(r.symbol_name); it != library->symbols.end()) {
        r.symbol_value = it->second;
        answered[i] = kLibrary;
      }
    }
  }
  // The set drops repeats and sorts the names, so a symbol used by ten unanswered relocations is
  // listed once.
  std::set<std::string> left;
  for (std::size_t i = 0; i < e.image.relocations.size(); ++i) {
    const ElfRelocation& r = e.image.relocations[i];
    if (r.undefined && !r.symbol_name.empty() && answered[i] == kOpen) left.insert(r.symbol_name);
    e.stub_relocations += answered[i] == kStub;
    e.library_relocations += answered[i] == kLibrary;
  }
  e.undefined.assign(left.begin(), left.end());
  // All symbol values must be final here, since this writes them into the image that is cloned
  // below.
  if (auto r = apply_relocations(e.image); !r) return std::unexpected(r.error());
  for (const qf::ElfSymbol& s : e.image.symbols) {
    if (s.name == "__TI_STATIC_BASE") {
      e.static_base = s.value;
      break;
    }
  }
  e.memory = cpu::clone_memory(e.image.memory);
  // Taken before the library's relocations are appended, so the first own_relocation_count entries
  // are the module's own.
  e.own_relocation_count = e.image.relocations.size();
  if (library != nullptr) {
    // Library regions go into the engine's memory only; the image's own memory keeps just the
    // module.
    for (const cpu::Mapping& m : library->memory.mappings()) {
      if (auto r = cpu_result(e.memory.map_region(m.base, m.data, m.writable)); !r) return std::unexpected(r.error());
    }
    e.image.relocations.insert(e.image.relocations.end(), library->relocations.begin(), library->relocations.end());
  }
  if (auto r = cpu_result(e.memory.map_zeroed(kStackBase, kStackSize)); !r) return std::unexpected(r.error());
  return e;
}

EngineResult<void> map_effect_world(Engine& engine, Flavour flavour) {
  cpu::MemoryMap& m = engine.memory;
  const uint32_t context = flavour == Flavour::Zd2 ? kContextSizeZd2 : kContextSizeZdl;
  // Only the context region's size depends on the flavour; the other regions are the same for
  // both.
  for (auto [base, size] : {std::pair{kContextBase, context}, std::pair{kAudioBase, kAudioSize},
                            std::pair{kRateBase, kRateSize}, std::pair{kArenaBase, kArenaSize}}) {
    if (auto r = cpu_result(m.map_zeroed(base, size)); !r) return r;
  }
  if (auto r = cpu_result(m.add_fixed_alias()); !r) return r;
  return cpu_result(m.map_zeroed(kDdrBase, kDdrSize));
}

EngineResult<void> map_stub_window(Engine& engine) {
  // The window is sized from the table as it is now, so host calls have to be bound before this;
  // an entry added later would have no bytes here.
  const std::size_t n = engine.host_calls.entries.size();
  std::vector<uint8_t> bytes(n * kStubSize);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t stub = engine.host_calls.entries[i].stub;
    for (std::size_t w = 0; w < kStubSize / 4; ++w) {
      // Fills each word of a stub with the stub's own address, low byte first: 0x11223344 is
      // stored as 44 33 22 11. Bytes are placed by table position, so entry i must have its stub
      // at kStubBase + i * kStubSize for a read there to give its own address.
      for (int b = 0; b < 4; ++b) bytes[i * kStubSize + w * 4 + b] = uint8_t(stub >> (8 * b));
    }
  }
  return cpu_result(engine.memory.map_region(kStubBase, std::move(bytes), true));
}

// Each thread gets its own state, built on its first call; later calls return the same object
// without resetting it, and the reference must not outlive the thread.
cpu::CpuState& emu_tls_state_init() {
  thread_local cpu::CpuState state;
  return state;
}

}  // namespace quimbo::emu
