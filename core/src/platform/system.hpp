#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::platform {

// The user's folders: Windows' known folders Profile, LocalAppData and
// RoamingAppData; on Linux $HOME, $XDG_DATA_HOME (or ~/.local/share) and
// $XDG_CONFIG_HOME (or ~/.config). nullopt when the folder cannot be found.
std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> local_data_folder();
std::optional<std::filesystem::path> roaming_data_folder();

// The computer's name (the physical DNS host name on Windows, gethostname on
// Linux); empty when it cannot be read.
std::string computer_name();

// "windows" or "linux": what the device-code start reports as "os".
const char* os_name();

}  // namespace corvane::platform
