// MP4 writer (see mp4_writer.h for the file's shape and the calling order).
#include "mp4_writer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "be.h"
#include "card_error.h"
#include "config.h"
#include "platform/plat.h"

namespace {

constexpr uint32_t kRecoveryHeaderSize = 16;
constexpr uint32_t kMp4EpochOffset = 2082844800u;  // s from 1904-01-01 to 1970-01-01
constexpr uint32_t kPendingSize = 0x20202020u;     // size of a box still being written
constexpr int kMaxIov = 24;

// ---- bytes assembled in memory -------------------------------------------------------------

// Appends big-endian fields to a caller's fixed buffer. The buffers are sized for the largest
// box they take, so a write past the end is a programming error; it is refused, not performed.
struct ByteOut {
  unsigned char *p;
  size_t cap;
  size_t n = 0;
  bool overflow = false;
  ByteOut(unsigned char *buf, size_t size) : p(buf), cap(size) {}
  unsigned char *room(size_t k) {
    if (n + k > cap) { overflow = true; return nullptr; }
    unsigned char *r = p + n;
    n += k;
    return r;
  }
  void u8(uint8_t v) { if (unsigned char *r = room(1)) *r = v; }
  void u16(uint16_t v) { SetUINT16(room(2), v); }
  void u32(uint32_t v) { SetUINT32(room(4), v); }
  void u64(uint64_t v) { SetUINT64(room(8), static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)); }
  void fourcc(const char *s) { if (unsigned char *r = room(4)) memcpy(r, s, 4); }
  void bytes(const void *s, size_t k) { if (unsigned char *r = room(k)) memcpy(r, s, k); }
  void zeros(size_t k) { if (unsigned char *r = room(k)) memset(r, 0, k); }
  // Starts a box: size placeholder and type; returns its position for end_box.
  size_t box(const char *type, uint32_t size_field = 0) {
    size_t at = n;
    u32(size_field);
    fourcc(type);
    return at;
  }
  void end_box(size_t at) { if (at + 4 <= cap) SetUINT32(p + at, static_cast<uint32_t>(n - at)); }
  void full_box(const char *type, uint8_t version, uint32_t flags) {
    box(type);
    u32((static_cast<uint32_t>(version) << 24) | (flags & 0xFFFFFF));
  }
};

const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// ---- output through the sink ---------------------------------------------------------------

ssize_t sink_writev(BBFileFormat *f, const struct iovec *iov, int n) {
  if (f->pSink) return f->pSink->Writev(iov, n);
  return plat_writev(f->curr_fp, iov, n);
}

ssize_t sink_pwrite(BBFileFormat *f, const void *buf, size_t len, uint64_t off) {
  if (f->pSink) return f->pSink->Pwrite(buf, len, off);
  if (off > 0x7FFFFFFF) { errno = EINVAL; return -1; }
  return plat_pwrite(f->curr_fp, buf, len, static_cast<off_t>(off));
}

// Appends the gathered bytes at the end of the file; a short write is continued. Returns the
// byte count, or the failing call's result (-1, errno set). unOffset grows by what was written.
ssize_t out_writev(BBFileFormat *f, const struct iovec *iov_in, int cnt) {
  struct iovec iov[kMaxIov];
  if (cnt > kMaxIov) { errno = EINVAL; return -1; }
  size_t total = 0;
  for (int i = 0; i < cnt; i++) { iov[i] = iov_in[i]; total += iov[i].iov_len; }
  size_t done = 0;
  int first = 0;
  while (done < total) {
    while (first < cnt && iov[first].iov_len == 0) first++;
    ssize_t w = sink_writev(f, iov + first, cnt - first);
    if (w < 0) return w;
    if (w == 0) { errno = EIO; return -1; }  // no progress: treat as a failing medium
    done += static_cast<size_t>(w);
    f->unOffset += static_cast<uint32_t>(w);
    size_t k = static_cast<size_t>(w);
    while (k > 0 && first < cnt) {
      size_t take = k < iov[first].iov_len ? k : iov[first].iov_len;
      iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      k -= take;
      if (iov[first].iov_len == 0) first++;
    }
  }
  return static_cast<ssize_t>(total);
}

ssize_t out_write(BBFileFormat *f, const void *buf, size_t len) {
  struct iovec v = {const_cast<void *>(buf), len};
  return out_writev(f, &v, 1);
}

// Writes a u32 at an earlier offset (a size left open). 0 or the failing result.
ssize_t patch_u32(BBFileFormat *f, uint64_t off, uint32_t value) {
  unsigned char b[4];
  SetUINT32(b, value);
  ssize_t w = sink_pwrite(f, b, 4, off);
  if (w == 4) return 0;
  if (w >= 0) errno = EIO;
  return w < 0 ? w : -1;
}

