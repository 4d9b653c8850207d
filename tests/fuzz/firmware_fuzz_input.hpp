// How the firmware fuzz targets turn a fuzz input into the bytes they read. Some containers are
// tens of kilobytes of mostly fixed layout, which blind mutation of raw bytes rarely reaches;
// so an input is either the bytes themselves or an edit script over a sound sample built by
// the fixture writer:
//   byte 0, bit 7 set:   the rest of the input, as it stands;
//   byte 0, bit 7 clear: sample (byte 0 % sample count), cut to the 24-bit length in bytes 1..3
//                        (0: not cut), then edited by the 4-byte steps that follow, each a
//                        24-bit offset (wrapped into the sample) and the byte to store there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quimbo::fuzz {

using Buf = std::vector<std::uint8_t>;

inline Buf payload_from(const std::uint8_t* data, std::size_t size, const std::vector<Buf>& samples) {
  if (size == 0) return samples.front();
  if (data[0] & 0x80) return Buf(data + 1, data + size);
  Buf out = samples[data[0] % samples.size()];
  std::size_t pos = 1;
  if (size >= 4) {
    const std::size_t cut = data[1] | (data[2] << 8) | (data[3] << 16);
    if (cut != 0 && cut < out.size()) out.resize(cut);
    pos = 4;
  }
  for (; pos + 4 <= size && !out.empty(); pos += 4) {
    const std::size_t at = (data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16)) % out.size();
    out[at] = data[pos + 3];
  }
  return out;
}

}  // namespace quimbo::fuzz
