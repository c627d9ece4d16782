#include "gzip.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "error.h"

namespace nimbo {
namespace {

// ISA-L counts in 32 bits; feed and drain at most this much per call.
constexpr size_t kMaxChunk = size_t{1} << 30;
constexpr size_t kDeflateOut = size_t{1} << 18;
// Compressed input is read through a window of this size.
constexpr size_t kInflateWindow = size_t{1} << 20;
// Level 1 is ISA-L's fast level and, on head volumes, compresses about as
// well as zlib's default level (see bench/).
constexpr int kDeflateLevel = 1;
constexpr size_t kLevelBufSize = ISAL_DEF_LVL1_DEFAULT;

}  // namespace

bool LooksGzipped(const uint8_t* data, size_t size) {
  return size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
}

GzipInflater::GzipInflater(const uint8_t* first, size_t first_size, Source source)
    : state_(std::make_unique<inflate_state>()),
      source_(std::move(source)),
      window_(std::make_unique_for_overwrite<uint8_t[]>(kInflateWindow)) {
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_GZIP;
  const size_t n = std::min(first_size, kInflateWindow);
  if (n) std::memcpy(window_.get(), first, n);
  state_->next_in = window_.get();
  state_->avail_in = static_cast<uint32_t>(n);
}

GzipInflater::~GzipInflater() = default;

// Moves the unread input to the front of the window and tops it up from the
// source. Returns false when no byte could be added (end of file).
bool GzipInflater::Refill() {
  if (eof_) return false;
  const size_t left = state_->avail_in;
  if (left && state_->next_in != window_.get()) std::memmove(window_.get(), state_->next_in, left);
  const size_t got = source_(window_.get() + left, kInflateWindow - left);
  if (got == 0) eof_ = true;
  state_->next_in = window_.get();
  state_->avail_in = static_cast<uint32_t>(left + got);
  return got > 0;
}

bool GzipInflater::NextMember() {
  // Input left over after the member that just ended: another member, or the
  // end (trailing bytes that are no gzip member are ignored).
  if (state_->avail_in < 2) Refill();
  if (!LooksGzipped(state_->next_in, state_->avail_in)) return false;
  uint8_t* next = state_->next_in;
  const uint32_t avail = state_->avail_in;
  isal_inflate_reset(state_.get());
  state_->crc_flag = ISAL_GZIP;
  state_->next_in = next;
  state_->avail_in = avail;
  return true;
}

size_t GzipInflater::Read(uint8_t* out, size_t n) {
  size_t produced = 0;
  while (produced < n && !done_) {
    if (state_->block_state == ISAL_BLOCK_FINISH && !NextMember()) {
      done_ = true;
      break;
    }
    if (state_->avail_in == 0) Refill();
    const size_t want = std::min(n - produced, kMaxChunk);
    state_->next_out = out + produced;
    state_->avail_out = static_cast<uint32_t>(want);
    const int ret = isal_inflate(state_.get());
    const size_t got = want - state_->avail_out;
    produced += got;
    // ISA-L checks each member's trailer, its CRC-32 and its length, as the
    // member ends.
    if (ret == ISAL_INCORRECT_CHECKSUM) throw Error("corrupt gzip data (CRC mismatch or wrong length)");
    if (ret < 0) throw Error("corrupt gzip data");
    if (got == 0 && state_->block_state != ISAL_BLOCK_FINISH && state_->avail_in == 0 && eof_)
      throw Error("gzip data end early (truncated file)");
  }
  return produced;
}

void GzipInflater::Finish(size_t slack) {
  // Inflating on to the member's end is what checks its trailer.
  uint8_t scratch[4096];
  while (!done_ && state_->block_state != ISAL_BLOCK_FINISH && slack > 0) {
    const size_t got = Read(scratch, std::min(slack, sizeof scratch));
    if (got == 0) return;
    slack -= got;
  }
}

GzipDeflater::GzipDeflater(Sink sink)
    : sink_(std::move(sink)),
      stream_(std::make_unique<isal_zstream>()),
      level_buf_(std::make_unique<uint8_t[]>(kLevelBufSize)),
      out_(std::make_unique<uint8_t[]>(kDeflateOut)) {
  isal_deflate_init(stream_.get());
  stream_->level = kDeflateLevel;
  stream_->level_buf = level_buf_.get();
  stream_->level_buf_size = kLevelBufSize;
  stream_->gzip_flag = IGZIP_GZIP;
  stream_->flush = NO_FLUSH;
}

GzipDeflater::~GzipDeflater() = default;

void GzipDeflater::Run(const uint8_t* in, size_t n, bool last) {
  do {
    const size_t chunk = std::min(n, kMaxChunk);
    stream_->next_in = const_cast<uint8_t*>(in);
    stream_->avail_in = static_cast<uint32_t>(chunk);
    stream_->end_of_stream = (last && chunk == n) ? 1 : 0;
    do {
      stream_->next_out = out_.get();
      stream_->avail_out = static_cast<uint32_t>(kDeflateOut);
      if (isal_deflate(stream_.get()) != COMP_OK) throw Error("gzip compression failed");
      const size_t got = kDeflateOut - stream_->avail_out;
      if (got) sink_(out_.get(), got);
    } while (stream_->avail_out == 0 || stream_->avail_in > 0 ||
             (stream_->end_of_stream && stream_->internal_state.state != ZSTATE_END));
    in += chunk;
    n -= chunk;
  } while (n > 0);
}

void GzipDeflater::Write(const uint8_t* in, size_t n) {
  if (n) Run(in, n, false);
}

void GzipDeflater::Finish() { Run(nullptr, 0, true); }

}  // namespace nimbo
