"""nimbo.Image: a volume held by nimbo's image layer, seen from numpy."""

import json
import os
import shutil
import tempfile

import numpy as np

from . import _nimbo

__version__ = _nimbo.__version__

# NIfTI datatype codes of the voxel types an image holds.
_CODE_OF_DTYPE = {
    np.dtype(np.uint8): 2, np.dtype(np.int16): 4, np.dtype(np.int32): 8, np.dtype(np.float32): 16,
    np.dtype(np.float64): 64, np.dtype(np.int8): 256, np.dtype(np.uint16): 512, np.dtype(np.uint32): 768,
    np.dtype(np.int64): 1024, np.dtype(np.uint64): 1280,
}
_DTYPE_OF_CODE = {code: dtype for dtype, code in _CODE_OF_DTYPE.items()}


def scratch_folder():
    """A new private folder for one call's files: in memory (/dev/shm) where
    there is one, else the system's temporary folder. The caller removes it."""
    base = os.environ.get("NIMBO_SCRATCH")
    if not base and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        base = "/dev/shm"
    return tempfile.mkdtemp(prefix="nimbo-", dir=base)


def python_step(function, arguments):
    """The history line of a Python call: nimbo <version> python nimbo.f(a=..)."""
    words = ", ".join(f"{name}={value}" for name, value in arguments)
    return f"nimbo {__version__} python nimbo.{function}({words})"


def describe_value(value):
    """How a history line shows an argument of a call."""
    if isinstance(value, (str, os.PathLike)):
        return repr(os.fspath(value))
    if isinstance(value, Image) or _is_nibabel(value):
        return "<image>"
    if isinstance(value, (list, tuple)):
        return "(" + ", ".join(describe_value(v) for v in value) + ")"
    return repr(value)


def _is_nibabel(value):
    return type(value).__module__.startswith("nibabel") and hasattr(value, "dataobj") and hasattr(value, "affine")


