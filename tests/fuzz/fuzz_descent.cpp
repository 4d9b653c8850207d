// descend_updater_firmware over whole updater payloads.
#include "formats/descent.hpp"
#include "firmware_samples.hpp"

// Aborts when the descent's error text or its records break the rules below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quimbo;
  const fuzz::Buf payload = fuzz::payload_from(data, size, fuzz::payload_samples());
  const auto descent = formats::descend_updater_firmware(payload);
  if (!descent) {
    // Only a block filesystem parse error may fail the whole descent; other failures stay in their
    // record.
    fuzz::require(descent.error().text().starts_with("parse error: updater block filesystem: parse error: "));
    return 0;
  }
  std::size_t held = 0;
  for (const auto& record : descent->records) {
    fuzz::require(record.data || !record.data.error().message().empty());
    if (record.data) held += record.data->size();
  }
  // Records together may not hold more bytes than the payload supplied.
  fuzz::require(held <= payload.size());
  return 0;
}
