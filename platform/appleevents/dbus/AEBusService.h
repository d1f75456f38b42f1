// Apple events from other processes: the application owns a well-known name
// on the D-Bus session bus, and each method call becomes the Apple event it
// stands for, delivered through AESend to the handler installed for it, on
// the main thread. The call's reply carries the Boolean the handler put in
// its reply (false when it put none) and the handler's result code:
//
//   name       com.brindlemoor.SKYLOOM_App
//   object     /com/brindlemoor/SKYLOOM_App
//   interface  com.brindlemoor.SKYLOOM_App.Events
//   methods    (b answer, i status), each for one event:
//     OpenApplication     'aevt' 'oapp'      StartCamera         'ORFW' 'viSC'
//     StopCamera          'ORFW' 'viHC'      StartRecording      'ORFW' 'viSR'
//     StopRecording       'ORFW' 'viHR'      GrabFrame           'ORFW' 'viGF'
//     GrabFrameCompleted  'ORFW' 'viCF'      AverageFrame        'ORFW' 'viAF'
//     FlatFrame           'ORFW' 'viFF'      DarkFrame           'ORFW' 'viDF'
//     ApplySettings(i slot)  'ORFW' 'viAS', the slot as its direct parameter
//
// The bus is served by a thread of its own; calls wait in turn for the main
// run loop, which delivers one event at a time: a call that comes in while
// a handler runs (a handler may run a modal loop) is delivered after it. A
// few calls are delivered in each turn of the run loop, the callers taken in
// turn, so drawing, the user, other callers and quitting go on while many
// wait. A command's failure comes back in the status (the handler puts it in
// its reply as the error number); the alerts it raises, also those of the
// work it leaves to finish later (AppleEvents.h, SkyloomBeginScriptWork),
// are answered at once and copied to standard error, and with a person at
// the screen shown as a notice that holds nothing up. A call that comes in
// while a dialog or alert waits for the user (one that a person's own work
// opened) is not carried out inside it: it is answered at once with
// (false, errAEEventNotHandled).
// Without a session bus, or when another instance holds the name, the
// program says so once on standard error and runs without scripting; a
// second instance never takes the name from the first.
#pragma once

// Starts serving (once); the events reach the handlers once the main run
// loop runs. Call on the main thread.
void SkyloomStartAEBusService();
// Gives up the name, answers calls still waiting with an error and ends the
// thread. Call on the main thread, after the application loop has ended.
void SkyloomStopAEBusService();
