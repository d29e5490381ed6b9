"""Where a run's finished games go: ``RecordSink``, which lives beside the
chunk writer it wraps (``vantri.records.writer``); this name still works."""

from vantri.records.writer import RecordSink

__all__ = ["RecordSink"]
