// The installer's placing half (capture is in native_install.cpp): it needs nothing of LLVM, so
// the fuzz build can run it on the entries it parses.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "translate/jit/native_install.hpp"

namespace quimbo::translate {

namespace {

// The kinds by their row in the stored table.
enum RelocCode : uint8_t {
  // These values are compared with what reloc_code_of returns and share its index into
  // kRelocKinds, so a reordering of that table must be mirrored here.
  kAbs32 = 0, kAbs64 = 1, kDelta32 = 2, kBranch = 3, kGotLoadNoRex = 4, kGotLoad = 5, kAbs32Signed = 6,
};

}  // namespace

// The source is left null, so exactly one object unmaps the memory.
InstalledCode::InstalledCode(InstalledCode&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), size_(std::exchange(o.size_, 0)) {}

InstalledCode& InstalledCode::operator=(InstalledCode&& o) noexcept {
  // Without this test a self-move would unmap the body and keep a pointer to it.
  if (this != &o) {
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = std::exchange(o.base_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

InstalledCode::~InstalledCode() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

// Checks and import lookups come first, so their errors leave no mapping behind. After that the
// bytes are copied, the GOT and stubs filled, the sites patched, and the protection changed last.
std::expected<InstalledCode, std::string> install_native_entry(const NativeEntry& entry,
                                                               const ImportResolver& resolve) {
  if (!power_of_two_up_to_page(entry.alignment))
    return std::unexpected("alignment " + std::to_string(entry.alignment) + " is not a power of two up to 4096");
  const uint64_t len = entry.code.size();

  // Check every relocation and gather the stubs and GOT slots before anything is mapped.
  struct Site {
    const NativeReloc* reloc;
    uint8_t code;
    int slot;  // GOT slot of the target, or -1
    int stub;  // stub of the target, or -1
  };
  std::vector<Site> sites;
  sites.reserve(entry.relocs.size());
  std::map<std::string, int> import_slot;  // import name -> GOT slot
  std::map<uint32_t, int> own_slot;        // code offset -> GOT slot
  std::map<std::string, int> import_stub;  // import name -> stub
  std::vector<std::string> slot_import;    // per slot: the import, or empty for own code
  std::vector<uint32_t> slot_offset;       // per slot: the code offset when own code
  std::vector<int> stub_slot;
  // Gives each distinct target one GOT slot. Both maps number from slot_import.size(), so the two
  // per-slot vectors must grow together: import "f", own offset 0x40, then "f" again give slots 0,
  // 1 and 0.
  auto slot_for = [&](const NativeReloc& r) {
    if (auto* imp = std::get_if<ImportName>(&r.target)) {
      auto [it, fresh] = import_slot.try_emplace(imp->name, static_cast<int>(slot_import.size()));
      if (fresh) slot_import.push_back(imp->name), slot_offset.push_back(0);
      return it->second;
    }
    uint32_t off = std::get<CodeOffset>(r.target).offset;
    auto [it, fresh] = own_slot.try_emplace(off, static_cast<int>(slot_import.size()));
    if (fresh) slot_import.emplace_back(), slot_offset.push_back(off);
    return it->second;
  };
  for (const NativeReloc& r : entry.relocs) {
    auto code = reloc_code_of(r.kind);
    if (!code) return std::unexpected("relocation at " + offset_text(r.offset) + " is of an unknown kind");
    if (uint64_t(r.offset) + kRelocKinds[*code].width > len)
      return std::unexpected("relocation at " + offset_text(r.offset) + " leaves the code");
    // An offset equal to the length is accepted: it names the end of the code, which a negative
    // addend can bring back inside.
    if (auto* t = std::get_if<CodeOffset>(&r.target); t && t->offset > len)
      return std::unexpected("relocation at " + offset_text(r.offset) + " targets outside the code");
    Site s{&r, *code, -1, -1};
    const auto* imp = std::get_if<ImportName>(&r.target);
    if (*code == kGotLoad || *code == kGotLoadNoRex) s.slot = slot_for(r);
    if (*code == kBranch && imp) {
      auto [it, fresh] = import_stub.try_emplace(imp->name, static_cast<int>(stub_slot.size()));
      // The stub jumps through the same slot that GOT loads of this import use, so an import takes
      // at most one slot.
      if (fresh) stub_slot.push_back(slot_for(r));
      s.stub = it->second;
    }
    sites.push_back(s);
  }

  // Resolve every import once, in name order.
  std::map<std::string, uint64_t> address;
  for (const NativeReloc& r : entry.relocs) {
    auto* imp = std::get_if<ImportName>(&r.target);
    if (imp == nullptr || address.contains(imp->name)) continue;
    auto a = resolve(imp->name);
    if (!a) return std::unexpected(a.error());
    address.emplace(imp->name, *a);
  }

  // Code, then 8-byte stubs ("jmp *slot(%rip)"), then the GOT.
  constexpr uint64_t kStub = 8;
  // For example, 0x35 bytes of code with one stub and one slot put the stub at 0x40 and the GOT at
  // 0x48; 0x50 bytes are used, rounded up to a page.
  const uint64_t stubs_at = align_up(len, 16);
  const uint64_t got_at = align_up(stubs_at + kStub * stub_slot.size(), 8);
  const uint64_t used = got_at + 8 * slot_import.size();
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // An empty entry still takes one page, since mmap rejects a length of zero.
  const std::size_t size = static_cast<std::size_t>(align_up(std::max<uint64_t>(used, 1), page));
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return std::unexpected(std::string("map code memory: ") + std::strerror(errno));
  // From here on this object owns the mapping, so every early return below unmaps it.
  InstalledCode installed(mem, size);
  auto* base = static_cast<uint8_t*>(mem);
  const uint64_t at = reinterpret_cast<uint64_t>(base);
  if (len != 0) std::memcpy(base, entry.code.data(), len);

  for (std::size_t i = 0; i < slot_import.size(); ++i) {
    // Slots hold absolute addresses, so those for own code can be filled only once the mapping's
    // base is known.
    uint64_t v = slot_import[i].empty() ? at + slot_offset[i] : address.at(slot_import[i]);
    std::memcpy(base + got_at + 8 * i, &v, 8);
  }
  for (std::size_t i = 0; i < stub_slot.size(); ++i) {
    uint8_t* stub = base + stubs_at + kStub * i;
    // The displacement counts from the end of the 6-byte jump: a stub at 0x40 with its slot at
    // 0x48 gets 0x48 - 0x46 = 2. The base cancels out, as both lie in one mapping.
    const int64_t disp = int64_t(got_at + 8 * stub_slot[i]) - int64_t(stubs_at + kStub * i + 6);
    const int32_t d32 = static_cast<int32_t>(disp);
    stub[0] = 0xFF, stub[1] = 0x25;
    std::memcpy(stub + 2, &d32, 4);
    // The two bytes after the jump are int3, which traps if ever executed.
    stub[6] = 0xCC, stub[7] = 0xCC;
  }

  for (const Site& s : sites) {
    const NativeReloc& r = *s.reloc;
    const uint64_t p = at + r.offset;
    uint64_t t;
    // A GOT load is patched with the address of the slot, not of the import; the instruction
    // itself reads the import's address from there.
    if (s.slot >= 0)
      t = at + got_at + 8 * uint64_t(s.slot);
    else if (s.stub >= 0)
      t = at + stubs_at + kStub * uint64_t(s.stub);
    else if (auto* imp = std::get_if<ImportName>(&r.target))
      t = address.at(imp->name);
    else
      t = at + std::get<CodeOffset>(r.target).offset;
    // Unsigned addition wraps, so a negative addend subtracts as intended.
    const uint64_t value = t + static_cast<uint64_t>(r.addend);
    uint8_t* site = base + r.offset;
    auto out_of_range = [&] { return std::unexpected("relocation at " + offset_text(r.offset) + " is out of range"); };
    switch (s.code) {
      case kAbs64:
        std::memcpy(site, &value, 8);
        break;
      case kAbs32: {
        // The field is zero-extended when used, so a negative value, huge as unsigned, is refused
        // here.
        if (value > UINT32_MAX) return out_of_range();
        uint32_t v = static_cast<uint32_t>(value);
        std::memcpy(site, &v, 4);
        break;
      }
      case kAbs32Signed: {
        auto sv = static_cast<int64_t>(value);
        // This field is sign-extended: 0x80000000 fits the unsigned kind above but is refused
        // here.
        if (sv < INT32_MIN || sv > INT32_MAX) return out_of_range();
        int32_t v = static_cast<int32_t>(sv);
        std::memcpy(site, &v, 4);
        break;
      }
      default: {  // the PC-relative kinds: the branch and GOT-load kinds count from the site's end
        // A branch site at 0x10 aimed at a stub at 0x40 with addend 0 stores 0x40 - 0x14 = 0x2c;
        // kDelta32 would store 0x30.
        const uint64_t from = s.code == kDelta32 ? p : p + 4;
        auto delta = static_cast<int64_t>(value - from);
        if (delta < INT32_MIN || delta > INT32_MAX) return out_of_range();
        int32_t v = static_cast<int32_t>(delta);
        std::memcpy(site, &v, 4);
        break;
      }
    }
  }

  // All patching must be done by now, as the pages lose write access when they become executable.
  // The GOT shares them, so its slots are fixed from here on.
  if (::mprotect(mem, size, PROT_READ | PROT_EXEC) != 0)
    return std::unexpected(std::string("protect code memory: ") + std::strerror(errno));
  __builtin___clear_cache(reinterpret_cast<char*>(base), reinterpret_cast<char*>(base + size));
  return installed;
}

}  // namespace quimbo::translate
