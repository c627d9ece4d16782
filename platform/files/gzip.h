// gzip through ISA-L: inflate from a byte source, deflate to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct inflate_state;
struct isal_zstream;

namespace nimbo {

// The most deflate can shrink its input: 1032 bytes to 1 (a longest match
// in under one bit per 258 bytes). A compressed stream of n bytes holds at
// most n times this; n bytes compress to at least n / kMaxDeflateRatio.
inline constexpr uint64_t kMaxDeflateRatio = 1032;

// True when the bytes start with the gzip magic number.
bool LooksGzipped(const uint8_t* data, size_t size);

// Inflates a gzip stream, member after member, reading the compressed bytes
// through a fixed window of 1 MiB: the compressed file is never held whole.
class GzipInflater {
 public:
  // Fills out[0..n) with the next compressed bytes; returns how many, 0 at
  // the end of the file. May throw Error (the inflater passes it on).
  using Source = std::function<size_t(uint8_t* out, size_t n)>;

  // first[0..first_size): compressed bytes already read (e.g. the magic
  // number), copied; source supplies the rest.
  GzipInflater(const uint8_t* first, size_t first_size, Source source);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Writes the next bytes of the payload to out[0..n). Returns how many were
  // written: n, or fewer once the compressed data end. Never produces more
  // than asked. Each member's trailer (CRC-32 and length) is checked as the
  // member ends. Throws Error (reason only) on a corrupt or truncated stream
  // and on a trailer that does not match ("corrupt gzip data (CRC mismatch
  // or wrong length)").
  size_t Read(uint8_t* out, size_t n);

  // Inflates on to the end of the member being read, so that its trailer is
  // checked, when that end lies at most `slack` payload bytes ahead; the
  // bytes passed over are dropped. A longer rest is left unread and its
  // trailer unchecked: a reader stops at the data it needs. Throws Error as
  // Read does.
  void Finish(size_t slack);

 private:
  bool Refill();
  bool NextMember();

  std::unique_ptr<inflate_state> state_;
  Source source_;
  std::unique_ptr<uint8_t[]> window_;
  bool eof_ = false;   // the source has nothing more
  bool done_ = false;  // no member follows
};

// Compresses to gzip with ISA-L, handing compressed bytes to a sink.
class GzipDeflater {
 public:
  using Sink = std::function<void(const uint8_t*, size_t)>;
  explicit GzipDeflater(Sink sink);
  ~GzipDeflater();
  GzipDeflater(const GzipDeflater&) = delete;
  GzipDeflater& operator=(const GzipDeflater&) = delete;

  // Compresses in[0..n). Exceptions thrown by the sink pass through.
  void Write(const uint8_t* in, size_t n);
  // Ends the stream (writes the trailer). Call once, after the last Write.
  void Finish();

 private:
  void Run(const uint8_t* in, size_t n, bool last);

  Sink sink_;
  std::unique_ptr<isal_zstream> stream_;
  std::unique_ptr<uint8_t[]> level_buf_;
  std::unique_ptr<uint8_t[]> out_;
};

}  // namespace nimbo
