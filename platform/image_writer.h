// Writing an image file piece by piece, for tools that stream: the header is
// known up front (grid, geometry, stored type) and the voxels follow in file
// order, so no volume needs to be held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "image.h"
#include "image_reader.h"

namespace nimbo {

class AtomicFile;
class GzipDeflater;

class NiftiFileWriter {
 public:
  // Starts the file(s) for path (the ending picks .nii.gz, .nii or a
  // .hdr/.img pair) for a grid attr with world geometry image_to_world, voxels
  // stored as datatype (a NIfTI code of any voxel type; VoxelCode) with the
  // scale slope and inter (value = stored * slope + inter). The header
  // carries provenance's descrip and its history with the current step added
  // (HistoryToWrite, provenance.h). Until Commit the targets are untouched
  // (see AtomicFile). Throws Error ("<path>: <reason>").
  NiftiFileWriter(const std::string& path, const ImageAttributes& attr, const Matrix& image_to_world,
                  int datatype, double slope = 1, double inter = 0,
                  const Provenance& provenance = Provenance());
  ~NiftiFileWriter();
  NiftiFileWriter(const NiftiFileWriter&) = delete;
  NiftiFileWriter& operator=(const NiftiFileWriter&) = delete;

  // Appends count voxels of the stored type, in the machine's byte order
  // (x fastest, then y, z, t). Throws Error (disk full, say). The file is the
  // same byte for byte however the voxels are split over calls.
  void Write(const void* voxels, size_t count);

  // Ends the file and puts it in place (for a pair: the .img, then the
  // .hdr). Call once, after every voxel was written. Throws Error.
  void Commit();

 private:
  void Put(const uint8_t* bytes, size_t n);

  size_t bytes_per_voxel_;
  std::unique_ptr<AtomicFile> data_, header_;  // header_ for pairs only
  std::unique_ptr<GzipDeflater> deflater_;
  std::unique_ptr<uint8_t[]> slice_;
  size_t filled_ = 0;
};

// A NiftiFileWriter for a tool still reading its inputs: the first error of
// the output side (starting the file, writing to it) is held and later
// writes are skipped, until Commit throws it -- so that a fault of an input,
// thrown by the reads in between, is reported first, as when a tool reads
// its inputs before writing. Arguments as NiftiFileWriter's.
class HeldErrorWriter {
 public:
  HeldErrorWriter(const std::string& path, const ImageAttributes& attr, const Matrix& image_to_world, int datatype,
                  const Provenance& provenance) {
    try {
      writer_ = std::make_unique<NiftiFileWriter>(path, attr, image_to_world, datatype, 1, 0, provenance);
    } catch (const Error& e) {
      held_ = e;
    }
  }
  // Whether an error is held (writes are skipped then).
  bool failed() const { return held_.has_value(); }
  // NiftiFileWriter::Write, holding its error instead of throwing it.
  void Write(const void* voxels, size_t count) {
    if (held_) return;
    try {
      writer_->Write(voxels, count);
    } catch (const Error& e) {
      held_ = e;
    }
  }
  // Throws the held error, or puts the file in place (NiftiFileWriter::Commit).
  void Commit() {
    if (held_) throw *held_;
    writer_->Commit();
  }

