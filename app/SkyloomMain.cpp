// The skyloom program. The process arguments are not used.
//
// With a display the windows and the menu bar show on the screen and the
// user's input drives the application; without one it runs headless.
//
// An interrupt or termination request (Ctrl-C, a session ending) is the
// user's Quit, also while a dialog waits for an answer; a second request
// ends the process at once.
//
// Scripts on the same machine send it Apple events over the session bus
// (platform/appleevents/dbus/AEBusService.h).
#include <cstdio>

#include "app/ApplicationStartup.h"
#include "app/QuitRequests.h"
#include "platform/appleevents/dbus/AEBusService.h"
#include "platform/coreservices/CNumericLocale.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"

// Built with ThreadSanitizer: GLib (under GTK, pango and the session-bus
// service) hands memory between its own threads through locks of its own
// that the sanitizer cannot see, so the memory calls made from inside
// libraries built without it are not checked; their locks still count.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

int main() {
  // The user's language and character set, numbers in the C form: the same
  // with a display or without one, before any thread can read the locale.
  SkyloomUseUserLocaleWithCNumbers();
  // Before any thread starts, so that every thread started later leaves the
  // requests to it.
  myWatchForQuitRequests();
  if (!skyloom::ui::gtk::AttachBackend()) fprintf(stderr, "skyloom: no display; running without windows\n");
  SkyloomStartAEBusService();
  const int result = myApplicationMain();
  SkyloomStopAEBusService();
  skyloom::ui::gtk::DetachBackend();
  return result;
}
