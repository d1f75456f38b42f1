// Termination requests (Ctrl-C, a kill, the session ending) as the user's
// Quit.
#pragma once

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that every
// thread started after it leaves them to a watcher thread of their own. The
// first request ends every loop that waits for the user and then quits the
// application as the menu's Quit does, so open cameras are stopped and their
// preferences written; a second request ends the process at once, unless
// work that must reach the disk whole is being done (below): then it ends
// the process as soon as that is done. Call it on the main thread before
// other threads start; later calls do nothing. False when the watcher could
// not be set up.
bool myWatchForQuitRequests();

// Work that must reach the disk whole before the process may end (a
// recording being finished: its time code added, its capture-log entry
// written): a second request that comes meanwhile waits until the last
// hold is let go (at most kMyQuitHoldSecondsAtMost; what such work leaves
// is covered by its own note anyway), then ends the process. Holds nest.
// Any thread.
void myHoldOffImmediateQuit();
void myAllowImmediateQuit();
constexpr int kMyQuitHoldSecondsAtMost = 30;

// Tests: true once a second request waits for held work.
bool myImmediateQuitWaiting();
