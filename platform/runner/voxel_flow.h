// How voxels flow from a tool's inputs through its kernel into its output.
//
// Inputs and outputs are endpoints (image_endpoints.h): a file, or an image
// held in memory, which streams from its buffer through the same kernels
// and is filled in place as an output; "file" below stands for either.
//
// A tool states its rule once, as a kernel over a block of voxels; the
// functions here decide how the voxels get there. An input whose output
// storage is known before any voxel is read (an unscaled file whose type
// holds every value the kernel may write) streams through block by block,
// holding no volume; any other input (a scaled file, whose values are
// doubles, or one whose type cannot hold a constant of the rule) is held,
// run through the same kernel in place, and written with storage that
// follows the data. A second image is read in step with the first when its
// voxels line up with the first's, else held and looked up for each block.
//
// Faults are reported as if each input were read whole, in order (the first
// image, then the second), before anything is written: a fault of an input
// comes before a fault of the output side, and the output is put in place
// only after every input was read to its end, so the output may be the
// input (nan rewrites its file in place).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "image_endpoints.h"
#include "image_writer.h"
#include "work_threads.h"

namespace nimbo {

// How a second image's voxel is found for a voxel of the first.
enum class Lookup {
  kWorld,  // at the same world position, nearest voxel (NearestVoxel), any grid
  kIndex,  // at the same voxel indices; the second grid must be at least as large
};

// Which frames of the first image the second one decides; voxels of frames it
// does not decide are written as they are, without calling the kernel.
enum class Frames {
  kFirstForAll,    // the second image's frame 0 decides every frame
  kPairedOrFirst,  // frame t decides frame t (frames beyond the second's are
                   // kept); a single-frame second image decides every frame
  kFirstOnly,      // frame 0 decides frame 0; later frames are kept
};

// The second image of MapVoxelsWith.
struct Companion {
  ImageInput image = {};
  Lookup lookup = Lookup::kWorld;
  Frames frames = Frames::kFirstForAll;
  // World lookups only: the value the second image takes where a voxel of
  // the first falls outside its field; none: such voxels are kept as they are.
  std::optional<double> outside = std::nullopt;
};

// Voxels per block: large enough that each read is one large call, small
// enough to stay in cache.
inline constexpr size_t kFlowBlock = size_t{1} << 16;

// Voxels of one image from which work on each of them is split over
// threads, and how many threads at most: below, starting them costs more
// than it saves.
inline constexpr size_t kThreadedVoxels = size_t{1} << 22;

// Calls part(begin, end) for pieces that together make 0 .. n - 1, each a
// whole number of grain long but the last: with threaded, on
// WorkThreads() threads at once when n is kThreadedVoxels or
// more, else once, here (a command line stays one thread: a workflow runs
// many at once). Returns when every piece is done (a thread that cannot be
// started leaves its piece to this one). part must not throw, nor touch what
// another piece writes, so that the result is the one a single thread makes.
template <class Part>
void InPieces(size_t n, size_t grain, bool threaded, Part part) {
  if (n == 0) return;
  const unsigned threads = threaded && n >= kThreadedVoxels
                               ? WorkThreads()
                               : 1;
  const size_t per = std::max<size_t>(1, (n / threads + grain - 1) / grain) * grain;
  std::vector<std::thread> running;
  size_t left = per;  // from here on, pieces not given to a thread
  for (; left < n && running.size() + 1 < threads; left += per) {
    try {
      running.emplace_back(part, left, std::min(n, left + per));
    } catch (const std::system_error&) {
      break;
    }
  }
  part(size_t{0}, std::min(n, per));
  for (; left < n; left += per) part(left, std::min(n, left + per));
  for (std::thread& r : running) r.join();
}

// Splits the voxels first .. first + n - 1 of a grid (x fastest, all frames)
// into runs along x: calls run(i, x, count, y, z) for each, where i is the
// run's place among the n voxels and (x, y, z) its first voxel (z >= grid.Z
// in later frames). Lets a kernel decide per row what it would per voxel.
template <class Run>
void ForEachRun(const ImageAttributes& grid, size_t first, size_t n, Run run) {
  const size_t X = grid.X, Y = grid.Y;
  size_t x = first % X, y = first / X % Y, z = first / X / Y;
  for (size_t i = 0; i < n;) {
    const size_t count = std::min(X - x, n - i);
    run(i, x, count, y, z);
    i += count;
    x = 0;
    if (++y == Y) y = 0, ++z;
  }
}

namespace flow {

// Whether voxel type T holds every constant a rule may write.
template <class T>
bool HoldsAll(std::initializer_list<double> constants) {
  for (double c : constants)
    if (!Holds<T>(c)) return false;
  return true;
}

// The second image's values for consecutive voxels of one frame of the
// first: read in step from its file, or looked up in the held image.
template <class B>
class OtherVoxels {
 public:
  // In step: the voxels of frames to decide are read in order from reader.
  explicit OtherVoxels(ImageReader& reader) : reader_(&reader) {
    buffer_ = std::make_unique_for_overwrite<B[]>(kFlowBlock);
  }
  // Held: image, looked up from grid (with world geometry grid_to_world).
  OtherVoxels(const GenericImage<B>& image, const Companion& how, const ImageAttributes& grid,
              const Matrix& grid_to_world)
      : image_(&image), how_(how), grid_(grid) {
    buffer_ = std::make_unique_for_overwrite<B[]>(kFlowBlock);
    if (how.lookup == Lookup::kWorld) {
      to_index_ = image.WorldToImage() * grid_to_world;
      if (how.outside) outside_ = static_cast<B>(*how.outside);
      inside_ = std::make_unique_for_overwrite<uint8_t[]>(kFlowBlock);
    }
  }

