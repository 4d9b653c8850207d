// The content store and a plain import job for the window, until the import worker with its
// progress stages joins the application: one thread per job that imports the chosen archives
// into the store, then reads the store's pool and hands the library back.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "wip/services.hpp"

namespace quimbo::wip {

// open_or_recover_store: a store whose index cannot be read is moved aside, never deleted.
std::expected<StoreHandle, std::string> open_content_store(const std::filesystem::path& folder);

std::unique_ptr<ImportJob> start_store_import(ImportRequest request);

}  // namespace quimbo::wip
