#include "voxel_flow.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace nimbo {
namespace flow {

bool ReadsInStep(const ImageAttributes& a, const Matrix& a_to_world, const ImageAttributes& b,
                 const Matrix& b_to_world, const Companion& how) {
  // Which of b's frames are read, and whether each is read once, in order.
  bool once = false, frame0_only = false;
  switch (how.frames) {
    case Frames::kFirstForAll: once = a.T == 1, frame0_only = true; break;
    case Frames::kPairedOrFirst: once = b.T > 1 || a.T == 1, frame0_only = b.T == 1; break;
    case Frames::kFirstOnly: once = true, frame0_only = true; break;
  }
  if (!once) return false;
  if (how.lookup == Lookup::kIndex)
    // Rows line up when x and y do; b's frame 0 then starts with a's voxels
    // whatever lies beyond a's last slice, later frames only when z does too.
    return b.X == a.X && b.Y == a.Y && (b.Z == a.Z || (frame0_only && b.Z > a.Z));
  return MapsOntoItself(a, a_to_world, b, b_to_world);
}

int DecidingFrame(Frames frames, int t, int T) {
  switch (frames) {
    case Frames::kFirstForAll: return 0;
    case Frames::kPairedOrFirst: return T == 1 ? 0 : (t < T ? t : -1);
    case Frames::kFirstOnly: return t == 0 ? 0 : -1;
  }
  return -1;
}

namespace {

// Output voxels (x, y, z, t) -> input voxels (x - o[0], y - o[1], z - o[2],
// t + first_frame): the input columns that land in an output row, and where.
struct Shift {
  int64_t X, Y, Z, T;        // input grid
  int64_t OX, OY, OZ, OT;    // output grid
  int64_t o[3], first_frame;
  int64_t x0, x1;            // input columns copied into every row
  Shift(const ImageAttributes& in, const ImageAttributes& out, const int64_t offset[3], int first)
      : X(in.X), Y(in.Y), Z(in.Z), T(in.T), OX(out.X), OY(out.Y), OZ(out.Z), OT(out.T),
        o{offset[0], offset[1], offset[2]}, first_frame(first) {
    x0 = std::clamp<int64_t>(-o[0], 0, X);
    x1 = std::clamp<int64_t>(OX - o[0], x0, X);
  }
  // Whether some output voxel has no input voxel and takes the fill.
  bool Fills() const {
    auto covers = [](int64_t offset, int64_t out_n, int64_t in_n) { return offset <= 0 && out_n - offset <= in_n; };
    return !(covers(o[0], OX, X) && covers(o[1], OY, Y) && covers(o[2], OZ, Z) && first_frame >= 0 &&
             OT + first_frame <= T);
  }
  // The input row that output row (y, z) of frame t copies, or -1.
  int64_t Row(int64_t y, int64_t z, int64_t t) const {
    const int64_t iy = y - o[1], iz = z - o[2], it = t + first_frame;
    if (iy < 0 || iy >= Y || iz < 0 || iz >= Z || it < 0 || it >= T || x0 >= x1) return -1;
    return (it * Z + iz) * Y + iy;
  }
};

template <class T>
void CopyHeld(const GenericImage<T>& in, const Shift& s, const ImageAttributes& attr, const Matrix& image_to_world,
              double fill, const ImageSink& sink) {
  const bool zero = fill == 0 && !std::signbit(fill);
  TypedBuffer<T> voxels = AllocateGrid<T>(attr, zero);
  if (!zero) std::fill_n(voxels.get(), attr.NumberOfVoxels(), static_cast<T>(fill));
  T* o = voxels.get();
  for (int64_t t = 0; t < s.OT; ++t)
    for (int64_t z = 0; z < s.OZ; ++z)
      for (int64_t y = 0; y < s.OY; ++y, o += s.OX) {
        const int64_t row = s.Row(y, z, t);
        if (row >= 0) std::copy(in.Data() + row * s.X + s.x0, in.Data() + row * s.X + s.x1, o + s.x0 + s.o[0]);
      }
  // The input's storage is kept where it holds every value, fill included.
  sink.Put(std::make_unique<GenericImage<T>>(attr, image_to_world, in.StoredAs(), std::move(voxels), in.GetProvenance()));
}

// Streams the stored numbers of reader (of type T) into a file of the same
// storage; fill is the number stored for the fill value.
template <class T>
void CopyStreamed(ImageReader& reader, const Shift& s, const ImageAttributes& attr, const Matrix& image_to_world,
                  T fill, const ImageSink& sink) {
  HeldErrorWriter writer(sink, attr, image_to_world, reader.StoredAs(), reader.GetProvenance());
  // Consecutive input rows are read together, about 1 MiB at a time, so a
  // row is never a read of its own.
  const size_t rows_per_read = std::max<size_t>(1, (size_t{1} << 20) / sizeof(T) / static_cast<size_t>(s.X));
  std::vector<T> rows(rows_per_read * static_cast<size_t>(s.X));
  int64_t have_from = 0, have_to = 0;  // input rows [from, to) in `rows`
  int64_t next = 0;                    // next input voxel the reader gives
  const int64_t all_rows = s.T * s.Z * s.Y;
  std::vector<T> out(static_cast<size_t>(s.OX), fill);
  const std::vector<T> blank(static_cast<size_t>(s.OX), fill);
  for (int64_t t = 0; t < s.OT; ++t)
    for (int64_t z = 0; z < s.OZ; ++z)
      for (int64_t y = 0; y < s.OY; ++y) {
        const int64_t row = s.Row(y, z, t);
        if (row < 0) {
          writer.Write(blank.data(), blank.size());
          continue;
        }
        if (row < have_from || row >= have_to) {
          // Rows are asked for in increasing order; skip to this one.
          reader.SkipNext(static_cast<uint64_t>(row * s.X - next));
          const int64_t count = std::min<int64_t>(static_cast<int64_t>(rows_per_read), all_rows - row);
          const size_t want = static_cast<size_t>(count * s.X);
          if (reader.ReadNext(rows.data(), want) != want) throw Error("image ended before its grid");
          have_from = row, have_to = row + count, next = have_to * s.X;
        }
        const T* in = rows.data() + (row - have_from) * s.X;
        std::copy(in + s.x0, in + s.x1, out.begin() + (s.x0 + s.o[0]));
        writer.Write(out.data(), out.size());
      }
  reader.SkipNext(UINT64_MAX);  // passes over the rest; checks the end
  writer.Commit();
}

}  // namespace
}  // namespace flow

