/*
 * Builds the GTK shell's configuration: each embedded PNG icon is decoded into a GDK image through
 * a pixbuf loader, the images are sorted by width, and the page's entry file must be among the
 * embedded files. build_config_on_thread runs that same build on a joined pthread and hands back
 * its result. is_command and Capability serve the bridge's checks against the compiled-in command
 * list and the window pattern.
 */
#include "config.hpp"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "assets.hpp"

namespace corvane::gtk {

bool Capability::matches_window(std::string_view label) const {
  // GLib glob matching, where '*' and '?' are wildcards, so the default pattern "main" accepts
  // only the label main; the label is copied to get a NUL-terminated string.
  return g_pattern_match_simple(window_pattern.c_str(), std::string(label).c_str());
}

bool is_command(std::string_view name) {
  for (std::string_view c : kCommands) {
    if (c == name) return true;
  }
  return false;
}

namespace {

// On any failure the GError and the loader are freed before returning; on success the pixbuf gets
// its own reference, because the loader owns the one it returns and is released here.
Result<PixbufPtr> decode_png(const EmbeddedFile& f) {
  auto bytes = file_contents(f);
  if (!bytes) return bytes.error();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return make_error(ErrorKind::other, "no PNG loader");
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                    bytes->size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string msg = "icon " + std::string(f.path) + ": " + (err ? err->message : "unreadable");
    if (err) g_error_free(err);
    g_object_unref(loader);
    return make_error(ErrorKind::parse, msg);
  }
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  PixbufPtr out(pix ? GDK_PIXBUF(g_object_ref(pix)) : nullptr);
  g_object_unref(loader);
  if (!out) return make_error(ErrorKind::parse, "icon " + std::string(f.path) + " is empty");
  return out;
}

}  // namespace

Result<std::unique_ptr<AppConfig>> build_config() {
  auto cfg = std::make_unique<AppConfig>();
  for (const EmbeddedFile& f : icon_files()) {
    auto pix = decode_png(f);
    if (!pix) return pix.error();
    cfg->icons.push_back(std::move(*pix));
  }
  // Sorting by width gives the smallest-first order that AppConfig::icons promises, e.g. 16, 32,
  // 128, whatever order icon_files lists them in.
  std::sort(cfg->icons.begin(), cfg->icons.end(), [](const PixbufPtr& a, const PixbufPtr& b) {
    return gdk_pixbuf_get_width(a.get()) < gdk_pixbuf_get_width(b.get());
  });
  if (!find_page_file(cfg->window.entry)) {
    return make_error(ErrorKind::other,
                      "the page's entry " + cfg->window.entry + " is not embedded");
  }
  return cfg;
}

namespace {

struct ThreadJob {
  // Starts as an error, so the job holds a failure until build_config assigns a result.
  Result<std::unique_ptr<AppConfig>> result = make_error(ErrorKind::other, "not built");
};

void* config_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // An exception must not leave the thread function, so it is turned into an error result instead.
  try {
    job->result = build_config();
  } catch (const std::exception& e) {
    job->result = make_error(ErrorKind::other, e.what());
  }
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<AppConfig>> build_config_on_thread() {
  constexpr size_t kStack = 8 * 1024 * 1024;
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return make_error(ErrorKind::other, std::string("configuration thread: ") + std::strerror(rc));
  }
  ThreadJob job;
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kStack);
  if (rc == 0) rc = pthread_create(&thread, &attr, config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return make_error(ErrorKind::other,
                      std::string("cannot start the configuration thread: ") + std::strerror(rc));
  }
  // Joining makes the call synchronous, and job outlives every write the thread makes to it.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace corvane::gtk
