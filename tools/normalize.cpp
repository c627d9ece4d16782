// normalize: puts intensities on one scale, as networks want them: z-scores,
// or a linear map of [min, max] onto a range, from statistics of the voxels
// inside a mask (or of every voxel), optionally after clipping to two
// percentiles. The input is held: percentiles and the two passes of an exact
// mean and standard deviation need its voxels more than once; the output is
// written block by block, or, in memory, made in place (a large image's on
// several threads).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "command.h"
#include "error.h"
#include "format.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"
#include "statistics.h"
#include "voxel_flow.h"
#include "voxel_kernels.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "normalize",
    .purpose = "put intensities on one scale: z-scores, or [min, max] mapped onto a range, optionally clipped to percentiles",
    .arguments = {{"input_image", Kind::kInputImage, "image to normalise"},
                  {"output_image", Kind::kOutputImage, "normalised image to write, on the input's grid"}},
    .options = {{.name = "-mask",
                 .kind = Kind::kInputImage,
                 .description = "take the statistics from the voxels where this mask, of any grid, is above 0.5 (default: every voxel)",
                 .values = "<mask image>"},
                {.name = "-outside",
                 .kind = Kind::kReal,
                 .description = "the value written at the voxels outside the mask, in every frame (default: they are normalised like the rest); needs -mask",
                 .values = "<V>"},
                {.name = "-clip",
                 .kind = Kind::kReal,
                 .description = "clip every voxel to these two percentiles of the statistics voxels, before the statistics are taken",
                 .counts = {2},
                 .limits = Between(0, 100),
                 .values = "<low percentile> <high percentile>"},
                {.name = "-method",
                 .kind = Kind::kText,
                 .description = "zscore (the default): (v - mean) / standard deviation; range: [min, max] mapped linearly onto -range",
                 .limits = OneOf({"zscore", "range"}),
                 .values = "zscore|range"},
                {.name = "-range",
                 .kind = Kind::kReal,
                 .description = "the values min and max become with -method range (default 0 1)",
                 .counts = {2},
                 .values = "<A> <B>"},
                {.name = "-type",
                 .kind = Kind::kText,
                 .description = "stored type of the output: float32 (the default), uint8, int16 or uint16",
                 .limits = OneOf({"float32", "uint8", "int16", "uint16"}),
                 .values = "float32|uint8|int16|uint16"}},
    .rules = "The statistics voxels are the finite voxels (NaN and infinities never count) of every frame where the mask is above 0.5, or of the whole image without -mask. The mask is put on the input's grid by nearest voxel, looked up through world space as roi-cutout does; its frame 0 serves every frame.\n"
             "-clip takes percentiles PLOW and PHIGH of the statistics voxels as numpy.percentile does by default (linear interpolation between the two nearest order statistics) and clips every voxel to them, the statistics voxels too before the mean, deviation, minimum and maximum are taken.\n"
             "-method zscore writes (v - mean) / standard deviation, the deviation over all statistics voxels (divided by their number, as numpy.std). -method range writes A + (v - min) / (max - min) * (B - A) with min and max of the statistics voxels (after clipping) and A, B from -range (0 and 1 by default); -range needs -method range.\n"
             "Every voxel is transformed the same way, inside the mask and outside it; NaN stays NaN in float32 and becomes 0 in an integer type. Integer types round halves away from zero and keep values beyond their limits at the limits.\n"
             "-outside V writes V instead at every voxel outside the mask (not above 0.5 on the input's grid), in every frame, as masked normalisation for networks wants (-outside 0); the statistics and the voxels inside are as without it. -outside without -mask is an error. V is stored as given: in float32 rounded to the nearest float32 (NaN and infinities allowed; a finite V beyond float32's range is an error); in an integer -type V must be a whole number within the type's limits, else it is an error. Either error comes before any file is read.\n"
             "A standard deviation of 0, max equal to min, a mask with no voxel above 0.5 on the input's grid, or no finite statistics voxel, is an error and nothing is written.\n"
             "The output has the input's grid, frames and geometry. Sums are taken in long double, so the mean and deviation do not depend on the order of the voxels.",
    .example = "nimbo normalize scan.nii.gz scan_z.nii.gz -mask brain.nii.gz -clip 0.5 99.5\n"
               "writes scan_z.nii.gz: the scan clipped to the 0.5th and 99.5th percentile of the brain's voxels, as z-scores of the brain's clipped voxels.",
    .usage = "Usage: nimbo normalize [input_image] [output_image] <-mask mask> <-outside v> <-clip plow phigh> <-method zscore|range> <-range a b> <-type float32|uint8|int16|uint16>\n"
             "\n"
             "Puts intensities on one scale: z-scores or a linear range, from statistics inside a mask, optionally clipped to percentiles. \n"
             "\t\n"
             "\t\n",
};

