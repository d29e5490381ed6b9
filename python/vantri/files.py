"""Files written whole or not at all: a reader (another command, a resumed
run, a crash's survivor) never sees half a checkpoint or half a metrics file.
Plain standard library, so that every layer may use it."""

from __future__ import annotations

import os
from typing import Any


def _create(path: str) -> Any:
    """Opens a temporary file for writing (a seam for tests of failing disks)."""
    return open(path, "wb")


def write_atomic(path: str, data: bytes | str, sync: bool = True) -> None:
    """Writes to a temporary name in the same folder, syncs (unless
    ``sync`` is False), renames. A failed write (a full disk) removes the
    temporary file and raises an OSError naming ``path``, the file that
    could not be written."""
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with _create(tmp) as f:
            f.write(data.encode() if isinstance(data, str) else data)
            f.flush()
            if sync:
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


# --- content hashes ----------------------------------------------------------
#
# Every checkpoint, ONNX file, record chunk and best.pt the loop and the
# commands write has a SHA-256 of its bytes in a file beside it, NAME.sha256,
# in sha256sum's format (so ``sha256sum -c`` checks it too). Beside the file
# rather than inside, so that the networks and chunks stay files any torch,
# ONNX or numpy reads as they are, and one rule serves all four kinds. The
# hash is written first, the file after: a new file is never there without
# its hash, however the process is stopped. A stop between the two while a
# file is written again (best.pt, a candidate trained again) leaves the old
# bytes under the new hash, which is refused as damaged and written again
# from the other copy or trained again, as a torn file would be.

HASH_SUFFIX = ".sha256"
#: A run folder with this file records that every file it holds carries a
#: hash: one without is refused there. Folders from before it have none, and
#: their files still load (a hash beside one is still checked).
HASHES_MARKER = "content-hashes"
_MARKER_TEXT = ("The checkpoints, ONNX files, record chunks and best.pt of this folder each carry the SHA-256 of their\n"
                "bytes beside them in NAME.sha256 (sha256sum -c checks them); a file without one is refused here.\n")  # fmt: skip
#: How far above a file its run folder can be: run/best.pt,
#: run/checkpoints/gen-NNNN.pt, run/records/gen-NNNN/chunk.npz,
#: run/eval/gen-NNNN/OPPONENT/chunk.npz.
_MARKER_DEPTH = 4


class ContentError(ValueError):
    """A file whose bytes do not match its hash, or that has none where its
    folder says every file has one. The message is one line naming the file."""


def hash_path(path: str) -> str:
    return path + HASH_SUFFIX


def content_hash(data: bytes) -> str:
    import hashlib

    return hashlib.sha256(data).hexdigest()


def write_hashed(path: str, data: bytes) -> None:
    """The hash of ``data`` beside ``path``, then ``write_atomic(path, data)``;
    a failed write of either raises an OSError naming ``path``."""
    try:
        with open(hash_path(path), "rb") as f:
            before: bytes | None = f.read()
    except OSError:
        before = None
    try:
        write_hash(path, data)
    except OSError as exc:
        raise OSError(exc.errno, exc.strerror or str(exc), path) from exc
    try:
        write_atomic(path, data)
    except BaseException:
        # The file is as it was: so is its hash (a kill here leaves the
        # new hash, which the file then fails, as a torn file would).
        try:
            if before is None:
                os.unlink(hash_path(path))
            else:
                write_atomic(hash_path(path), before)
        except OSError:
            pass
        raise


def write_hash(path: str, data: bytes, sync: bool = True) -> None:
    """The hash file of ``data`` written as ``path``. ``sync`` False leaves
    its syncing to the caller's sync of the folder (a record chunk's: a hash
    lost with a power cut costs that chunk's games, played again)."""
    write_atomic(hash_path(path), f"{content_hash(data)}  {os.path.basename(path)}\n", sync=sync)


def copy_hashed(source: str, path: str) -> None:
    """``source``'s bytes, checked against its hash, written to ``path``
    with their hash: a damaged file is never copied over a good one."""
    write_hashed(path, read_checked(source))


def mark_hashed_folder(folder: str) -> None:
    """Records in a new run folder that its files carry hashes."""
    write_atomic(os.path.join(folder, HASHES_MARKER), _MARKER_TEXT)


def hashes_required(path: str) -> bool:
    """Whether ``path`` lies in a run folder that records hashes."""
    folder = os.path.dirname(os.path.abspath(path))
    for _ in range(_MARKER_DEPTH):
        if os.path.isfile(os.path.join(folder, HASHES_MARKER)):
            return True
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return False


def check_content(path: str, data: bytes) -> bool:
    """Checks ``data``, the bytes read from ``path``, against the hash beside
    it: True when it holds, False when there is none and none is required;
    ContentError when it does not hold or is required and missing."""
    try:
        with open(hash_path(path), "rb") as f:
            text = f.read(4096)
    except FileNotFoundError:
        if hashes_required(path):
            raise ContentError(f"{path} has no content hash ({os.path.basename(hash_path(path))}), "
                               "which every file of its run folder has: it was not written whole") from None  # fmt: skip
        return False
    except OSError as exc:
        raise ContentError(f"cannot read the content hash of {path}: {exc.strerror or exc}") from None
    wanted = text.split(b" ", 1)[0].strip().decode("ascii", "replace").lower()
    if wanted != content_hash(data):
        raise ContentError(f"{path} is damaged: its bytes do not match their SHA-256 in {os.path.basename(hash_path(path))}")
    return True


def read_checked(path: str, limit: int | None = None) -> bytes:
    """The bytes of ``path``, checked as ``check_content`` checks them (the
    check and the use are of the same bytes, read once). ``limit``: a file
    larger than that many bytes is a ContentError, not read."""
    with open(path, "rb") as f:
        if limit is not None and os.fstat(f.fileno()).st_size > limit:
            raise ContentError(f"{path} is larger than the {limit:,} bytes such a file can be")
        data = f.read()
    check_content(path, data)
    return data
