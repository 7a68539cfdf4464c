#pragma once
// The user's persistent environment variables, which every terminal started later
// inherits. Windows: the user variables (HKCU\Environment), changed through one
// powershell.exe run. Linux: one environment.d file of the user's, our stand-in.

#include <filesystem>
#include <functional>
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

// One piece of an environment.d file as systemd's environment.d generator reads it:
// an assignment, which may go on over more lines (quotes, a backslash before the
// line break), or text that sets nothing (comments, blank lines, lines systemd
// ignores: no "=", a name it does not take, an empty value, bytes that are not
// UTF-8).
struct EnvLine {
  // The text as it stands in the file, its line break included (the last piece of a
  // file that does not end in one has none); empty for an assignment that is to be
  // written from its name and value.
  std::string raw;
  std::optional<std::string> name;  // set for an assignment systemd takes
  std::string value;                // its value as systemd gives it: unquoted, expanded
  bool operator==(const EnvLine&) const = default;
};

// The value of a variable from outside the file, for `$` expansion; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// This process's environment: what the generator falls back on, in the same session.
std::optional<std::string> process_env_lookup(std::string_view name);

// The file's pieces in their order, read with systemd's environment-file grammar
// (quotes, backslashes, comments, CR as a line break) and `$` expansion against the
// assignments above and then `outside`.
std::vector<EnvLine> parse_env_lines(std::string_view text, const EnvLookup& outside);
std::vector<EnvLine> parse_env_lines(std::string_view text);
// The pieces in their order: the text as it stood when it has one, else
// NAME="value" on a line of its own, quoted by env_quote.
std::string render_env_lines(const std::vector<EnvLine>& lines);
// Whether the rendered pieces read back as the same pieces, each with its text and
// its reading (for one to be written, its name and value): false when a change would
// join a piece to another (an open quote, a backslash at a line's end) or alter what
// one of them gives.
bool env_lines_read_back(const std::vector<EnvLine>& lines,
                         const EnvLookup& outside = process_env_lookup);
// The value written for an assignment, so that systemd reads it back exactly:
// double-quoted, with \, " and ` escaped and every $ doubled (systemd expands $ even
// inside quotes and after a backslash; "$$" gives one "$").
std::string env_quote(std::string_view value);

// One command line from arguments by the rules Windows programs read it back with
// (CommandLineToArgvW): an argument with white space or quotes, or an empty one, is
// quoted; backslashes are doubled only before a quote.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace corvane::platform
