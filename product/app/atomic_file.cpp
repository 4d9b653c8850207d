/*
 * Views the characters as unsigned bytes without copying them, hands that view to the store's
 * atomic write and turns a failure into its plain text.
 */
#include "app/atomic_file.hpp"

#include <cstdint>
#include <span>

#include "import/store/atomic_write.hpp"

namespace quimbo::app {

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto written = import::write_file_atomically(path, view);
  if (!written) return std::unexpected(std::move(written.error()).take_text());
  return {};
}

}  // namespace quimbo::app