// Reports a failed write and classifies it like a card write. `style` 0: "ERROR [%s : %d] %d"
// (header, sample data), 1: "ERROR : [%s : %d] : %d" (recovery header, moov, patches).
void report_write_error(const char *func, int line, ssize_t rc, int style) {
  int err = errno;
  if (style == 0)
    printf("ERROR [%s : %d] %d \n", func, line, static_cast<int>(rc));
  else
    printf("ERROR : [%s : %d] : %d\n", func, line, static_cast<int>(rc));
  card_write_error(err, func, line);
  errno = err;
}

// ---- sample tables -------------------------------------------------------------------------

int create_buffer(ML_MP4_BOX_BUFFER *b, uint32_t bytes) {
  memset(b, 0, sizeof(*b));
  ML_MP4_BOX_NODE *node = static_cast<ML_MP4_BOX_NODE *>(calloc(1, sizeof(ML_MP4_BOX_NODE)));
  unsigned char *mem = static_cast<unsigned char *>(malloc(bytes ? bytes : 1));
  if (!node || !mem) {
    free(node);
    free(mem);
    return -1;
  }
  node->pData = node->pDataOrg = mem;
  b->pHead = b->pTail = node;
  b->unBufferSize = bytes;
  return 0;
}

inline unsigned char *tail_room(ML_MP4_BOX_BUFFER *b, uint32_t k) {
  ML_MP4_BOX_NODE *n = b->pTail;
  if (!n || n->unOffset + k > b->unBufferSize) return nullptr;  // full: never write past the block
  unsigned char *r = n->pData + n->unOffset;
  n->unOffset += k;
  return r;
}
inline void push_u32(ML_MP4_BOX_BUFFER *b, uint32_t v) { SetUINT32(tail_room(b, 4), v); }
inline void push_u32x2(ML_MP4_BOX_BUFFER *b, uint32_t a, uint32_t c) {
  unsigned char *r = tail_room(b, 8);
  if (!r) return;
  SetUINT32(r, a);
  SetUINT32(r + 4, c);
}
inline void push_u32x3(ML_MP4_BOX_BUFFER *b, uint32_t a, uint32_t c, uint32_t d) {
  unsigned char *r = tail_room(b, 12);
  if (!r) return;
  SetUINT32(r, a);
  SetUINT32(r + 4, c);
  SetUINT32(r + 8, d);
}
inline uint32_t filled(const ML_MP4_BOX_BUFFER &b) { return b.pTail ? b.pTail->unOffset : 0; }
inline unsigned char *table_data(const ML_MP4_BOX_BUFFER &b) { return b.pHead ? b.pHead->pData : nullptr; }

int CreateFixedSizeTrakMemory(ML_MP4_TRAK *t, uint32_t unMaxRecordTime, uint32_t fps, bool bSTSS) {
  uint64_t n64 = static_cast<uint64_t>(unMaxRecordTime) * fps;
  if (n64 == 0 || n64 > 0x0FFFFFFF) {
    printf("ERROR : [%s : %d] \n", __func__, __LINE__);
    return -1;
  }
  uint32_t n = static_cast<uint32_t>(n64);
  struct { ML_MP4_BOX_BUFFER *b; uint32_t bytes; } tables[] = {
      {&t->STTS_Buffer, n * 8}, {&t->STSZ_Buffer, n * 4}, {&t->STSC_Buffer, n * 12},
      {&t->STCO_Buffer, n * 4}, {&t->STSS_Buffer, n * 4}};
  size_t count = bSTSS ? 5 : 4;
  for (size_t i = 0; i < count; i++) {
    if (create_buffer(tables[i].b, tables[i].bytes) != 0) {
      printf("ERROR : [%s : %d] \n", __func__, __LINE__);
      for (size_t k = 0; k < i; k++) DeleteBufferMemory(tables[k].b);
      return -1;
    }
  }
  t->unCapacity = n;
  return 0;
}

// stts: a sample's duration is the interval to the sample after it, so it is known when that
// sample arrives; runs of equal durations make one entry. The last sample has no successor: it
// gets the duration of the one before it (0 for a track of a single sample), see FinishSTTS.
// (Giving each sample the interval *before* it instead would shift every sample of a track by one
// sample: an audio track would play one frame early.)
void PushSTTSData(ML_MP4_TRAK *t, uint32_t unTimestamp) {
  if (t->unSampleNumber > 1) {
    uint32_t duration = unTimestamp - t->unPrevTimestamp;  // of the previous sample
    if (t->unSTTS_SampleCount != 0 && t->unSTTS_SampleDelta != duration) {
      push_u32x2(&t->STTS_Buffer, t->unSTTS_SampleCount, t->unSTTS_SampleDelta);
      t->unSTTS_EntryCount++;
      t->unSTTS_SampleCount = 0;
    }
    t->unSTTS_SampleCount++;
    t->unSTTS_SampleDelta = duration;
  }
  t->unPrevTimestamp = unTimestamp;
}