struct Settings {
  bool clip = false;
  double low_percent = 0, high_percent = 100;
  bool range = false;
  double a = 0, b = 1;
  int datatype = kFloat32;
  bool outside = false;  // -outside: voxels outside the mask hold outside_value
  double outside_value = 0;
};

// What the statistics voxels give: the clip bounds, then the numbers the
// method needs.
struct Statistics {
  double low = -inf, high = inf;  // clip bounds (the whole line without -clip)
  uint64_t n = 0;
  double mean = 0, deviation = 0, min = 0, max = 0;
};

// Calls f(begin, end) for each run of set bytes mask[begin .. end - 1] of
// mask[0 .. n - 1], in order (once for all n without a mask). Eight bytes
// that are all clear, or all set, are passed at once.
template <class F>
static void ForEachSetRun(const uint8_t* mask, size_t n, F f) {
  if (!mask) {
    if (n) f(size_t{0}, n);
    return;
  }
  auto eight = [&](size_t i) {
    uint64_t bytes;
    std::memcpy(&bytes, mask + i, 8);
    return bytes;
  };
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  for (size_t i = 0; i < n;) {
    while (i + 8 <= n && eight(i) == 0) i += 8;
    while (i < n && !mask[i]) ++i;
    if (i == n) break;
    size_t end = i + 1;
    while (end + 8 <= n && !((eight(end) - kOnes) & ~eight(end) & kHighs)) end += 8;  // no byte 0
    while (end < n && mask[end]) ++end;
    f(i, end);
    i = end;
  }
}

// Calls f(v) for each statistics voxel v: finite, in every frame where the
// mask (one byte a voxel of a frame, or null for none) is set.
template <class T, class F>
static void ForEachStatisticsVoxel(const GenericImage<T>& image, const uint8_t* mask, F f) {
  const size_t frame = image.Attributes().VoxelsPerFrame();
  for (int t = 0; t < image.GetT(); ++t) {
    const T* v = image.Data() + static_cast<size_t>(t) * frame;
    ForEachSetRun(mask, frame, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if constexpr (std::is_floating_point_v<T>) {
          if (!std::isfinite(v[i])) continue;
        }
        f(v[i]);
      }
    });
  }
}

// Percentiles of the statistics voxels, and their number: counted in a
// table for small integer types, else copied and selected. Leaves the bounds
// alone when there are none.
template <class T>
static void Percentiles(const GenericImage<T>& image, const uint8_t* mask, Statistics& s, const Settings& settings) {
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    // Counts by value, lowest first: the sign bit flipped orders signed types.
    using U = std::make_unsigned_t<T>;
    constexpr U kFlip = static_cast<U>(std::numeric_limits<T>::min());
    std::vector<uint64_t> counts(size_t{1} << (8 * sizeof(T)), 0);
    ForEachStatisticsVoxel(image, mask, [&](T x) { ++counts[static_cast<U>(static_cast<U>(x) ^ kFlip)], ++s.n; });
    if (s.n == 0) return;
    const double first = static_cast<double>(std::numeric_limits<T>::min());
    s.low = PercentileOfCounts(counts.data(), counts.size(), first, s.n, settings.low_percent);
    s.high = PercentileOfCounts(counts.data(), counts.size(), first, s.n, settings.high_percent);
  } else {
    // Room for every voxel: mapped pages, taken only as far as they are filled.
    TypedBuffer<T> values = AllocateVoxels<T>(image.NumberOfVoxels());
    size_t k = 0;
    ForEachStatisticsVoxel(image, mask, [&](T x) { values[k++] = x; });
    s.n = k;
    if (k == 0) return;
    s.low = Percentile(values.get(), k, settings.low_percent);
    s.high = Percentile(values.get(), k, settings.high_percent);
  }
}

