// The user's data home on Linux: where the application keeps its per-user
// folder (in place of the local application-data folder of other systems).
//
//   auto home = kiv::os::user_data_home();   // $XDG_DATA_HOME, else $HOME/.local/share
//   if (!home) show(home.error());           // "HOME env var not found"
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kiv::os {

// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share.
// Fails with "HOME env var not found" when neither gives a usable value
// (unset, empty, relative, or not valid UTF-8). Nothing is created.
std::expected<std::filesystem::path, std::string> user_data_home();

// $XDG_CACHE_HOME when it is set to an absolute path, else $HOME/.cache; the
// same failure as user_data_home. Nothing is created.
std::expected<std::filesystem::path, std::string> user_cache_home();

}  // namespace kiv::os
