#include "main_thread.hpp"

namespace corvane::gtk {

bool MainThread::wake() {
  // Always through the loop: g_main_context_invoke would run the task right here whenever
  // this thread manages to acquire the context, i.e. before or after the main loop runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::on_idle, this, nullptr);
  return true;
}

gboolean MainThread::on_idle(gpointer self) {
  static_cast<MainThread*>(self)->run_one();
  return G_SOURCE_REMOVE;
}

}  // namespace corvane::gtk