// Closes the last run at the file's close: the last sample joins it with the same duration, so
// the entries count every sample of the track.
void FinishSTTS(ML_MP4_TRAK *t) {
  if (t->unSampleNumber == 0) return;
  t->unSTTS_SampleCount++;  // a single sample: (1, 0)
  push_u32x2(&t->STTS_Buffer, t->unSTTS_SampleCount, t->unSTTS_SampleDelta);
  t->unSTTS_EntryCount++;
  t->unSTTS_SampleCount = 0;
}

// Chunks: a sample that starts where the previous one ended continues its chunk.
void PushSTCOData(ML_MP4_TRAK *t, uint32_t offset, uint32_t size) {
  bool first = (t->unSampleNumber == 1);
  bool continues = (t->unExpectedNextOffset != 0 && offset == t->unExpectedNextOffset);
  if (!continues) {
    push_u32(&t->STCO_Buffer, offset);
    t->unSTCO_EntryCount++;
  }
  t->unExpectedNextOffset = offset + size;
  if (first) {
    t->unSTSC_FirstChunk = 1;
    t->unSTSC_SamplesPerChunk = 1;
  } else if (!continues) {
    push_u32x3(&t->STSC_Buffer, t->unSTSC_FirstChunk, t->unSTSC_SamplesPerChunk, 1);
    t->unSTSC_EntryCount++;
    t->unSTSC_FirstChunk++;
    t->unSTSC_SamplesPerChunk = 1;
  } else {
    t->unSTSC_SamplesPerChunk++;
  }
}

void PushMoovData(BBFileFormat *f, ML_MP4_TRAK *t, uint64_t ts, uint32_t offset, uint32_t size, bool key) {
  uint32_t rel = static_cast<uint32_t>(ts - f->ulRecordStartTime);
  // Decoding times must rise from sample to sample: a sample stamped no later than the one
  // before it (a jittering source) is placed 1 ms after it in the tables. Its recovery header
  // keeps the stamp as delivered, and the next sample's duration takes the difference back.
  if (t->unSampleNumber > 0 && static_cast<int32_t>(rel - t->unPrevTimestamp) <= 0) rel = t->unPrevTimestamp + 1;
  t->unSampleNumber++;
  PushSTTSData(t, rel);
  t->unDuration = rel;
  push_u32(&t->STSZ_Buffer, size);
  t->unSTSZ_SampleCount++;
  PushSTCOData(t, offset, size);
  if (key) {
    push_u32(&t->STSS_Buffer, t->unSampleNumber);
    t->unSTSS_EntryCount++;
  }
  f->ulRecordEndTime = ts;
}

void zero_counters(ML_MP4_TRAK *t) {
  t->unPrevTimestamp = t->unExpectedNextOffset = t->unSampleNumber = 0;
  t->unSTTS_EntryCount = t->unSTTS_SampleCount = t->unSTTS_SampleDelta = 0;
  t->unSTSZ_SampleSize = t->unSTSZ_SampleCount = 0;
  t->unSTSC_EntryCount = t->unSTSC_FirstChunk = t->unSTSC_SamplesPerChunk = 0;
  t->unSTCO_EntryCount = t->unSTSS_EntryCount = 0;
  t->unDuration = 0;
}

void free_trak(ML_MP4_TRAK **pp) {
  ML_MP4_TRAK *t = *pp;
  if (!t) return;
  DeleteBufferMemory(&t->STTS_Buffer);
  DeleteBufferMemory(&t->STSZ_Buffer);
  DeleteBufferMemory(&t->STSC_Buffer);
  DeleteBufferMemory(&t->STCO_Buffer);
  DeleteBufferMemory(&t->STSS_Buffer);
  free(t);
  *pp = nullptr;
}

// ---- file header ---------------------------------------------------------------------------

char g_cprt[160];

void build_copyright() {
  const char *lang = sys_firmware_lang[0] ? sys_firmware_lang : "Eng";
  snprintf(g_cprt, sizeof(g_cprt), "cprt Roadlens dash camera firmware %.3f (%.3s), Copyright (c) Roadlens",
           sys_firmware_ver, lang);
}

const char *video_fourcc(CODEC_TYPE c) {
  switch (c) {
    case PM_CODEC_TYPE_MPEG4: return "mp4v";
    case PM_CODEC_TYPE_H263: return "s263";
    default: return "avc1";
  }
}
const char *audio_fourcc(CODEC_TYPE c) {
  switch (c) {
    case PM_CODEC_TYPE_AMR_NB: return "samr";
    case PM_CODEC_TYPE_EVRC: return "sevc";
    case PM_CODEC_TYPE_QCELP: return "sqcp";
    default: return "mp4a";
  }
}

inline uint32_t sps_len(const BBFileFormat *f) { return f->sps_len <= sizeof(f->sps_data) ? f->sps_len : sizeof(f->sps_data); }
inline uint32_t pps_len(const BBFileFormat *f) { return f->pps_len <= sizeof(f->pps_data) ? f->pps_len : sizeof(f->pps_data); }

