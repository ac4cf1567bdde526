// Main-context posting through an idle source.
#include "main_thread.hpp"

#include <glib.h>

namespace vantle::desktop {

// Moves the callable to the heap because GLib carries only a raw pointer; the idle callback runs
// it once, and the destroy notify then deletes it.
void post_to_main(std::move_only_function<void()> fn) {
  auto* boxed = new std::move_only_function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::move_only_function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

}  // namespace vantle::desktop
