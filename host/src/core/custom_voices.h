// The user's custom reference voices, one file per voice in <data>/voices,
// named "<id>.wav". The interface keeps the metadata; the host only saves,
// loads and deletes the bytes. Texts are French, except "invalid_voice_id".
//
//   auto path = kiv::save_custom_voice("abc123", bytes);   // <data>/voices/abc123.wav
//   auto bytes = kiv::load_custom_voice("abc123");
//   kiv::delete_custom_voice("abc123");                    // a missing file is fine
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

inline constexpr std::string_view INVALID_VOICE_ID = "invalid_voice_id";

// 1 to 64 ASCII letters and digits, nothing else.
bool is_valid_voice_id(std::string_view id);

// <data>/voices/<id>.wav, "invalid_voice_id", or the data folder's failure.
std::expected<std::filesystem::path, std::string> voice_file_path(std::string_view id);

std::expected<std::string, std::string> save_custom_voice(std::string_view id, std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> load_custom_voice(std::string_view id);
std::expected<void, std::string> delete_custom_voice(std::string_view id);

}  // namespace kiv