// ftyp, free (cprt, sttm, mvrh) and the mdat header, written with one gathered write.
int WriteMP4Header(BBFileFormat *f) {
  unsigned char buf[1024];
  ByteOut o(buf, sizeof(buf));
  o.box("ftyp", 24);
  o.fourcc("mp42");
  o.u32(1);
  o.fourcc("mp42");
  o.fourcc("mp42");

  size_t free_at = o.box("free");
  build_copyright();
  size_t text = strlen(g_cprt);
  o.u32(static_cast<uint32_t>(4 + text + 1));  // the text starts with the type letters
  o.bytes(g_cprt, text + 1);

  // Start time in ms since 1970-01-01 00:00 local time.
  time_t secs = static_cast<time_t>(f->video_start_time / 1000);
  struct tm lt;
  long gmtoff = localtime_r(&secs, &lt) ? lt.tm_gmtoff : 0;
  o.box("sttm", 16);
  o.u64(f->video_start_time + static_cast<uint64_t>(static_cast<int64_t>(gmtoff) * 1000));

  uint32_t sl = sps_len(f), pl = pps_len(f);
  uint32_t mvvi = 24 + sl + pl;
  uint32_t mvso = f->pAudioTrak ? 24 : 0;
  o.box("mvrh", 8 + mvvi + mvso);
  o.box("mvvi", mvvi);
  o.u16(1);
  o.fourcc(video_fourcc(f->VideoCodecType));
  o.u16(f->uwWidth);
  o.u16(f->uwHeight);
  o.u16(2);
  o.u16(static_cast<uint16_t>(sl));
  o.bytes(f->sps_data, sl);
  o.u16(static_cast<uint16_t>(pl));
  o.bytes(f->pps_data, pl);
  if (f->pAudioTrak) {
    o.box("mvso", 24);
    o.u16(2);
    o.fourcc(audio_fourcc(f->AudioCodecType));
    o.u16(f->uwChannelCount);
    o.u16(f->uwBitPerSample);
    o.u32(f->unSamplingRate);
    o.u16(0);
  }
  o.end_box(free_at);
  uint32_t mdat_at = static_cast<uint32_t>(o.n);
  o.box("mdat", 0);
  if (o.overflow) return -1;

  f->unOffset = 0;
  ssize_t w = out_write(f, buf, o.n);
  if (w < 0) {
    report_write_error(__func__, __LINE__, w, 0);
    return static_cast<int>(w);
  }
  f->unMDATStartOffset = mdat_at;
  return 0;
}

// ---- moov ----------------------------------------------------------------------------------

int sampling_frequency_index(uint32_t rate) {
  static const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000, 7350};
  for (int i = 0; i < 13; i++)
    if (rates[i] == rate) return i;
  return 15;
}

void put_tkhd(ByteOut &o, uint32_t ctime, uint32_t id, uint32_t duration, bool audio, uint16_t w, uint16_t h) {
  size_t at = o.n;
  o.full_box("tkhd", 0, 1);
  o.u32(ctime);
  o.u32(ctime);
  o.u32(id);
  o.u32(0);
  o.u32(duration);
  o.u32(0);
  o.u32(0);
  o.u16(0);  // layer
  o.u16(0);  // alternate group
  o.u16(audio ? 0x0100 : 0);
  o.u16(0);
  for (uint32_t m : kMatrix) o.u32(m);
  o.u32(audio ? 0 : static_cast<uint32_t>(w) << 16);
  o.u32(audio ? 0 : static_cast<uint32_t>(h) << 16);
  o.end_box(at);
}

void put_mdhd_hdlr(ByteOut &o, uint32_t ctime, uint32_t duration, bool audio) {
  size_t at = o.n;
  o.full_box("mdhd", 0, 0);
  o.u32(ctime);
  o.u32(ctime);
  o.u32(1000);
  o.u32(duration);
  o.u16(0x15C7);  // "eng"
  o.u16(0);
  o.end_box(at);
  at = o.n;
  o.full_box("hdlr", 0, 0);
  o.u32(0);
  o.fourcc(audio ? "soun" : "vide");
  o.zeros(12);
  const char *name = audio ? "Morvenlab Sound Media Handler" : "Morvenlab Video Media Handler";
  o.bytes(name, strlen(name));  // not zero-terminated
  o.end_box(at);
}

void put_media_header_dinf(ByteOut &o, bool audio) {
  size_t at = o.n;
  if (audio) {
    o.full_box("smhd", 0, 1);
    o.u16(0);
    o.u16(0);
  } else {
    o.full_box("vmhd", 0, 1);
    o.u16(0);
    o.zeros(6);
  }
  o.end_box(at);
  size_t dinf = o.box("dinf");
  size_t dref = o.n;
  o.full_box("dref", 0, 0);
  o.u32(1);
  size_t url = o.n;
  o.full_box("url ", 0, 1);
  o.end_box(url);
  o.end_box(dref);
  o.end_box(dinf);
}

