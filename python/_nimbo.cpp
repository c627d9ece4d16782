// _nimbo: the image layer and every tool in a Python process.
//
// Volume holds one image of the platform (GenericImage<T> of the stored
// type); its voxels are lent to numpy without a copy, x fastest (Fortran
// order, shape X, Y, Z[, T]) as nibabel presents them, and a Fortran-ordered
// array is taken in the same way. Tools run in process through their own
// entry points (RunTool: the same checks, kernels and writer as the
// programs), with Volumes lent to a run in place of its input files and its
// outputs handed back as new Volumes (HeldImages, image_endpoints.h), so
// that no file lies between an image in memory and a tool; what a run
// prints is caught per thread, so runs on several
// threads at once keep their output apart. The GIL is released while files
// are read or written and while a tool runs.
//
// The package learns the tools from their declarations as data
// (declaration(): dicts and lists made from the ToolDeclaration structs),
// and a failed run or image operation raises the package's own exception
// (nimbo.Error, nimbo.FileError and its kinds, nimbo/_errors.py) from the
// nimbo::Error it ended with: its message, tool, file and errno value, never
// read back from what the run printed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "command.h"
#include "error.h"
#include "image.h"
#include "image_endpoints.h"
#include "image_reader.h"
#include "image_writer.h"
#include "provenance.h"
#include "voxel_memory.h"

namespace py = pybind11;

namespace nimbo_python {

namespace {

using nimbo::BaseImage;

// A stream buffer that sends what a thread writes to that thread's capture,
// when it has one, and to the stream's own buffer otherwise. It keeps no
// buffer of its own, so every write reaches xsputn or overflow at once.
class RoutedBuffer : public std::streambuf {
 public:
  RoutedBuffer(std::streambuf* fallback, int slot) : fallback_(fallback), slot_(slot) {}
  static std::string*& Capture(int slot) {
    thread_local std::string* capture[2] = {nullptr, nullptr};
    return capture[slot];
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::string* c = Capture(slot_)) {
      c->append(s, static_cast<size_t>(n));
      return n;
    }
    return fallback_->sputn(s, n);
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  int sync() override { return Capture(slot_) ? 0 : fallback_->pubsync(); }