  // The values for n voxels of frame bt of the second image, matching the
  // first's voxels from index `offset` of a frame (n within one frame and
  // at most kFlowBlock). In-step reads hold their fault in held; then nullptr.
  const B* Get(int bt, size_t offset, size_t n, std::optional<Error>& held) {
    if (reader_) {
      if (held) return nullptr;
      try {
        if (reader_->ReadNext(buffer_.get(), n) != n) throw Error(std::string("second image ended early"));
      } catch (const Error& e) {
        held = e;
        return nullptr;
      }
      return buffer_.get();
    }
    const ImageAttributes& b = image_->Attributes();
    const size_t bframe = static_cast<size_t>(bt) * b.VoxelsPerFrame();
    const B* data = image_->Data() + bframe;
    ForEachRun(grid_, offset, n, [&](size_t i, size_t x, size_t count, size_t y, size_t z) {
      if (how_.lookup == Lookup::kIndex) {
        const size_t at = (z * static_cast<size_t>(b.Y) + y) * static_cast<size_t>(b.X) + x;
        std::copy_n(data + at, count, buffer_.get() + i);
        return;
      }
      // The row's indices p0 + x * dp, as mask sampling computes them.
      const Matrix& A = to_index_;
      const int n3[3] = {b.X, b.Y, b.Z};
      const size_t X = b.X, XY = X * static_cast<size_t>(b.Y);
      double p0[3], dp[3];
      for (int k = 0; k < 3; ++k) {
        p0[k] = A(k, 1) * static_cast<double>(y) + A(k, 2) * static_cast<double>(z) + A(k, 3);
        dp[k] = A(k, 0);
      }
      for (size_t j = 0; j < count; ++j) {
        const double xx = static_cast<double>(x + j);
        int v[3];
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) inside = NearestVoxel(p0[k] + xx * dp[k], n3[k], &v[k]);
        inside_[i + j] = inside;
        buffer_[i + j] = inside ? data[static_cast<size_t>(v[2]) * XY + static_cast<size_t>(v[1]) * X + v[0]]
                                : outside_;
      }
    });
    return buffer_.get();
  }

  // After a world lookup without an outside value: which of the last n
  // voxels fell inside the second image's field (nullptr: all of them).
  const uint8_t* Inside() const { return image_ && how_.lookup == Lookup::kWorld && !how_.outside ? inside_.get() : nullptr; }

