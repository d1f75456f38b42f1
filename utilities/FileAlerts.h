// Telling the user that a file could not be opened: the file by name and
// what is wrong with it, in words; and handing a file to the desktop's
// viewer, with word when no application could open it.
#pragma once
#include <string>

#include "platform/coreservices/Files.h"

// What a file the user chose was meant to be, for the words of a failure.
enum class MyFileKind { kPicture, kMovie };
// Why the file could not be opened, in words and naming it: it cannot be
// found, is empty, cannot be read, memory ran out, or it is not a picture
// (movie) this program reads; err is the status the opening gave.
std::string myOpenFailureReason(const FSRef& file, OSStatus err, MyFileKind kind);
// Beeps, then a stop alert "The file could not be opened" whose message is
// the reason and, on a line of its own, detail when there is one (the
// status as the program reports it).
void myPostOpenFailureAlert(const FSRef& file, OSStatus err, MyFileKind kind, const char* detail = nullptr);

// Hands the file to the application the desktop opens it with (Launch
// Services) and returns LSOpenFSRef's result at once. When the opener says
// later that no application could open the file, the alert "The file could
// not be opened" tells it on the main thread, naming the file and where it
// lies (myNoViewerReason).
OSStatus myOpenFileInViewer(const FSRef& file);
// The same for a capture just saved: the user may have turned to other work
// or left the program to itself meanwhile, so that word comes as a notice,
// which holds nothing up (myPostTitledNotice).
OSStatus myOpenCaptureInViewer(const FSRef& file);
// That alert's message for the file at `path`.
std::string myNoViewerReason(const std::string& path);
// The localized text of key with the file's name, in quotation marks, in
// place of its "%@" ("“M42.mov” could not be written").
std::string myLocalizedWithFileName(const char* key, const std::string& name);
// The same for a text that also holds numbers or words: the text, its "%@"
// the quoted name, is the format of the arguments that follow
// ("“M42.avi” is damaged: %ld of its %ld frames can be read").
std::string myLocalizedWithFileNameF(const char* key, const std::string& name, ...);
// The words that say a file was not written, naming it by its whole path
// (so its folder too) and giving the reason ("“/…/CAP_20261216_213355_L.txt”
// could not be written: the path is longer than the 4,095 bytes the system
// allows.").
std::string myNotWrittenWords(const std::string& path, OSStatus err);
// The words that say a folder the user chose cannot be found, naming it by
// where it was ("The chosen folder “/media/night/Captures” cannot be
// found."); "" while it can be found.
std::string myMissingFolderWords(SInt16 vRefNum, SInt32 dirID);
