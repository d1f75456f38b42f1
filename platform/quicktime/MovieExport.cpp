/*
 * Exports a movie's first enabled video track that has samples, either as one uncompressed movie
 * or as a numbered series of TIFF files. ConvertMovieToDataRef works out the destination,
 * optionally through a Navigation save dialog with a format pop-up. It then finds the source
 * track, opens a Progress wrapper around the movie's progress procedure, lists the shown frames
 * and hands them to writeMovie or writeImageSequence. SkyloomWriteMovieFrames skips the dialog and
 * progress, and turns caller-given movie-time spans into frames for writeMovie. Both writers
 * decode each frame into Decoder's offscreen picture, repack its rows densely and delete whatever
 * they wrote when any step fails.
 */
#include "platform/quicktime/MovieExport.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/coreservices/FolderPaths.h"
#include "platform/hitoolbox/HIToolbox.h"
#include "platform/navigation/Navigation.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/GraphicsExport.h"
#include "platform/quicktime/MovieRecords.h"

namespace {

// Command ID the Stop button sends; progressHandler matches on it to set the stop flag.
constexpr UInt32 kStopCommand = FOUR_CHAR_CODE("stop");

// askSettings maps pop-up item 2 to ImageSequence and any other item to Movie.
enum class Format { Movie = 1, ImageSequence = 2 };

// ---- The default progress procedure: a window of our own with a Stop button.

struct ProgressWindow {
  // Stays null when window creation failed, and report then skips the bar.
  WindowRef window = nullptr;
  // Removed by closeProgress before the window is disposed.
  EventHandlerRef handler = nullptr;
  // Set only by progressHandler; closeProgress does not clear it, so report keeps returning true
  // after Close.
  bool stop = false;
};

CFStringRef newString(const char* s) { return CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8); }

// Claims only command events whose ID is kStopCommand; other commands return eventNotHandledErr so
// they pass on to the next handler.
OSStatus progressHandler(EventHandlerCallRef, EventRef event, void* userData) {
  auto* p = static_cast<ProgressWindow*>(userData);
  HICommand command{};
  if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr, sizeof command, nullptr, &command) !=
          noErr ||
      command.commandID != kStopCommand)
    return eventNotHandledErr;
  p->stop = true;
  return noErr;
}

// Builds a 360x100 movable modal window with a 0..100 progress bar and a Stop button, then
// installs progressHandler with p as user data, so p must outlive the window. If the window cannot
// be created, p->window stays null; a control that fails to create is simply left out.
void openProgress(ProgressWindow* p) {
  const Rect bounds{0, 0, 100, 360};
  if (CreateNewWindow(kMovableModalWindowClass, kWindowNoAttributes, &bounds, &p->window) != noErr) {
    p->window = nullptr;
    return;
  }
  if (CFStringRef t = newString("Exporting")) {
    SetWindowTitleWithCFString(p->window, t);
    CFRelease(t);
  }
  const ControlID barID{kSkyloomProgressBarSignature, 0}, stopID{kSkyloomProgressStopSignature, 0};
  const Rect barBounds{20, 20, 36, 340}, stopBounds{60, 260, 80, 340};
  ControlRef bar = nullptr, stop = nullptr;
  if (SkyloomCreateControl(p->window, &barBounds, kControlKindProgressBar, &barID, &bar) == noErr) {
    SetControl32BitMinimum(bar, 0);
    SetControl32BitMaximum(bar, 100);
    SetControl32BitValue(bar, 0);
  }
  if (SkyloomCreateControl(p->window, &stopBounds, kControlKindPushButton, &stopID, &stop) == noErr) {
    if (CFStringRef t = newString("Stop")) {
      SetControlTitleWithCFString(stop, t);
      CFRelease(t);
    }
    SetControlCommandID(stop, kStopCommand);
  }
  static const EventTypeSpec kCommands[] = {{kEventClassCommand, kEventCommandProcess}};
  InstallWindowEventHandler(p->window, progressHandler, 1, kCommands, p, &p->handler);
  ShowWindow(p->window);
}