void put_video_stsd(ByteOut &o, const BBFileFormat *f) {
  uint32_t sl = sps_len(f), pl = pps_len(f);
  size_t stsd = o.n;
  o.full_box("stsd", 0, 0);
  o.u32(1);
  size_t avc1 = o.box("avc1");
  o.zeros(6);
  o.u16(1);  // data reference index
  o.u16(0);
  o.u16(0);
  o.zeros(12);
  o.u16(f->uwWidth);
  o.u16(f->uwHeight);
  o.u32(0x00480000);
  o.u32(0x00480000);
  o.u32(0);
  o.u16(1);  // frame count
  o.zeros(32);
  o.u16(0x0018);
  o.u16(0xFFFF);
  size_t avcc = o.box("avcC");
  o.u8(1);
  // Profile, compatibility and level come from the SPS the file carries, so the description
  // agrees with the stream; the configured values are the fallback for a missing SPS.
  if (sl >= 4) {
    o.u8(f->sps_data[1]);
    o.u8(f->sps_data[2]);
    o.u8(f->sps_data[3]);
  } else {
    o.u8(0x42);
    o.u8(0x80);
    o.u8(f->uiVideoLevel);
  }
  o.u8(f->uiNalLengthSize == 0 ? 0xFF : static_cast<uint8_t>(0xFC | ((f->uiNalLengthSize - 1) & 3)));
  o.u8(0xE1);
  o.u16(static_cast<uint16_t>(sl));
  o.bytes(f->sps_data, sl);
  o.u8(0x01);
  o.u16(static_cast<uint16_t>(pl));
  o.bytes(f->pps_data, pl);
  o.end_box(avcc);
  o.end_box(avc1);
  o.end_box(stsd);
}

void put_audio_stsd(ByteOut &o, const BBFileFormat *f) {
  size_t stsd = o.n;
  o.full_box("stsd", 0, 0);
  o.u32(1);
  size_t mp4a = o.box("mp4a");
  o.zeros(6);
  o.u16(1);
  o.u32(0);
  o.u32(0);
  o.u16(f->uwChannelCount);
  o.u16(16);
  o.u16(0);
  o.u16(0);
  o.u32(f->unSamplingRate << 16);
  size_t esds = o.n;
  o.full_box("esds", 0, 0);
  o.u8(0x03);
  o.u8(25);
  o.u16(0);  // ES ID
  o.u8(0);
  o.u8(0x04);
  o.u8(17);
  o.u8(0x40);  // MPEG-4 audio
  o.u8(0x15);  // audio stream
  o.zeros(3);  // buffer size
  o.u32(0);    // max bit rate
  o.u32(0);    // average bit rate
  o.u8(0x05);
  o.u8(2);
  int fi = sampling_frequency_index(f->unSamplingRate);
  o.u8(static_cast<uint8_t>(0x10 | (fi >> 1)));  // object type 2 (AAC LC)
  o.u8(static_cast<uint8_t>(((fi & 1) << 7) | ((f->uwChannelCount & 0x0F) << 3)));
  o.u8(0x06);
  o.u8(1);
  o.u8(2);
  o.end_box(esds);
  o.end_box(mp4a);
  o.end_box(stsd);
}

