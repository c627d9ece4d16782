"""nimbo's errors: the message a tool prints, as a Python exception."""

import errno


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


# Reasons of file faults and the class each raises.
_REASONS = (
    ("no such file", FileNotFound),
    ("does not exist", FileNotFound),
    ("permission denied", PermissionDenied),
    ("is a directory", IsADirectory),
)

_ERRNO = {FileNotFound: errno.ENOENT, PermissionDenied: errno.EACCES, IsADirectory: errno.EISDIR}


def make_error(line, tool, files):
    """The exception for a tool's error line; files are the names the call
    passed (as the message shows them): a message that starts with one of
    them is a file fault."""
    prefix = f"{tool}: error: " if tool else ""
    message = line[len(prefix):] if prefix and line.startswith(prefix) else line
    for name in sorted(files, key=len, reverse=True):
        if name and message.startswith(name + ": "):
            reason = message[len(name) + 2:].lower()
            cls = FileError
            for word, kind in _REASONS:
                if word in reason:
                    cls = kind
                    break
            error = cls(line, tool, name)
            if cls in _ERRNO:
                error.errno = _ERRNO[cls]
            return error
    return Error(line, tool)


for _cls in (Error, FileError, FileNotFound, PermissionDenied, IsADirectory):
    _cls.__module__ = "nimbo"