// Nulls both fields after disposing them, so a second call does nothing.
void closeProgress(ProgressWindow* p) {
  if (p->handler) RemoveEventHandler(p->handler);
  if (p->window) DisposeWindow(p->window);
  p->handler = nullptr;
  p->window = nullptr;
}

// Tells the movie's progress procedure; true when it asks to stop.
struct Progress {
  Movie movie;
  MovieProgressUPP proc = nullptr;
  long refcon = 0;
  ProgressWindow window;
  bool opened = false;

  // Reads the movie's progress procedure and refcon once; with a null procedure every report is a
  // no-op returning false.
  explicit Progress(Movie m) : movie(m) { proc = SkyloomGetMovieProgressProc(m, &refcon); }
  ~Progress() { close(); }
  // A custom procedure is called directly, and any nonzero result means stop. The default
  // procedure is emulated with the window above: Open builds it, UpdatePercent moves the bar and
  // pumps events without waiting so a Stop click reaches progressHandler, and Close tears it down.
  bool report(short message, Fixed fraction) {
    if (proc == nullptr) return false;
    if (proc != kSkyloomDefaultMovieProgressProc)
      return proc(movie, message, progressOpExportMovie, fraction, refcon) != noErr;
    if (message == movieProgressOpen) openProgress(&window);
    if (message == movieProgressUpdatePercent && window.window) {
      const ControlID barID{kSkyloomProgressBarSignature, 0};
      ControlRef bar = nullptr;
      // fraction is 16.16 fixed: 0x8000 (one half) times 100 is 0x320000, and shifting right by 16
      // gives 50.
      if (GetControlByID(window.window, &barID, &bar) == noErr)
        SetControl32BitValue(bar, SInt32((SInt64(fraction) * 100) >> 16));
      // The user may press Stop between two frames.
      RunCurrentEventLoop(kEventDurationNoWait);
    }
    if (message == movieProgressClose) closeProgress(&window);
    return window.stop;
  }
  // Marks itself opened before reporting, so close() still sends the matching Close when Open
  // already asked to stop.
  bool open() {
    opened = true;
    return report(movieProgressOpen, 0);
  }
  bool update(Fixed fraction) { return report(movieProgressUpdatePercent, fraction); }
  // Sends Close only after open() and then clears the flag, so the explicit call in
  // ConvertMovieToDataRef followed by the destructor reports once.
  void close() {
    if (opened) report(movieProgressClose, fixed1);
    opened = false;
  }
};

// ---- The settings dialog.

std::string leafOf(const std::string& path) {
  // Everything after the last slash, or the whole string without one: "/a/b.mov" gives "b.mov".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string pathOfRef(const FSRef& ref) {
  std::string path;
  // An FSRef that cannot become a path gives an empty string, which askSettings turns into
  // bdNamErr.
  return SkyloomFSRefPath(&ref, &path) == noErr ? path : std::string();
}

std::string utf8(CFStringRef s) {
  if (s == nullptr) return std::string();
  // The buffer is sized for the worst-case UTF-8 length plus the terminator; a null string or a
  // failed conversion gives an empty string.
  std::vector<char> buf(size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) + 1);
  return CFStringGetCString(s, buf.data(), CFIndex(buf.size()), kCFStringEncodingUTF8) ? std::string(buf.data())
                                                                                       : std::string();
}

