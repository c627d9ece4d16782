// The gzip inflater checks every member's trailer: a CRC-32 or a length that
// does not match the payload, or a trailer cut short, is an error once the
// payload has been read to its end -- also when a reader asks for exactly the
// payload and leaves the trailer to Finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "error.h"
#include "gzip.h"

namespace {

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7919 % 251);
  return p;
}

// One gzip member of payload, as the writer makes it.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  nimbo::GzipDeflater deflater([&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  deflater.Write(payload.data(), payload.size());
  deflater.Finish();
  return out;
}

// Inflates stream whole in reads of `step` bytes, then calls Finish as a
// reader does; returns the error message ("" for none) and the payload read.
std::string Inflate(const std::vector<uint8_t>& stream, size_t want, size_t step, std::vector<uint8_t>* got) {
  size_t at = 2;
  nimbo::GzipInflater inflater(stream.data(), 2, [&](uint8_t* out, size_t n) {
    const size_t k = std::min(n, stream.size() - at);
    std::memcpy(out, stream.data() + at, k);
    at += k;
    return k;
  });
  got->assign(want, 0);
  return ErrorOf([&] {
    size_t done = 0;
    while (done < want) {
      const size_t n = inflater.Read(got->data() + done, std::min(step, want - done));
      if (n == 0) break;
      done += n;
    }
    got->resize(done);
    inflater.Finish(size_t{1} << 16);
  });
}

}  // namespace

TEST(Gzip, TrailerIsChecked) {
  const std::vector<uint8_t> payload = Payload(300000);
  const std::vector<uint8_t> intact = Compress(payload);
  const size_t end = intact.size();
  const std::string kBad = "corrupt gzip data (CRC mismatch or wrong length)";
  const struct {
    const char* name;
    long flip;      // byte flipped, counted from the end (0: none)
    size_t cut;     // bytes cut off the end
    std::string want;
  } rows[] = {
      {"intact", 0, 0, ""},
      {"CRC byte 0", 8, 0, kBad},
      {"CRC byte 3", 5, 0, kBad},
      {"length byte 0", 4, 0, kBad},
      {"length byte 3", 1, 0, kBad},
      {"trailer cut short", 0, 3, "gzip data end early (truncated file)"},
      {"trailer missing", 0, 8, "gzip data end early (truncated file)"},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> stream(intact.begin(), intact.end() - static_cast<long>(row.cut));
    if (row.flip) stream[end - static_cast<size_t>(row.flip)] ^= 0xff;
    // The payload asked for exactly, in one read and in small ones, and with
    // a read that asks past its end.
    for (const auto& [want, step] : {std::pair{payload.size(), payload.size()}, {payload.size(), size_t{4096}},
                                     {payload.size() + 10, payload.size() + 10}}) {
      std::vector<uint8_t> got;
      EXPECT_EQ(row.want, Inflate(stream, want, step, &got)) << row.name << ", reads of " << step;
      if (row.want.empty()) EXPECT_TRUE(got == payload) << row.name << ": payload differs";
    }
  }
}

// In a stream of two members, the first member's trailer is checked as the
// read crosses into the second.
TEST(Gzip, EveryMemberIsChecked) {
  const std::vector<uint8_t> first = Payload(5000), second = Payload(7000);
  std::vector<uint8_t> stream = Compress(first);
  stream[stream.size() - 6] ^= 0x01;  // CRC byte 2 of the first member
  const std::vector<uint8_t> more = Compress(second);
  stream.insert(stream.end(), more.begin(), more.end());
  std::vector<uint8_t> got;
  EXPECT_EQ("corrupt gzip data (CRC mismatch or wrong length)",
            Inflate(stream, first.size() + second.size(), 1000, &got));
}
