// Running work on the GLib main context (the interface thread) from any
// thread: the web view and GTK may only be touched there.
#pragma once

#include <functional>

namespace vantle::desktop {

// Queues `fn` to run on the default main context, after whatever is already
// queued; never runs it inline, also when called on the main thread.
void post_to_main(std::move_only_function<void()> fn);

}  // namespace vantle::desktop
