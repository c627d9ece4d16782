"""nimbo and the extension link every tool from one library. A class or
inline function of the same name in two tools (outside the platform's
namespace) would be merged silently by the linker, and one tool would run
the other's code: no two tool objects may define such a symbol."""
import collections
import glob
import os
import shutil
import subprocess

import pytest

import nimbo

BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(nimbo.__file__))))
SHARED = (" nimbo::", " std::", " __gnu_cxx::", " DW.ref.", " typeinfo ", " vtable for std::")


def test_no_two_tools_define_the_same_symbol():
    if not shutil.which("nm"):
        pytest.skip("nm is not installed")
    objects = glob.glob(os.path.join(BUILD, "CMakeFiles/nimbo_tools.dir/tools/*.o"))
    assert len(objects) == len(nimbo.tools)
    owners = collections.defaultdict(set)
    for obj in objects:
        out = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "WVTDBRu" and not any(s in " " + parts[2] for s in SHARED):
                owners[parts[2]].add(os.path.basename(obj))
    shared = {name: sorted(tools) for name, tools in owners.items() if len(tools) > 1}
    assert shared == {}, "put these in an unnamed namespace or make them static"