// Asks for the destination and the format; the path chosen.
OSErr askSettings(const std::string& proposed, std::string* path, Format* format) {
  // Items are in pop-up order, Movie then ImageSequence, to match the item-2 test below; the array
  // retains both strings, so they are released right after.
  CFStringRef items[2] = {newString(kSkyloomExportMovieName), newString(kSkyloomExportImageSequenceName)};
  CFArrayRef popup = CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void**>(items), 2, &kCFTypeArrayCallBacks);
  CFRelease(items[0]);
  CFRelease(items[1]);
  CFStringRef name = newString(leafOf(proposed).c_str());
  CFStringRef message = newString("Export the movie as:");
  NavDialogCreationOptions options;
  NavGetDefaultDialogCreationOptions(&options);
  options.optionFlags |= kNavDontAddTranslateItems;
  options.saveFileName = name;
  options.message = message;
  options.popupExtension = popup;
  options.modality = kWindowModalityAppModal;
  NavDialogRef dialog = nullptr;
  OSErr err = OSErr(NavCreatePutFileDialog(&options, FOUR_CHAR_CODE("MooV"), FOUR_CHAR_CODE("TVOD"), nullptr, nullptr,
                                           &dialog));
  if (err == noErr) err = OSErr(NavDialogRun(dialog));
  // Any action other than Save As, such as Cancel, becomes userCanceledErr.
  if (err == noErr && NavDialogGetUserAction(dialog) != kNavUserActionSaveAs) err = userCanceledErr;
  if (err == noErr) {
    NavReplyRecord reply;
    err = OSErr(NavDialogGetReply(dialog, &reply));
    if (err == noErr) {
      FSRef folder;
      // The reply's first selection is the chosen folder; an invalid reply or no folder counts as
      // a cancel.
      if (!reply.validRecord || AEGetNthPtr(&reply.selection, 1, typeFSRef, nullptr, nullptr, &folder, sizeof folder,
                                            nullptr) != noErr)
        err = userCanceledErr;
      const std::string leaf = utf8(reply.saveFileName), dir = pathOfRef(folder);
      // An empty leaf or folder path gives bdNamErr; path and format are written only when every
      // step succeeded.
      if (err == noErr && (leaf.empty() || dir.empty())) err = bdNamErr;
      if (err == noErr) {
        *path = dir + "/" + leaf;
        *format = SkyloomNavPopupExtensionItem(dialog) == 2 ? Format::ImageSequence : Format::Movie;
      }
      NavDisposeReply(&reply);
    }
  }
  // Cleanup runs on every path; dialog is null when creation failed.
  if (dialog) NavDialogDispose(dialog);
  CFRelease(popup);
  CFRelease(name);
  CFRelease(message);
  return err;
}

// ---- Reading the frames.

struct Source {
  Track track = nullptr;
  Media media = nullptr;
  // Allocated by findSource; callers dispose it whether or not findSource succeeded.
  ImageDescriptionHandle desc = nullptr;
  SInt16 width = 0, height = 0;
  // Chooses 48-bit RGB over 32-bit ARGB for both decoding and writing.
  bool sixteenBit = false;
  // Reused as the output media's scale, so frame durations carry over unchanged.
  TimeScale timeScale = 0;
};

// The four listed codec types always count as 16-bit, and the Bayer type only when its depth is
// 16; every other type is 8-bit.
bool isSixteenBit(const ImageDescription& d) {
  switch (d.cType) {
    case FOUR_CHAR_CODE("b16g"):
    case FOUR_CHAR_CODE("b32a"):
    case FOUR_CHAR_CODE("b48r"):
    case FOUR_CHAR_CODE("b64a"): return true;
    case FOUR_CHAR_CODE("BGGR"): return d.depth == 16;
  }
  return false;
}

// Takes the first track, by 1-based index, that is video, enabled and has at least one sample; its
// first sample description gives size and depth. A non-positive size fails after desc is already
// allocated. No matching track gives invalidMovie.
OSErr findSource(Movie m, Source* s) {
  for (long i = 1; i <= GetMovieTrackCount(m); ++i) {
    Track t = GetMovieIndTrack(m, i);
    Media media = GetTrackMedia(t);
    OSType type = 0;
    GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    if (type != VideoMediaType || !GetTrackEnabled(t) || GetMediaSampleCount(media) < 1) continue;
    s->track = t;
    s->media = media;
    s->desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
    if (s->desc == nullptr) return memFullErr;
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(s->desc));
    s->width = (*s->desc)->width;
    s->height = (*s->desc)->height;
    if (s->width <= 0 || s->height <= 0) return badImageDescription;
    s->sixteenBit = isSixteenBit(**s->desc);
    s->timeScale = GetMediaTimeScale(media);
    return noErr;
  }
  return invalidMovie;
}