// Writes one trak (sizes of trak, mdia, minf and stbl first as 0x20202020, patched when the
// track is complete). 0 or the failing result.
int write_trak(BBFileFormat *f, ML_MP4_TRAK *t, bool audio, uint32_t ctime) {
  // Close the running stts run and the pending stsc entry. A track without samples has no
  // pending chunk: writing (0, 0, 1) would name a chunk 0, which does not exist.
  FinishSTTS(t);
  if (t->unSTSC_SamplesPerChunk != 0) {
    push_u32x3(&t->STSC_Buffer, t->unSTSC_FirstChunk, t->unSTSC_SamplesPerChunk, 1);
    t->unSTSC_EntryCount++;
  }

  unsigned char head[1024];
  ByteOut o(head, sizeof(head));
  uint32_t base = f->unOffset;
  size_t trak = o.box("trak", kPendingSize);
  put_tkhd(o, ctime, audio ? 2 : 1, t->unDuration, audio, f->uwWidth, f->uwHeight);
  size_t mdia = o.box("mdia", kPendingSize);
  put_mdhd_hdlr(o, ctime, t->unDuration, audio);
  size_t minf = o.box("minf", kPendingSize);
  put_media_header_dinf(o, audio);
  size_t stbl = o.box("stbl", kPendingSize);
  if (audio) put_audio_stsd(o, f); else put_video_stsd(o, f);

  // Table headers live in their own small buffer; the entries go straight from table memory.
  unsigned char th[5 * 20];
  struct iovec iov[12];
  int n = 0;
  auto table = [&](int k, const char *type, ML_MP4_BOX_BUFFER &b, uint32_t count, bool stsz) {
    unsigned char *h = th + 20 * k;
    uint32_t body = filled(b);
    uint32_t hl = stsz ? 20 : 16;
    SetUINT32(h, hl + body);
    memcpy(h + 4, type, 4);
    SetUINT32(h + 8, 0);                      // version and flags
    if (stsz) SetUINT32(h + 12, 0);           // no common sample size
    SetUINT32(h + hl - 4, count);
    iov[n++] = {h, hl};
    if (body) iov[n++] = {table_data(b), body};
  };
  iov[n++] = {head, 0};  // filled in below, once the head is complete
  table(0, "stts", t->STTS_Buffer, t->unSTTS_EntryCount, false);
  table(1, "stsz", t->STSZ_Buffer, t->unSTSZ_SampleCount, true);
  table(2, "stco", t->STCO_Buffer, t->unSTCO_EntryCount, false);
  table(3, "stsc", t->STSC_Buffer, t->unSTSC_EntryCount, false);
  if (!audio) table(4, "stss", t->STSS_Buffer, t->unSTSS_EntryCount, false);
  if (o.overflow) return -1;
  iov[0].iov_len = o.n;

  ssize_t w = out_writev(f, iov, n);
  if (w < 0) {
    int err = errno;
    printf("ERROR [%s : %d] \n", __func__, __LINE__);
    errno = err;
    return static_cast<int>(w);
  }
  uint32_t end = f->unOffset;
  for (size_t at : {trak, mdia, minf, stbl}) {
    ssize_t r = patch_u32(f, base + at, end - static_cast<uint32_t>(base + at));
    if (r != 0) {
      int err = errno;
      printf("ERROR [%s : %d] \n", __func__, __LINE__);
      errno = err;
      return static_cast<int>(r);
    }
  }
  return 0;
}

}  // namespace

// ---- public --------------------------------------------------------------------------------

ssize_t ML_MP4_FdSink::Writev(const struct iovec *iov, int iovcnt) {
  return plat_writev(*pFd_, iov, iovcnt);
}
int ML_MP4_FdSink::Sync() { return plat_fsync(*pFd_); }
ssize_t ML_MP4_FdSink::Pwrite(const void *buf, size_t len, uint64_t offset) {
  if (offset > 0x7FFFFFFF) { errno = EINVAL; return -1; }
  return plat_pwrite(*pFd_, buf, len, static_cast<off_t>(offset));
}

const char *ML_MP4_CopyrightText() {
  build_copyright();
  return g_cprt;
}

void DeleteBufferMemory(ML_MP4_BOX_BUFFER *pBuffer) {
  if (!pBuffer) return;
  if (pBuffer->pHead) {
    free(pBuffer->pHead->pDataOrg);
    free(pBuffer->pHead);
  }
  memset(pBuffer, 0, sizeof(*pBuffer));
}

int ResetFixedSizeTrakMemory(ML_MP4_TRAK *pTrak, bool bSTSS) {
  if (!pTrak) return -1;
  ML_MP4_BOX_BUFFER *tables[] = {&pTrak->STTS_Buffer, &pTrak->STSZ_Buffer, &pTrak->STSC_Buffer,
                                 &pTrak->STCO_Buffer, &pTrak->STSS_Buffer};
  size_t count = bSTSS ? 5 : 4;
  for (size_t i = 0; i < count; i++) {
    ML_MP4_BOX_NODE *n = tables[i]->pHead;
    if (!n || !n->pDataOrg) {
      printf("ERROR : [%s : %d] \n", __func__, __LINE__);
      for (size_t k = 0; k < i; k++) DeleteBufferMemory(tables[k]);
      return -1;
    }
    n->pData = n->pDataOrg;
    n->unOffset = 0;
  }
  return 0;
}

