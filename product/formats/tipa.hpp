// The pedal's DSP firmware as a TIPA image: "TIPA", header bytes, a run of loadable segments
// (each a load address and its bytes) and an entry record, possibly followed by more bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/error.hpp"

namespace quimbo::formats {

// One loadable segment of a TIPA image.
struct TipaSegment {
  std::vector<std::uint8_t> bytes;  // the segment's data
  std::uint64_t source_offset = 0;  // position of the first data byte within the parsed range
  std::uint64_t length = 0;         // the number of data bytes
  std::uint32_t load_address = 0;   // where the DSP sees the first byte
};

// A parsed TIPA image; it owns copies of its bytes.
struct TipaImage {
  std::vector<std::uint8_t> header;  // from the magic up to the first segment record of the run
  std::vector<TipaSegment> segments;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> trailer;  // everything after the entry record (not part of the image)

  // The image's length within the parsed range: header, segment records, entry record.
  std::uint64_t image_length() const;
};

// Reads the TIPA image at the start of BYTES. The range must begin with the magic and may run
// on past the image. The first segment run, in order of its start, that walks to an entry
// record is taken. Crafted input costs time and memory linear in its length: runs are walked
// over their record headers, each record position at most once, and bytes are copied only for
// the accepted run.
FormatResult<TipaImage> parse_tipa(Bytes bytes);

// Where a TIPA image lies in a larger payload, measured without copying it.
struct TipaLocation {
  std::uint64_t offset = 0;      // position of its "TIPA" magic
  std::uint64_t length = 0;      // its image length (as TipaImage::image_length)
  std::uint32_t first_load = 0;  // the load address of its first segment
};

// Every occurrence of "TIPA" in PAYLOAD at which parse_tipa would succeed over the bytes from
// there to the end, in offset order, with the image that parse_tipa would find. Overlapping
// occurrences (a "TIPA" inside an image) are tried too. Linear in the payload's length.
std::vector<TipaLocation> find_tipa_images(Bytes payload);

}  // namespace quimbo::formats
