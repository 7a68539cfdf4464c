#pragma once
// The user's persistent environment variables, which every terminal started later
// inherits. Windows: the user variables (HKCU\Environment), changed through one
// powershell.exe run. Linux: one environment.d file of the user's, our stand-in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"

namespace corvane::platform {

// The value of a persistent user variable; nullopt when unset or unreadable.
std::optional<std::string> read_user_env_var(std::string_view name);

#ifdef _WIN32
// Runs powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command
// <script> without a window and with null standard input. A non-zero exit gives
// "setting user environment variables failed: " and the trimmed error output.
[[nodiscard]] Result<void> run_user_env_script(std::string_view script);

namespace detail {
// The program started by run_user_env_script: "powershell.exe" (found by the
// system's search) unless a test points it at a stand-in program. Empty restores it.
void set_powershell_program(std::wstring program);
}  // namespace detail
#else
// $XDG_CONFIG_HOME/environment.d/60-corvane-connect.conf ($HOME/.config when unset).
std::filesystem::path user_env_file();
#endif

// One line of an environment.d file: an assignment, or a line kept as it is
// (comments, blank lines, anything not read as an assignment).
struct EnvLine {
  std::string raw;                  // the line's text when it is not an assignment
  std::optional<std::string> name;  // set for an assignment
  std::string value;                // the assignment's value, unquoted
  bool operator==(const EnvLine&) const = default;
};

// The file's lines. Values come back as written by render_env_lines, and ordinary
// hand-written forms (bare, single- or double-quoted) are read too.
std::vector<EnvLine> parse_env_lines(std::string_view text);
// Assignments as NAME="value" with \, ", ` and $ escaped, so that they read back
// verbatim; other lines as they were. Every line ends with a line feed. No
// assignment is written after a kept line that is neither blank nor a comment (an
// unclosed quote there would take it in): from the first such line on, the
// assignments come first.
std::string render_env_lines(const std::vector<EnvLine>& lines);
// The value written for an assignment: double-quoted, escaped as above.
std::string env_quote(std::string_view value);

// One command line from arguments by the rules Windows programs read it back with
// (CommandLineToArgvW): an argument with white space or quotes, or an empty one, is
// quoted; backslashes are doubled only before a quote.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace corvane::platform
