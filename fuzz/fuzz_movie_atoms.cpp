// The movie-atom parser: any bytes must parse or be refused, never read out of bounds.
#include <cstddef>
#include <cstdint>

#include "platform/quicktime/MovieAtoms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MovieModel model;
  // The bytes are a 'moov' body; samples may lie anywhere in a 1 MB file.
  if (SkyloomParseMovieAtom(data, size, 1u << 20, &model) == 0) {
    for (const MovieTrackModel& t : model.tracks) {
      SkyloomSampleAtMediaTime(t, 0);
      SkyloomSampleAtMediaTime(t, t.mediaDuration / 2);
      SkyloomMediaTimeForMovieTime(model, t, model.duration / 2);
      // The samples in the order they are shown (composition offsets).
      const UInt64 end = SkyloomShownEnd(t);
      for (UInt64 at : {UInt64(0), end / 2, end > 0 ? end - 1 : 0}) {
        const long rank = SkyloomShownAtMediaTime(t, at);
        if (rank >= 0 && size_t(SkyloomShownSample(t, size_t(rank))) >= t.sampleSize.size()) __builtin_trap();
      }
      // The frames the edits show, all of them and near a time either way.
      for (const SkyloomEditedFrame& f : SkyloomFramesThroughEdits(model, t))
        if (f.rank >= t.sampleSize.size() || f.mediaEnd <= f.mediaStart) __builtin_trap();
      SkyloomEditedFrame near{};
      for (bool backward : {false, true})
        if (SkyloomFrameThroughEditsNear(model, t, model.duration / 2, backward, true, true, &near) &&
            near.rank >= t.sampleSize.size())
          __builtin_trap();
    }
  }
  return 0;
}