 private:
  std::streambuf* fallback_;
  int slot_;
};

void RouteStandardStreams() {
  static RoutedBuffer* out = new RoutedBuffer(std::cout.rdbuf(), 0);
  static RoutedBuffer* err = new RoutedBuffer(std::cerr.rdbuf(), 1);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

// Captures this thread's standard output and error for its life.
class CaptureScope {
 public:
  CaptureScope(std::string& out, std::string& err) {
    RoutedBuffer::Capture(0) = &out;
    RoutedBuffer::Capture(1) = &err;
  }
  ~CaptureScope() {
    RoutedBuffer::Capture(0) = nullptr;
    RoutedBuffer::Capture(1) = nullptr;
  }
};

struct RunResult {
  int status;
  std::string out, err;
  std::vector<std::unique_ptr<BaseImage>> outputs;  // the held outputs, as expected
  std::optional<nimbo::Error> failure;              // what ended a run of status 2
};

// Refuses a Python string with a NUL in it where a C string is made from
// it: the name would end at the NUL, and another file be read or written
// ("x.nii\0junk" is x.nii). what names the string, as Python's own file
// functions do.
void RefuseNul(const std::string& text, const std::string& what) {
  if (text.find('\0') != std::string::npos) throw py::value_error("embedded null byte in " + what);
}

// Runs a tool as its program would with argv = {name, args...}, its history
// line being step (or its own command line when step is empty). The words
// of lent are images in memory the tool reads in place of files (not
// copied; the caller keeps them alive and unchanged), the words of expected
// outputs it hands back in memory (HeldImages); no file is made for either.
RunResult RunToolInProcess(const std::string& name, const std::vector<std::string>& args, const std::string& step,
                           const std::vector<std::pair<std::string, const BaseImage*>>& lent = {},
                           const std::vector<std::string>& expected = {}) {
  const nimbo::Tool* entry = nimbo::FindTool(name);
  if (!entry) throw py::key_error("no tool " + name);
  for (size_t i = 0; i < args.size(); ++i) RefuseNul(args[i], name + " argument " + std::to_string(i + 1));
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  RunResult result{};
  {
    py::gil_scoped_release unlocked;
    std::optional<nimbo::StepScope> named;
    if (!step.empty()) named.emplace(step);
    CaptureScope capture(result.out, result.err);
    nimbo::HeldImages held;
    for (const auto& [word, image] : lent)
      held.Lend(word, std::shared_ptr<const BaseImage>(image, [](const BaseImage*) {}));  // the caller's
    for (const std::string& word : expected) held.Expect(word);
    std::cout.clear();
    result.status =
        nimbo::RunTool(*entry->declaration, static_cast<int>(words.size()), argv.data(), entry->run, &result.failure);
    for (const std::string& word : expected) result.outputs.push_back(held.Take(word));
  }
  return result;
}

// ---- errors ---------------------------------------------------------------

// The class of nimbo/_errors.py an error is raised as: a file's error by its
// errno value, any other as nimbo.Error.
const char* ErrorClass(const nimbo::Error& error) {
  if (error.file().empty()) return "Error";
  switch (error.error_number()) {
    case ENOENT: return "FileNotFound";
    case EACCES: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    default: return "FileError";
  }
}

// Text of the platform as a Python str; bytes that are not UTF-8 are
// replaced (messages are made safe for display before they get here).
py::str Text(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Raises error as the package's exception: message is what str() gives
// (the line the command line prints, for a tool's run), tool the tool's
// name or None, filename the file the error names as the file system
// takes it (os.fsdecode), or None; errno set for the kinds of file faults.
[[noreturn]] void RaiseError(const nimbo::Error& error, const std::string& message, py::object tool) {
  const char* name = ErrorClass(error);
  py::object cls = py::module_::import("nimbo._errors").attr(name);
  py::object filename = py::none();
  if (!error.file().empty()) {
    PyObject* f = PyUnicode_DecodeFSDefaultAndSize(error.file().data(), static_cast<Py_ssize_t>(error.file().size()));
    if (!f) throw py::error_already_set();
    filename = py::reinterpret_steal<py::object>(f);
  }
  py::object exception = cls(Text(message), tool, filename);
  if (std::strcmp(name, "Error") != 0 && std::strcmp(name, "FileError") != 0)
    exception.attr("errno") = error.error_number();
  PyErr_SetObject(cls.ptr(), exception.ptr());
  throw py::error_already_set();
}

// Raises what a run of a tool that did not end with status 0 stands for:
// after an error (status 2), the error as nimbo.Error or a file error,
// with the line the command line prints as its message; after the usage
// screen (status 1), TypeError with the refused command line and what the
// run printed.
[[noreturn]] void RaiseRunFailure(const std::string& name, const std::vector<std::string>& args, const RunResult& r) {
  const nimbo::ToolDeclaration& tool = *nimbo::FindTool(name)->declaration;
  if (r.status == 1) {
    std::string line = name + ": the command line was refused: nimbo " + name;
    for (const std::string& word : args) line += " " + word;
    PyErr_SetObject(PyExc_TypeError, Text(line + "\n" + r.err + r.out).ptr());
    throw py::error_already_set();
  }
  const nimbo::Error error = r.failure.value_or(nimbo::Error("failed"));
  RaiseError(error, nimbo::ErrorLine(tool, error.what()), py::str(name));
}

// ---- declarations -------------------------------------------------------

py::dict LimitsData(const nimbo::Limits& limits) {
  py::dict d;
  d["min"] = limits.min ? py::object(py::float_(*limits.min)) : py::none();
  d["max"] = limits.max ? py::object(py::float_(*limits.max)) : py::none();
  d["choices"] = py::cast(limits.choices);
  d["ignore_case"] = limits.ignore_case;
  py::list names;
  for (const auto& [value, word] : limits.names) names.append(py::make_tuple(value, word));
  d["names"] = names;
  return d;
}

py::object TextOrNone(const char* text) { return text ? py::object(py::str(text)) : py::none(); }

// A tool's declaration as Python data: the fields of ToolDeclaration, its
// arguments and options as lists of dicts with the fields of Argument and
// Option, kinds by the names --declaration prints ("input-image"), limits
// as a dict (min, max: float or None; choices; ignore_case; names: (value,
// name) pairs), a switch's counts empty.
py::dict DeclarationData(const nimbo::ToolDeclaration& tool) {
  py::list arguments, options;
  for (const nimbo::Argument& a : tool.arguments) {
    py::dict d;
    d["name"] = a.name;
    d["kind"] = nimbo::KindName(a.kind);
    d["description"] = a.description;
    d["optional"] = a.optional;
    d["repeated"] = a.repeated;
    d["limits"] = LimitsData(a.limits);
    arguments.append(d);
  }
  for (const nimbo::Option& o : tool.options) {
    py::dict d;
    d["name"] = o.name;
    d["kind"] = nimbo::KindName(o.kind);
    d["description"] = o.description;
    d["counts"] = o.kind == nimbo::Kind::kSwitch ? py::list() : py::cast(o.counts);
    d["limits"] = LimitsData(o.limits);
    d["values"] = TextOrNone(o.values);
    d["prints"] = TextOrNone(o.prints);
    options.append(d);
  }
  py::dict d;
  d["name"] = tool.name;
  d["purpose"] = tool.purpose;
  d["arguments"] = arguments;
  d["options"] = options;
  d["rules"] = TextOrNone(tool.rules);
  d["example"] = TextOrNone(tool.example);
  d["usage"] = TextOrNone(tool.usage);
  d["banner"] = tool.banner;
  d["echo_paths"] = tool.echo_paths;
  return d;
}

// ---- Volume -------------------------------------------------------------

struct Volume {
  std::unique_ptr<BaseImage> image;
  bool read_only = false;  // voxels lent by a read-only array
};

py::dtype DtypeOf(int code) {
  switch (code) {
    case nimbo::kUInt8: return py::dtype::of<uint8_t>();
    case nimbo::kInt8: return py::dtype::of<int8_t>();
    case nimbo::kUInt16: return py::dtype::of<uint16_t>();
    case nimbo::kInt16: return py::dtype::of<int16_t>();
    case nimbo::kUInt32: return py::dtype::of<uint32_t>();
    case nimbo::kInt32: return py::dtype::of<int32_t>();
    case nimbo::kUInt64: return py::dtype::of<uint64_t>();
    case nimbo::kInt64: return py::dtype::of<int64_t>();
    case nimbo::kFloat32: return py::dtype::of<float>();
    default: return py::dtype::of<double>();
  }
}

// The NIfTI code of a numpy dtype in native byte order; 0 for any other.
int CodeOf(const py::dtype& dt) {
  if (dt.attr("byteorder").cast<std::string>() == ">" || dt.attr("byteorder").cast<std::string>() == "!") return 0;
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'u') return size == 1 ? nimbo::kUInt8 : size == 2 ? nimbo::kUInt16 : size == 4 ? nimbo::kUInt32 : size == 8 ? nimbo::kUInt64 : 0;
  if (kind == 'i') return size == 1 ? nimbo::kInt8 : size == 2 ? nimbo::kInt16 : size == 4 ? nimbo::kInt32 : size == 8 ? nimbo::kInt64 : 0;
  if (kind == 'f') return size == 4 ? nimbo::kFloat32 : size == 8 ? nimbo::kFloat64 : 0;
  return 0;
}

py::array VoxelArray(py::object self) {
  Volume& v = self.cast<Volume&>();
  const nimbo::ImageAttributes& a = v.image->Attributes();
  const py::dtype dt = DtypeOf(v.image->VoxelType());
  const py::ssize_t item = dt.itemsize();
  std::vector<py::ssize_t> shape{a.X, a.Y, a.Z};
  if (a.T > 1) shape.push_back(a.T);
  std::vector<py::ssize_t> strides{item};
  for (size_t i = 1; i < shape.size(); ++i) strides.push_back(strides.back() * shape[i - 1]);
  // The array keeps the Volume alive (its base), so the voxels outlive it.
  py::array array(dt, shape, strides, v.image->VoxelData(), self);
  if (v.read_only) py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return array;
}

void ReleaseArray(void* owner) {
  py::gil_scoped_acquire locked;
  Py_DECREF(static_cast<PyObject*>(owner));
}

// Attributes of an X x Y x Z x T grid with the world matrix m, as a file
// with that sform gives them: voxel sizes are the column lengths.
nimbo::ImageAttributes AttributesOf(const std::vector<py::ssize_t>& shape, const nimbo::Matrix& m) {
  nimbo::ImageAttributes a;
  a.X = static_cast<int>(shape[0]);
  a.Y = shape.size() > 1 ? static_cast<int>(shape[1]) : 1;
  a.Z = shape.size() > 2 ? static_cast<int>(shape[2]) : 1;
  a.T = shape.size() > 3 ? static_cast<int>(shape[3]) : 1;
  double* axes[3] = {a.xaxis, a.yaxis, a.zaxis};
  double* sizes[3] = {&a.dx, &a.dy, &a.dz};
  for (int c = 0; c < 3; ++c) {
    const double len = std::hypot(m(0, c), m(1, c), m(2, c));
    *sizes[c] = len;
    for (int r = 0; r < 3; ++r) axes[c][r] = m(r, c) / len;
  }
  const double centre[3] = {(a.X - 1) / 2.0, (a.Y - 1) / 2.0, (a.Z - 1) / 2.0};
  double origin[3];
  m.Apply(centre, origin);
  a.xorigin = origin[0], a.yorigin = origin[1], a.zorigin = origin[2];
  for (double x : {a.dx, a.dy, a.dz, a.xorigin, a.yorigin, a.zorigin})
    if (!std::isfinite(x)) throw nimbo::Error("affine is out of range (voxel size or origin not finite)");
  return a;
}

// A Volume over array's voxels: lent without a copy when the array is x
// fastest (Fortran-contiguous), aligned and in native byte order, copied
// into that layout otherwise. storage: (datatype, slope, inter) for writes.
std::unique_ptr<Volume> VolumeFromArray(py::array array, py::array_t<double> affine, int datatype, double slope,
                                        double inter, int qform_code, int sform_code, double frame_time) {
  if (array.ndim() < 1 || array.ndim() > 4)
    throw py::value_error("nimbo.Image needs an array of 1 to 4 dimensions (x, y, z, t), not " +
                          std::to_string(array.ndim()));
  const int code = CodeOf(array.dtype());
  if (code == 0) throw py::type_error("nimbo.Image holds u8, i8, u16, i16, u32, i32, u64, i64, f32 or f64 voxels, not " +
                                      py::str(array.dtype()).cast<std::string>());
  for (py::ssize_t i = 0; i < array.ndim(); ++i)
    if (array.shape(i) < 1 || array.shape(i) > INT32_MAX) throw py::value_error("nimbo.Image: every axis needs 1 to 2^31-1 voxels");
  if (affine.ndim() != 2 || affine.shape(0) != 4 || affine.shape(1) != 4) throw py::value_error("affine must be 4 x 4");
  nimbo::Matrix m;
  auto af = affine.unchecked<2>();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = af(r, c);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (!std::isfinite(m(r, c))) throw nimbo::Error("affine is not finite");
  m(3, 0) = m(3, 1) = m(3, 2) = 0, m(3, 3) = 1;
  m.AffineInverse();  // throws for a singular matrix
  std::vector<py::ssize_t> shape(array.shape(), array.shape() + array.ndim());
  nimbo::ImageAttributes attr = AttributesOf(shape, m);
  attr.qform_code = qform_code;
  attr.sform_code = sform_code;
  if (std::isfinite(frame_time) && frame_time != 0) attr.dt = frame_time;
  attr.NumberOfVoxels();  // throws for a grid too large

  const int flags = py::detail::array_proxy(array.ptr())->flags;
  const bool lendable = (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) &&
                        (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
  auto volume = std::make_unique<Volume>();
  nimbo::Storage storage{datatype, slope, inter, false};
  nimbo::VisitVoxelType(code, [&](auto type) {
    using T = typename decltype(type)::type;
    nimbo::TypedBuffer<T> voxels;
    if (lendable) {
      PyObject* owner = array.ptr();
      Py_INCREF(owner);
      voxels = nimbo::TypedBuffer<T>(static_cast<T*>(const_cast<void*>(array.data())), nimbo::VoxelFree{0, 0, ReleaseArray, owner});
      volume->read_only = !(flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_);
    } else {
      voxels = nimbo::AllocateGrid<T>(attr);
      py::array_t<T, py::array::f_style> fortran(array);  // a copy in x-fastest order
      std::memcpy(voxels.get(), fortran.data(), attr.NumberOfVoxels() * sizeof(T));
    }
    volume->image = std::make_unique<nimbo::GenericImage<T>>(attr, m, storage, std::move(voxels));
  });
  return volume;
}

py::array_t<double> MatrixArray(const nimbo::Matrix& m) {
  py::array_t<double> out({4, 4});
  auto o = out.mutable_unchecked<2>();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) o(r, c) = m(r, c);
  return out;
}

// Runs f, raising the platform's errors as the package's (RaiseError),
// with the message as thrown and no tool.
template <class F>
auto Guarded(F&& f) {
  try {
    return f();
  } catch (const nimbo::Error& e) {
    RaiseError(e, e.what(), py::none());
  } catch (const std::bad_alloc&) {
    RaiseError(nimbo::Error("out of memory"), "out of memory", py::none());
  }
}

}  // namespace
}  // namespace nimbo_python

PYBIND11_MODULE(_nimbo, m) {
  using namespace nimbo_python;
  m.doc() = "nimbo's image layer and tools, in process (use the nimbo package)";
  nimbo::InitializeIOLibrary();  // once, before any thread runs a tool
  nimbo::KeepVoxelPages();       // call after call: the pages of one serve the next
  RouteStandardStreams();
  m.attr("__version__") = NIMBO_VERSION;

  m.def("tool_names", [] {
    std::vector<std::string> names;
    for (const nimbo::Tool* tool : nimbo::Tools()) names.push_back(tool->declaration->name);
    return names;
  });
  m.def(
      "declaration",
      [](const std::string& name) {
        const nimbo::Tool* entry = nimbo::FindTool(name);
        if (!entry) throw py::key_error("no tool " + name);
        return DeclarationData(*entry->declaration);
      },
      py::arg("name"),
      "The declaration of a tool as data: {name, purpose, arguments, options, rules, example, usage, banner, "
      "echo_paths}, each argument {name, kind, description, optional, repeated, limits}, each option {name, kind, "
      "description, counts, limits, values, prints}, limits {min, max, choices, ignore_case, names}.");
  m.def(
      "run_tool",
      [](const std::string& name, const std::vector<std::string>& args, const std::string& step, py::dict held,
         const std::vector<std::string>& expected) {
        std::vector<std::pair<std::string, const BaseImage*>> lent;
        for (auto item : held) lent.emplace_back(item.first.cast<std::string>(), item.second.cast<Volume&>().image.get());
        RunResult r = RunToolInProcess(name, args, step, lent, expected);  // held keeps the Volumes alive
        if (r.status != 0) RaiseRunFailure(name, args, r);
        py::dict outputs;
        for (size_t i = 0; i < expected.size(); ++i) {
          if (!r.outputs[i]) {
            outputs[py::str(expected[i])] = py::none();
            continue;
          }
          auto v = std::make_unique<Volume>();
          v->image = std::move(r.outputs[i]);
          outputs[py::str(expected[i])] = py::cast(std::move(v));
        }
        return py::make_tuple(py::bytes(r.out), py::bytes(r.err), outputs);
      },
      py::arg("name"), py::arg("args"), py::arg("step") = "", py::arg("held") = py::dict(),
      py::arg("expected") = std::vector<std::string>{},
      "Runs a tool with the command line args, as the program would, with the images of held ({word: Volume}) in "
      "place of the files their words name and the outputs named by the words of expected handed back; returns "
      "(stdout, stderr, {word: Volume or None}). A run that fails raises nimbo.Error or a file error (the line the "
      "program prints as its message, the tool and file as attributes), one refused with the usage screen "
      "TypeError.");

  py::class_<Volume>(m, "Volume")
      .def_static(
          "load",
          [](const std::string& path) {
            RefuseNul(path, "path");
            return Guarded([&] {
              auto v = std::make_unique<Volume>();
              py::gil_scoped_release unlocked;
              v->image = nimbo::ReadImage(path.c_str());
              return v;
            });
          },
          py::arg("path"))
      .def_static(
          "from_array",
          [](py::array array, py::array_t<double> affine, int datatype, double slope, double inter, int qform_code,
             int sform_code, double frame_time) {
            return Guarded(
                [&] { return VolumeFromArray(array, affine, datatype, slope, inter, qform_code, sform_code, frame_time); });
          },
          py::arg("array"), py::arg("affine"), py::arg("datatype") = 0, py::arg("slope") = 1.0, py::arg("inter") = 0.0,
          py::arg("qform_code") = 0, py::arg("sform_code") = 0, py::arg("frame_time") = 1.0)
      .def(
          "save",
          [](Volume& v, const std::string& path, const std::string& step) {
            RefuseNul(path, "path");
            Guarded([&] {
              py::gil_scoped_release unlocked;
              nimbo::StepScope named(step);
              nimbo::WriteNifti(path, *v.image);
              return 0;
            });
          },
          py::arg("path"), py::arg("step") = "")
      .def_property_readonly("array", [](py::object self) { return VoxelArray(self); })
      .def_property_readonly("affine", [](const Volume& v) { return MatrixArray(v.image->ImageToWorld()); })
      .def_property_readonly("shape",
                             [](const Volume& v) {
                               const auto& a = v.image->Attributes();
                               return a.T > 1 ? py::make_tuple(a.X, a.Y, a.Z, a.T) : py::make_tuple(a.X, a.Y, a.Z);
                             })
      .def_property_readonly("zooms",
                             [](const Volume& v) {
                               const auto& a = v.image->Attributes();
                               return a.T > 1 ? py::make_tuple(a.dx, a.dy, a.dz, a.dt) : py::make_tuple(a.dx, a.dy, a.dz);
                             })
      .def_property_readonly("frame_time", [](const Volume& v) { return v.image->Attributes().dt; })
      .def_property_readonly("qform_code", [](const Volume& v) { return v.image->Attributes().qform_code; })
      .def_property_readonly("sform_code", [](const Volume& v) { return v.image->Attributes().sform_code; })
      .def_property_readonly("voxel_type", [](const Volume& v) { return v.image->VoxelType(); })
      .def_property_readonly("storage",
                             [](const Volume& v) {
                               const nimbo::Storage& s = v.image->StoredAs();
                               return py::make_tuple(s.datatype, s.slope, s.inter);
                             })
      .def_property(
          "descrip", [](const Volume& v) { return py::bytes(v.image->GetProvenance().descrip); },
          [](Volume& v, const std::string& text) {
            nimbo::Provenance p = v.image->GetProvenance();
            p.descrip = text;
            v.image->PutProvenance(p);
          })
      .def_property(
          "history", [](const Volume& v) { return v.image->GetProvenance().history; },
          [](Volume& v, const std::vector<std::string>& lines) {
            nimbo::Provenance p = v.image->GetProvenance();
            p.history = lines;
            v.image->PutProvenance(p);
          });
}
