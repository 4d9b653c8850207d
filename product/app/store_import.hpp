// Opening the content store for the window.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/services.hpp"

namespace quimbo::app {

// open_or_recover_store: a store whose index cannot be read is moved aside, never deleted.
std::expected<StoreHandle, std::string> open_content_store(const std::filesystem::path& folder);

}  // namespace quimbo::app