void CopyShifted(ImageReader& reader, const ImageSink& out, const ImageAttributes& attr,
                 const Matrix& image_to_world, const int64_t offset[3], double fill, int first_frame) {
  const flow::Shift shift(reader.Attributes(), attr, offset, first_frame);
  const Storage storage = reader.StoredAs();
  // The stored numbers move as they are, in the file's storage, when that
  // stores the fill value too (or nothing is filled).
  const bool fills = shift.Fills();
  const bool stream = VisitVoxelType(storage.datatype, [&](auto type) {
    return !fills || StoredNumber<typename decltype(type)::type>(storage, fill).has_value();
  });
  try {
    (void)attr.NumberOfVoxels();  // a grid that cannot be counted; memory limits only what is held
  } catch (const Error&) {
    reader.ReadThrough();  // a fault of the input is reported first
    throw;
  }
  if (stream) {
    reader.ReadStoredNumbers();
    VisitVoxelType(storage.datatype, [&](auto type) {
      using S = typename decltype(type)::type;
      const S stored_fill = fills ? *StoredNumber<S>(storage, fill) : S{0};
      flow::CopyStreamed<S>(reader, shift, attr, image_to_world, stored_fill, out);
    });
    return;
  }
  // Held as values: the input's value type (doubles for a scaled file), or
  // doubles where it cannot hold the fill value; the output's storage
  // follows them.
  const int value_type = reader.ValueType();
  const bool fits = VisitVoxelType(value_type, [&](auto type) { return Holds<typename decltype(type)::type>(fill); });
  VisitVoxelType(fits ? value_type : kFloat64, [&](auto type) {
    using T = typename decltype(type)::type;
    flow::CopyHeld(*flow::HoldAs<T>(reader), shift, attr, image_to_world, fill, out);
  });
}

void GatherVoxels(ImageReader& reader, const ImageSink& sink, const ImageAttributes& attr,
                  const Matrix& image_to_world, ptrdiff_t base, const ptrdiff_t step[3]) {
  // The stored numbers are moved, never changed: held in the file's type and
  // written back with its scale as they are gathered (an image in memory is
  // not copied).
  reader.ReadStoredNumbers();
  const Storage storage = reader.StoredAs();
  const std::shared_ptr<const BaseImage> input = reader.Hold();
  const size_t frame = input->Attributes().VoxelsPerFrame();
  Visit(*input, [&](const auto& typed) {
    using T = typename std::remove_cvref_t<decltype(typed)>::Voxel;
    // Output rows are gathered into blocks of about 64 Ki voxels, which go
    // to the file as they fill.
    const size_t X = static_cast<size_t>(attr.X);
    ImageWriter writer(sink, attr, image_to_world, storage.datatype, storage.slope, storage.inter,
                       typed.GetProvenance());
    std::vector<T> block(std::max<size_t>(1, (size_t{1} << 16) / X) * X);
    size_t filled = 0;
    for (int t = 0; t < attr.T; ++t) {
      const T* in = typed.Data() + frame * static_cast<size_t>(t) + base;
      for (int z = 0; z < attr.Z; ++z)
        for (int y = 0; y < attr.Y; ++y) {
          const T* row = in + z * step[2] + y * step[1];
          T* o = block.data() + filled;
          for (size_t x = 0; x < X; ++x) o[x] = row[static_cast<ptrdiff_t>(x) * step[0]];
          filled += X;
          if (filled == block.size()) writer.Write(block.data(), filled), filled = 0;
        }
    }
    writer.Write(block.data(), filled);
    writer.Commit();
  });
}

}  // namespace nimbo