 private:
  ImageReader* reader_ = nullptr;
  const GenericImage<B>* image_ = nullptr;
  Companion how_{};
  ImageAttributes grid_;
  Matrix to_index_;
  B outside_{};
  std::unique_ptr<B[]> buffer_;
  std::unique_ptr<uint8_t[]> inside_;
};

// Whether the second image's voxels can be read in step with the first's:
// they line up voxel for voxel and are needed once each, in file order.
bool ReadsInStep(const ImageAttributes& a, const Matrix& a_to_world, const ImageAttributes& b,
                 const Matrix& b_to_world, const Companion& how);

// The frame of the second image (T frames) that decides frame t of the
// first, or -1 when it decides none.
int DecidingFrame(Frames frames, int t, int T);

// Runs kernel over every block of the first image's n voxels, from source
// `in` (next(in, out, count) gives the next block's input and output
// pointers) with the second image's values from other (or none).
template <class A, class B, class Next, class Kernel>
void Sweep(const ImageAttributes& grid, Frames frames, int other_frames, Next& next, OtherVoxels<B>* other,
           std::optional<Error>& held_other, Kernel& kernel) {
  const size_t frame = grid.VoxelsPerFrame(), total = grid.NumberOfVoxels();
  std::unique_ptr<A[]> keep;
  size_t first = 0;
  while (first < total) {
    const size_t t = frame ? first / frame : 0, offset = frame ? first % frame : 0;
    const size_t n = std::min({kFlowBlock, total - first, frame - offset});
    const A* in;
    A* out;
    next(in, out, first, n);
    const int bt = other ? DecidingFrame(frames, static_cast<int>(t), other_frames) : 0;
    if (bt < 0 || !out) {
      if (out && out != in) std::copy_n(in, n, out);
    } else {
      const B* values = other ? other->Get(bt, offset, n, held_other) : nullptr;
      if (other && !values) {
        if (out != in) std::copy_n(in, n, out);  // the second image failed; reported later
      } else if (const uint8_t* inside = other ? other->Inside() : nullptr) {
        // Voxels outside the second image's field are kept.
        if (!keep) keep = std::make_unique_for_overwrite<A[]>(kFlowBlock);
        std::copy_n(in, n, keep.get());
        kernel(grid, first, in, values, n, out);
        for (size_t i = 0; i < n; ++i) out[i] = inside[i] ? out[i] : keep[i];
      } else {
        kernel(grid, first, in, values, n, out);
      }
    }
    if (out) next.Written(out, n);
    first += n;
  }
}

}  // namespace flow

// Maps every voxel of the image `in` through kernel into a new image `out`
// on the same grid, stored as Out (one of uint8_t, int16_t,
// uint16_t, int32_t, float, double; unscaled) whatever the input: masks and
// label maps, whose storage is known before any voxel is read. The input
// always streams, read in the type that holds its values (the stored type,
// doubles for a scaled file). kernel(const ImageAttributes& grid, size_t
// first, const T* in, size_t n, Out* out) -- a generic lambda -- turns n
// voxels from index `first` (x fastest, all frames) into output values. The
// output carries the input's geometry, descrip and history and the current
// step, and is put in place after the input was read to its end. Throws
// Error ("<path>: <reason>").
template <class Out, class Kernel>
void MapVoxelsTo(const ImageInput& in, const ImageSink& out, Kernel kernel);
// The same for an image already opened (its header read), for a tool
// that tells the user something between opening and reading.
template <class Out, class Kernel>
void MapVoxelsTo(ImageReader& reader, const ImageSink& out, Kernel kernel);

