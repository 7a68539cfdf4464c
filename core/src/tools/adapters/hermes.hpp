#pragma once
// Hermes Agent runs from a home of the app's own (HERMES_HOME) whose config.yaml
// carries over the user's ordinary sections, without lines that look like secrets,
// and sends the agent to the relay. The user's file is copied entry by entry; where
// the build has a YAML parser, the result is checked with it before it is written,
// and where it has none, sections in forms the line rule cannot judge stay behind.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/adapters/adapter.hpp"

namespace corvane {

class HermesAdapter final : public Adapter {
 public:
  std::string_view id() const override { return "hermes"; }
  std::string_view name() const override { return "Hermes Agent"; }
  ModelFamily family() const override { return ModelFamily::any; }
  std::string_view command() const override { return "hermes"; }
  // The installer's two places under the default Hermes home.
  std::vector<std::filesystem::path> extra_paths(const UserDirs& dirs) const override;
  bool own_home() const override { return true; }
  // Writes config.yaml and .env, mirrors SOUL.md, seeds the memory files once and
  // gives HERMES_HOME.
  [[nodiscard]] Result<LaunchSpec> prepare_own_home(const UserDirs& dirs,
                                                    const ConnectParams& params) const override;
  // Takes the marked block out of the default Hermes home's config.yaml (and deletes
  // backup copies the cleaned file makes redundant), then removes the own home's
  // config.yaml, .env and SOUL.md.
  [[nodiscard]] Result<void> clean_up(const UserDirs& dirs) const override;
  // True when the default home's config.yaml holds the marked block or the own
  // home's config.yaml exists.
  bool is_configured(const UserDirs& dirs) const override;
};

// Where Hermes Agent keeps the user's settings when HERMES_HOME does not say:
// on Windows the local application-data folder + "hermes" (home + ".hermes" when
// that folder is unknown), elsewhere home + ".hermes".
std::filesystem::path hermes_default_home(const UserDirs& dirs);

// The own config.yaml for the user's config.yaml text (already read as UTF-8).
std::string hermes_config_text(std::string_view user_config, const ConnectParams& params);

namespace detail {
// The lines of the top-level section `key`: from its "key:" line in the first
// column (the last one, as the agent reads a key given twice) to the last indented
// line that follows it, blank lines at the end left
// out; nullopt when the text has no such line. A value quoted across lines, a flow
// collection across lines and a block scalar take in the lines they cover, in any
// column: such a line neither starts nor ends a section.
std::optional<std::string_view> yaml_section(std::string_view text, std::string_view key);
// Whether a line sets a key that names a secret (api_key, token, password, ...)
// to a value; commented-out and quoted keys count too.
bool is_secret_line(std::string_view line);

struct CopiedSection {
  std::string_view key;
  std::string text;  // the lines copied, ending with a line break
};
// The check of the copy before it is written. Where the build has a YAML parser, it
// reads the file as it would be, and every section is left out that cannot be read
// there, reads as something other than the user's section (keys of its own at the
// top, the model section swallowed) or still sets a key that names a secret (in a
// form the line rule does not see: flow mappings, explicit, tagged or escaped keys).
// A build without a parser leaves out every section that holds such a form.
void drop_unsafe_sections(std::string_view header, std::vector<CopiedSection>& sections,
                          std::string_view model);
// Whether a copied section holds a form the line rule cannot judge: a flow
// collection, an explicit or quoted key, a tag, an anchor, an alias, or a quoted
// value that never closes.
bool holds_unjudged_form(std::string_view section);
// A text as a double-quoted YAML scalar that stays on its line.
std::string yaml_quote(std::string_view text);
}  // namespace detail

}  // namespace corvane
