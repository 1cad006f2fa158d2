// The user's custom reference voices, one file per voice in <data>/voices,
// named "<id>.wav". The interface keeps the metadata; the host only saves,
// loads and deletes the bytes. Texts are French, except "invalid_voice_id".
//
//   auto path = kiv::save_custom_voice("abc123", bytes);   // <data>/voices/abc123.wav
//   auto bytes = kiv::load_custom_voice("abc123");
//   kiv::delete_custom_voice("abc123");                    // a missing file is fine
//
// The page reads a voice without its bytes crossing the command bridge: it
// asks for the voice's address on the application's scheme and fetches it;
// the shell streams the file from there.
//
//   auto address = kiv::custom_voice_address("abc123");   // kiv://localhost/voices/abc123.wav
//   auto file = kiv::voice_file_of_request("/voices/abc123.wav");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// The voice's address on the application's scheme, once its file is known to
// be a readable file; else the text load_custom_voice would fail with.
std::expected<std::string, std::string> custom_voice_address(std::string_view id);

// The voice file a request path of the scheme names ("/voices/<id>.wav"), or
// the failure for a bad id; nothing when the path is not under "/voices/".
std::optional<std::expected<std::filesystem::path, std::string>> voice_file_of_request(std::string_view request_path);

}  // namespace kiv
