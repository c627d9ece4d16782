// Where a tool's images come from and where they go: its endpoints.
//
// An input (ImageInput) is an image a tool reads: a NIfTI file, or an image
// already held in memory that the caller lent for the run. An output
// (ImageSink) is where a tool's result goes: the atomic, compressed,
// provenance-writing file writer, or an image handed back to the caller.
// The runner, the resampler and every tool take these and never see which
// one they have. What belongs to files stays on the file side: the order in
// which faults are reported (ImageReader, HeldErrorWriter), the refusal of an
// output that is an input (the command line), commits deferred until
// standard output took everything (AtomicFile), locks for a rewrite in place.
//
// Held images are bound to the words of a command line by a HeldImages scope
// on the calling thread: a tool run in process (the Python package) lends
// its input images and expects its outputs under words of its choosing, and
// the command line gives those words to the tool as endpoints instead of
// paths. Without a scope every word is a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"

namespace nimbo {

// The images lent to and expected from tool runs on this thread, by word.
// One scope per thread at a time; a scope set up while another is active
// replaces it until destroyed.
class HeldImages {
 public:
  HeldImages();
  ~HeldImages();
  HeldImages(const HeldImages&) = delete;
  HeldImages& operator=(const HeldImages&) = delete;

  // Lends image, unchanged and kept alive by the caller, as the input word
  // names. Never throws (beyond running out of memory).
  void Lend(const std::string& word, std::shared_ptr<const BaseImage> image);
  // Expects an output under word: a tool's output argument word is then a
  // held output, taken back with Take.
  void Expect(const std::string& word);
  // The output put under word, owned by the caller from now on; null when
  // none was put (a failed run).
  std::unique_ptr<BaseImage> Take(const std::string& word);

  // The scope of this thread, or null.
  static HeldImages* Current();
  // The image lent under word, or null.
  std::shared_ptr<const BaseImage> Lent(const std::string& word) const;
  bool Expects(const std::string& word) const;
  // Stores an output (ImageSink::Put).
  void Put(const std::string& word, std::unique_ptr<BaseImage> image);

 private:
  std::map<std::string, std::shared_ptr<const BaseImage>> lent_;
  std::map<std::string, std::unique_ptr<BaseImage>> outputs_;  // expected words; null until put
  HeldImages* saved_;
};

// Whether word names a held image (lent or expected) on this thread.
bool IsHeldWord(const char* word);

// An image a tool reads, not yet opened: so that a tool can name a second
// image whose faults the runner reports after the first's.
class ImageInput {
 public:
  ImageInput() = default;
  // What word names: the image lent under it on this thread, else the file
  // at that path. Never throws.
  static ImageInput Named(const char* word);

  // The path, or the word of a held image, as messages name it.
  const std::string& Name() const { return name_; }
  const char* c_str() const { return name_.c_str(); }
  bool Held() const { return held_ != nullptr; }
  // Opens the image: ImageReader::TryNew for a file (throws as it does),
  // ImageReader::Holding for a held image (never throws). Never null.
  std::unique_ptr<ImageReader> Open() const;

 private:
  std::string name_;
  std::shared_ptr<const BaseImage> held_;
};

// The voxels of input in the type that holds its values (ImageReader::Run);
// a held image of that type is shared, not copied. Never null. Throws Error
// ("<name>: <reason>") as TryNew and Run do.
std::shared_ptr<const BaseImage> ReadImage(const ImageInput& input);

// Where a tool's output image goes. A small handle: copies name the same
// output.
class ImageSink {
 public:
  ImageSink() = default;
  // What word names: the output expected under it on this thread, else the
  // file at that path. Never throws.
  static ImageSink Named(const char* word);

  const std::string& Name() const { return name_; }
  const char* c_str() const { return name_.c_str(); }
  bool Held() const { return held_ != nullptr; }