// One decoded frame: dense ARGB32 bytes, or RGB48 in host order. Frames
// come as the movie reader gives them (every codec it reads, in the order
// they are shown), each with its duration in media time.
struct Decoder {
  // Held by reference, so the Source must outlive the Decoder.
  const Source& source;
  GWorldPtr picture = nullptr;
  explicit Decoder(const Source& s) : source(s) {}
  ~Decoder() {
    if (picture) DisposeGWorld(picture);
  }
  // One offscreen picture of the source's size, used by decode and row, so init must succeed
  // before either.
  OSErr init() {
    const Rect bounds{0, 0, source.height, source.width};
    return QTNewGWorld(&picture, source.sixteenBit ? k48RGBPixelFormat : k32ARGBPixelFormat, &bounds, nullptr,
                       nullptr, 0);
  }
  // The frame shown rank-th into the picture.
  OSErr decode(size_t rank) {
    PixMapHandle pm = GetGWorldPixMap(picture);
    const Rect src{0, 0, source.height, source.width};
    // Overwrites the picture, so rows read after this call belong to the frame of this rank.
    return qt::drawShownFrame(source.track, rank, src, **pm);
  }
  const UInt8* row(SInt16 y) const {
    PixMapHandle pm = GetGWorldPixMap(picture);
    // Row y starts rowBytes*y past the base; rowBytes may exceed width times pixel size, which is
    // why the writers copy row by row.
    return reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm)) + size_t(GetPixRowBytes(pm)) * size_t(y);
  }
};

// The source track's entry in its movie's model, found by the track's index.
const MovieTrackModel& modelOf(const Source& s) { return s.track->movie->model.tracks[s.track->index]; }

// A frame to write: the one shown rank-th, for duration units of media time.
struct FrameToWrite {
  size_t rank;
  TimeValue duration;
};

// Every frame the source's edits show, in the order they show them, each as
// long as it is shown: the stored samples the edits hide are not frames.
std::vector<FrameToWrite> everyFrame(const Source& s) {
  std::vector<FrameToWrite> frames;
  // Each duration is mediaEnd minus mediaStart, capped at the largest positive 32-bit value so it
  // fits TimeValue.
  for (const SkyloomEditedFrame& f : SkyloomFramesThroughEdits(s.track->movie->model, modelOf(s)))
    frames.push_back({f.rank, TimeValue(std::min<UInt64>(f.mediaEnd - f.mediaStart, 0x7FFFFFFF))});
  return frames;
}

// ---- Writing.