// Maps every voxel of the image `in` through kernel into a new image `out`
// on the same grid, with the input's geometry, descrip and
// history (and the current step). kernel(const ImageAttributes& grid, size_t
// first, const T* in, size_t n, T* out) -- a generic lambda -- turns n voxels from index `first` (x fastest, all frames) into output
// values of the input's value type T; in and out may be the same buffer. It
// may write input values and the numbers in `constants`, nothing else: an
// unscaled input whose type holds them streams, stored in its own type;
// otherwise the input is held (as doubles where its type cannot hold a
// constant) and written with its storage where that holds every value, else
// the narrowest exact type. Throws Error ("<path>: <reason>").
template <class Kernel>
void MapVoxels(const ImageInput& in, const ImageSink& out, std::initializer_list<double> constants, Kernel kernel);

// MapVoxels with a second image: kernel(grid, first, const T* in, const B*
// other, size_t n, T* out) also gets, for each voxel, the value of the second
// image's voxel that `other` names (B: the second file's value type, or its
// stored type when looked up in the held image). Voxels of frames the second
// image does not decide are copied without calling kernel. The second image
// streams beside the first when its voxels line up with the first's
// (ReadsInStep), else it is held whole (a mask, a label map). For Lookup::kIndex
// a second grid smaller than the first is an error naming the second file.
template <class Kernel>
void MapVoxelsWith(const ImageInput& in, const Companion& other, const ImageSink& out,
                   std::initializer_list<double> constants, Kernel kernel);

// Copies the image of reader into `out` on a grid of the same axes,
// voxel for voxel, without resampling: output voxel (x, y, z, t) on grid
// attr (with world geometry image_to_world) takes input voxel (x -
// offset[0], y - offset[1], z - offset[2], t + first_frame) where that lies
// in the input, else fill -- padding, cropping, framing, moving, picking a
// frame. Where the input's storage stores fill (or no voxel is filled) the
// stored numbers stream through in large reads, holding no volume, and are
// written bit for bit with the input's type and scaling; otherwise the
// values are held and written with the input's storage where that holds
// every value (else the narrowest exact type). Input voxels left out
// are passed over, so faults anywhere in the input are reported as a full
// read reports them, before any fault of the output side. Throws Error
// ("<path>: <reason>").
void CopyShifted(ImageReader& reader, const ImageSink& out, const ImageAttributes& attr,
                 const Matrix& image_to_world, const int64_t offset[3], double fill, int first_frame = 0);

// Copies the image of reader into `out` on grid attr (world geometry
// image_to_world) with its voxels rearranged, without resampling: output
// voxel (x, y, z, t) takes the input voxel at index base + x * step[0] + y *
// step[1] + z * step[2] of frame t (a permutation and flip of the axes; the
// caller makes sure every index lies in the input). The input's stored
// numbers are held and streamed out bit for bit with its type and scaling.
// Throws Error ("<path>: <reason>").
void GatherVoxels(ImageReader& reader, const ImageSink& out, const ImageAttributes& attr,
                  const Matrix& image_to_world, ptrdiff_t base, const ptrdiff_t step[3]);

// ---------------------------------------------------------------------------

