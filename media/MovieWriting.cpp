/*
 * Builds a video movie file through QuickTime in two layers. myCreateVideoMovie makes the data
 * reference, storage, movie, track and media one after another. myWriteVideoMovie drives it, hands
 * the media to the caller's callbacks inside one media edit, then finishes, stores and disposes of
 * whatever was made. Each step after the first runs only while the status is still noErr.
 */
#include "media/MovieWriting.h"

#include "platform/quicktime/DataReferences.h"

OSStatus myCreateVideoMovie(const FSRef& file, OSType creator, long flags, SInt32 width, SInt32 height,
                            TimeScale scale, MyNewVideoMovie* out) {
  *out = MyNewVideoMovie{};
  OSStatus err = QTNewDataReferenceFromFSRef(&file, 0, &out->dataRef, &out->dataRefType);
  if (err == noErr)
    err = CreateMovieStorage(out->dataRef, out->dataRefType, creator, smSystemScript, flags, &out->storage,
                             &out->movie);
  if (err == noErr) {
    out->track = NewMovieTrack(out->movie, Long2Fix(width), Long2Fix(height), 0);
    // A null track or media carries no status of its own, so it is reported as memFullErr.
    if (out->track == nullptr) err = memFullErr;
  }
  if (err == noErr) {
    out->media = NewTrackMedia(out->track, VideoMediaType, scale, nullptr, 0);
    if (out->media == nullptr) err = memFullErr;
  }
  return err;
}

OSStatus myWriteVideoMovie(const FSRef& file, SInt32 width, SInt32 height, TimeScale scale,
                           const MyVideoMovieDescriber& describe, Size sampleBytes,
                           const MyVideoMovieFrames& addFrames, const MyVideoMovieAmend& amend) {
  MyNewVideoMovie made;
  OSStatus err = myCreateVideoMovie(file, FOUR_CHAR_CODE("TVOD"), createMovieFileDeleteCurFile, width, height, scale,
                                    &made);
  const Handle dataRef = made.dataRef;
  const DataHandler storage = made.storage;
  const Movie movie = made.movie;
  const Track track = made.track;
  const Media media = made.media;
  ImageDescriptionHandle desc = nullptr;
  Handle sample = nullptr;
  bool editing = false;
  if (err == noErr) {
    desc = describe();
    sample = NewHandle(sampleBytes);
    if (desc == nullptr || sample == nullptr) err = memFullErr;
  }
  if (err == noErr) {
    err = BeginMediaEdits(media);
    // Only an edit that began is ended below; a failure here leaves editing false.
    editing = err == noErr;
  }
  if (err == noErr) err = addFrames(media, sample, desc);

  OSStatus finish = noErr;
  if (track != nullptr && media != nullptr && editing) {
    finish = EndMediaEdits(media);
    // An empty media, where addFrames added nothing, is not inserted; otherwise its whole duration
    // goes in at track time 0 at normal rate.
    if (finish == noErr && GetMediaDuration(media) > 0)
      finish = InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), fixed1);
  }
  if (storage != nullptr) {
    // Stored even after an earlier error, so frames already added are kept; its status counts only
    // when finishing had not failed before.
    const OSStatus stored = AddMovieToStorage(movie, storage);
    if (finish == noErr) finish = stored;
    if (finish == noErr && amend && amend(movie, track)) finish = AddMovieToStorage(movie, storage);
    const OSStatus closed = CloseMovieStorage(storage);
    if (finish == noErr) finish = closed;
  }
  if (movie != nullptr) DisposeMovie(movie);
  if (sample != nullptr) DisposeHandle(sample);
  if (desc != nullptr) DisposeHandle(reinterpret_cast<Handle>(desc));
  if (dataRef != nullptr) DisposeHandle(dataRef);
  return err != noErr ? err : finish;
}
