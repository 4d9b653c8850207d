// One installer for every body that can be kept across runs, freshly compiled or read back from
// the native-code cache, so that both give the same bytes.
//
// Capture: the compiled object is read into the linker's graph (the JITLink graph, before any GOT
// or stub is built) and the function's code, followed by the constant pools it refers to
// (.rodata.cst*), becomes one code image; every edge of the image becomes a relocation against a
// named import or an offset in the image. An edge of a kind the cache cannot store, or a reference
// to anything else (another section, an absolute symbol), leaves the body to the linker.
//
// Install: map read-write, copy the image, give the body its own stubs and GOT after the code
// (helpers may lie more than 2 GiB away), apply the relocations, make the mapping read-execute.
// Every site, width and target is checked against the image first. Imports always go through the
// body's own stub or GOT slot, so the code bytes do not depend on where the helpers lie.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "translate/cache/native_entry.hpp"

namespace quimbo::translate {

class Jit;
struct CodegenContext;

// The arithmetic both halves of the installer share: `v` rounded up to a multiple of `a`; whether
// `a` is an alignment a body may ask for (a power of two up to a page); an offset as the errors
// write it.
inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
inline bool power_of_two_up_to_page(uint64_t a) { return a != 0 && a <= kMaxCodeAlignment && (a & (a - 1)) == 0; }
inline std::string offset_text(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// What capturing a compiled object gives: the code image with its relocations and alignment (the
// IR digest and metrics are left for the publisher), and the bytes of the function itself.
struct CapturedBody {
  NativeEntry entry;
  uint32_t function_size = 0;
};

// The body of `function` in the ELF object `object`, or why it cannot be captured. When given,
// `function_size` receives the function's size whenever the object defines it.
std::expected<CapturedBody, std::string> capture_native_body(std::span<const uint8_t> object,
                                                             std::string_view function,
                                                             uint32_t* function_size = nullptr);

// Executable memory holding one installed body; unmapped when dropped.
class InstalledCode {
 public:
  InstalledCode() = default;
  InstalledCode(void* base, std::size_t size) : base_(base), size_(size) {}
  InstalledCode(InstalledCode&& o) noexcept;
  InstalledCode& operator=(InstalledCode&& o) noexcept;
  InstalledCode(const InstalledCode&) = delete;
  InstalledCode& operator=(const InstalledCode&) = delete;
  ~InstalledCode();

  // The first byte of the code, which is the function's entry.
  uint64_t address() const { return reinterpret_cast<uint64_t>(base_); }
  // The bytes of executable memory kept: code, stubs and GOT, in whole pages.
  std::size_t size() const { return size_; }
  explicit operator bool() const { return base_ != nullptr; }
  // Keeps the memory mapped for the rest of the process (published code).
  void keep_forever() { base_ = nullptr, size_ = 0; }

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

// The address an import name resolves to, or an error text.
using ImportResolver = std::function<std::expected<uint64_t, std::string>(const std::string& name)>;

// Installs `entry`. Errors: the resolver's text for an import it cannot resolve; "relocation at
// {offset} ..." for a site, width, kind or target outside the image or a value out of the site's
// range; "alignment {a} ..." for an alignment that is not a power of two up to 4096; the system's
// text when memory cannot be mapped or protected.
std::expected<InstalledCode, std::string> install_native_entry(const NativeEntry& entry,
                                                               const ImportResolver& resolve);

// Compiles the function of `ctx` as compile_and_publish would (verify, optimise, emit) and returns
// the ELF object without linking or installing it; for the tests and benchmarks of capture and
// installing. Errors as compile_and_publish's "define" error, without the IR.
std::expected<std::vector<uint8_t>, std::string> compile_object(Jit& jit, CodegenContext ctx);

}  // namespace quimbo::translate
