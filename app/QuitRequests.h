// Termination requests (Ctrl-C, a kill, the session ending) as the user's
// Quit.
#pragma once

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that every
// thread started after it leaves them to a watcher thread of their own. The
// first request ends every loop that waits for the user and then quits the
// application as the menu's Quit does, so open cameras are stopped and their
// preferences written; a second request ends the process at once. Call it
// on the main thread before other threads start; later calls do nothing.
// False when the watcher could not be set up.
bool myWatchForQuitRequests();
