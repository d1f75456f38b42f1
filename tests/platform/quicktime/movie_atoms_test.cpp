// The movie-atom parser on a damaged movie from outside: a track header too
// short for the fields it must hold makes the movie atom bad data, rather
// than being read past its end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/quicktime/MovieAtoms.h"

namespace {

// A grey 4 x 2 movie's atom: 'mvhd' (108 bytes), then one 'trak' of 2626
// bytes at 108 whose 'tkhd' (version 0, 92 bytes) comes first.
std::vector<UInt8> GreyMovieAtom() {
  std::ifstream in(std::string(SKYLOOM_SOURCE_DIR) + "/fuzz/corpus/fuzz_movie_atoms/raw8_grey.moov",
                   std::ios::binary);
  return std::vector<UInt8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PutBE32(std::vector<UInt8>& b, size_t at, UInt32 v) {
  for (int i = 0; i < 4; i++) b[at + size_t(i)] = UInt8(v >> (24 - 8 * i));
}

TEST(MovieAtoms, ATrackHeaderWithoutRoomForItsSizeIsBadData) {
  struct Case {
    const char* name;
    UInt32 cut;  // bytes taken off the end of the track header
    OSErr result;
  } cases[] = {
      {"whole", 0, 0},
      {"height cut off", 4, -8969},
      {"width and height cut off", 8, -8969},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UInt8> atom = GreyMovieAtom();
    ASSERT_EQ(atom.size(), 2734u);
    constexpr size_t kTrak = 108, kTkhd = 116, kTkhdEnd = kTkhd + 92;
    atom.erase(atom.begin() + long(kTkhdEnd - c.cut), atom.begin() + long(kTkhdEnd));
    PutBE32(atom, kTrak, 2626 - c.cut);
    PutBE32(atom, kTkhd, 92 - c.cut);
    MovieModel model;
    ASSERT_EQ(SkyloomParseMovieAtom(atom.data(), atom.size(), 1u << 20, &model), c.result);
    if (c.result == 0) {
      ASSERT_EQ(model.tracks.size(), 1u);
      EXPECT_EQ(model.tracks[0].width, Fixed(4 << 16));
      EXPECT_EQ(model.tracks[0].height, Fixed(2 << 16));
    } else {
      EXPECT_TRUE(model.tracks.empty());
    }
  }
}

}  // namespace
