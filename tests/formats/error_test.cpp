/*
 * Pins down the exact strings that the formats library builds for error messages, Latin-1 fields,
 * cleaned-up text, digests and hex output. The tests feed short literals to free functions and to
 * FormatError's named constructors and compare the whole result, so a changed prefix or letter
 * case shows up here. They share no state and can run in any order.
 */
#include "formats/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/text.hpp"

namespace qf = quimbo::formats;

namespace {

qf::Bytes bytes_of(const std::vector<std::uint8_t>& v) { return v; }

}  // namespace

TEST(FormatError, TextForms) {
  EXPECT_EQ(qf::FormatError::invalid_patch_frame("x").text(), "invalid patch frame: x");
  EXPECT_EQ(qf::FormatError::parse("ELF header truncated").text(), "parse error: ELF header truncated");
  EXPECT_EQ(qf::FormatError::invalid_image("y").text(), "invalid image: y");
  EXPECT_EQ(qf::FormatError::cannot_edit("patch", "slot 7 is empty").text(), "cannot edit patch: slot 7 is empty");
  EXPECT_EQ(qf::FormatError::unknown_format().text(), "unknown effect format (expected ZDL or ZD2)");
  EXPECT_EQ(qf::FormatError::cannot_edit("patch", "r").kind(), qf::FormatError::Kind::CannotEdit);
}

TEST(FormatError, WrappingKeepsTheInnerTextForm) {
  // The prefix goes in front of the inner error's full text, and the new Parse error then puts its
  // own "parse error: " before that, so the words appear twice.
  const auto outer = qf::wrap_error("ZD2 header: ", qf::FormatError::parse("ZD2 too short for a header"));
  EXPECT_EQ(outer.kind(), qf::FormatError::Kind::Parse);
  EXPECT_EQ(outer.text(), "parse error: ZD2 header: parse error: ZD2 too short for a header");
}

TEST(Latin1Field, StopsAtZeroOrMaximumAndMapsHighBytes) {
  const std::vector<std::uint8_t> full = {'1', '.', '1', '0', 'X'};
  EXPECT_EQ(qf::latin1_field(bytes_of(full), 0, 4), "1.10");  // the byte behind the field is not read
  // 0xE9 is U+00E9 in Latin-1 and becomes the two UTF-8 bytes C3 A9; the zero at index 2 ends the
  // field before 0x42.
  const std::vector<std::uint8_t> accent = {0x41, 0xE9, 0x00, 0x42};
  EXPECT_EQ(qf::latin1_field(bytes_of(accent), 0, 4), "A\xC3\xA9");
  const std::vector<std::uint8_t> empty = {0x00, 'A'};
  EXPECT_EQ(qf::latin1_field(bytes_of(empty), 0, 2), "");
  const std::vector<std::uint8_t> control = {0x01, ' ', 0x1F};
  EXPECT_EQ(qf::latin1_field(bytes_of(control), 0, 3), "\x01 \x1F");  // nothing trimmed
}

// A caller passing an offset or length beyond the slice gets the part inside it, never a read
// past its end.
TEST(Latin1Field, ClampsToTheSlice) {
  const std::vector<std::uint8_t> v = {'a', 'b', 'c'};
  EXPECT_EQ(qf::latin1_field(bytes_of(v), 1, 100), "bc");
  EXPECT_EQ(qf::latin1_field(bytes_of(v), 3, 4), "");
  EXPECT_EQ(qf::latin1_field(bytes_of(v), ~std::size_t{0}, ~std::size_t{0}), "");
  // 2 plus the largest size_t wraps round to 1, so an end worked out by plain addition would land
  // before the start; the one remaining byte must still come back.
  EXPECT_EQ(qf::latin1_field(bytes_of(v), 2, ~std::size_t{0}), "c");
}

TEST(TextCleanUps, PrintableAsciiAndWhiteSpace) {
  EXPECT_EQ(qf::printable_ascii_text("\x01\x02  \t"), "");
  EXPECT_EQ(qf::printable_ascii_text(" Phaser\x07 "), "Phaser");
  EXPECT_EQ(qf::printable_ascii_text("Caf\xC3\xA9 Noir"), "Caf Noir");  // multi-byte characters dropped whole
  // U+00A0 and U+3000 count as white space beside the tab, as do U+2003 and U+0085 in the next
  // case.
  EXPECT_EQ(qf::trim_white_space_end("Comp \xC2\xA0\xE3\x80\x80\t"), "Comp");
  EXPECT_EQ(qf::trim_white_space("\xE2\x80\x83 Comp  x \xC2\x85"), "Comp  x");
  EXPECT_EQ(qf::trim_white_space(" \t "), "");
  EXPECT_EQ(qf::trim_white_space_end("\xC3\xA9"), "\xC3\xA9");
}

TEST(ContentIdentity, FirstSixDigestBytes) {
  // Six digest bytes make twelve hex digits; empty input is valid and has a digest of its own.
  EXPECT_EQ(qf::content_sha256_hex({}), "e3b0c44298fc");
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(qf::content_sha256_hex(bytes_of(abc)), "ba7816bf8f01");
  EXPECT_EQ(qf::sha256_hex(bytes_of(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MessageStyle, HexAndTagForms) {
  EXPECT_EQ(qf::hex(0), "0x0");
  EXPECT_EQ(qf::hex(0x1F0), "0x1f0");
  EXPECT_EQ(qf::hex8(0x450), "0x00000450");
  const std::vector<std::uint8_t> tag = {0x00, 0x1F, 0x7F, 0x41};
  EXPECT_EQ(qf::tag_byte_list(bytes_of(tag)), "[00, 1f, 7f, 41]");
}
