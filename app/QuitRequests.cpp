#include "app/QuitRequests.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/hitoolbox/HIToolbox.h"

namespace {

// Runs on the main run loop, whatever loop is running it.
void quitFromMainLoop(void*) { SkyloomRequestApplicationQuit(); }

void watch(CFRunLoopSourceRef quitSource, sigset_t requests) {
  int signal = 0;
  if (sigwait(&requests, &signal) != 0) return;
  CFRunLoopSourceSignal(quitSource);
  CFRunLoopWakeUp(CFRunLoopGetMain());
  if (sigwait(&requests, &signal) == 0) _exit(128 + signal);
}

}  // namespace

bool myWatchForQuitRequests() {
  static const bool watching = [] {
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGINT);
    sigaddset(&requests, SIGTERM);
    sigaddset(&requests, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &requests, nullptr);
    CFRunLoopSourceContext context{};
    context.perform = quitFromMainLoop;
    CFRunLoopSourceRef quitSource = CFRunLoopSourceCreate(nullptr, 0, &context);
    if (!quitSource) return false;
    CFRunLoopAddSource(CFRunLoopGetMain(), quitSource, kCFRunLoopCommonModes);
    std::thread(watch, quitSource, requests).detach();
    return true;
  }();
  return watching;
}
