// The error type of every reader of the pedal maker's formats.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quimbo::formats {

// A reader's failure. The user sees only text(); nothing else looks inside it.
class FormatError {
 public:
  enum class Kind : std::uint8_t { InvalidPatchFrame, Parse, InvalidImage, CannotEdit, UnknownFormat };

  static FormatError invalid_patch_frame(std::string message);
  static FormatError parse(std::string message);
  static FormatError invalid_image(std::string message);
  // "cannot edit WHAT: REASON"
  static FormatError cannot_edit(std::string what, std::string reason);
  static FormatError unknown_format();

  Kind kind() const { return kind_; }
  // The payload text: the message of InvalidPatchFrame, Parse and InvalidImage, the reason of
  // CannotEdit, empty for UnknownFormat.
  const std::string& message() const { return message_; }
  // The thing named by CannotEdit; empty otherwise.
  const std::string& what() const { return what_; }
  // The one text form the user sees, e.g. "parse error: ELF header truncated".
  std::string text() const;

  bool operator==(const FormatError&) const = default;

 private:
  FormatError(Kind kind, std::string what, std::string message)
      : kind_(kind), what_(std::move(what)), message_(std::move(message)) {}
  Kind kind_;
  std::string what_;
  std::string message_;
};

template <class T>
using FormatResult = std::expected<T, FormatError>;

// Shorthand for the readers: an unexpected Parse error with MESSAGE.
inline std::unexpected<FormatError> parse_error(std::string message) {
  return std::unexpected(FormatError::parse(std::move(message)));
}
// A Parse error whose message is CONTEXT followed by the complete text form of INNER, as the
// readers that wrap another reader report it ("ZD2 header: parse error: ...").
FormatError wrap_error(std::string_view context, const FormatError& inner);

}  // namespace quimbo::formats
