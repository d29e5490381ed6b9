"""Training records: self-play games stored as numpy ``.npz`` chunk files.

``columns`` declares the layout (``COLUMNS``) and turns a finished game into
a packed game, ``writer`` writes packed games as chunks, ``reader`` checks
and loads chunks and draws training examples from them. Everything public is
here: ``from vantri.records import load_records, ChunkWriter, COLUMNS``.
"""

from vantri.records.columns import (
    CHUNK,
    CHUNK_GLOB,
    COLUMNS,
    FORMAT_VERSION,
    GAME,
    MOVE,
    POLICY,
    READ_VERSIONS,
    Column,
    RecordError,
    RecordWarning,
    pack_game,
    packed_game,
    unpack_game,
)
from vantri.records.reader import (GameRecord, Records, chunk_paths, forced_moves, full_searches, load_chunk, load_records, mix_value_targets,
                                   root_value_targets, training_arrays)
from vantri.records.writer import ChunkWriter, RecordSink, RecordWriteError

__all__ = [
    "CHUNK",
    "CHUNK_GLOB",
    "COLUMNS",
    "FORMAT_VERSION",
    "GAME",
    "MOVE",
    "POLICY",
    "READ_VERSIONS",
    "ChunkWriter",
    "Column",
    "GameRecord",
    "RecordError",
    "RecordSink",
    "RecordWarning",
    "RecordWriteError",
    "Records",
    "chunk_paths",
    "forced_moves",
    "full_searches",
    "load_chunk",
    "load_records",
    "mix_value_targets",
    "pack_game",
    "packed_game",
    "root_value_targets",
    "training_arrays",
    "unpack_game",
]
