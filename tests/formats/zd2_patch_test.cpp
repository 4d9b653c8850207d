// PTCF patch records, ZD2 patch banks and the effect content identity, over records built by the
// fixture writer.
#include "formats/zd2_patch.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw_writer.hpp"

namespace quimbo::formats {
namespace {

namespace fw = quimbo::test::fw;

// Folds success and failure into one string, so a record that wrongly parses shows up as
// "(parsed)" in the comparison, with no attempt to read an error that isn't there. The text of a
// failure includes its "parse error: " prefix.
std::string failure(const fw::Bytes& b) {
  const auto p = parse_ptcf(b);
  return p ? std::string("(parsed)") : p.error().text();
}

// The expected offsets follow from the layout: 36 fixed bytes, four per effect id, then chunks
// made of a 4-byte tag, a 4-byte length and the data. An effect id of 0 keeps its place in the
// list, so positions still match the effects.
TEST(Ptcf, ReadsHeaderIdsAndChunks) {
  fw::Ptcf src = fw::factory_ptcf("Clean Amp", {0x01000010, 0, 0x02000020});
  src.word16 = 0xDEADBEEF;
  src.chunks.push_back({"X9Z0", {}});  // an unknown tag with no data is recorded too
  const fw::Bytes rec = fw::ptcf_record(src);
  const auto p = parse_ptcf(rec);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->name, "Clean Amp");
  EXPECT_EQ(p->effect_ids, (std::vector<std::uint32_t>{0x01000010, 0, 0x02000020}));
  EXPECT_EQ(p->declared_len, rec.size());
  EXPECT_EQ(p->version, 1u);
  EXPECT_EQ(p->word16, 0xDEADBEEFu);
  EXPECT_EQ(p->raw_name, (std::array<std::uint8_t, 10>{'C', 'l', 'e', 'a', 'n', ' ', 'A', 'm', 'p', 0}));
  ASSERT_EQ(p->chunks.size(), 3u);
  // PPRM: tag at 36 + 12 = 48, data from 56, 8 bytes; EDTB: tag at 64, data from 72, 72 bytes.
  EXPECT_EQ(p->chunks[0].tag, chunk_tag("PPRM"));
  EXPECT_EQ(p->chunks[0].data_offset, 56u);
  EXPECT_EQ(p->chunks[0].length, 8u);
  EXPECT_EQ(p->chunks[1].tag, chunk_tag("EDTB"));
  EXPECT_EQ(p->chunks[1].data_offset, 72u);
  EXPECT_EQ(p->chunks[1].length, 72u);
  // EDTB's 72 bytes are three blocks of 24, one per effect, so index 72 + 24 + 4 = 100 is byte 4
  // of the second block.
  EXPECT_EQ(rec[p->chunks[1].data_offset + 24 + 4], 2);  // the second effect's settings
  EXPECT_EQ(p->chunks[2].tag, chunk_tag("X9Z0"));
  // EDTB's data end at 144 and the next chunk head takes 8 bytes, which gives 152. With a length
  // of 0 there is no data to read at that offset.
  EXPECT_EQ(p->chunks[2].data_offset, 72u + 72 + 8);
  EXPECT_EQ(p->chunks[2].length, 0u);

  // The smallest record: 40 bytes holding n = 0 and L = 36.
  fw::Ptcf empty;
  fw::Bytes small = fw::ptcf_record(empty);
  // The record declares 36 bytes, but the reader wants at least 40 bytes of input. The four added
  // bytes lie past the declared length; a chunk walk that ran to the end of the input would
  // stumble over them and fail.
  small.resize(40, 0xEE);
  const auto q = parse_ptcf(small);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->declared_len, 36u);
  EXPECT_TRUE(q->effect_ids.empty());
  EXPECT_TRUE(q->chunks.empty());
  EXPECT_EQ(q->name, "");
}

TEST(Ptcf, NamesAreLatin1UpToZeroWithoutTrailingWhiteSpace) {
  struct Case {
    fw::Bytes field;
    std::string name;
  };
  // The first name fills all ten bytes with no zero, so reading must stop at the field's width. In
  // the third, 0xE9 becomes the UTF-8 pair C3 A9 and the X after the zero is dropped. The last one
  // shows that leading white space stays.
  const std::vector<Case> cases = {
      {fw::Bytes(10, 'A'), "AAAAAAAAAA"},
      {{'A', 'B', ' ', ' ', 0, 0}, "AB"},
      {{'C', 0xE9, 0x00, 'X'}, "C\xC3\xA9"},
      {{'D', 0xA0, 0x85, '\t'}, "D"},  // NBSP and NEL are white space too
      {{' ', 'E'}, " E"},
  };
  for (const Case& c : cases) {
    fw::Ptcf p;
    p.raw_name = c.field;
    // With no effects and no chunks the record is only 36 bytes long, below the 40-byte minimum,
    // so without padding it would be refused before its name is read.
    p.pad_to = 40;
    const auto r = parse_ptcf(fw::ptcf_record(p));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, c.name);
  }
}

