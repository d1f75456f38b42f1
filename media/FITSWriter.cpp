/*
 * Writes one grey frame as a FITS file through the File Manager fork calls. The arguments are
 * checked, the file is created (or an empty placeholder of the same name is reused), one 2880-byte
 * header block of cards is written, and then the samples and zero padding up to a whole block
 * follow. FitsFile ties the file's fate to the outcome: its destructor closes an open fork and
 * deletes the file unless keep was set, so every early return after creation removes the partial
 * file. The DATE card reads a replaceable clock guarded by a mutex.
 */
#include "media/FITSWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "media/MovieLayout.h"

namespace {

std::mutex gClockLock;
// Empty means "use time()"; it is only read or replaced while gClockLock is held.
std::function<time_t()> gClock;

time_t nowUTC() {
  std::lock_guard<std::mutex> lock(gClockLock);
  return gClock ? gClock() : time(nullptr);
}

// One FITS block holds 36 cards of 80 columns; the header uses at most 11 of them, so a single
// block is enough.
constexpr size_t kBlock = 2880;
constexpr size_t kCard = 80;

// The fork, closed (and the file deleted) unless the write went through.
struct FitsFile {
  FSRef ref{};
  FSIORefNum fork = 0;
  // Set once the fork is open, and cleared just before the final close so the destructor never
  // closes it twice.
  bool open = false;
  // Only a file this call may own is deleted: keep stays true until the create step has passed.
  bool keep = false;
  ~FitsFile() {
    if (open) FSCloseFork(fork);
    if (!keep) FSDeleteObject(&ref);
  }
};

// An empty file (not a folder) at the location: a name taken for a
// picture before it is written.
bool heldEmpty(const FSSpec& location) {
  FSRef ref;
  FSCatalogInfo info;
  // All of these must hold: the spec converts, its catalog info reads, it is not a directory, and
  // its data fork is zero bytes long.
  return FSpMakeFSRef(&location, &ref) == noErr &&
         FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags | kFSCatInfoDataSizes, &info, nullptr, nullptr, nullptr) == noErr &&
         (info.nodeFlags & kFSNodeIsDirectoryMask) == 0 && info.dataLogicalSize == 0;
}

}  // namespace

void SkyloomSetFITSClock(std::function<time_t()> clock) {
  std::lock_guard<std::mutex> lock(gClockLock);
  gClock = std::move(clock);
}

std::string myFITSObjectValue(const unsigned char* name, size_t length) {
  // "OBJECT  = '" is 11 columns and the closing quote one more: 68 are left.
  std::string v;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = name[i];
    std::string piece = c == '\'' ? "''" : (c < 32 || c > 126) ? "_" : std::string(1, char(c));
    // A piece that would pass 68 columns ends the value, so a doubled quote is never split; for
    // example, a quote met at 67 columns is dropped and the value stays 67 long.
    if (v.size() + piece.size() > 68) break;
    v += piece;
  }
  return v;
}

