/*
 * Turns SIGINT, SIGTERM and SIGHUP into the application's Quit: the signals are blocked, and a
 * detached watcher thread takes them with sigwait. The first signal is passed to the main run loop
 * through a run loop source, whose perform callback asks for the quit there. The second waits, at
 * most kMyQuitHoldSecondsAtMost, for the hold count to reach zero and then ends the process at
 * once. The hold count and the waiting flag sit in one mutex-guarded block that the watcher shares
 * with every caller of the hold functions.
 */
#include "app/QuitRequests.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/hitoolbox/HIToolbox.h"

namespace {

// Work that a second request waits for.
struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  int count = 0;
  bool waiting = false;
};
Holds& holds() {
  static Holds* h = new Holds;  // never destroyed: the watcher may use it while the program ends
  return *h;
}

// Runs on the main run loop, whatever loop is running it.
void quitFromMainLoop(void*) { SkyloomRequestApplicationQuit(); }

void watch(CFRunLoopSourceRef quitSource, sigset_t requests) {
  int signal = 0;
  if (sigwait(&requests, &signal) != 0) return;
  CFRunLoopSourceSignal(quitSource);
  CFRunLoopWakeUp(CFRunLoopGetMain());
  if (sigwait(&requests, &signal) != 0) return;
  Holds& h = holds();
  std::unique_lock<std::mutex> lock(h.mutex);
  h.waiting = true;
  h.released.wait_for(lock, std::chrono::seconds(kMyQuitHoldSecondsAtMost), [&] { return h.count == 0; });
  // _exit skips atexit handlers and static destructors; the status follows the shell convention,
  // so SIGINT (2) gives 130.
  _exit(128 + signal);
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

void myHoldOffImmediateQuit() {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.count++;
}

void myAllowImmediateQuit() {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.count > 0 && --h.count == 0) h.released.notify_all();
}

bool myImmediateQuitWaiting() {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.waiting;
}