 private:
  std::unique_ptr<NiftiFileWriter> writer_;
  std::optional<Error> held_;
};

// Writes image to path (BaseImage::Write): the ending picks the format; the
// stored type is the image's Storage when that holds every value (or asks
// for rounding), else the narrowest exact type; the header carries the
// image's provenance with the current step. Atomic. Throws Error
// ("<path>: ...").
void WriteNifti(const std::string& path, const BaseImage& image);

// Streams an image through a voxel rule into a new file on the same grid,
// holding no volume: the voxels of reader are read block by block as In, and
// kernel(const ImageAttributes& grid, const In* in, size_t first, size_t n,
// Out* out) turns each block (first: the index of its first voxel, x
// fastest, all frames, in a grid of the input's attributes) into output
// values, written to out_path stored as Out (unscaled), with the input's
// descrip and history and the current step. Errors of the output side wait
// until the input has been read, so that a fault of the input is reported
// first, as when a tool reads its input before writing; the output is put in
// place only after the whole input was read, so out_path may be the input.
// Throws Error ("<path>: <reason>").
template <class In, class Out, class Kernel>
void StreamVoxels(ImageReader& reader, const char* out_path, Kernel& kernel) {
  HeldErrorWriter writer(out_path, reader.Attributes(), reader.ImageToWorld(), VoxelTypeOf<Out>(),
                         reader.GetProvenance());
  constexpr size_t kBlock = size_t{1} << 16;
  auto in = std::make_unique_for_overwrite<In[]>(kBlock);
  auto out = std::make_unique_for_overwrite<Out[]>(kBlock);
  size_t first = 0;
  while (const size_t n = reader.ReadNext(in.get(), kBlock)) {
    if (!writer.failed()) {
      kernel(reader.Attributes(), static_cast<const In*>(in.get()), first, n, out.get());
      writer.Write(out.get(), n);
    }
    first += n;
  }
  writer.Commit();
}

// StreamVoxels from the image file at in_path, read in the type that holds
// its values (ImageReader::ValueType: the stored type, doubles for a scaled
// file) -- kernel is a generic lambda, called with In that type -- into a
// file of type Out (one of uint8_t, int16_t, uint16_t, int32_t, float,
// double).
template <class Out, class Kernel>
void StreamImage(const char* in_path, const char* out_path, Kernel kernel) {
  const std::unique_ptr<ImageReader> reader = ImageReader::TryNew(in_path);
  VisitVoxelType(reader->ValueType(), [&](auto type) {
    StreamVoxels<typename decltype(type)::type, Out>(*reader, out_path, kernel);
  });
}

// StreamVoxels with the output stored in the input's own type, for a reader
// of an unscaled file (ValueType() == StoredDataType()); kernel is a generic
// lambda with out of the same type as in.
template <class Kernel>
void StreamImageInItsType(ImageReader& reader, const char* out_path, Kernel kernel) {
  VisitVoxelType(reader.ValueType(), [&](auto type) {
    using T = typename decltype(type)::type;
    StreamVoxels<T, T>(reader, out_path, kernel);
  });
}

// Streams image a (unscaled: ValueType() == StoredDataType()) together
// with image b, voxel for voxel, into out_path stored in a's own type, holding
// no volume: kernel(size_t first, const A* a, const B* b, size_t n, A* out) --
// a generic lambda, with A and B the types that hold each file's values and
// first the index of the block's first voxel -- turns the first `paired`
// voxels of both (x fastest, all frames) into output values;
// a's later voxels are written as they are, b's later voxels are read
// through unused. Faults are reported as if a were read whole before b: a
// fault of a first, then of b, then of the output side. The output carries
// a's descrip and history and the current step, and is put in place only
// after both inputs were read. Throws Error ("<path>: <reason>").
template <class Kernel>
void StreamPairInItsType(ImageReader& a, ImageReader& b, uint64_t paired, const char* out_path, Kernel kernel) {
  HeldErrorWriter writer(out_path, a.Attributes(), a.ImageToWorld(), a.ValueType(), a.GetProvenance());
  std::optional<Error> held_b;
  VisitVoxelType(a.ValueType(), [&](auto a_type) {
    VisitVoxelType(b.ValueType(), [&](auto b_type) {
      using A = typename decltype(a_type)::type;
      using B = typename decltype(b_type)::type;
      constexpr size_t kBlock = size_t{1} << 16;
      auto in = std::make_unique_for_overwrite<A[]>(kBlock);
      auto other = std::make_unique_for_overwrite<B[]>(kBlock);
      auto out = std::make_unique_for_overwrite<A[]>(kBlock);
      uint64_t done = 0;
      while (const size_t n = a.ReadNext(in.get(), kBlock)) {
        const size_t pair = static_cast<size_t>(std::min<uint64_t>(n, paired > done ? paired - done : 0));
        if (pair && !held_b) {
          try {
            if (b.ReadNext(other.get(), pair) != pair) throw Error(std::string("second image ended early"));
          } catch (const Error& e) {
            held_b = e;
          }
        }
        if (!held_b && !writer.failed()) {
          kernel(static_cast<size_t>(done), static_cast<const A*>(in.get()), static_cast<const B*>(other.get()), pair,
                 out.get());
          std::copy(in.get() + pair, in.get() + n, out.get() + pair);
          writer.Write(out.get(), n);
        }
        done += n;
      }
      if (held_b) throw *held_b;
      b.ReadThrough();
    });
  });
  writer.Commit();
}

// Streams the image of reader (unscaled: ValueType() == StoredDataType())
// onto another grid of the same axes, voxel for voxel, holding no volume:
// voxel (x, y, z, t) of the output, on grid attr (frames as the input's) with
// world geometry image_to_world, takes input voxel (x - offset[0],
// y - offset[1], z - offset[2], t) where that lies in the input's grid, else
// fill -- padding, cropping or framing without resampling. Stored in the
// input's own type, which must hold fill (Holds), with the input's descrip
// and history and the current step. Input voxels left out are passed over,
// so faults anywhere in the input are reported as a full read reports them,
// before any fault of the output side. No volume is held, so no grid is
// refused for want of memory. Throws Error ("<path>: <reason>", or "output
// grid X×Y×Z×T is too large" when attr's voxel count overflows).
void StreamShifted(ImageReader& reader, const char* out_path, const ImageAttributes& attr,
                   const Matrix& image_to_world, const int64_t offset[3], double fill);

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

}  // namespace nimbo
