// Movies of codecs FFmpeg decodes for us, frames reordered (B-frames): the
// file is opened as a movie (our parser, or FFmpeg's index for other
// containers) and its frames drawn in the order they are shown and out of
// turn, so that matching FFmpeg's packets and frames to the track's samples
// (by their place in the file, composition offsets, sync samples, seeks)
// meets any bytes. They must draw or fail cleanly, never read or write
// outside a buffer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreservices/CoreServices.h"
#include "platform/quickdraw/QDOffscreen.h"
#include "platform/quicktime/DataReferences.h"
#include "platform/quicktime/Movies.h"

namespace {

// Pictures no larger than this; a box that claims more is drawn scaled.
constexpr SInt16 kMaxSide = 64;

const std::string& scratchPath() {
  static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                  "/skyloom-fuzz-order-" + std::to_string(getpid()) + ".mov";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = size == 0 || ::write(fd, data, size) == ssize_t(size);
  ::close(fd);
  Handle ref = nullptr;
  Movie movie = nullptr;
  if (written && PtrToHand(path.c_str(), &ref, long(path.size() + 1)) == noErr)
    NewMovieFromDataRef(&movie, 0, nullptr, ref, AliasDataHandlerSubType);
  if (ref) DisposeHandle(ref);
  if (movie) {
    Rect box{};
    GetMovieBox(movie, &box);
    const Rect bounds{0, 0, std::clamp<SInt16>(SInt16(box.bottom - box.top), 1, kMaxSide),
                      std::clamp<SInt16>(SInt16(box.right - box.left), 1, kMaxSide)};
    GWorldPtr picture = nullptr;
    if (NewGWorld(&picture, 32, &bounds, nullptr, nullptr, 0) == noErr) {
      SetMovieGWorld(movie, picture, nullptr);
      // The frames' starts, as the movie commands walk them; then drawn in
      // turn, backwards, and each again.
      std::vector<TimeValue> starts;
      const OSType visual = FOUR_CHAR_CODE("eyes");
      // From the first frame the edits show.
      TimeValue first = -1;
      GetMovieNextInterestingTime(movie, nextTimeStep | nextTimeEdgeOK, 1, &visual, 0, fixed1, &first, nullptr);
      for (TimeValue t = std::max<TimeValue>(first, 0); t < GetMovieDuration(movie) && starts.size() < 64;) {
        starts.push_back(t);
        TimeValue next = -1;
        GetMovieNextInterestingTime(movie, nextTimeStep, 1, &visual, t + 1, fixed1, &next, nullptr);
        if (next <= t) break;
        t = next;
      }
      std::vector<TimeValue> order = starts;
      order.insert(order.end(), starts.rbegin(), starts.rend());
      for (TimeValue t : order) {
        SetMovieTimeValue(movie, t + 1);
        MoviesTask(movie, 0);
      }
      DisposeGWorld(picture);
    }
    DisposeMovie(movie);
  }
  ::unlink(path.c_str());
  return 0;
}
