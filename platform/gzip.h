// gzip through ISA-L: inflate from a buffer in memory, deflate to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct inflate_state;
struct isal_zstream;

namespace nimbo {

// True when the bytes start with the gzip magic number.
bool LooksGzipped(const uint8_t* data, size_t size);

// Inflates a gzip file held in memory, member after member.
class GzipInflater {
 public:
  // data: the whole compressed file; not owned, must outlive the inflater.
  GzipInflater(const uint8_t* data, size_t size);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Writes the next bytes of the payload to out[0..n). Returns how many were
  // written: n, or fewer once the compressed data end. Never produces more
  // than asked. Throws Error (reason only) on a corrupt or truncated stream.
  size_t Read(uint8_t* out, size_t n);

  // Checks the CRC of the member being read when its end lies at most
  // `slack` payload bytes ahead; a longer payload is left unchecked.
  // Throws Error when the check fails or the stream is corrupt.
  void Finish(size_t slack);

 private:
  bool NextMember();

  std::unique_ptr<inflate_state> state_;
  const uint8_t* data_;
  size_t size_;
  size_t consumed_ = 0;  // input bytes handed to ISA-L so far
  bool done_ = false;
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
