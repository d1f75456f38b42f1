// The movie recorder's own 8-bit grey movies, as the movie benchmarks make them.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RecordingBench.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "media/MovieRecorder.h"
#include "platform/coreservices/CoreServices.h"

// Records up to `frames` width x height grey frames at 25 frames/s into the
// movie `name` in `folder`, each filled by `fill` (frame number, pixels),
// which returns false when it has no more; the movie's path when all
// `frames` went in, else "".
inline std::string recordGreyFrames(const BenchFolder& folder, const std::string& name, UInt32 width, UInt32 height,
                                    UInt32 frames, const std::function<bool(UInt32, UInt8*)>& fill) {
  Str255 p;
  p[0] = UInt8(name.size());
  std::memcpy(p + 1, name.data(), name.size());
  FSSpec movieFile;
  FSMakeFSSpec(folder.volume, folder.dirID, p, &movieFile);
  auto* camera = static_cast<MyDCAMCameraStruct*>(std::calloc(1, sizeof(MyDCAMCameraStruct)));
  OSErr err = noErr;
  MyMovieRecorderStruct* rec =
      ORXDCAMCreateMovie(camera, 40.0, 600, width, height, FOUR_CHAR_CODE("raw "), 8, 0, movieFile, &err);
  UInt32 k = 0;
  std::vector<UInt8> frame(size_t(width) * height);
  while (rec && k < frames && fill(k, frame.data())) {
    for (;;) {  // wait for room: every frame is kept
      MyMovieRecorderStats st;
      myMovieRecorderGetStats(rec, &st);
      if (st.framesQueued - st.framesWritten + 2 < st.slotCount) break;
      usleep(100);
    }
    ORXDCAMAddMovieFrame(rec, frame.data(), 1.0 + 40.0 * k);
    ++k;
  }
  if (rec) ORXDCAMCloseMovie(rec);
  std::free(camera);
  return rec && k == frames ? (folder.dir / name).string() : "";
}

// The grey frames of a movie, as ffmpeg decodes them, into the recorder's
// own movie `name` in `folder`; "" on failure.
inline std::string recordFramesOf(const std::string& source, UInt32 width, UInt32 height, UInt32 frames,
                                  const BenchFolder& folder, const std::string& name) {
  FILE* in = popen(("ffmpeg -nostdin -v error -i '" + source + "' -f rawvideo -pix_fmt gray -").c_str(), "r");
  if (!in) return "";
  const size_t bytes = size_t(width) * height;
  const std::string path = recordGreyFrames(folder, name, width, height, frames,
                                            [&](UInt32, UInt8* frame) { return std::fread(frame, 1, bytes, in) == bytes; });
  pclose(in);
  return path;
}
