// The on-screen backend: GTK 3 windows that mirror the user-interface model
// (platform/hitoolbox/UIModel.h) and a user agent that turns the real user's
// clicks, keys and window moves into the model's User* actions, so every
// input reaches the application's handlers by the same path as a scripted
// user's. The model stays the truth: a widget shows what the model holds, and
// an action a handler refuses leaves the widget as the model has it.
//
// Only the skyloom program links this library; tests keep the headless model.
// Main thread only.
#pragma once
#include <string>
#include <vector>

#include "platform/hitoolbox/UIModel.h"

namespace skyloom::ui::gtk {

// Opens the display (gtk_init_check) and, when there is one, attaches the
// backend: an observer of the model and the user agent in charge. False, with
// nothing changed, when no display can be opened. Attaching twice is a no-op.
bool AttachBackend();
// Detaches the backend and closes its windows (the display stays open).
void DetachBackend();
bool IsAttached();
// The backend's agent (null while detached), for an agent that acts first
// and then leaves the waiting to it.
UserAgent* BackendAgent();

// ---- Test support ----
// Brings the screen up to date with the model: mirrors every change, then
// lets GTK handle and draw all it has pending and waits for the X server.
void Settle();
// The X window id of the model window's on-screen window (0 when none).
unsigned long WindowXID(WindowRef window);
// The tool tip the control's widget carries (empty when none, or when the
// control has no widget of its own).
std::string WidgetToolTip(ControlRef control);
// The state the control's widget shows, as the model's value: a check box
// or radio button 0, 1 or 2 (mixed), a pop-up, radio group or tabs the item
// (0: none), a slider or scroll bar its value. False for other kinds and
// for a control without a widget.
bool WidgetValue(ControlRef control, SInt32* value);
// How the control's widget is laid out: its allocation in the window's
// content (x, y, width, height) and the size it needs to show all of its
// text (width, height; for a wrapping text, the height at its allocated
// width). False for a control without a widget, or one not shown.
bool WidgetLayout(ControlRef control, int allocation[4], int wanted[2]);
// Where the model window's content is on the screen (x, y, width, height, in
// pixels). False when it is not shown.
bool WindowOnScreen(WindowRef window, int rect[4]);
// The part of the model window's content that shows now (x, y, width,
// height, in content coordinates: scrolled, or cut by the work area) and
// whether its horizontal and vertical scroll bars show. False when the
// window is not shown.
bool ContentShown(WindowRef window, int shown[4], bool bars[2]);
// Where the words the control's widget shows are on the screen (x, y,
// width, height): a static text's, or the label of a check box, radio
// button or group box. False for other controls and for one not shown.
bool TextOnScreen(ControlRef control, int rect[4]);
// Where the GTK file chooser standing for a file dialog's window is on the
// screen. False when none is up for it.
bool FileChooserOnScreen(WindowRef dialogWindow, int rect[4]);
// The prompt that chooser shows above its files, and its title (each empty
// when none is up).
std::string FileChooserPrompt(WindowRef dialogWindow);
std::string FileChooserTitle(WindowRef dialogWindow);
// How many GTK file choosers the backend has made since it was attached:
// one for each run of a file dialog, one more for each answer the dialog
// refused.
long FileChoosersMade();
// The folder that chooser shows (empty when none is up).
std::string FileChooserFolder(WindowRef dialogWindow);
// Where the alert now up shows on the screen. False when none shows.
bool AlertOnScreen(int rect[4]);
// Where the notice shows on the screen. False when none shows.
bool NoticeOnScreen(int rect[4]);
// What the user does in that chooser: picks a file or folder by its path
// (saving: goes to the path's folder and types its name), reads back what
// the chooser has selected (it loads folders in the background, so a pick
// shows there a little later), and presses its accept button (true) or
// Cancel (false). False when no chooser is up.
bool PickInFileChooser(WindowRef dialogWindow, const std::string& path);
std::vector<std::string> FileChooserSelection(WindowRef dialogWindow);
bool AnswerFileChooser(WindowRef dialogWindow, bool accept);
// The window system's close request for the window, as its close box sends.
void RequestClose(WindowRef window);
// How the menu shows its item: its text, and whether it shows a check box
// (only an item that carries a mark does). False when the menu has no
// widgets or no such item.
bool MenuItemShown(MenuRef menu, MenuItemIndex item, std::string* text, bool* checkBox);
// The screen point at the centre of a menu's title in the menu bar (item 0)
// or of one of its items while the menu is open. False when not on screen.
bool MenuItemCenter(MenuRef menu, MenuItemIndex item, int* x, int* y);
// The whole screen (the X root window) as 0xRRGGBB pixels, row by row, in
// the screen's own pixels (on a scaled screen, the scale's times as many
// each way as GTK's); with a path, also written there as a PNG file. False
// when it cannot be read.
bool GrabScreen(std::vector<unsigned>* pixels, int* width, int* height, const std::string& pngPath = "");

}  // namespace skyloom::ui::gtk
