// The skyloom program. The process arguments are not used.
//
// With a display the windows and the menu bar show on the screen and the
// user's input drives the application; without one it runs headless.
//
// An interrupt or termination request (Ctrl-C, a session ending) is the
// user's Quit, also while a dialog waits for an answer; a second request
// ends the process at once.
#include <cstdio>

#include "app/ApplicationStartup.h"
#include "app/QuitRequests.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"

int main() {
  // First, so that every thread started later leaves the requests to it.
  myWatchForQuitRequests();
  if (!skyloom::ui::gtk::AttachBackend()) fprintf(stderr, "skyloom: no display; running without windows\n");
  const int result = myApplicationMain();
  skyloom::ui::gtk::DetachBackend();
  return result;
}
