// The one error value of import, store and pool operations: a finished sentence for the user.
// Nobody branches on it; callers pass it on, put its text behind a prefix naming the item, or
// show it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace quimbo::import {

class EffectLoadError {
 public:
  enum class Kind : std::uint8_t { Other };

  // An error whose text form is exactly MESSAGE (no prefix, no full stop, no line end).
  static EffectLoadError other(std::string message) { return EffectLoadError(std::move(message)); }

  Kind kind() const { return Kind::Other; }
  const std::string& text() const { return message_; }
  // Takes the text over, ending the error.
  std::string take_text() && { return std::move(message_); }

  bool operator==(const EffectLoadError&) const = default;

 private:
  explicit EffectLoadError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

template <class T>
using LoadResult = std::expected<T, EffectLoadError>;

inline std::unexpected<EffectLoadError> load_error(std::string message) {
  return std::unexpected(EffectLoadError::other(std::move(message)));
}

}  // namespace quimbo::import
