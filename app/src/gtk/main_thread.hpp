#pragma once
// The main-thread dispatcher on the GTK main loop: each queued task wakes the loop with
// an idle source of its own.

#include <glib.h>

#include "main_dispatcher.hpp"

namespace corvane::gtk {

class MainThread final : public MainDispatcher {
 public:
  MainThread() = default;  // on the main thread

 private:
  bool wake() override;
  static gboolean on_idle(gpointer self);
};

}  // namespace corvane::gtk