// Moments of a small integer type, the same numbers as the loops of any
// other type give, found faster. The values held within the whole numbers
// around the clip bounds are summed exactly in integers by a vector loop:
// their sum is the clipped values' sum when the bounds are whole numbers,
// which a long double holds exactly too. The squares are added in long
// double in file order, as the sum of the other types, but looked up by
// value in a table (clipping first, then subtracting the mean: a value at or
// below floor(low) is clipped to low, at or above ceil(high) to high) and
// added by SumInOrder.
template <class T>
static void WholeMoments(const GenericImage<T>& image, const uint8_t* mask, Statistics& s, bool threaded) {
  using L = std::numeric_limits<T>;
  const T low = static_cast<T>(std::max(std::floor(s.low), static_cast<double>(L::lowest())));
  const T high = static_cast<T>(std::min(std::ceil(s.high), static_cast<double>(L::max())));
  const size_t frame = image.Attributes().VoxelsPerFrame();
  T lo = high, hi = low;
  int64_t whole = 0;
  uint64_t n = 0;
  for (int t = 0; t < image.GetT(); ++t) {
    // Whole numbers: pieces summed apart add up to the same.
    const T* v = image.Data() + static_cast<size_t>(t) * frame;
    constexpr size_t kGrain = size_t{1} << 16;
    std::vector<MaskedSummary<T>> parts((frame + kGrain - 1) / kGrain, MaskedSummary<T>{high, low, 0, 0});
    InPieces(frame, kGrain, threaded, [&](size_t begin, size_t end) {
      parts[begin / kGrain] = SummariseMasked(v + begin, mask ? mask + begin : nullptr, end - begin, low, high);
    });
    for (const MaskedSummary<T>& part : parts)
      lo = std::min(lo, part.lo), hi = std::max(hi, part.hi), whole += part.sum, n += part.n;
  }
  s.n = n;
  if (n == 0) return;
  auto clipped = [&](T x) { return std::clamp(static_cast<double>(x), s.low, s.high); };
  long double sum = static_cast<long double>(whole);
  if (std::floor(s.low) != s.low || std::ceil(s.high) != s.high) {  // fractional bounds (not infinite)
    sum = 0;
    ForEachStatisticsVoxel(image, mask, [&](T x) { sum += clipped(x); });
  }
  const long double mean = sum / static_cast<long double>(n);
  std::vector<long double> terms(static_cast<size_t>(hi - lo) + 1);
  for (size_t k = 0; k < terms.size(); ++k) {
    const long double d = clipped(static_cast<T>(lo + static_cast<int>(k))) - mean;
    terms[k] = d * d;
  }
  // Each statistics voxel's term: its value held within [lo, hi], which
  // only clipping needs (without it they are the least and greatest).
  const bool clips = s.low != -inf || s.high != inf;
  auto walk = [&, first = static_cast<int>(lo), last = static_cast<int>(hi)](auto add) {
    for (int t = 0; t < image.GetT(); ++t) {
      const T* v = image.Data() + static_cast<size_t>(t) * frame;
      ForEachSetRun(mask, frame, [&](size_t begin, size_t end) {
        if (!clips) {
          for (size_t i = begin; i < end; ++i) add(static_cast<size_t>(v[i] - first));
          return;
        }
        for (size_t i = begin; i < end; ++i) {
          int x = v[i];
          x = x < first ? first : x;
          x = x > last ? last : x;
          add(static_cast<size_t>(x - first));
        }
      });
    }
  };
  long double squares = 0;
  if (terms.size() * 16 <= n) {
    squares = SumInOrder(terms, walk);
  } else {  // few voxels for the table's values: SumInOrder's tables would cost more than they save
    walk([&](size_t k) { squares += terms[k]; });
  }
  s.mean = static_cast<double>(mean);
  s.deviation = static_cast<double>(std::sqrt(squares / static_cast<long double>(n)));
  s.min = clipped(lo), s.max = clipped(hi);
}

