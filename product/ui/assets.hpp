// The data compiled into the program: the two DINish cuts and the built-in images.
#pragma once

#include <cstddef>
#include <span>

namespace quimbo::assets {
extern const unsigned char dinish_medium_ttf[];
extern const std::size_t dinish_medium_ttf_size;
extern const unsigned char dinish_bold_ttf[];
extern const std::size_t dinish_bold_ttf_size;
extern const unsigned char qic1_image[];  // the window icon: "QIC1", 128 x 128, alpha, shade
extern const std::size_t qic1_image_size;
extern const unsigned char qwm1_image[];  // the wordmark: "QWM1", 200 x 64 coverage bytes
extern const std::size_t qwm1_image_size;
}  // namespace quimbo::assets

namespace quimbo::ui {
inline std::span<const unsigned char> dinish_medium() { return {assets::dinish_medium_ttf, assets::dinish_medium_ttf_size}; }
inline std::span<const unsigned char> dinish_bold() { return {assets::dinish_bold_ttf, assets::dinish_bold_ttf_size}; }
inline std::span<const unsigned char> qic1() { return {assets::qic1_image, assets::qic1_image_size}; }
inline std::span<const unsigned char> qwm1() { return {assets::qwm1_image, assets::qwm1_image_size}; }
}  // namespace quimbo::ui
