// The skyloom program. The process arguments are not used.
//
// With a display the windows and the menu bar show on the screen and the
// user's input drives the application; without one it runs headless.
//
// An interrupt or termination request (Ctrl-C, a session ending) is the
// user's Quit: the command goes to the application on its main run loop, so
// open cameras are stopped and their preferences written as on the menu's
// Quit. A second request ends the process at once.
//
// Scripts on the same machine send it Apple events over the session bus
// (platform/appleevents/dbus/AEBusService.h).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "app/ApplicationStartup.h"
#include "platform/appleevents/dbus/AEBusService.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/hitoolbox/gtk/GtkBackend.h"

namespace {

void quitFromMainLoop(void*) {
  HICommand quit{};
  quit.commandID = kHICommandQuit;
  ProcessHICommand(&quit);
}

void watchForQuitRequests(CFRunLoopSourceRef quitSource, sigset_t requests) {
  int signal = 0;
  if (sigwait(&requests, &signal) != 0) return;
  CFRunLoopSourceSignal(quitSource);
  CFRunLoopWakeUp(CFRunLoopGetMain());
  if (sigwait(&requests, &signal) == 0) _exit(128 + signal);
}

}  // namespace

// Built with ThreadSanitizer: GLib (under GTK, pango and the session-bus
// service) hands memory between its own threads through locks of its own
// that the sanitizer cannot see, so the memory calls made from inside
// libraries built without it are not checked; their locks still count.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

int main() {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGINT);
  sigaddset(&requests, SIGTERM);
  sigaddset(&requests, SIGHUP);
  // Blocked here, so every thread started later leaves them to the watcher.
  pthread_sigmask(SIG_BLOCK, &requests, nullptr);

  CFRunLoopSourceContext context{};
  context.perform = quitFromMainLoop;
  CFRunLoopSourceRef quitSource = CFRunLoopSourceCreate(nullptr, 0, &context);
  if (quitSource) {
    CFRunLoopAddSource(CFRunLoopGetMain(), quitSource, kCFRunLoopCommonModes);
    std::thread(watchForQuitRequests, quitSource, requests).detach();
  }
  if (!skyloom::ui::gtk::AttachBackend()) fprintf(stderr, "skyloom: no display; running without windows\n");
  SkyloomStartAEBusService();
  const int result = myApplicationMain();
  SkyloomStopAEBusService();
  skyloom::ui::gtk::DetachBackend();
  return result;
}