int ML_MP4_SetStream(BBFileFormat *pInst, uint16_t uwStreamID, CODEC_TYPE CodecType, uint16_t uwWidth,
                     uint16_t uwHeight, uint32_t unSamplingRate, uint16_t uwChannelCount,
                     uint16_t uwBitPerSample, uint8_t uiProfile, uint8_t uiLevel, uint8_t uiNalLengthSize,
                     uint32_t unFrequency) {
  if (!pInst) return -1;
  ML_MP4_TRAK **slot;
  uint32_t fps;
  bool stss;
  if (CodecType == PM_CODEC_TYPE_H264) {
    pInst->uwVideoStreamID = VIDEO_STREAM;
    pInst->VideoCodecType = CodecType;
    pInst->uwWidth = uwWidth;
    pInst->uwHeight = uwHeight;
    pInst->uiVideoProfile = uiProfile;
    pInst->uiVideoLevel = uiLevel;
    pInst->uiNalLengthSize = uiNalLengthSize;
    pInst->unVideoFrequency = unFrequency;
    slot = &pInst->pVideoTrak;
    fps = ML_MP4_VIDEO_MAX_FPS;
    stss = true;
  } else if (CodecType == PM_CODEC_TYPE_AAC) {
    pInst->uwAudioStreamID = uwStreamID;
    pInst->AudioCodecType = CodecType;
    pInst->unSamplingRate = unSamplingRate;
    pInst->uwChannelCount = uwChannelCount;
    pInst->uwBitPerSample = uwBitPerSample;
    pInst->uiAudioProfile = uiProfile;
    pInst->uiAudioLevel = uiLevel;
    pInst->unAudioFrequency = unFrequency;
    slot = &pInst->pAudioTrak;
    fps = ML_MP4_AUDIO_MAX_FPS;
    stss = false;
  } else {
    return -1;
  }
  free_trak(slot);  // configured again: the earlier tables are not leaked
  ML_MP4_TRAK *t = static_cast<ML_MP4_TRAK *>(calloc(1, sizeof(ML_MP4_TRAK)));
  if (!t) return -1;
  if (CreateFixedSizeTrakMemory(t, pInst->unMaxRecordTime, fps, stss) != 0) {
    free(t);
    return -1;
  }
  *slot = t;
  return 0;
}

int ML_MP4_PushSample(BBFileFormat *pInst, uint16_t uwStreamID, const unsigned char *pData, uint32_t unSize,
                      uint64_t ulTimestamp) {
  if (!pInst || (pInst->curr_fp < 0 && !pInst->pSink)) return -1;
  bool video;
  if (pInst->pVideoTrak && uwStreamID == pInst->uwVideoStreamID) {
    video = true;
  } else if (pInst->pAudioTrak && uwStreamID == pInst->uwAudioStreamID) {
    video = false;
  } else {
    printf("ERROR [%s : %d] %d \n", __func__, __LINE__, uwStreamID);
    return -1;
  }
  if (!pData || unSize == 0) return 0;  // nothing to store
  if (!video && pInst->bFirstIFrame && ulTimestamp < pInst->ulRecordStartTime) return 0;

  bool h264 = video && pInst->VideoCodecType == PM_CODEC_TYPE_H264;
  // An IDR slice: NAL unit type 5.
  bool key = video && (pData[0] & 0x1F) == 5;
  uint32_t prefix = (h264 && pInst->uiNalLengthSize == 0) ? 4 : 0;
  if (unSize > 0xFFFFFFFFu - prefix - kRecoveryHeaderSize) return -1;
  uint32_t sample_size = unSize + prefix;

  if (!pInst->bFirstIFrame) {
    if (!key) return 0;  // a file begins with an IDR frame; earlier frames are skipped
    pInst->bFirstIFrame = true;
    int rc = WriteMP4Header(pInst);
    if (rc < 0) return rc;
  }

  ML_MP4_TRAK *t = video ? pInst->pVideoTrak : pInst->pAudioTrak;
  // The tables hold unMaxRecordTime seconds at the track's highest frame rate; a longer file is
  // refused here instead of writing past their end.
  if (t->unSampleNumber >= t->unCapacity) {
    printf("ERROR [%s : %d] sample table full (%u samples)\n", __func__, __LINE__, t->unCapacity);
    return -2;
  }
  ML_MP4_TRAK *other = video ? pInst->pAudioTrak : pInst->pVideoTrak;
  if (t->unSampleNumber == 0 && (!other || other->unSampleNumber == 0)) pInst->ulRecordStartTime = ulTimestamp;

  // Recovery header, length prefix and data in one gathered write.
  unsigned char hdr[kRecoveryHeaderSize + 4];
  SetUINT16(hdr, video ? 1 : 2);
  SetUINT16(hdr + 2, key ? 1 : 0);
  SetUINT32(hdr + 4, static_cast<uint32_t>(ulTimestamp - pInst->ulRecordStartTime));
  SetUINT32(hdr + 8, sample_size);
  SetUINT32(hdr + 12, 0);
  if (prefix) SetUINT32(hdr + 16, unSize);
  struct iovec iov[2] = {{hdr, kRecoveryHeaderSize + prefix}, {const_cast<unsigned char *>(pData), unSize}};
  uint32_t start = pInst->unOffset;
  ssize_t w = out_writev(pInst, iov, 2);
  if (w < 0) {
    // Say which part failed: the recovery header or the sample itself.
    bool in_header = pInst->unOffset - start < kRecoveryHeaderSize;
    report_write_error(__func__, __LINE__, w, in_header ? 1 : 0);
    return static_cast<int>(w);
  }
  uint32_t sample_offset = start + kRecoveryHeaderSize;
  PushMoovData(pInst, t, ulTimestamp, sample_offset, sample_size, key);
  return 0;
}