// The frames, decoded, into a new uncompressed movie at destination. The
// movie is written beside it and renamed over it once whole; after a failure
// nothing of it is left. progress may be null.
OSErr writeMovie(const Source& s, const std::vector<FrameToWrite>& frames, const std::string& destination,
                 Progress* progress) {
  // Temporary name beside the destination, unique per process ("/x/a.mov" with pid 1234 gives
  // "/x/a.mov.exporting-1234"); it is renamed over the destination only when whole.
  const std::string part = destination + ".exporting-" + std::to_string(getpid());
  Handle partRef = nullptr;
  OSType partType = 0;
  {
    // A data reference for a file that does not exist yet: through its folder.
    const size_t slash = part.rfind('/');
    FSRef folder;
    // The file does not exist yet, so the reference is built from its existing folder plus the
    // leaf name.
    OSErr err = FSPathMakeRef(reinterpret_cast<const UInt8*>(part.substr(0, slash).c_str()), &folder, nullptr);
    if (err == noErr)
      err = QTNewDataReferenceFromFSRefCFString(&folder, part.substr(slash + 1).c_str(), 0, &partRef, &partType);
    // Nothing has been created yet, so a failure here needs no cleanup.
    if (err != noErr) return err;
  }
  Decoder decoder(s);
  OSErr err = decoder.init();
  DataHandler storage = nullptr;
  Movie out = nullptr;
  if (err == noErr) err = CreateMovieStorage(partRef, partType, FOUR_CHAR_CODE("TVOD"), 0, 0, &storage, &out);
  // The data reference is freed once storage exists, and on failure too.
  DisposeHandle(partRef);
  Track track = nullptr;
  Media media = nullptr;
  // A movie of no frames is stored empty, without a track.
  if (err == noErr && !frames.empty()) {
    // Track dimensions are 16.16 fixed: width 640 becomes 640<<16.
    track = NewMovieTrack(out, Fixed(s.width) << 16, Fixed(s.height) << 16, 0);
    media = track ? NewTrackMedia(track, VideoMediaType, s.timeScale, nullptr, 0) : nullptr;
    if (media == nullptr) err = GetMoviesError();
  }
  auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
  // Output pixels are 4 bytes of ARGB or 6 bytes of big-endian RGB48; a 640x480 8-bit frame gives
  // 1,228,800 bytes.
  const size_t pixelBytes = s.sixteenBit ? 6 : 4;
  const size_t frameBytes = size_t(s.width) * size_t(s.height) * pixelBytes;
  Handle frame = NewHandle(Size(frameBytes));
  // Both buffers are allocated even for zero frames; a missing one is reported only while err is
  // still noErr.
  if (err == noErr && (desc == nullptr || frame == nullptr)) err = memFullErr;
  // One uncompressed description, shared by every AddMediaSample call below.
  if (err == noErr && media != nullptr) {
    ImageDescription& d = **desc;
    d.idSize = sizeof(ImageDescription);
    d.cType = s.sixteenBit ? FOUR_CHAR_CODE("b48r") : FOUR_CHAR_CODE("raw ");
    d.vendor = FOUR_CHAR_CODE("appl");
    d.temporalQuality = 0;
    d.spatialQuality = codecLosslessQuality;
    d.width = s.width;
    d.height = s.height;
    // 72 dpi in 16.16 fixed.
    d.hRes = d.vRes = 72 << 16;
    d.frameCount = 1;
    d.depth = s.sixteenBit ? 48 : 32;
    // -1 marks no colour table.
    d.clutID = -1;
    // Pairs with EndMediaEdits after the loop.
    err = BeginMediaEdits(media);
  }
  for (size_t k = 0; err == noErr && k < frames.size(); ++k) {
    err = decoder.decode(frames[k].rank);
    if (err != noErr) break;
    UInt8* o = reinterpret_cast<UInt8*>(*frame);
    const size_t rowBytes = size_t(s.width) * pixelBytes;
    // Rows are packed densely, so the sample holds exactly frameBytes with none of the picture's
    // row padding.
    for (SInt16 y = 0; y < s.height; ++y) {
      const UInt8* r = decoder.row(y);
      if (s.sixteenBit) {
        const auto* v = reinterpret_cast<const UInt16*>(r);
        // Each host-order 16-bit channel, three per pixel, is stored high byte first, giving the
        // big-endian layout of 'b48r'.
        for (size_t i = 0; i < size_t(s.width) * 3; ++i) {
          o[2 * i] = UInt8(v[i] >> 8);
          o[2 * i + 1] = UInt8(v[i]);
        }
      } else {
        // The ARGB picture's bytes already match 'raw ' 32-bit order.
        std::memcpy(o, r, rowBytes);
      }
      o += rowBytes;
    }
    // Each frame becomes one sample with flags 0, carrying its own duration.
    err = AddMediaSample(media, frame, 0, frameBytes, frames[k].duration,
                         reinterpret_cast<SampleDescriptionHandle>(desc), 1, 0, nullptr);
    // Fraction after k+1 frames in 16.16 fixed: frame 2 of 4 gives (2<<16)/4 = 0x8000. A true
    // result from update stops the export with progressProcAborted.
    if (err == noErr && progress != nullptr &&
        progress->update(Fixed((SInt64(k + 1) << 16) / SInt64(frames.size()))))
      err = progressProcAborted;
  }
  if (err == noErr && media != nullptr) err = EndMediaEdits(media);
  // The whole media goes into the track at movie time 0, at normal rate.
  if (err == noErr && media != nullptr) err = InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), fixed1);
  // The movie is stored only on success; storage, movie and buffers are released on every path.
  if (err == noErr) err = AddMovieToStorage(out, storage);
  if (storage) CloseMovieStorage(storage);
  if (out) DisposeMovie(out);
  if (desc) DisposeHandle(reinterpret_cast<Handle>(desc));
  if (frame) DisposeHandle(frame);
  // The rename comes only after the storage is closed; on any failure the partial file is removed.
  if (err == noErr && std::rename(part.c_str(), destination.c_str()) != 0) err = ioErr;
  if (err != noErr) std::remove(part.c_str());
  return err;
}

