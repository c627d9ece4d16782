"""nimbo's errors: the error a tool's run or the image layer ended with, as a
Python exception. The extension raises them (python/_nimbo.cpp, RaiseError)
from the platform's error: its message, the tool, the file it names and,
for the kinds of file faults below, its errno value."""


class Error(ValueError):
    """A run refused its input: the message is the line the tool prints
    ("<tool>: error: <file or argument>: <reason>")."""

    def __init__(self, message, tool=None, filename=None):
        super().__init__(message)
        self.tool = tool
        self.filename = filename


class FileError(Error, OSError):
    """A fault of a file the call names (missing, unreadable, not NIfTI,
    cut short, not writable); also an OSError."""

    def __init__(self, message, tool=None, filename=None):
        Error.__init__(self, message, tool, filename)
        self.filename = filename

    def __str__(self):
        return self.args[0]


class FileNotFound(FileError, FileNotFoundError):
    """The file (or its folder) does not exist."""


class PermissionDenied(FileError, PermissionError):
    """The file or its folder may not be read or written."""


class IsADirectory(FileError, IsADirectoryError):
    """A folder stands where a file is needed."""


for _cls in (Error, FileError, FileNotFound, PermissionDenied, IsADirectory):
    _cls.__module__ = "nimbo"