// Number, mean and deviation (two passes, long double sums), minimum and
// maximum of the statistics voxels, each clipped to [s.low, s.high]. Leaves
// all but the number alone when there are none. threaded: the work may be
// split over threads (InPieces).
template <class T>
static void Moments(const GenericImage<T>& image, const uint8_t* mask, Statistics& s, bool threaded) {
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    WholeMoments(image, mask, s, threaded);
  } else {
    auto clipped = [&](T x) { return std::clamp(static_cast<double>(x), s.low, s.high); };
    long double sum = 0;
    double lo = inf, hi = -inf;
    uint64_t n = 0;
    ForEachStatisticsVoxel(image, mask, [&](T x) {
      const double c = clipped(x);
      sum += c;
      lo = std::min(lo, c), hi = std::max(hi, c);
      ++n;
    });
    s.n = n;
    if (n == 0) return;
    const long double mean = sum / static_cast<long double>(s.n);
    long double squares = 0;
    ForEachStatisticsVoxel(image, mask, [&](T x) {
      const long double d = clipped(x) - mean;
      squares += d * d;
    });
    s.mean = static_cast<double>(mean);
    s.deviation = static_cast<double>(std::sqrt(squares / static_cast<long double>(s.n)));
    s.min = lo, s.max = hi;
  }
}

// The lowest value of an integer type (0 for others): a value's place in a
// table over every value of the type.
template <class T>
static constexpr int64_t LowestWhole() {
  if constexpr (std::is_integral_v<T>)
    return static_cast<int64_t>(std::numeric_limits<T>::lowest());
  else
    return 0;
}

// A value in the output's type: float32 rounded to nearest; integer types
// rounded half away from zero and held at their limits, NaN as 0.
template <class Out>
static Out Stored(double v) {
  if constexpr (std::is_floating_point_v<Out>) {
    // Beyond the type's range a value is infinite (a cast would be undefined).
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<Out>::max()))
      return std::copysign(std::numeric_limits<Out>::infinity(), static_cast<Out>(v > 0 ? 1 : -1));
    return static_cast<Out>(v);
  } else {
    if (std::isnan(v)) return Out{0};
    const double r = std::round(v);
    if (r <= static_cast<double>(std::numeric_limits<Out>::min())) return std::numeric_limits<Out>::min();
    if (r >= static_cast<double>(std::numeric_limits<Out>::max())) return std::numeric_limits<Out>::max();
    return static_cast<Out>(r);
  }
}