// Wraps the caller's dense RGB48 buffer (width*6 bytes a row) in a GWorld and exports it as
// PackBits TIFF at depth 24. The buffer must stay alive until the export finishes, which happens
// before this returns.
OSErr writeTIFF(const std::string& path, const UInt16* rgb48, SInt16 width, SInt16 height) {
  const Rect bounds{0, 0, height, width};
  GWorldPtr picture = nullptr;
  OSErr err = NewGWorldFromPtr(&picture, k48RGBPixelFormat, &bounds, nullptr, nullptr, 0,
                               reinterpret_cast<Ptr>(const_cast<UInt16*>(rgb48)), SInt32(width) * 6);
  if (err != noErr) return err;
  ComponentInstance exporter = nullptr;
  err = OpenADefaultComponent(GraphicsExporterComponentType, kQTFileTypeTIFF, &exporter);
  if (err == noErr) err = OSErr(GraphicsExportSetInputGWorld(exporter, picture));
  if (err == noErr) err = OSErr(GraphicsExportSetDepth(exporter, 24));
  if (err == noErr) err = OSErr(GraphicsExportSetCompressionMethod(exporter, kQTTIFFCompression_PackBits));
  if (err == noErr) err = OSErr(SkyloomGraphicsExportSetOutputPath(exporter, path));
  if (err == noErr) err = OSErr(GraphicsExportDoExport(exporter, nullptr));
  if (exporter) CloseComponent(exporter);
  DisposeGWorld(picture);
  return err;
}

OSErr writeImageSequence(const Source& s, const std::vector<FrameToWrite>& frames, const std::string& destination,
                         Progress* progress) {
  std::string base = destination;
  // Drops the extension only when its dot lies in the last component and is not its first
  // character: "/x/Clip.mov" becomes "/x/Clip", while "/x/.hidden" stays.
  const size_t slash = base.rfind('/'), dot = base.rfind('.');
  if (dot != std::string::npos && dot > slash + 1) base.resize(dot);
  // At least four digits, one more per extra power of ten: 9999 frames keep 4, 10000 need 5, and
  // 100000 need 6.
  int digits = 4;
  const long count = long(frames.size());
  for (long n = count; n >= 10000; n /= 10) ++digits;
  Decoder decoder(s);
  OSErr err = decoder.init();
  // One dense RGB48 buffer reused for every frame.
  std::vector<UInt16> rgb(size_t(s.width) * size_t(s.height) * 3);
  std::vector<std::string> written;
  for (long k = 0; err == noErr && k < count; ++k) {
    err = decoder.decode(frames[size_t(k)].rank);
    if (err != noErr) break;
    UInt16* o = rgb.data();
    for (SInt16 y = 0; y < s.height; ++y) {
      const UInt8* r = decoder.row(y);
      if (s.sixteenBit) {
        // A 16-bit picture already holds host-order RGB48; only the row padding is dropped.
        std::memcpy(o, r, size_t(s.width) * 6);
      } else {
        // 8-bit ARGB is widened by skipping alpha (byte 0) and moving each channel into the high
        // byte: 0xFF becomes 0xFF00.
        for (SInt16 x = 0; x < s.width; ++x)
          for (int c = 0; c < 3; ++c) o[3 * x + c] = UInt16(r[4 * x + 1 + c] << 8);
      }
      o += size_t(s.width) * 3;
    }
    std::string number = std::to_string(k + 1);
    if (number.size() < size_t(digits)) number.insert(0, size_t(digits) - number.size(), '0');
    // Base "Clip" with frame 1 gives "Clip 0001.tif".
    const std::string path = base + " " + number + ".tif";
    err = writeTIFF(path, rgb.data(), s.width, s.height);
    // Only fully written files are recorded, so cleanup removes exactly those.
    if (err == noErr) written.push_back(path);
    if (err == noErr && progress->update(Fixed((SInt64(k + 1) << 16) / count))) err = progressProcAborted;
  }
  // On any failure or stop, every file written so far is deleted.
  if (err != noErr)
    for (const std::string& p : written) std::remove(p.c_str());
  return err;
}

}  // namespace

