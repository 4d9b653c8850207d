// A writer of .zip archives for the tests, byte by byte, so that the tests can make what no
// archiver would: lying sizes, bad checksums, encryption flags, unknown methods, link modes,
// broken local headers. Deflated members go through zlib's raw deflate.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quimbo::test::zip {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
  std::string name;
  Bytes data;
  std::uint16_t method = 8;  // 0 stored, 8 deflated; any other number is written with the data stored
  std::uint16_t flags = 0x0800;  // UTF-8 names; bit 0 marks the entry encrypted
  std::uint16_t made_by = 0x031E;  // Unix, version 3.0
  std::uint32_t external = 0100644u << 16;
  std::optional<std::uint32_t> crc;       // default: the data's CRC-32
  std::optional<std::uint32_t> declared;  // default: the data's length (both headers)
  Bytes extra;                            // written in both headers
  std::optional<Bytes> body;              // the stored data as given, instead of DATA's
  bool bad_local_signature = false;
};

inline Entry deflated(std::string name, Bytes data) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}
inline Entry stored(std::string name, Bytes data) {
  Entry e = deflated(std::move(name), std::move(data));
  e.method = 0;
  return e;
}
inline Entry folder(std::string name) { return stored(std::move(name), {}); }

inline Bytes raw_deflate(const Bytes& in) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&s, in.size()) + 16);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

namespace detail {
inline void u16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// What the local header and the central directory's record of an entry both hold.
struct Shared {
  std::uint32_t crc;
  std::uint32_t packed;  // the stored data's length
  std::uint32_t size;    // the declared length once unpacked
};

// The run of fields the two headers share, from "version needed" to the extra field's length.
inline void shared_fields(Bytes& b, const Entry& e, const Shared& s) {
  u16(b, 20);  // version needed: 2.0
  u16(b, e.flags);
  u16(b, e.method);
  u16(b, 0);     // time 00:00:00
  u16(b, 0x21);  // date 1980-01-01
  u32(b, s.crc);
  u32(b, s.packed);
  u32(b, s.size);
  u16(b, static_cast<std::uint32_t>(e.name.size()));
  u16(b, static_cast<std::uint32_t>(e.extra.size()));
}

inline void name_and_extra(Bytes& b, const Entry& e) {
  b.insert(b.end(), e.name.begin(), e.name.end());
  b.insert(b.end(), e.extra.begin(), e.extra.end());
}
}  // namespace detail

// The archive: local headers with data, the central directory, the end record.
inline Bytes archive(const std::vector<Entry>& entries) {
  using detail::u16;
  using detail::u32;
  Bytes out, central;
  for (const Entry& e : entries) {
    const Bytes body = e.body ? *e.body : e.method == 8 ? raw_deflate(e.data) : e.data;
    const detail::Shared shared{
        e.crc.value_or(static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())))),
        static_cast<std::uint32_t>(body.size()), e.declared.value_or(static_cast<std::uint32_t>(e.data.size()))};
    const auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, e.bad_local_signature ? 0x04034b51u : 0x04034b50u);
    detail::shared_fields(out, e, shared);
    detail::name_and_extra(out, e);
    out.insert(out.end(), body.begin(), body.end());

    u32(central, 0x02014b50u);
    u16(central, e.made_by);
    detail::shared_fields(central, e, shared);
    u16(central, 0);  // comment length
    u16(central, 0);  // disk number
    u16(central, 0);  // internal attributes
    u32(central, e.external);
    u32(central, offset);
    detail::name_and_extra(central, e);
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  u32(out, 0x06054b50u);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

}  // namespace quimbo::test::zip