OSStatus myMonoToFITSFileFSSPEC(FSSpec location, const void* samples, UInt32 bytesPerSample, UInt32 width,
                                UInt32 height) {
  if (!samples || (bytesPerSample != 1 && bytesPerSample != 2 && bytesPerSample != 4) || width == 0 ||
      height == 0)
    return paramErr;

  // An existing name fails here, and is left alone, unless an empty file
  // holds it for this picture.
  FitsFile file;
  file.keep = true;  // nothing of ours to delete until the create succeeds
  OSErr err = FSpCreate(&location, 0, 0, 0);
  // A duplicate name is accepted only for an empty placeholder; anything else returns the create
  // status and leaves the file untouched.
  if (err == dupFNErr && heldEmpty(location)) err = noErr;
  if (err != noErr) return err;
  // From here on, every failed return deletes the file.
  file.keep = false;
  err = FSpMakeFSRef(&location, &file.ref);
  if (err != noErr) return err;
  err = FSOpenFork(&file.ref, 0, nullptr, fsWrPerm, &file.fork);
  if (err != noErr) return err;
  file.open = true;

  // The header block: blanks, then each card at the start of its record.
  std::string header(kBlock, ' ');
  size_t record = 0;
  auto card = [&](const std::string& text) {
    // Writes the card at column 0 of its record, cut to 80 columns, over the blanks already there.
    header.replace(record * kCard, std::min(text.size(), kCard), text.substr(0, kCard));
    ++record;
  };
  char buf[96];
  card("SIMPLE  =                    T");
  std::snprintf(buf, sizeof buf, "BITPIX  =                  %3d", int(8 * bytesPerSample));
  card(buf);
  card("NAXIS   =                    2");
  std::snprintf(buf, sizeof buf, "NAXIS1  =             %8u", unsigned(width));
  card(buf);
  std::snprintf(buf, sizeof buf, "NAXIS2  =             %8u", unsigned(height));
  card(buf);
  card("EXTEND  =                    T");
  // Readers add BZERO to the signed stored value, which gives the original unsigned sample back.
  if (bytesPerSample == 2) card("BZERO   =                    32768");
  if (bytesPerSample == 4) card("BZERO   =                    2147483648");
  // location.name is a Pascal string: its length byte comes first, then the characters.
  card("OBJECT  = '" + myFITSObjectValue(location.name + 1, location.name[0]) + "'");
  card("ORIGIN  = 'Quillfeather Imaging And Services'");
  time_t t = nowUTC();
  struct tm utc;
  gmtime_r(&t, &utc);
  std::snprintf(buf, sizeof buf, "%4d-%2d-%2dT%2d:%2d:%2d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The %2d fields pad with spaces; these become zeros, so a month of 3 prints as " 3" and is
  // stored as "03".
  for (char* c = buf; *c; ++c)
    if (*c == ' ') *c = '0';
  card(std::string("DATE    = '") + buf + "'");
  card("END");

  ByteCount done = 0;
  err = FSWriteFork(file.fork, fsFromStart | noCacheMask, 0, kBlock, header.data(), &done);
  if (err != noErr) return err;

  // The samples, big-endian, 16- and 32-bit ones offset to signed.
  const UInt64 length = UInt64(width) * height * bytesPerSample;
  if (bytesPerSample == 1) {
    // Single bytes have no byte order, and 8-bit FITS is unsigned, so the samples are written
    // unchanged.
    err = FSWriteFork(file.fork, fsFromStart | noCacheMask, kBlock, ByteCount(length), samples, &done);
    if (err != noErr) return err;
  } else {
    const size_t rowBytes = size_t(width) * bytesPerSample;
    auto* row = static_cast<UInt8*>(std::malloc(rowBytes + 16));
    if (!row) return memFullErr;
    // The rows that follow are written at the mark, each one after the previous one, starting just
    // past the header.
    err = FSSetForkPosition(file.fork, fsFromStart, kBlock);
    for (UInt32 y = 0; y < height && err == noErr; ++y) {
      const UInt8* src = static_cast<const UInt8*>(samples) + size_t(y) * rowBytes;
      for (UInt32 x = 0; x < width; ++x) {
        if (bytesPerSample == 2) {
          UInt16 s;
          std::memcpy(&s, src + 2 * x, 2);
          myPutBE16(row + 2 * x, UInt16(s ^ 0x8000));  // s - 32768 as a signed value
        } else {
          UInt32 s;
          std::memcpy(&s, src + 4 * x, 4);
          myPutBE32(row + 4 * x, s ^ 0x80000000u);  // s - 2^31
        }
      }
      err = FSWriteFork(file.fork, fsAtMark | noCacheMask, 0, ByteCount(rowBytes), row, &done);
    }
    std::free(row);
    if (err != noErr) return err;
  }
  // Example: 100 x 10 samples of 2 bytes make 2000 bytes, so 880 zero bytes complete the block.
  if (length % kBlock) {
    const size_t pad = kBlock - size_t(length % kBlock);
    auto* zeros = static_cast<UInt8*>(std::calloc(pad, 1));
    if (!zeros) return memFullErr;
    err = FSWriteFork(file.fork, fsFromStart | noCacheMask, SInt64(kBlock + length), pad, zeros, &done);
    std::free(zeros);
    if (err != noErr) return err;
  }
  file.open = false;
  err = FSCloseFork(file.fork);
  if (err != noErr) return err;
  // Set only after a successful close; any earlier failure leaves keep false, and the destructor
  // deletes the file.
  file.keep = true;
  return noErr;
}
