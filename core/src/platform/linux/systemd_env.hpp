#pragma once
// The environment of the session's systemd user manager, which every program that
// the session starts from then on gets (terminals, and programs started over D-Bus):
// the Linux counterpart of a change of the Windows user variables reaching programs
// started afterwards. The environment.d file is what the manager reads when the next
// session starts; this tells the one already running.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The whole exchange with the manager for one change, connecting to the bus
// included: past it the manager counts as not answering and the file alone stands.
inline constexpr std::chrono::milliseconds kSessionManagerTimeout{2000};

// One change of the environment.d file, as far as the program's own variables go.
struct SessionEnvChange {
  // The tool variables the program set, before and after (its list, in order).
  std::vector<std::string> list_before, list_after;
  // Every variable the program wrote into the file (the tool variables, the saved
  // previous values, the list), with the value systemd reads for it, before and after.
  std::map<std::string, std::string> ours_before, ours_after;
  // The tool variables that the user's own lines set once the program's are gone or
  // taken back, with what systemd reads for them: the manager gets them from the
  // files, never from the program.
  std::map<std::string, std::string> users_after;
};

// The names of a list of the program's ("A;B"), empty ones left out.
std::vector<std::string> split_var_list(std::string_view list);

// A variable of the manager's environment; nullopt when it has none.
using ManagerEnv = std::map<std::string, std::string>;

// What the manager is to be told, from its environment before the change.
struct ManagerUpdate {
  std::vector<std::string> unset;                // names
  std::vector<std::string> set;                  // NAME=value
  bool operator==(const ManagerUpdate&) const = default;
};
// Only the program's own variables are named: the tool variables of the change take
// the program's values, and each saves beside it, as its previous value, what the
// session had for it from elsewhere (another file of the user's, a value set into the
// running manager) when that differs from the user's line in the file; a tool
// variable the change gives up gets that saved value back, or is unset so that the
// files decide. Nothing the manager already holds is sent again.
ManagerUpdate plan_manager_update(const SessionEnvChange& change, const ManagerEnv& manager);

// Hands the change to the one thread that talks to the manager and returns at once,
// so that no caller waits for a bus that does not answer. The changes are taken in
// order; each is the one exchange on the session bus ($DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus) with org.freedesktop.systemd1: read its environment,
// UnsetAndSetEnvironment, and a Reload when a name that was unset is still there (a
// login put it there from the file, and only the generators, run again, take it
// away), all within `total`. With no bus or no manager nothing happens and nothing
// fails: the file alone stands until the next login.
void queue_session_manager_update(SessionEnvChange change,
                                  std::chrono::milliseconds total = kSessionManagerTimeout);

// The same exchange, run by the caller; false when the manager was not reached or
// did not take every call in time.
bool update_session_manager(const SessionEnvChange& change,
                            std::chrono::milliseconds total = kSessionManagerTimeout);

// Waits until every queued change has been taken or given up; false when `limit`
// ran out first. The program also waits for them (within their time) when it exits.
bool wait_for_session_manager(std::chrono::milliseconds limit);

}  // namespace corvane::platform