namespace flow {

// A source of the first image's blocks: streamed from its file into a
// writer of its own type, or a held image run through in place.
template <class A>
struct StreamedBlocks {
  ImageReader& reader;
  HeldErrorWriter& writer;
  std::unique_ptr<A[]> in = std::make_unique_for_overwrite<A[]>(kFlowBlock);
  std::unique_ptr<A[]> out = std::make_unique_for_overwrite<A[]>(kFlowBlock);
  void operator()(const A*& i, A*& o, size_t first, size_t n) {
    if (const void* held = VoxelTypeOf<A>() == reader.ValueType() ? reader.HeldVoxels() : nullptr) {
      reader.SkipNext(n);  // an image in memory is read where it lies
      i = static_cast<const A*>(held) + first;
    } else {
      if (reader.ReadNext(in.get(), n) != n) throw Error(std::string("image ended before its grid"));
      i = in.get();
    }
    // A held output is made in place; a file's block goes through out.
    o = writer.failed() ? nullptr : static_cast<A*>(writer.Place(n));
    if (!o && !writer.failed()) o = out.get();
  }
  void Written(const A* o, size_t n) { writer.Write(o, n); }
};

template <class A>
struct HeldBlocks {
  A* data;
  void operator()(const A*& i, A*& o, size_t first, size_t) { i = o = data + first; }
  void Written(const A*, size_t) {}
};

// Reads the whole image of reader as T (its value type, or doubles).
template <class T>
std::unique_ptr<GenericImage<T>> HoldAs(ImageReader& reader) {
  std::unique_ptr<BaseImage> held(reader.Run());
  if (held->VoxelType() == VoxelTypeOf<T>()) return std::unique_ptr<GenericImage<T>>(static_cast<GenericImage<T>*>(held.release()));
  auto converted = std::make_unique<GenericImage<T>>();
  *converted = *held;
  return converted;
}

// The run of MapVoxelsWith once the first image's value type A is known:
// streamed when `stream`, else held as A.
template <class A, class Kernel>
void MapAs(ImageReader& a, bool stream, std::unique_ptr<ImageReader>& b_file,
           std::optional<Error>& b_open_error, const Companion* other, const ImageSink& out, Kernel& kernel) {
  const ImageAttributes grid = a.Attributes();
  const Matrix a_to_world = a.ImageToWorld();
  const std::string b_path = other ? other->image.Name() : std::string();

  // The first image: streamed into the output, or held whole before the second is read.
  std::unique_ptr<GenericImage<A>> held_a;
  if (!stream) held_a = HoldAs<A>(a);

  // The second image: read in step, or held (before a streamed first image's
  // voxels, whose faults are then still reported first).
  bool in_step = false;
  std::unique_ptr<BaseImage> held_b;
  if (other) {
    if (b_open_error) {
      if (stream) a.ReadThrough();
      throw *b_open_error;
    }
    const ImageAttributes& gb = b_file->Attributes();
    in_step = ReadsInStep(grid, a_to_world, gb, b_file->ImageToWorld(), *other);
    if (!in_step) {
      try {
        if (other->lookup == Lookup::kIndex && (gb.X < grid.X || gb.Y < grid.Y || gb.Z < grid.Z)) {
          auto name = [](const ImageAttributes& g) {
            return std::to_string(g.X) + " x " + std::to_string(g.Y) + " x " + std::to_string(g.Z);
          };
          if (!stream) b_file->ReadThrough();  // a fault of its data comes first
          throw FileError(b_path, "grid " + name(gb) + " is smaller than the input grid " + name(grid));
        }
        // Held in its own stored type: looked-up values are the file's.
        held_b = b_file->Run();
      } catch (const Error&) {
        if (stream) a.ReadThrough();
        throw;
      }
      b_file.reset();
    }
  }

  // Runs the kernel over every block; returns a held fault of a second image
  // read in step, which the caller reports once the first image was read.
  auto sweep = [&](auto&& next) -> std::optional<Error> {
    std::optional<Error> held_other;
    if (!other) {
      flow::Sweep<A, A>(grid, Frames::kFirstForAll, 0, next, static_cast<OtherVoxels<A>*>(nullptr), held_other,
                        kernel);
      return held_other;
    }
    if (in_step) {
      VisitVoxelType(b_file->ValueType(), [&](auto type) {
        using B = typename decltype(type)::type;
        OtherVoxels<B> voxels(*b_file);
        flow::Sweep<A, B>(grid, other->frames, b_file->Attributes().T, next, &voxels, held_other, kernel);
      });
      return held_other;
    }
    Visit(*held_b, [&](const auto& image) {
      using B = typename std::remove_cvref_t<decltype(image)>::Voxel;
      OtherVoxels<B> voxels(image, *other, grid, a_to_world);
      flow::Sweep<A, B>(grid, other->frames, image.GetT(), next, &voxels, held_other, kernel);
    });
    return held_other;
  };
  // The second image read in step is checked to its end after the first.
  auto finish_other = [&](std::optional<Error>& held_other) {
    if (held_other) throw *held_other;
    if (in_step) b_file->ReadThrough();
  };

  if (stream) {
    HeldErrorWriter writer(out, grid, a_to_world, VoxelTypeOf<A>(), a.GetProvenance());
    std::optional<Error> held_other = sweep(StreamedBlocks<A>{a, writer});
    a.SkipNext(UINT64_MAX);  // nothing is left unless the grid lied; checks the end
    finish_other(held_other);
    writer.Commit();
    return;
  }
  std::optional<Error> held_other = sweep(HeldBlocks<A>{held_a->Data()});
  finish_other(held_other);
  out.Put(std::move(held_a));
}

template <class Kernel>
void Map(const ImageInput& in, const Companion* other, const ImageSink& out, std::initializer_list<double> constants,
         Kernel& kernel) {
  std::unique_ptr<ImageReader> a = in.Open();
  std::unique_ptr<ImageReader> b;
  std::optional<Error> b_open_error;
  if (other) {
    try {
      b = other->image.Open();
    } catch (const Error& e) {
      b_open_error = e;  // reported after the first image was read, as a whole read reports it
    }
  }
  // A scaled file's values are doubles, whose storage only the written
  // values can settle; so is a type that cannot hold a constant of the rule.
  // (A scaled float64 file is read in its own type, but scaled all the same.)
  const int value_type = a->ValueType();
  const Storage storage = a->StoredAs();
  const bool scaled = storage.slope != 1 || storage.inter != 0;
  const bool fits = VisitVoxelType(value_type, [&](auto type) { return HoldsAll<typename decltype(type)::type>(constants); });
  if (!fits) {
    MapAs<double>(*a, false, b, b_open_error, other, out, kernel);
    return;
  }
  VisitVoxelType(value_type, [&](auto type) {
    MapAs<typename decltype(type)::type>(*a, !scaled, b, b_open_error, other, out, kernel);
  });
}

}  // namespace flow