TEST(Ptcf, FailuresNameTheirCauseInStepOrder) {
  struct Case {
    const char* what;
    fw::Bytes bytes;
    std::string expected;
  };
  // The base record is 88 bytes: the id ends at 40, PPRM has its tag at 0x28 and 8 data bytes from
  // 48, EDTB has its tag at 0x38 and 24 data bytes from 64. The offsets and sizes in the expected
  // messages depend on this, so a different effect count would change them.
  const fw::Bytes good = fw::ptcf_record(fw::factory_ptcf("P", {7}));
  auto edited = [&](auto&& edit) {
    fw::Bytes b = good;
    edit(b);
    return b;
  };
  fw::Ptcf bad_tag = fw::factory_ptcf("P", {7});
  bad_tag.chunks[1].tag = std::string("PP-M");
  fw::Ptcf unprintable = fw::factory_ptcf("P", {7});
  // The explicit length of 4 keeps the zero byte inside the tag; built from the literal alone, the
  // string would end after the P.
  unprintable.chunks[0].tag = std::string("P\0\x0C\xFF", 4);
  fw::Ptcf lower = fw::factory_ptcf("P", {7});
  lower.chunks[0].tag = "pPRM";
  fw::Ptcf long_chunk = fw::factory_ptcf("P", {7});
  long_chunk.declared = 36 + 4 + 8 + 8 + 8 + 10;  // EDTB declares 24 bytes, 10 are inside
  fw::Ptcf short_stream = fw::factory_ptcf("P", {});
  short_stream.chunks.clear();
  // Chunks start at 36 (0x24) and a chunk head takes 8 bytes, so the 5 declared bytes that remain
  // can't hold one. Growing the input to 60 bytes gets it past the minimum size and the
  // declared-length check, which leaves the chunk walk to fail.
  short_stream.declared = 36 + 5;
  fw::Bytes short_stream_bytes = fw::ptcf_record(short_stream);
  short_stream_bytes.resize(60, 0);

  // Where two fields are wrong, the message shows which check comes first: version 0 wins over
  // length 0. The count 0x40000000 times 4 is 2^32, which would wrap to 0 in 32-bit arithmetic and
  // pass as a record without ids, so the sum has to be wider.
  const std::vector<Case> cases = {
      {"39 bytes", fw::Bytes(good.begin(), good.begin() + 39), "PTCF too short for a header: 39 bytes"},
      {"no magic", edited([](fw::Bytes& b) { b[3] = 'G'; }), "not a PTCF: missing PTCF magic"},
      {"version 2", edited([](fw::Bytes& b) { fw::put_u32(b, 8, 2); }), "PTCF version 2, expected 1"},
      {"version 0 before the length check", edited([](fw::Bytes& b) { fw::put_u32(b, 8, 0); fw::put_u32(b, 4, 0); }),
       "PTCF version 0, expected 1"},
      {"declared past the slice", edited([](fw::Bytes& b) { fw::put_u32(b, 4, static_cast<std::uint32_t>(b.size() + 1)); }),
       "PTCF declares 89 bytes for 1 effect(s), with 88 available"},
      {"ids past the declared length", edited([](fw::Bytes& b) { fw::put_u32(b, 12, 0x40000000); }),
       "PTCF declares 88 bytes for 1073741824 effect(s), with 88 available"},
      {"all-ones counts", edited([](fw::Bytes& b) { fw::put_u32(b, 12, 0xFFFFFFFF); fw::put_u32(b, 4, 0xFFFFFFFF); }),
       "PTCF declares 4294967295 bytes for 4294967295 effect(s), with 88 available"},
      {"stream ends short", short_stream_bytes, "PTCF chunk stream ends at 0x24, 5 bytes short of the declared 41"},
      {"tag with a hyphen", fw::ptcf_record(bad_tag), "PTCF chunk tag at 0x38 is not a printable tag: [80, 80, 45, 77]"},
      {"tag with control bytes", fw::ptcf_record(unprintable),
       "PTCF chunk tag at 0x28 is not a printable tag: [80, 0, 12, 255]"},
      {"lower-case tag", fw::ptcf_record(lower), "PTCF chunk tag at 0x28 is not a printable tag: [112, 80, 82, 77]"},
      {"chunk past the record", fw::ptcf_record(long_chunk),
       "PTCF chunk EDTB at 0x38 declares 24 bytes, past the 74-byte record"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.bytes), "parse error: " + c.expected) << c.what;
}