class Image:
    """A 3-D or 4-D image as nimbo's tools hold it.

    ``array`` is a numpy array of the stored type (a scaled file's voxels as
    the float64 values they mean), x fastest as nibabel presents it (shape
    X, Y, Z or X, Y, Z, T; Fortran order), sharing memory with the image.
    ``affine`` is the 4 x 4 image-to-world matrix (NIfTI world, RAS+ mm) the
    tools use. ``Image(array, affine)`` builds one from numpy: an x-fastest
    (Fortran-ordered) array is used in place, any other is copied into that
    layout; the image is stored in the array's own type when saved.
    """

    __slots__ = ("_volume", "_source", "_header")

    def __init__(self, array, affine=None, *, descrip="", history=()):
        array = np.asanyarray(array)
        if array.dtype == np.bool_:
            array = array.view(np.uint8)
        if affine is None:
            affine = np.eye(4)
        if not array.dtype.isnative:
            array = array.astype(array.dtype.newbyteorder("="))
        code = _CODE_OF_DTYPE.get(array.dtype, 0)
        volume = _nimbo.Volume.from_array(array, np.asarray(affine, dtype=np.float64), datatype=code)
        self._init(volume, None)
        if descrip:
            self.descrip = descrip
        if history:
            self.history = list(history)

    def _init(self, volume, source):
        self._volume = volume
        self._source = source
        self._header = None

    @classmethod
    def _wrap(cls, volume, source=None):
        image = cls.__new__(cls)
        image._init(volume, source)
        return image

    # ---- voxels and geometry ----------------------------------------------
    @property
    def array(self):
        """The voxels (no copy): shape (X, Y, Z[, T]), x fastest."""
        return self._volume.array

    def __array__(self, dtype=None, copy=None):
        a = self._volume.array
        return a if dtype is None else a.astype(dtype)

    @property
    def affine(self):
        """The 4 x 4 image-to-world matrix (a copy)."""
        return self._volume.affine

    @property
    def shape(self):
        return self._volume.shape

    @property
    def ndim(self):
        return len(self._volume.shape)

    @property
    def dtype(self):
        return _DTYPE_OF_CODE[self._volume.voxel_type]

    @property
    def zooms(self):
        """Voxel sizes in mm (and the frame time of a 4-D image), as the tools take them."""
        return self._volume.zooms

    @property
    def stored_dtype(self):
        """The type a save stores the voxels as when it holds every value (else the narrowest exact type)."""
        code, _, _ = self._volume.storage
        return _DTYPE_OF_CODE.get(code)

    @property
    def scaling(self):
        """(slope, inter) a save stores the voxels with when they hold every value."""
        _, slope, inter = self._volume.storage
        return slope, inter

    # ---- provenance ---------------------------------------------------------
    @property
    def descrip(self):
        return self._volume.descrip.decode("utf-8", "replace")

    @descrip.setter
    def descrip(self, text):
        self._volume.descrip = str(text)
        self._header = None

    @property
    def history(self):
        """The steps that made the image, oldest first, one a line."""
        return list(self._volume.history)

    @history.setter
    def history(self, lines):
        self._volume.history = [str(line) for line in lines]
        self._header = None

    @property
    def header(self):
        """The header facts as ``nimbo info --json`` gives them: of the file
        the image was read from, or of the file a save would write (without
        the file names) for an image made in memory."""
        if self._header is None:
            from . import _tools
            if self._source is not None:
                self._header = _tools.info_of(self._source)
            else:
                folder = scratch_folder()
                try:
                    path = os.path.join(folder, "image.nii")
                    self._volume.save(path, "")
                    facts = _tools.info_of(path)
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
                for key in ("file", "header_file", "data_file", "container"):
                    facts[key] = None
                self._header = facts
        return json.loads(json.dumps(self._header))  # a copy the caller may change

    def __repr__(self):
        return (f"nimbo.Image(shape={self.shape}, dtype={self.dtype.name}, zooms="
                f"({', '.join(f'{z:g}' for z in self.zooms)}))")

    # ---- files --------------------------------------------------------------
    def save(self, path):
        """Same as nimbo.save(self, path)."""
        save(self, path)

    # ---- nibabel ------------------------------------------------------------
    @classmethod
    def from_nibabel(cls, img):
        """An Image of a nibabel Nifti1Image or Nifti2Image: voxels as
        ``numpy.asanyarray(img.dataobj)`` gives them (used in place when x
        fastest, as nibabel's own arrays are), its affine, its stored type
        and scaling for saves, descrip and comment extensions as history."""
        array = np.asanyarray(img.dataobj)
        if isinstance(array, np.memmap):
            array = array.view(np.ndarray)  # a memmap keeps its mapping open; the view holds it
        if array.dtype == np.bool_:
            array = array.view(np.uint8)
        header = img.header

        def field(key, default):
            try:
                return header[key]
            except (KeyError, ValueError):
                return default

        code = int(field("datatype", 0))
        code = code if code in _DTYPE_OF_CODE else 0
        # A file's scaling moves to nibabel's array proxy when it is read.
        slope, inter = getattr(img.dataobj, "slope", None), getattr(img.dataobj, "inter", None)
        if slope is None and hasattr(header, "get_slope_inter"):
            slope, inter = header.get_slope_inter()
        slope = 1.0 if slope is None or not np.isfinite(slope) or slope == 0 else float(slope)
        inter = 0.0 if inter is None or not np.isfinite(inter) else float(inter)
        qcode = int(field("qform_code", 0))
        scode = int(field("sform_code", 0))
        zooms = header.get_zooms()
        frame_time = float(zooms[3]) if len(zooms) > 3 else 1.0
        if not array.dtype.isnative:
            array = array.astype(array.dtype.newbyteorder("="))
        volume = _nimbo.Volume.from_array(
            array, np.asarray(img.affine, dtype=np.float64), datatype=code, slope=slope, inter=inter,
            qform_code=max(qcode, 0), sform_code=max(scode, 0), frame_time=frame_time)
        image = cls._wrap(volume)
        descrip = field("descrip", None)
        if descrip is not None:
            image.descrip = descrip.item().decode("utf-8", "replace").rstrip("\0")
        lines = []
        for ext in getattr(header, "extensions", []):
            if ext.get_code() == 6:
                content = ext.get_content()
                text = content.decode("utf-8", "replace") if isinstance(content, bytes) else str(content)
                lines += [line.rstrip("\0\r \t") for line in text.split("\n") if line.rstrip("\0\r \t")]
        image.history = lines
        return image

    def to_nibabel(self, nifti2=False):
        """A nibabel Nifti1Image (Nifti2Image with nifti2=True) over the same
        voxels (no copy), with the affine in sform and qform as nimbo writes
        them, the stored type, descrip and history (a comment extension)."""
        import nibabel as nib
        cls = nib.Nifti2Image if nifti2 else nib.Nifti1Image
        affine = self.affine
        img = cls(self.array, affine, dtype=self.dtype)
        header = img.header
        qcode, scode = self._volume.qform_code, self._volume.sform_code
        header.set_sform(affine, code=scode if scode > 0 else 1)
        header.set_qform(affine, code=qcode if qcode > 0 else 1)
        if not np.allclose(header.get_qform(), affine, rtol=0, atol=1e-5):
            header.set_qform(None, code=0)  # shear: the sform alone holds it
        header.set_data_dtype(self.dtype)
        header.set_xyzt_units("mm", "sec")
        if self.ndim > 3:
            header.set_zooms(tuple(header.get_zooms()[:3]) + (self._volume.frame_time,))
        header["descrip"] = self.descrip.encode("utf-8")[:79]
        if self.history:
            header.extensions.append(nib.nifti1.Nifti1Extension(6, ("\n".join(self.history) + "\n").encode("utf-8")))
        return img


Image.__module__ = "nimbo"


def load(path):
    """Reads an image file (.nii, .nii.gz, .hdr/.img, .img.gz; NIfTI-1 or -2)
    with nimbo's reader, in the type the file stores (scaled files as float64).
    Raises nimbo.FileError (an OSError) naming the file and the reason."""
    name = os.fspath(path)
    volume = _nimbo.Volume.load(name)
    return Image._wrap(volume, name)


def as_image(value):
    """An Image of an Image, a nibabel image, or a file name (read)."""
    if isinstance(value, Image):
        return value
    if _is_nibabel(value):
        return Image.from_nibabel(value)
    if isinstance(value, (str, os.PathLike)):
        return load(value)
    raise TypeError(f"expected a nimbo.Image, a nibabel image or a file name, not {type(value).__name__}")


def save(image, path):
    """Writes image with the tools' writer: the name's ending picks the format
    (.nii.gz, .nii, .hdr, .img), the stored type follows the data, the write
    is atomic, and the history gains a line naming this call."""
    image = as_image(image)
    name = os.fspath(path)
    step = python_step("save", [("image", "<image>"), ("path", repr(name))])
    image._volume.save(name, step)
