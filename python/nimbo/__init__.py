"""nimbo from Python: the tools of nimbo on images in memory, in files and
in nibabel, in the training loop and in Nipype.

    import nimbo
    img = nimbo.load("scan.nii.gz")          # nimbo.Image; img.array shares its memory
    mask = nimbo.binarize(img, threshold=100)
    cube = nimbo.cube_fit(img, size=128, interpolation="linear")
    nimbo.save(cube, "cube.nii.gz")
    nimbo.advise_spacing("scan.nii.gz")      # 0.8
    nimbo.info("scan.nii.gz")                # dict, as nimbo info --json
    labels, numbering = nimbo.relabel(img, keep=[1, 3], sequential=True)

Every tool is a function named after it (dashes as underscores), made from
its declaration: the arguments as keywords (or in order), images as
nimbo.Image, nibabel images or file names; results come back as images,
numbers or dicts (beside the images where an option makes the tool print a
result). Errors raise nimbo.Error (a ValueError) with the message
the tool prints; faults of a file raise nimbo.FileError, also an OSError.
"""

from . import _nimbo
from ._errors import Error, FileError, FileNotFound, IsADirectory, PermissionDenied
from ._image import Image, load, save
from ._tools import NimboNote
from ._tools import build_functions as _build_functions

__version__ = _nimbo.__version__

#: Every tool's function by its Python name (cube_fit, advise_spacing, ...).
tools = _build_functions()
globals().update({name: f for name, f in tools.items() if name not in globals()})

__all__ = ["Image", "load", "save", "Error", "FileError", "FileNotFound", "PermissionDenied", "IsADirectory",
           "NimboNote", "tools"] + sorted(tools)