template <class T>
static void Normalize(const GenericImage<T>& image, const uint8_t* mask, const Settings& settings, const char* in_path,
                      const char* mask_path, const ImageSink& out_sink) {
  Statistics s;
  if (settings.clip) Percentiles(image, mask, s, settings);
  // Threads for an image in memory only: a command line stays one thread.
  const bool threaded = out_sink.Held();
  Moments(image, mask, s, threaded);
  if (s.n == 0)
    throw FileError(in_path, mask ? std::string("no finite voxel inside the mask ") + mask_path
                                  : std::string("no finite voxel to take statistics from"));
  if (settings.range && !(s.max > s.min))
    throw FileError(in_path, "the statistics voxels all hold " + FormatDouble(s.min) +
                                 (settings.clip ? " after clipping" : "") + ": max = min, no range to map");
  if (!settings.range && !(s.deviation > 0))
    throw FileError(in_path, "the statistics voxels all hold " + FormatDouble(s.mean) +
                                 (settings.clip ? " after clipping" : "") + ": the standard deviation is 0");

  const T* v = image.Data();
  const size_t n = image.NumberOfVoxels();
  ImageWriter writer(out_sink, image.Attributes(), image.ImageToWorld(), settings.datatype, 1, 0,
                         image.GetProvenance());
  VisitVoxelType(settings.datatype, [&](auto type) {
    using Out = typename decltype(type)::type;
    const size_t kBlock = size_t{1} << 16;
    const double width = s.max - s.min, span = settings.b - settings.a;
    const uint8_t* kept = settings.outside ? mask : nullptr;  // voxels of a frame that are normalised
    const Out outside = Stored<Out>(settings.outside_value);    // exact: checked with the command line
    const size_t frame = image.Attributes().VoxelsPerFrame();
    auto normalized = [&](T value) {
      const double x = std::clamp(static_cast<double>(value), s.low, s.high);  // NaN stays NaN
      // In the order MONAI's ScaleIntensityRange computes it.
      return Stored<Out>(settings.range ? (x - s.min) / width * span + settings.a : (x - s.mean) / s.deviation);
    };
    // A large image of a small integer type: every value the type holds is
    // normalised once, the very same way, and each voxel looks its own up.
    std::vector<Out> table;
    constexpr int64_t kLowest = LowestWhole<T>();
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
      if (n >= (size_t{1} << 20)) {
        table.resize(size_t{1} << (8 * sizeof(T)));
        for (size_t k = 0; k < table.size(); ++k) table[k] = normalized(static_cast<T>(kLowest + static_cast<int64_t>(k)));
      }
    }
    // Voxels first .. first + count - 1 into o.
    auto convert = [&](size_t first, size_t count, Out* o) {
      const T* in = v + first;
      if (!table.empty()) {
        if constexpr (std::is_integral_v<T>)
          for (size_t i = 0; i < count; ++i) o[i] = table[static_cast<size_t>(static_cast<int64_t>(in[i]) - kLowest)];
      } else {
        for (size_t i = 0; i < count; ++i) o[i] = normalized(in[i]);
      }
      if (kept) {
        size_t j = first % frame;  // the voxel's index in its frame
        for (size_t i = 0; i < count; ++i, j = j + 1 == frame ? 0 : j + 1)
          if (!kept[j]) o[i] = outside;
      }
    };
    // An output in memory is made in place, a large one on several threads
    // (each voxel alone: the same result), its new pages taken by them too.
    if (Out* whole = static_cast<Out*>(writer.Place(n))) {
      InPieces(n, kBlock, threaded, [&](size_t begin, size_t end) {
        for (size_t first = begin; first < end; first += kBlock) convert(first, std::min(kBlock, end - first), whole + first);
      });
      writer.Write(whole, n);
      return;
    }
    std::vector<Out> out(std::min(n, kBlock));
    for (size_t first = 0; first < n; first += kBlock) {
      const size_t count = std::min(kBlock, n - first);
      convert(first, count, out.data());
      writer.Write(out.data(), count);
    }
  });
  writer.Commit();
}

// Whether any of n bytes is not 0, eight at a time.
static bool AnySet(const uint8_t* bytes, size_t n) {
  size_t i = 0;
  for (uint64_t eight; i + 8 <= n; i += 8)
    if (std::memcpy(&eight, bytes + i, 8), eight) return true;
  for (; i < n; ++i)
    if (bytes[i]) return true;
  return false;
}

// Throws Error unless the output's type holds V as it is: an integer type a
// whole number within its limits, float32 any value short of overflow (a
// user's fill value silently changed would be worse than a refusal).
static void CheckOutside(const char* text, double v, const std::string& type, int datatype) {
  if (datatype == kFloat32) {
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
      throw Error("-outside " + std::string(text) + ": beyond the range of float32");
    return;
  }
  VisitVoxelType(datatype, [&](auto t) {
    using Out = typename decltype(t)::type;
    const double lo = static_cast<double>(std::numeric_limits<Out>::min());
    const double hi = static_cast<double>(std::numeric_limits<Out>::max());
    if (!(v == std::trunc(v) && v >= lo && v <= hi))
      throw Error("-outside " + std::string(text) + ": not a value of " + type + " (whole numbers from " +
                  FormatDouble(lo) + " to " + FormatDouble(hi) + ")");
  });
}