// Without the dialog flag, the data reference's path is the destination and the format is Movie;
// with it, the user's choice replaces both, and an empty proposal becomes "Untitled.mov". Any
// dialog error, cancel included, returns before the movie is read.
OSErr ConvertMovieToDataRef(Movie m, Track, Handle dataRef, OSType dataRefType, OSType, OSType, long flags,
                            ComponentInstance) {
  if (m == nullptr) return invalidMovie;
  const std::string proposed = SkyloomDataReferencePath(dataRef, dataRefType);
  std::string destination = proposed;
  Format format = Format::Movie;
  if (flags & showUserSettingsDialog) {
    if (OSErr err = askSettings(proposed.empty() ? std::string("Untitled.mov") : proposed, &destination, &format))
      return err;
  } else if (destination.empty()) {
    return couldNotResolveDataRef;
  }
  Source source;
  OSErr err = findSource(m, &source);
  if (err == noErr) {
    // Progress opens before frames are listed; an Open that already asks to stop aborts without
    // writing anything.
    Progress progress(m);
    if (progress.open()) {
      err = progressProcAborted;
    } else {
      const std::vector<FrameToWrite> frames = everyFrame(source);
      err = format == Format::Movie ? writeMovie(source, frames, destination, &progress)
                                    : writeImageSequence(source, frames, destination, &progress);
    }
    // close() clears its flag, so the destructor reports nothing more.
    progress.close();
  }
  // Freed on every path, including findSource failures that happen after the allocation.
  if (source.desc) DisposeHandle(reinterpret_cast<Handle>(source.desc));
  return err;
}

OSErr SkyloomWriteMovieFrames(Movie m, Handle dataRef, OSType dataRefType, const SkyloomMovieFrameSpan* spans,
                              long count) {
  if (m == nullptr) return invalidMovie;
  // A negative count, or null spans with a positive count, is paramErr; a count of 0 writes a
  // movie without a track.
  if (count < 0 || (count > 0 && spans == nullptr)) return paramErr;
  const std::string destination = SkyloomDataReferencePath(dataRef, dataRefType);
  if (destination.empty()) return couldNotResolveDataRef;
  Source source;
  OSErr err = findSource(m, &source);
  std::vector<FrameToWrite> frames;
  if (err == noErr) {
    // Each frame as the movie draws it at that time: the one its first video
    // track shows there through its edits.
    const MovieTrackModel& t = modelOf(source);
    const UInt32 movieScale = m->model.timeScale;
    for (long i = 0; err == noErr && i < count; ++i) {
      const SkyloomMovieFrameSpan& span = spans[i];
      // Movie time goes through the first video track's edits to media time, then to the rank of
      // the frame shown there; a negative time or one where no frame is shown ends with
      // invalidTime.
      const SInt64 mediaAt = span.at < 0 ? -1 : SkyloomMediaTimeForMovieTime(m->model, t, UInt64(span.at));
      const long rank = mediaAt < 0 ? -1 : SkyloomShownAtMediaTime(t, UInt64(mediaAt));
      if (rank < 0 || span.duration <= 0 || movieScale == 0) {
        // A missing frame takes precedence over a bad duration or movie scale: invalidTime before
        // paramErr.
        err = rank < 0 ? OSErr(invalidTime) : OSErr(paramErr);
        break;
      }
      // Converts from movie scale to media scale: 1 unit at movie scale 600 with media scale 30000
      // gives 50. It is then rounded and kept between 1 and 0x7FFFFFFF.
      const double duration = double(span.duration) * double(t.mediaTimeScale) / double(movieScale);
      frames.push_back({size_t(rank), TimeValue(std::clamp(std::llround(duration), 1LL, 0x7FFFFFFFLL))});
    }
  }
  // No progress is reported on this path.
  if (err == noErr) err = writeMovie(source, frames, destination, nullptr);
  if (source.desc) DisposeHandle(reinterpret_cast<Handle>(source.desc));
  return err;
}
