// Dialogs that would wait for nobody. A dialog waits for a person; where no
// person will answer, it must not stop the program:
//
// - RunStandardAlert writes every alert's title and text to standard error
//   as one line ("skyloom: alert: <title>: <text>"); when nobody would
//   answer, the default button answers at once (the cancel button, when the
//   alert has one, once a quit was asked for from outside). Nothing waits for
//   a person then; when one is at the screen and the alert comes from work a
//   script started, it shows as a notice that holds up nothing (UIModel.h,
//   CurrentNotice).
// - The file dialogs (NavDialogRun) are cancelled at once, the questions of
//   utilities/Alerts.h and the modal nib windows of myRunNibWindowModally
//   close with their "closed any other way" answer, each with a line on
//   standard error.
#pragma once
#include "platform/coreservices/MacTypes.h"

// True when a dialog that waits for a person would wait for nobody: no user
// agent is in charge (no screen), an event from another process is being
// handled or work it started ends (a script goes on meanwhile,
// platform/appleevents/AppleEvents.h), or a quit was asked for from outside
// (SkyloomRequestApplicationQuit). Main thread.
Boolean SkyloomNobodyToAnswer();
