// The two things a start reads to finish an interrupted recording: the note
// in the configuration directory (text) and the record at the start of the
// reserve file (512 bytes). Either may be damaged or made by hand: any
// bytes parse or are refused, a note reads back as written, and a record's
// layout builds a movie index or is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/MovieLayout.h"
#include "media/RecordingRecovery.h"
#include "platform/coreservices/CoreServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly as long as the input, so a read past its end is caught.
  std::vector<char> text(data, data + size);
  MyRecordingNote note;
  if (myParseRecordingNote(text.data(), text.size(), &note)) {
    const std::string again = myRecordingNoteText(note);
    MyRecordingNote back;
    if (!myParseRecordingNote(again.data(), again.size(), &back) || back.movie != note.movie ||
        back.reserve != note.reserve || back.volume != note.volume || back.told != note.told ||
        back.device != note.device || back.inode != note.inode || back.frameBytes != note.frameBytes ||
        back.framesAt != note.framesAt || back.hasStart != note.hasStart || back.startSeconds != note.startSeconds ||
        back.startFraction != note.startFraction || back.showTimeCode != note.showTimeCode ||
        back.timeCodeAdded != note.timeCodeAdded || back.logPath != note.logPath ||
        back.logDevice != note.logDevice || back.logInode != note.logInode || back.logAt != note.logAt ||
        back.logged != note.logged)
      __builtin_trap();
  }
  std::vector<UInt8> bytes(data, data + size);
  MyRecordingRecord record;
  if (myParseRecordingRecord(bytes.data(), bytes.size(), &record)) {
    OSErr err = noErr;
    ImageDescriptionHandle desc = myCreateMovieImageDescription(record.storedCode, record.bitsPerPixel, record.quality,
                                                                record.width, record.height, &err);
    if (desc && record.frameBytes != 0 && record.timeScale > 0) {
      // The recovery makes the pace finite and positive before it builds the index.
      const float times[3] = {0.0f, 40.0f, 80.0f};
      MovieAtomParams p{record.width, record.height, record.timeScale, times, 3, record.frameBytes, 40.0, desc, 0};
      std::vector<UInt8> atom;
      myBuildMovieAtom(p, &atom);
    }
    if (desc) DisposeHandle(reinterpret_cast<Handle>(desc));
  }
  return 0;
}