template <class Out, class Kernel>
void MapVoxelsTo(const ImageInput& in, const ImageSink& out, Kernel kernel) {
  std::unique_ptr<ImageReader> reader = in.Open();
  MapVoxelsTo<Out>(*reader, out, kernel);
}

template <class Out, class Kernel>
void MapVoxelsTo(ImageReader& reader, const ImageSink& sink, Kernel kernel) {
  VisitVoxelType(reader.ValueType(), [&](auto type) {
    using In = typename decltype(type)::type;
    const ImageAttributes grid = reader.Attributes();
    HeldErrorWriter writer(sink, grid, reader.ImageToWorld(), VoxelTypeOf<Out>(), reader.GetProvenance());
    auto in = std::make_unique_for_overwrite<In[]>(kFlowBlock);
    auto out = std::make_unique_for_overwrite<Out[]>(kFlowBlock);
    size_t first = 0;
    // An image in memory is read where it lies.
    const In* held = VoxelTypeOf<In>() == reader.ValueType() ? static_cast<const In*>(reader.HeldVoxels()) : nullptr;
    while (const size_t n = held ? static_cast<size_t>(reader.SkipNext(kFlowBlock)) : reader.ReadNext(in.get(), kFlowBlock)) {
      if (!writer.failed()) {
        Out* o = static_cast<Out*>(writer.Place(n));  // a held output is made in place
        if (!o) o = out.get();
        kernel(grid, first, held ? held + first : static_cast<const In*>(in.get()), n, o);
        writer.Write(o, n);
      }
      first += n;
    }
    writer.Commit();
  });
}

template <class Kernel>
void MapVoxels(const ImageInput& in, const ImageSink& out, std::initializer_list<double> constants, Kernel kernel) {
  auto alone = [&](const ImageAttributes& grid, size_t first, const auto* in, const auto*, size_t n, auto* out) {
    kernel(grid, first, in, n, out);
  };
  flow::Map(in, nullptr, out, constants, alone);
}

template <class Kernel>
void MapVoxelsWith(const ImageInput& in, const Companion& other, const ImageSink& out,
                   std::initializer_list<double> constants, Kernel kernel) {
  flow::Map(in, &other, out, constants, kernel);
}

}  // namespace nimbo
