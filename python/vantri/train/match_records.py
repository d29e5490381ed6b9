"""The records of an evaluation match as it is played, and its progress:
the games the engine packed, written as they are to the match's chunks
(under a sequential test, once the test is known to count them)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable

from vantri.eval.sprt import SequentialMatch
from vantri.records import ChunkWriter
from vantri.train.settings import game_config

if TYPE_CHECKING:
    from vantri.train.folder import RunFolder
    from vantri.train.session import Session


class MatchRecords:
    """One evaluation match as it is played: its progress (a stage of the
    generation) and its games' records, in ``eval/gen-NNNN/OPPONENT/``
    chunks, so that the matches can be watched with ``vantri show``. The
    candidate holds seat ``game_id % 4`` (the seats are rotated)."""

    def __init__(self, folder: RunFolder, session: Session, gen: int, name: str, games: int, mode: str,
                 test: SequentialMatch | None = None) -> None:  # fmt: skip
        self.session = session
        self.name = name
        #: Under a sequential test a game's record waits until the test is
        #: known to count it (its decision rests on the games before the
        #: point where it stops, in number order): the folder then holds
        #: exactly the games of the metrics line.
        self.test = test
        self.held: dict[int, dict[str, Any]] = {}
        self.played = 0
        path = folder.path("eval", f"gen-{gen:04d}", name.split()[0])
        meta = game_config(folder.config, evaluation=mode == "search").to_dict() | {
            "network": f"gen-{gen:04d}", "opponent": name, "mode": mode, "generation": gen, "candidate_seat": "game_id % 4"}  # fmt: skip
        # The stage first: once the folder is there, a stop request already
        # names the match.
        self.progress = session.stages.begin(f"generation {gen}: vs {name}", games, "game", "match")
        self.writer = ChunkWriter(path, meta, folder.config["selfplay"]["games_per_chunk"])

    def add(self, k: int, row: dict[str, Any]) -> None:
        """Game ``k`` as the engine packed it: written as it is, so that
        every column (forced moves, capped searches, root values) reaches
        the record."""
        self.played += 1
        self.progress.update()
        if self.test is None:
            self.writer.add(k, row)
            return
        if self.test.counts(k):
            self.held[k] = row
        self._write_settled()

    def decide(self, decide: Callable[[int, float | None], bool]) -> Callable[[int, float | None], bool]:
        """``decide`` (the sequential test's ``add``), writing the records it settles."""

        def told(k: int, share: float | None) -> bool:
            done = decide(k, share)
            self._write_settled()
            return done

        return told

    def settle(self) -> None:
        """The match is over: the records of the games the test counts are
        written, the others dropped."""
        self._write_settled()
        self.held.clear()

    def _write_settled(self) -> None:
        assert self.test is not None
        for k in sorted(self.held):
            if not self.test.settled(k):
                break
            self.writer.add(k, self.held.pop(k))

    def __enter__(self) -> "MatchRecords":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.session.stages.end(f"vs {self.name}")
        self.writer.close()
