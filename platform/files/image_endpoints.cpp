/*
 * Resolves the words a tool is given to images in memory or to files, and moves voxels in and out
 * the same way for both. A HeldImages scope becomes its thread's current one, and the Named
 * functions look a word up there, falling back to a path. Outputs travel through ImageSink::Put,
 * whole or gathered by an ImageWriter and handed over at Commit. A held output first passes
 * through the header rules of the file writer and reader, so the caller gets what a file would
 * have given. Sinks keep a plain pointer to the scope, which must therefore outlive them.
 */
#include "image_endpoints.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "nifti_header.h"
#include "provenance.h"

namespace nimbo {

namespace {

// Not owned. Being per thread, it is null on a thread that has made no scope, so words must be
// resolved on the thread that set the scope up.
thread_local HeldImages* g_current = nullptr;

// A copy of image with each voxel cast to the voxel type `type`.
std::unique_ptr<BaseImage> Converted(int type, const BaseImage& image) {
  return VisitVoxelType(type, [&](auto t) -> std::unique_ptr<BaseImage> {
    auto out = std::make_unique<GenericImage<typename decltype(t)::type>>();
    *out = image;
    return out;
  });
}

// image as reading back the file WriteNifti would make of it gives it: the
// voxel type of that file (doubles when scaled), and grid, geometry, storage,
// descrip and history through the header rules both ways.
std::unique_ptr<BaseImage> AsFileGivesIt(std::unique_ptr<BaseImage> image, const std::string& name) {
  const Storage s = StorageToWrite(*image);
  const bool scaled = s.slope != 1 || s.inter != 0;
  // Scaled int16 data (slope 0.5) become doubles here; unscaled int16 data stay int16.
  const int type = scaled ? kFloat64 : s.datatype;
  if (s.numbers && scaled) {
    // Stored numbers: the file would give the values they mean.
    auto values = std::make_unique<GenericImage<double>>();
    *values = *image;
    double* v = values->Data();
    // With slope 0.5 and inter 1, a stored 10 becomes 6. The copy to double comes first so that
    // fractions survive.
    for (size_t i = 0, n = values->NumberOfVoxels(); i < n; ++i) v[i] = v[i] * s.slope + s.inter;
    image = std::move(values);
  }
  // Bound after the replacement above and used only until the header is built: the conversion
  // below may destroy the image it refers to.
  const Provenance& p = image->GetProvenance();
  std::string header;
  NiftiHeader h;
  std::vector<std::string> history;
  try {
    header = BuildNiftiHeader(image->Attributes(), image->ImageToWorld(), s.datatype, false, s.slope, s.inter,
                              p.descrip, HistoryToWrite(p));
    h = ParseNiftiHeader(reinterpret_cast<const uint8_t*>(header.data()), header.size(), true);
    size_t at = static_cast<size_t>(h.header_bytes);
    ReadNiftiExtensions(h.vox_offset - static_cast<uint64_t>(h.header_bytes), h.swapped,
                        [&](uint8_t* out, size_t n) {
                          // Serves the built header as a byte stream and returns fewer bytes at
                          // its end: with 352 bytes, at 348 and n 8, k is 4. The inner min keeps
                          // the subtraction from wrapping should at lie past the end.
                          const size_t k = std::min(n, header.size() - std::min(at, header.size()));
                          std::memcpy(out, header.data() + at, k);
                          at += k;
                          return k;
                        },
                        history);
  } catch (const Error& e) {
    throw FileError(name, e.what());
  }
  if (image->VoxelType() != type) image = Converted(type, *image);
  image->PutFileGeometry(h.attr, h.image_to_world);
  image->PutStorage(Storage{h.datatype, h.slope, h.inter});  // values now, whatever they were
  image->PutProvenance(Provenance{h.descrip, std::move(history)});
  return image;
}

}  // namespace

// Scopes nest like a stack: each restores the one it replaced, so they must be destroyed in
// reverse order on the thread that made them.
HeldImages::HeldImages() : saved_(g_current) { g_current = this; }
HeldImages::~HeldImages() { g_current = saved_; }

void HeldImages::Lend(const std::string& word, std::shared_ptr<const BaseImage> image) {
  lent_[word] = std::move(image);
}

// The null entry itself marks the word as expected. Expecting a word again drops an output already
// put under it.
void HeldImages::Expect(const std::string& word) { outputs_[word] = nullptr; }

// The entry stays behind with a null pointer, so the word is still expected and a second Take
// gives null.
std::unique_ptr<BaseImage> HeldImages::Take(const std::string& word) {
  auto it = outputs_.find(word);
  return it == outputs_.end() ? nullptr : std::move(it->second);
}

HeldImages* HeldImages::Current() { return g_current; }

std::shared_ptr<const BaseImage> HeldImages::Lent(const std::string& word) const {
  auto it = lent_.find(word);
  return it == lent_.end() ? nullptr : it->second;
}

bool HeldImages::Expects(const std::string& word) const { return outputs_.count(word) > 0; }

void HeldImages::Put(const std::string& word, std::unique_ptr<BaseImage> image) {
  outputs_[word] = std::move(image);
}

bool IsHeldWord(const char* word) {
  const HeldImages* held = HeldImages::Current();
  return held && word && (held->Lent(word) || held->Expects(word));
}

// A null word becomes the empty name. The input shares ownership of a lent image, so the image
// outlives the scope if the input does.
ImageInput ImageInput::Named(const char* word) {
  ImageInput input;
  input.name_ = word ? word : "";
  if (const HeldImages* held = HeldImages::Current()) input.held_ = held->Lent(input.name_);
  return input;
}

std::unique_ptr<ImageReader> ImageInput::Open() const {
  return held_ ? ImageReader::Holding(held_, name_) : ImageReader::TryNew(name_.c_str());
}

std::shared_ptr<const BaseImage> ReadImage(const ImageInput& input) { return input.Open()->Hold(); }

ImageSink ImageSink::Named(const char* word) {
  ImageSink sink;
  sink.name_ = word ? word : "";
  HeldImages* held = HeldImages::Current();
  if (held && held->Expects(sink.name_)) sink.held_ = held;
  return sink;
}

void ImageSink::Put(std::unique_ptr<BaseImage> image) const {
  if (!held_) {
    WriteNifti(name_, *image);
    return;
  }
  // Runs the header rules before storing, so when they throw, nothing is put under the word.
  held_->Put(name_, AsFileGivesIt(std::move(image), name_));
}

void ImageSink::Put(const BaseImage& image) const {
  if (!held_) {
    WriteNifti(name_, image);
    return;
  }
  // Copies in the image's own type, then goes on to the overload that takes ownership.
  Put(Converted(image.VoxelType(), image));
}

void ImageSink::LockForRewrite() const {
  if (!held_) LockImageForRewrite(name_);
}

ImageWriter::ImageWriter(const ImageSink& sink, const ImageAttributes& attr, const Matrix& image_to_world,
                         int datatype, double slope, double inter, const Provenance& provenance)
    : sink_(sink) {
  if (!sink.Held()) {
    file_ = std::make_unique<NiftiFileWriter>(sink.Name(), attr, image_to_world, datatype, slope, inter, provenance);
    return;
  }
  bytes_per_voxel_ = static_cast<size_t>(BytesPerVoxel(datatype));
  if (!bytes_per_voxel_) throw FileError(sink.Name(), "no voxel type " + std::to_string(datatype));
  storage_ = Storage{datatype, slope, inter};
  try {
    VisitVoxelType(datatype, [&](auto t) {
      using T = typename decltype(t)::type;
      bool zero = false;
      TypedBuffer<T> voxels = AllocateGrid<T>(attr, false, &zero);
      // The address and the deleter's facts are read before the buffer is moved into the image;
      // the move passes on ownership and leaves the voxels where they are.
      at_ = reinterpret_cast<uint8_t*>(voxels.get());
      zeroed_ = zero && voxels.get_deleter().mapped_bytes != 0;  // fresh mapped pages
      held_ = std::make_unique<GenericImage<T>>(attr, image_to_world, storage_, std::move(voxels), provenance);
    });
  } catch (const Error& e) {
    throw FileError(sink.Name(), e.what());
  }
}

ImageWriter::~ImageWriter() = default;

void ImageWriter::Write(const void* voxels, size_t count) {
  if (file_) {
    file_->Write(voxels, count);
    return;
  }
  const size_t bytes = count * bytes_per_voxel_;
  const uint8_t* begin = static_cast<const uint8_t*>(held_->VoxelData());
  // Checked before copying, so a refused write changes nothing. For 100 voxels of 2 bytes with 90
  // written, 11 more would need 180 + 22 = 202 of 200 bytes.
  if (static_cast<size_t>(at_ - begin) + bytes > held_->Attributes().NumberOfVoxels() * bytes_per_voxel_)
    throw FileError(sink_.Name(), "more voxels than the grid holds");
  if (voxels != at_) std::memcpy(at_, voxels, bytes);  // else made in place (Place)
  at_ += bytes;
}

// Leaves at_ where it is: Write advances it, so asking again without a Write gives the same
// address. After Commit held_ is null, and so is the answer.
void* ImageWriter::Place(size_t count) {
  if (file_ || !held_) return nullptr;
  const uint8_t* begin = static_cast<const uint8_t*>(held_->VoxelData());
  if (static_cast<size_t>(at_ - begin) + count * bytes_per_voxel_ >
      held_->Attributes().NumberOfVoxels() * bytes_per_voxel_)
    return nullptr;
  return at_;
}

// Voxels go in front to back, so the pages from at_ on are still untouched, as long as whatever is
// made through Place is then passed to Write.
void* ImageWriter::PlaceZeroed(size_t count) { return zeroed_ ? Place(count) : nullptr; }

void ImageWriter::Commit() {
  if (file_) {
    file_->Commit();
    return;
  }
  if (storage_.slope != 1 || storage_.inter != 0) {
    // Stored numbers, as a file holds them: the values are what they mean.
    auto values = std::make_unique<GenericImage<double>>();
    *values = *held_;
    double* v = values->Data();
    // A stored 4 with slope 0.25 and inter 10 becomes 11. The sink then receives values and
    // chooses the storage afresh from them.
    for (size_t i = 0, n = values->NumberOfVoxels(); i < n; ++i) v[i] = v[i] * storage_.slope + storage_.inter;
    held_ = std::move(values);
  }
  sink_.Put(std::move(held_));
}

}  // namespace nimbo