// A bank is a run of 736-byte slots that each begin with a valid record. Here the first bank
// starts at 100 + 9 = 109, so a bank's start need not be aligned.
TEST(Zd2Banks, ReadsRunsOfSlotsAndSkipsWhatIsInsideThem) {
  std::vector<fw::Ptcf> first;
  for (int i = 0; i < 3; ++i) first.push_back(fw::factory_ptcf("A" + std::to_string(i), {std::uint32_t(0x100 + i)}));
  fw::Bytes blob(100, 0x00);
  fw::append_text(blob, "PTCF junk");  // a magic that starts no record
  const std::size_t bank1 = blob.size();
  fw::append(blob, fw::ptcf_bank(first));
  fw::Ptcf broken = fw::factory_ptcf("X", {1});
  broken.version = 3;
  fw::append(blob, fw::ptcf_slot(broken));  // ends the run
  // These 33 bytes shift the second bank off the first one's 736-byte grid, so a search that kept
  // moving in slot steps after the broken slot would miss it.
  fw::append(blob, fw::Bytes(33, 0x11));
  const std::size_t bank2 = blob.size();
  fw::Ptcf big = fw::factory_ptcf("B0", {1, 2, 3, 4, 5});
  // The magic inside this chunk's data must neither split the bank nor add another one.
  big.chunks.push_back({"PPRM", fw::text_bytes("PTCF inside a chunk")});
  fw::append(blob, fw::ptcf_bank({big, fw::factory_ptcf("B1", {9})}));
  fw::Ptcf too_long = fw::factory_ptcf("L", {1});
  // 737 is one byte more than a slot holds. The buffer grows to 800 bytes so that the declared
  // length is available, and only the slot size rules the record out.
  too_long.declared = 737;
  fw::Bytes long_slot = fw::ptcf_slot(too_long);
  long_slot.resize(800, 0);
  fw::append(blob, long_slot);  // declares more than a slot: not a bank of its own either

  const auto banks = find_zd2_banks(blob);
  ASSERT_EQ(banks.size(), 2u);
  EXPECT_EQ(banks[0].start, bank1);
  ASSERT_EQ(banks[0].patches.size(), 3u);
  EXPECT_EQ(banks[0].patches[2].name, "A2");
  EXPECT_EQ(banks[0].patches[2].effect_ids, (std::vector<std::uint32_t>{0x102}));
  EXPECT_EQ(banks[1].start, bank2);
  ASSERT_EQ(banks[1].patches.size(), 2u);
  EXPECT_EQ(banks[1].patches[0].effect_ids.size(), 5u);
  EXPECT_EQ(banks[1].patches[1].name, "B1");

  // The run is read from exactly the given offset, without searching. From the second slot it
  // yields the two patches left, with offsets counted from the start of the blob. One byte off a
  // record, or at the end of the blob, the result is an empty run.
  const auto run = parse_zd2_bank_run(blob, bank1 + 736);
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[0].offset, bank1 + 736);
  EXPECT_EQ(run[1].patch.name, "A2");
  EXPECT_TRUE(parse_zd2_bank_run(blob, bank1 + 1).empty());
  EXPECT_TRUE(parse_zd2_bank_run(blob, blob.size()).empty());
  // A last slot cut short ends the run before it.
  const fw::Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(bank1 + 3 * 736 - 1));
  // The third slot has 735 bytes. Its 88-byte record is whole, yet it doesn't count, because a
  // slot must be present in full.
  EXPECT_EQ(parse_zd2_bank_run(cut, bank1).size(), 2u);
  EXPECT_TRUE(find_zd2_banks({}).empty());
}

TEST(EffectHash, AcceptsTwelveLowerCaseHexDigitsOnly) {
  const auto ok = parse_effect_hash("0123456789ab");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text(), "0123456789ab");
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0123456789AB", "\"0123456789AB\" is not the 12-hex content identity"},
      {"0123456789abc", "\"0123456789abc\" is not the 12-hex content identity"},
      {"", "\"\" is not the 12-hex content identity"},
      {"a\"b\\c\nd\x01", "\"a\\\"b\\\\c\\nd\\u{1}\" is not the 12-hex content identity"},
      {"0123456789a ", "\"0123456789a \" is not the 12-hex content identity"},
  };
  for (const Case& c : cases) {
    const auto r = parse_effect_hash(c.input);
    ASSERT_FALSE(r) << c.input;
    // The error is the message itself here, without the "parse error: " prefix that failed records
    // carry.
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace quimbo::formats
