#pragma once
// The environment of the session's systemd user manager, which every program that
// the session starts from then on gets (terminals, and programs started over D-Bus):
// the Linux counterpart of a change of the Windows user variables reaching programs
// started afterwards. The environment.d file is what the manager reads when the next
// session starts; this tells the one already running.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/userenv.hpp"

namespace corvane::platform {

// How long one call to the manager may take before it counts as not answering.
inline constexpr std::chrono::milliseconds kSessionManagerTimeout{1000};

// Takes `unset` out of the manager's environment, then sets `set` (name, value) in
// it, through org.freedesktop.systemd1.Manager's UnsetEnvironment and SetEnvironment
// on the session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). With no
// bus, or no manager on it, nothing happens and nothing fails: the file alone stands
// until the next login. True when the manager took every call that was needed.
bool update_session_manager_env(const std::vector<std::string>& unset,
                                const std::vector<std::pair<std::string, std::string>>& set,
                                std::chrono::milliseconds timeout = kSessionManagerTimeout);

// After the environment.d file went from `before` to `after` (its lines; no file is
// no lines): every variable that the file now sets is set in the manager, and every
// one that it set before and sets no more is taken out, read as the file is read (the
// last assignment of a name wins, an empty value sets nothing).
bool sync_session_manager_env(const std::vector<EnvLine>& before, const std::vector<EnvLine>& after,
                              std::chrono::milliseconds timeout = kSessionManagerTimeout);

}  // namespace corvane::platform
