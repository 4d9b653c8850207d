// The native file choosers (GTK), modal on the UI thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quimbo::app {

struct FileFilter {
  const char* name;
  std::vector<const char*> extensions;
};

// One existing file; nothing when the dialog was cancelled or GTK cannot start.
std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter);
// Several existing files; empty when cancelled.
std::vector<std::filesystem::path> open_files_dialog(const FileFilter& filter);
// A file to write, starting from SUGGESTED as its name.
std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter, const std::string& suggested);

}  // namespace quimbo::app