static void run(const CommandLine& args) {
  Settings settings;
  if (args.Given("-clip")) {
    const std::vector<double> p = args.Reals("-clip");  // two, each within 0..100
    if (p[0] > p[1])
      throw Error("-clip " + FormatDouble(p[0]) + " " + FormatDouble(p[1]) + ": the low percentile is above the high one");
    settings.clip = true, settings.low_percent = p[0], settings.high_percent = p[1];
  }
  settings.range = std::string(args.Text("-method", "zscore")) == "range";
  if (args.Given("-range")) {
    if (!settings.range) throw Error("-range needs -method range");
    const std::vector<double> r = args.Reals("-range");
    if (!std::isfinite(r[0]) || !std::isfinite(r[1]))
      throw Error("-range " + FormatDouble(r[0]) + " " + FormatDouble(r[1]) + ": the bounds must be finite");
    settings.a = r[0], settings.b = r[1];
  }
  const std::string type = args.Text("-type", "float32");
  settings.datatype = type == "uint8" ? kUInt8 : type == "int16" ? kInt16 : type == "uint16" ? kUInt16 : kFloat32;
  if (args.Given("-outside")) {
    if (!args.Given("-mask")) throw Error("-outside needs -mask");
    settings.outside = true, settings.outside_value = args.Real("-outside", 0);
    CheckOutside(args.Text("-outside", ""), settings.outside_value, type, settings.datatype);
  }

  const std::shared_ptr<const BaseImage> input = ReadImage(args.Input(1));
  std::shared_ptr<const BaseImage> mask;
  const uint8_t* inside = nullptr;  // frame 0 of the mask on the input's grid: not 0 where above 0.5
  TypedBuffer<uint8_t> made;
  const char* mask_path = args.Text("-mask", nullptr);
  if (mask_path) {
    std::unique_ptr<ImageReader> mask_source = args.Input("-mask").Open();
    // A mask on the input's grid is used as it is read (an image in memory is
    // not copied); any other is sampled onto that grid.
    const bool same_grid = MapsOntoItself(input->Attributes(), input->ImageToWorld(), mask_source->Attributes(),
                                          mask_source->ImageToWorld());
    if (same_grid) {
      mask = mask_source->Hold();
    } else {
      std::unique_ptr<BaseImage> moved = mask_source->Run();
      Visit(*moved, [&](auto& m) { corvo::Utility::TransformMask(*input, m, RigidTransformation()); });
      mask = std::move(moved);
    }
    const size_t frame = input->Attributes().VoxelsPerFrame();
    Visit(*mask, [&](const auto& m) {
      using M = typename std::remove_cvref_t<decltype(m)>::Voxel;
      const M* v = m.Data();
      if constexpr (std::is_same_v<M, uint8_t>) {
        inside = v;  // a byte above 0 is above 0.5
      } else {
        // One byte a voxel, set where above 0.5 (for a whole number: above 0).
        made = AllocateVoxels<uint8_t>(frame);  // large: mapped pages, fewer faults
        const M half = std::is_integral_v<M> ? M{0} : static_cast<M>(0.5);
        for (size_t i = 0; i < frame; ++i) made[i] = v[i] > half;
        inside = made.get();
      }
    });
    if (!AnySet(inside, frame))
      throw FileError(mask_path, "no voxel above 0.5 on the grid of " + std::string(args.Path(1)));
  }
  Visit(*input, [&](const auto& image) {
    Normalize(image, inside, settings, args.Path(1), mask_path, args.Sink(2));
  });
}

NIMBO_TOOL(kTool, run);
