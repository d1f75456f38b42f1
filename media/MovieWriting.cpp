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
    if (out->track == nullptr) err = memFullErr;
  }
  if (err == noErr) {
    out->media = NewTrackMedia(out->track, VideoMediaType, scale, nullptr, 0);
    if (out->media == nullptr) err = memFullErr;
  }
  return err;
}
