/*
 * Builds the readers' errors and turns them into the text the user sees. Construction goes through
 * the named functions, which leave the fields a kind does not use empty; text() adds the prefix
 * for the kind only when asked.
 */
#include "formats/error.hpp"

namespace quimbo::formats {

FormatError FormatError::invalid_patch_frame(std::string message) {
  return FormatError(Kind::InvalidPatchFrame, {}, std::move(message));
}
FormatError FormatError::parse(std::string message) { return FormatError(Kind::Parse, {}, std::move(message)); }
FormatError FormatError::invalid_image(std::string message) {
  return FormatError(Kind::InvalidImage, {}, std::move(message));
}
FormatError FormatError::cannot_edit(std::string what, std::string reason) {
  return FormatError(Kind::CannotEdit, std::move(what), std::move(reason));
}
FormatError FormatError::unknown_format() { return FormatError(Kind::UnknownFormat, {}, {}); }

std::string FormatError::text() const {
  switch (kind_) {
    case Kind::InvalidPatchFrame: return "invalid patch frame: " + message_;
    case Kind::Parse: return "parse error: " + message_;
    case Kind::InvalidImage: return "invalid image: " + message_;
    case Kind::CannotEdit: return "cannot edit " + what_ + ": " + message_;
    case Kind::UnknownFormat: return "unknown effect format (expected ZDL or ZD2)";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

// The inner kind survives only as words, and CONTEXT must bring its own separator: "ZD2 header: "
// does.
FormatError wrap_error(std::string_view context, const FormatError& inner) {
  std::string message(context);
  message += inner.text();
  return FormatError::parse(std::move(message));
}

}  // namespace quimbo::formats