  // Stores image. A file is written by WriteNifti (atomic; the stored type
  // chosen by the data; the current step added to its history). A held
  // output becomes image itself as reading that file back would give it:
  // the same voxel type (converted only where the file's type would differ),
  // grid, geometry, descrip and history, by the same header rules. Throws
  // Error ("<name>: <reason>").
  void Put(std::unique_ptr<BaseImage> image) const;
  // The same for an image the caller keeps: a held output takes a copy.
  void Put(const BaseImage& image) const;

  // For an image rewritten in place: locks its file as LockImageForRewrite
  // does (another run on it waits), for the rest of the process; nothing for
  // a held output. Never throws.
  void LockForRewrite() const;

 private:
  std::string name_;
  HeldImages* held_ = nullptr;
};

// Writes an output piece by piece (NiftiFileWriter's contract) into a sink:
// the file writer for a file, the held output's own buffer otherwise (the
// voxels are stored once, where the caller gets them). Arguments as
// NiftiFileWriter's. Throws Error ("<name>: <reason>").
class ImageWriter {
 public:
  ImageWriter(const ImageSink& sink, const ImageAttributes& attr, const Matrix& image_to_world, int datatype,
              double slope = 1, double inter = 0, const Provenance& provenance = Provenance());
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // Appends count voxels of the stored type (x fastest, then y, z, t).
  void Write(const void* voxels, size_t count);
  // Where the next count voxels go in a held output, for a caller that
  // makes them there and then passes that pointer to Write, which copies
  // nothing then; null for a file (or past the grid's end).
  void* Place(size_t count);
  // As Place, for a caller that then writes only the voxels that are not 0:
  // where the count voxels are 0 already (a held output in fresh mapped
  // pages, which a write of zeros would only fault in); null otherwise (a
  // file, a held output small enough for the heap, past the grid's end).
  void* PlaceZeroed(size_t count);
  // Ends the output and puts it in place (a file: later while commits are
  // deferred; a held output: handed to the sink). Call once, after every
  // voxel was written.
  void Commit();

 private:
  std::unique_ptr<NiftiFileWriter> file_;
  ImageSink sink_;
  std::unique_ptr<BaseImage> held_;
  uint8_t* at_ = nullptr;  // next byte of the held buffer
  bool zeroed_ = false;    // the held buffer's bytes from at_ on are 0
  size_t bytes_per_voxel_ = 0;
  Storage storage_;
};

// An ImageWriter for a tool still reading its inputs: the first error of
// the output side (starting the output, writing to it) is held and later
// writes are skipped, until Commit throws it -- so that a fault of an input,
// thrown by the reads in between, is reported first, as when a tool reads
// its inputs before writing. Arguments as ImageWriter's.
class HeldErrorWriter {
 public:
  HeldErrorWriter(const ImageSink& sink, const ImageAttributes& attr, const Matrix& image_to_world, int datatype,
                  const Provenance& provenance)
      : HeldErrorWriter(sink, attr, image_to_world, Storage{datatype}, provenance) {}
  // The same for a storage's type and scale: the voxels written are then the
  // stored numbers.
  HeldErrorWriter(const ImageSink& sink, const ImageAttributes& attr, const Matrix& image_to_world,
                  const Storage& storage, const Provenance& provenance) {
    try {
      writer_ = std::make_unique<ImageWriter>(sink, attr, image_to_world, storage.datatype, storage.slope,
                                              storage.inter, provenance);
    } catch (const Error& e) {
      held_ = e;
    }
  }
  // Whether an error is held (writes are skipped then).
  bool failed() const { return held_.has_value(); }
  // ImageWriter::Place; null while an error is held.
  void* Place(size_t count) { return held_ ? nullptr : writer_->Place(count); }
  // ImageWriter::Write, holding its error instead of throwing it.
  void Write(const void* voxels, size_t count) {
    if (held_) return;
    try {
      writer_->Write(voxels, count);
    } catch (const Error& e) {
      held_ = e;
    }
  }
  // Throws the held error, or puts the output in place (ImageWriter::Commit).
  void Commit() {
    if (held_) throw *held_;
    writer_->Commit();
  }

 private:
  std::unique_ptr<ImageWriter> writer_;
  std::optional<Error> held_;
};

}  // namespace nimbo
