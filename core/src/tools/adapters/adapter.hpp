#pragma once
// The interface every supported coding tool is reached through, and the small
// records that pass between an adapter and the connect logic.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"
#include "shared/model_family.hpp"

namespace corvane {

// The user's folders, found once at start-up and only read afterwards.
struct UserDirs {
  std::filesystem::path home;                         // the user's profile (home) folder
  std::optional<std::filesystem::path> local_data;    // local application data, when known
  std::optional<std::filesystem::path> roaming_data;  // roaming application data, when known
};

// One assignment of a user environment variable.
struct EnvVar {
  std::string name;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};

// What a new terminal needs to run the tool against the relay: the assignments,
// applied in list order.
struct LaunchSpec {
  std::vector<EnvVar> env;
  bool operator==(const LaunchSpec&) const = default;
};

// What a tool is pointed at. Borrowed texts: they live as long as the connect call.
struct ConnectParams {
  std::string_view base_url;     // the relay's base URL on the loopback address
  std::string_view token;        // the relay's local token
  std::string_view model;        // slug of the chosen model
  std::string_view small_model;  // slug of the cheaper companion model
};

// A tool. Adapters hold no state: everything comes from the arguments, the process
// environment and the file system at the time of the call. Operations without work
// for a tool keep the defaults, which answer at once without touching anything.
// id(), name() and command() give texts of static storage: the snapshot keeps them
// after the adapter is gone.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // 1. The tool id, stored as a connection's tool and sent to and from the page.
  virtual std::string_view id() const = 0;
  // 2. Display name.
  virtual std::string_view name() const = 0;
  // 3. The preferred model family.
  virtual ModelFamily family() const = 0;
  // 4. The executable's base name, what the user types in a terminal.
  virtual std::string_view command() const = 0;
  // 5. Executables to test besides the search folders.
  virtual std::vector<std::filesystem::path> extra_paths(const UserDirs&) const { return {}; }
  // 6. The variables of a connection; used only when own_home() is false.
  virtual LaunchSpec launch_spec(const ConnectParams&) const { return {}; }
  // 7. True when new terminals run the tool from a home folder of the app's own.
  virtual bool own_home() const = 0;
  // 8. Writes the own home and gives the variables; used only when own_home() is true.
  [[nodiscard]] virtual Result<LaunchSpec> prepare_own_home(const UserDirs&,
                                                            const ConnectParams&) const {
    return make_error(ErrorKind::other, "this tool has no home folder of its own");
  }
  // 9. Prepares the user's own tool home; used only when own_home() is false.
  [[nodiscard]] virtual Result<void> configure_user_home(const UserDirs&,
                                                         std::string_view /*base_url*/) const {
    return {};
  }
  // 10. Removes the app's files for this tool.
  [[nodiscard]] virtual Result<void> clean_up(const UserDirs&) const { return {}; }
  // 11. True when the app's configuration for this tool is present.
  virtual bool is_configured(const UserDirs&) const { return false; }
  // 12. Settings of the user's own that override the connection.
  virtual std::vector<std::string> conflicts(const UserDirs&) const { return {}; }
};

using AdapterPtr = std::unique_ptr<Adapter>;

}  // namespace corvane