int WriteMoovBox(BBFileFormat *pInst) {
  if (!pInst || (!pInst->pVideoTrak && !pInst->pAudioTrak)) return -1;
  // A file into which no IDR frame was ever pushed has no header: leave it empty rather than
  // append a moov that nothing points at.
  if (!pInst->bFirstIFrame) return 0;
  uint32_t mdat_size = pInst->unOffset - pInst->unMDATStartOffset;
  // Created and modified: when the first sample was taken (what players show as the recording's
  // date), not when the file was closed; 0 (unknown) when no time is known.
  uint32_t ctime = pInst->ulRecordStartTime != 0
                       ? static_cast<uint32_t>(pInst->ulRecordStartTime / 1000) + kMp4EpochOffset
                       : 0;
  uint32_t duration;
  if (!pInst->pAudioTrak) duration = pInst->pVideoTrak->unDuration;
  else if (!pInst->pVideoTrak) duration = pInst->pAudioTrak->unDuration;
  else duration = pInst->pVideoTrak->unDuration > pInst->pAudioTrak->unDuration ? pInst->pVideoTrak->unDuration
                                                                                 : pInst->pAudioTrak->unDuration;

  uint32_t moov_at = pInst->unOffset;
  unsigned char buf[8 + 108];
  ByteOut o(buf, sizeof(buf));
  o.box("moov", 0);
  size_t mvhd = o.n;
  o.full_box("mvhd", 0, 0);
  o.u32(ctime);
  o.u32(ctime);
  o.u32(1000);
  o.u32(duration);
  o.u32(0x00010000);
  o.u16(0x0100);
  o.u16(0);
  o.u32(0);
  o.u32(0);
  for (uint32_t m : kMatrix) o.u32(m);
  o.zeros(24);
  o.u32(3);  // next track ID
  o.end_box(mvhd);
  ssize_t w = out_write(pInst, buf, o.n);
  if (w < 0) {
    report_write_error(__func__, __LINE__, w, 1);
    return static_cast<int>(w);
  }
  if (pInst->pVideoTrak) {
    int rc = write_trak(pInst, pInst->pVideoTrak, false, ctime);
    if (rc < 0) { report_write_error(__func__, __LINE__, rc, 1); return rc; }
  }
  if (pInst->pAudioTrak) {
    int rc = write_trak(pInst, pInst->pAudioTrak, true, ctime);
    if (rc < 0) { report_write_error(__func__, __LINE__, rc, 1); return rc; }
  }
  ssize_t r = patch_u32(pInst, pInst->unMDATStartOffset, mdat_size);
  if (r == 0) r = patch_u32(pInst, moov_at, pInst->unOffset - moov_at);
  if (r != 0) {
    report_write_error(__func__, __LINE__, r, 1);
    return static_cast<int>(r);
  }
  // The finished file goes to the card now: a card with write-back would otherwise lose the
  // moov of a file closed just before a power cut, and with it the whole file's index.
  int s = pInst->pSink ? pInst->pSink->Sync() : plat_fsync(pInst->curr_fp);
  if (s != 0) {
    report_write_error(__func__, __LINE__, s, 1);
    return s;
  }
  return 0;
}

void ML_MP4_BeginFile(BBFileFormat *pInst, uint64_t start_ms, const unsigned char *sps, uint32_t sps_len,
                      const unsigned char *pps, uint32_t pps_len) {
  if (!pInst) return;
  pInst->unOffset = 0;
  pInst->video_start_time = start_ms;
  pInst->sps_len = sps_len < sizeof(pInst->sps_data) ? sps_len : sizeof(pInst->sps_data);
  memcpy(pInst->sps_data, sps, pInst->sps_len);
  pInst->pps_len = pps_len < sizeof(pInst->pps_data) ? pps_len : sizeof(pInst->pps_data);
  memcpy(pInst->pps_data, pps, pInst->pps_len);
}

int ML_MP4_ResetFile(BBFileFormat *pInst) {
  if (!pInst) return -1;
  int rc = 0;
  if (pInst->pVideoTrak) {
    if (ResetFixedSizeTrakMemory(pInst->pVideoTrak, true) != 0) {
      free_trak(&pInst->pVideoTrak);
      rc = -1;
    } else {
      zero_counters(pInst->pVideoTrak);
    }
  }
  if (pInst->pAudioTrak) {
    if (ResetFixedSizeTrakMemory(pInst->pAudioTrak, false) != 0) {
      free_trak(&pInst->pAudioTrak);
      rc = -1;
    } else {
      zero_counters(pInst->pAudioTrak);
    }
  }
  pInst->bFirstIFrame = false;
  return rc;
}

void ML_MP4_FreeStreams(BBFileFormat *pInst) {
  if (!pInst) return;
  free_trak(&pInst->pVideoTrak);
  free_trak(&pInst->pAudioTrak);
}
