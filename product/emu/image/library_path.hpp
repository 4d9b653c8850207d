// Where a ZDL effect's common library lies in a folder tree laid out as the pedal maker ships
// the modules: CMN_BASS.ZDL beside the bass builds, CMN_DRV.ZDL beside the others, either in
// the module's own folder or in one of its parents.
#pragma once

#include <filesystem>
#include <optional>

namespace quimbo::emu {

inline constexpr const char* kCommonLibrary = "CMN_DRV.ZDL";
inline constexpr const char* kBassCommonLibrary = "CMN_BASS.ZDL";

// True for the two common libraries themselves (they load without a library).
bool is_common_library(const std::filesystem::path& module);

// The nearest folder, from the module's own upward, that holds CMN_BASS.ZDL or CMN_DRV.ZDL
// gives the library (CMN_BASS.ZDL when it holds both). None for a ZD2 module, a common library
// or a tree without one.
std::optional<std::filesystem::path> common_library_for(const std::filesystem::path& module);

}  // namespace quimbo::emu
