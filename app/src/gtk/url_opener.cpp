/*
 * Checks that a string is an absolute http or https address with a host, then hands it to GIO's
 * default handler for its scheme; open_web_address refuses whatever the check rejects and turns a
 * failed launch into an error with GIO's message.
 */
#include "url_opener.hpp"

#include <gio/gio.h>

namespace corvane::gtk {

bool is_web_address(std::string_view url) {
  std::string text(url);
  // Control characters and blanks would be cut or read differently by the handler.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // Only absolute addresses parse here, so "example.com" without a scheme fails.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const char* host = g_uri_get_host(uri);
  bool ok = (g_ascii_strcasecmp(scheme.c_str(), "http") == 0 ||
             g_ascii_strcasecmp(scheme.c_str(), "https") == 0) &&
            host && *host;
  g_uri_unref(uri);
  return ok;
}

Result<void> open_web_address(const std::string& url) {
  if (!is_web_address(url)) {
    return make_error(ErrorKind::invalid_input, "not an http or https address");
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string msg =
        std::string("cannot open the browser: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return make_error(ErrorKind::other, msg);
  }
  return {};
}

}  // namespace corvane::gtk
