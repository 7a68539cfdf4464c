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

// One line of an environment.d file: an assignment (which may go on over more
// lines inside quotes), or a line kept as it is (comments, blank lines, anything
// not read as an assignment).
struct EnvLine {
  // The text as it stands in the file, without the final line break (an
  // assignment's inner line breaks included); empty for an assignment that is to be
  // written from its name and value.
  std::string raw;
  std::optional<std::string> name;  // set for an assignment
  std::string value;                // the assignment's value, unquoted
  bool operator==(const EnvLine&) const = default;
};

// The file's lines. Values come back as written by render_env_lines, and ordinary
// hand-written forms (bare, single- or double-quoted) are read too.
std::vector<EnvLine> parse_env_lines(std::string_view text);
// The lines in their order, each ended by a line feed: the text as it stood when it
// has one, else NAME="value" with \, ", ` and $ escaped, so that it reads back
// verbatim.
std::string render_env_lines(const std::vector<EnvLine>& lines);
// Whether the rendered lines read back as the same lines: each with its text (or,
// for an assignment to be written, its name and value), none joined to another.
// A line that does not read as an assignment, such as one whose quote never closes,
// can pair its quote with one further down, so a change below it may change what
// it and the lines after it mean; this tells.
bool env_lines_read_back(const std::vector<EnvLine>& lines);
// A line kept as it is that is neither blank nor a comment: text that did not read
// as an assignment. Its open quote, if any, pairs with the next quote in the file
// (for this reader and for the session's), so nothing should be added after it.
bool is_unreadable_env_line(const EnvLine& line);
// The value written for an assignment: double-quoted, escaped as above.
std::string env_quote(std::string_view value);

// One command line from arguments by the rules Windows programs read it back with
// (CommandLineToArgvW): an argument with white space or quotes, or an empty one, is
// quoted; backslashes are doubled only before a quote.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace corvane::platform
