// Firmware body preparation (segment map, temporary mapping, decoding, the state-table and
// service-table searches) over raw bytes or edit scripts on the synthetic firmware images of
// tests/fixtures/fwworld. A prepared body must keep what it promises: a non-empty state table,
// one range per segment, each range its segment's address and length without wrapping.
#include <fstream>
#include <iterator>

#include "emu/firmware/fw_body.hpp"
#include "firmware_fuzz_input.hpp"

namespace {

using quimbo::fuzz::Buf;

void require(bool ok) {
  if (!ok) std::abort();
}

const std::vector<Buf>& samples() {
  static const std::vector<Buf> s = [] {
    std::vector<Buf> out;
    for (const char* name : {"fw_zdl.tipa", "fw_zd2.tipa"}) {
      std::ifstream in(std::string(QUIMBO_FW_FIXTURES) + "/" + name, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      require(!out.back().empty());
    }
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Buf bytes = quimbo::fuzz::payload_from(data, size, samples());
  const auto body = quimbo::emu::prepare_fw_body(bytes, "fuzz");
  if (!body) return 0;
  const quimbo::emu::FwBody& b = **body;
  require(!b.state.empty());
  require(b.ranges.size() == b.segments.size());
  for (std::size_t i = 0; i < b.segments.size(); ++i) {
    require(b.ranges[i].first == b.segments[i].addr);
    require(std::uint64_t(b.ranges[i].first) + b.segments[i].bytes.size() == b.ranges[i].second);
  }
  return 0;
}
