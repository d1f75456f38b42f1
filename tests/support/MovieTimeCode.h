// A recorded movie's time code as the photometry commands read it, and its
// streams as ffprobe reads them.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "media/TimeCode.h"
#include "tests/support/Movie16Fixture.h"
#include "tests/support/TestFiles.h"

namespace skyloom::test {

struct MovieTimeCode {
  OSErr err = -1;         // the program's reader's result (-1: the movie did not open)
  char text[255] = "";    // the start stamp the track carries
  TimeCodeRecord start{}; // its hours, minutes, seconds and frames
};

inline MovieTimeCode ReadMovieTimeCode(const std::string& path) {
  MovieTimeCode out;
  Movie m = OpenTestMovie(path);
  if (m == nullptr) return out;
  TimeCodeDef def{};
  out.err = myExtractTimeCodeData(m, &def, &out.start, out.text);
  DisposeMovie(m);
  return out;
}

// ffprobe's codec tag, frame count and reel name of each stream.
inline std::string ProbeMovieStreams(const std::string& path) {
  return Run("ffprobe -v error -count_frames -show_entries stream=codec_tag_string,nb_read_frames:stream_tags=reel_name "
             "-of default=nw=1 '" + path + "'");
}

// How many time-code tracks ffprobe found in ProbeMovieStreams' text.
inline size_t TimeCodeTracksProbed(const std::string& probe) {
  size_t tracks = 0;
  const std::string tmcd = "codec_tag_string=tmcd";
  for (size_t at = probe.find(tmcd); at != std::string::npos; at = probe.find(tmcd, at + 1)) ++tracks;
  return tracks;
}

}  // namespace skyloom::test
