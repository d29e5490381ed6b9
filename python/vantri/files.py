"""Atomic file writes shared by every layer that keeps files."""

from __future__ import annotations

import os
from typing import Any


def _create(path: str) -> Any:
    """Opens a temporary file for writing (a seam for tests of failing disks)."""
    return open(path, "wb")


def write_atomic(path: str, data: bytes | str) -> None:
    """Writes to a temporary name in the same folder, syncs, renames. A
    failed write (a full disk) removes the temporary file and raises an
    OSError naming ``path``, the file that could not be written."""
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with _create(tmp) as f:
            f.write(data.encode() if isinstance(data, str) else data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException as exc:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(exc, OSError) and exc.filename != path:
            raise OSError(exc.errno, exc.strerror or str(exc), path) from exc
        raise


def copy_atomic(source: str, path: str) -> None:
    """``source``'s bytes written to ``path`` as ``write_atomic`` writes: a
    failure names ``path`` (a read failure ``source``)."""
    with open(source, "rb") as f:
        data = f.read()
    write_atomic(path, data)
