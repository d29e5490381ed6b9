"""The replay window: which recorded games a candidate is trained on (the
most recent ones) and which are held out, the checks of the chunks they are
read from (a damaged chunk is set aside, and the window takes older games
instead) and the training arrays built from them."""

from __future__ import annotations

import hashlib
import json
import os
from typing import Any, Sequence

import numpy as np

from vantri import Game
from vantri.files import write_atomic
from vantri.records import (RecordError, chunk_paths, forced_moves, full_searches, load_chunk, load_records, mix_value_targets, root_value_targets,
                            training_arrays)
from vantri.train.folder import RunFolder


def replay_window(chunks: Sequence[tuple[str, Sequence[int]]], games: int = 0, positions: int = 0) -> list[tuple[str, list[int]]]:
    """The most recent games: ``chunks`` is every chunk, oldest first, with
    the number of positions of each of its games. Takes whole games, newest
    first, until ``games`` games (if set) or at least ``positions`` positions
    (if set, and games is 0) are taken; with both 0, everything. Returns
    (chunk, game indices) oldest first, as the chunks were given."""
    taken: list[tuple[str, list[int]]] = []
    n_games = n_positions = 0

    def full() -> bool:
        if games:
            return n_games >= games
        if positions:
            return n_positions >= positions
        return False

    for path, lengths in reversed(chunks):
        if full():
            break
        picked: list[int] = []
        for g in range(len(lengths) - 1, -1, -1):
            if full():
                break
            picked.append(g)
            n_games += 1
            n_positions += int(lengths[g])
        if picked:
            taken.append((path, sorted(picked)))
    taken.reverse()
    return taken


def is_validation(key: str, share: float) -> bool:
    """Whether a game (named by a stable key) is held out: decided by a hash,
    so that a game stays on its side of the split in every window."""
    if share <= 0:
        return False
    h = int.from_bytes(hashlib.sha256(key.encode()).digest()[:8], "little")
    return h / 2**64 < share


def final_scores(records: Any, games: Sequence[int], dim: int) -> np.ndarray:
    """Each game's final scores (``Game.scores``), player by player: float64
    (len(games), 4). Replays each game once more, about a millisecond a
    game on side 20."""
    return np.array([Game.from_moves(records.game_moves(g), dim=dim).scores() for g in games], np.float64).reshape(-1, 4)


def _by_mover(records: Any, games: Sequence[int], per_game: np.ndarray) -> np.ndarray:
    """Per-game rows of the four players spread to every position of the
    game, seen from the player to move (entry k the player k seats after
    it), as the value targets are ordered: float32 (N, 4)."""
    rows = np.arange(4)
    out = []
    for g, row in zip(games, per_game):
        players = records.game_moves(g)[:, 0].astype(np.intp)
        out.append(row[(players[:, None] + rows[None, :]) % 4].astype(np.float32))
    return np.concatenate(out) if out else np.zeros((0, 4), np.float32)


def score_targets(records: Any, games: Sequence[int], dim: int, finals: np.ndarray | None = None) -> np.ndarray:
    """The score head's targets of ``training_arrays(records, games=games)``
    (same games, same order): float32 (N, 4), each position's row the
    game's final scores (``Game.scores``) seen from the player to move,
    entry k the score of the player k seats after it, as the value
    targets are ordered. ``finals``: the games' ``final_scores`` when
    already at hand.

    Scaled for a loss beside two cross-entropies of about 1: a score is the
    squares a player laid (with its bonus) minus the squares of all its
    pieces, which is the score of a player who laid nothing, the empty
    board's. The target is what the player laid over the most it can lay,
    its pieces' squares or a quarter of the board when that is fewer: from
    0 to about 1 on every side (a little over with the bonus or more than
    a quarter of a small board). The raw score over its pieces' squares
    alone would pack the targets of side 9 between -1 and -0.7, where a
    guess of the mean leaves little to learn.
    """
    blank = float(Game(dim).scores()[0])
    scale = min(-blank, dim * dim / 4)
    finals = final_scores(records, games, dim) if finals is None else finals
    return _by_mover(records, games, (finals - blank) / scale)


def soft_win_targets(records: Any, games: Sequence[int], dim: int, temperature: float, finals: np.ndarray | None = None) -> np.ndarray:
    """A win share graded by the final scores, in the value targets' order
    (same games and rows as ``score_targets``): softmax(scores /
    ``temperature``) over the four players, so that the players level on
    the best score share it as the outcome's tie does, and a lead of
    ``temperature`` squares weighs e times the next player's. A game's
    outcome is one draw per game, one label for its ~290 positions on side
    20; how far ahead the winner finished is a far less noisy signal of
    how good a position was."""
    finals = final_scores(records, games, dim) if finals is None else finals
    e = np.exp((finals - finals.max(axis=1, keepdims=True)) / temperature)
    return _by_mover(records, games, e / e.sum(axis=1, keepdims=True))


def ownership_targets(records: Any, games: Sequence[int], dim: int) -> np.ndarray:
    """The ownership head's targets, same games and rows as
    ``training_arrays``: int8 (N, dim²), each position's row every cell's
    holder when its game ended, seen from the player to move (k: the
    player k seats after it, as the value targets are ordered) or 4 for a
    cell nobody laid. A move lays one cell and a laid cell stays, so the
    moves alone give the final board."""
    out = []
    for g in games:
        moves = records.game_moves(g)
        players = moves[:, 0].astype(np.intp)
        holder = np.full(dim * dim, -1, np.intp)
        holder[moves[:, 1].astype(np.intp)] = players
        relative = (holder[None, :] - players[:, None]) % 4
        out.append(np.where(holder[None, :] < 0, 4, relative).astype(np.int8))
    return np.concatenate(out) if out else np.zeros((0, dim * dim), np.int8)


class ReplayWindow:
    """A run folder's self-play records and the replay window read from them."""

    def __init__(self, folder: RunFolder) -> None:
        self.folder = folder

    def good_records(self, folder: str) -> Any:
        """The records of a folder (None if it has none), a damaged chunk
        (or one of another board side) reported and moved aside."""
        good = []
        for p in chunk_paths(folder) if os.path.isdir(folder) else []:
            try:
                dim = load_chunk(p)["config"]["dim"]
                if dim != self.folder.dim:
                    raise RecordError(f"{p}: games on side {dim}, not the run's {self.folder.dim}")
                good.append(p)
            except RecordError as exc:
                self._set_aside(p, str(exc))
        return load_records(good) if good else None

    def _set_aside(self, path: str, why: str) -> None:
        self.folder.log(f"{why}; moving it aside")
        os.replace(path, path + ".damaged")
        if os.path.exists(path + ".sha256"):
            os.replace(path + ".sha256", path + ".damaged.sha256")

    def _set_aside_unreplayable(self, records: Any) -> bool:
        """Moves aside the chunks with a game that does not replay: offsets
        or moves that pass the loader's checks but not the rules (the loader
        checks each array alone, not the game they make). Whether there was
        one. Only run when building the training arrays failed, so a sound
        window is replayed once, not twice."""
        bad: dict[int, str] = {}
        for g in range(len(records)):
            chunk = int(records.game_chunk[g])
            if chunk in bad:
                continue
            try:
                Game.from_moves(records.game_moves(g), dim=self.folder.dim)
            except ValueError as exc:
                first = int(np.flatnonzero(records.game_chunk == chunk)[0])
                bad[chunk] = f"game {g - first} does not replay ({exc})"
        for chunk, why in bad.items():
            self._set_aside(records.paths[chunk], f"{records.paths[chunk]}: {why}")
        return bool(bad)

    def select(self, gen: int) -> tuple[Any, list[int], list[int], dict[str, Any]]:
        """The replay window after generation ``gen``'s self-play: the
        records, the training and validation game numbers in them, and the
        index written to window.json. Games are ordered by generation, then
        by their number in the generation (not by chunk, whose names depend
        on the clock), so that a resumed run sees the same window."""
        cfg = self.folder.config["train"]
        folders: list[tuple[str, list[int]]] = []
        loaded: dict[str, tuple[Any, np.ndarray]] = {}
        # Newest generation first, and only as many as the window takes: the
        # records of every generation of a long run, loaded at once, would
        # make the process's peak (and with it its resident size) grow with
        # every generation although the window stays the same.
        games = positions = 0
        for g in range(gen, 0, -1):
            if (cfg["window_games"] and games >= cfg["window_games"]) or (
                not cfg["window_games"] and cfg["window_positions"] and positions >= cfg["window_positions"]
            ):
                break
            folder = self.folder.records_path(g)
            records = self.good_records(folder)
            if records is None:
                continue
            order = np.argsort(records.game_ids, kind="stable")
            lengths = np.diff(records.game_offsets)[order]
            rel = self.folder.relative(folder)
            loaded[rel] = (records, order)
            folders.append((rel, [int(n) for n in lengths]))
            games += len(lengths)
            positions += int(lengths.sum())
        folders.reverse()
        selection = replay_window(folders, cfg["window_games"], cfg["window_positions"])
        records = load_records([self.folder.path(rel) for rel, _ in selection])
        train_games: list[int] = []
        val_games: list[int] = []
        base = 0
        index = []
        for rel, picked in selection:
            part, order = loaded[rel]
            ids = []
            for i in picked:
                g = int(order[i])
                game_id = int(part.game_ids[g])
                ids.append(game_id)
                (val_games if is_validation(f"{rel}:{game_id}", cfg["validation_share"]) else train_games).append(base + g)
            index.append({"records": rel, "game_ids": ids})
            base += len(part)
        if not train_games:
            train_games, val_games = val_games, []
        if not val_games and cfg["validation_share"] > 0 and len(train_games) >= 2:
            # a small window can miss the hash's share: hold out its newest game
            val_games.append(train_games.pop())
        info = {
            "generation": gen,
            "window": index,
            "games": len(train_games) + len(val_games),
            "train_games": len(train_games),
            "validation_games": len(val_games),
        }
        return records, train_games, val_games, info

    def training_data(self, gen: int) -> tuple[tuple[Any, ...], tuple[Any, ...], dict[str, Any]]:
        """The training and validation arrays (planes, visit shares, value
        targets, no-policy-target flags: forced moves and capped searches (in
        training, not capped ones with ``train.capped_policy``),
        score targets, and the ownership targets when the run's network has
        the ownership head and ``train.ownership_weight`` is above 0, None
        otherwise) of the window after generation ``gen``'s self-play,
        and the window's index, which is written to window.json. The value
        targets are the games' win shares, with ``train.score_value_mix``
        above 0 blended with the soft win of the final scores
        (``soft_win_targets``), then with ``train.root_value_mix`` above 0
        with the search's root values of each move (where it has them; see
        ``mix_value_targets``), for training and the
        held-out losses alike, so that both measure one target."""
        cfg = self.folder.config["train"]
        while True:
            records, train_games, val_games, index = self.select(gen)
            try:
                encoding = self.folder.config["game"]["encoding"]
                x, pi, z = training_arrays(records, games=train_games, encoding=encoding)
                vx, vpi, vz = training_arrays(records, games=val_games, encoding=encoding)
                finals, vfinals = (final_scores(records, g, self.folder.dim) for g in (train_games, val_games))
                break
            except ValueError:
                # a chunk that loads but does not replay: without it the
                # window takes the next older games
                if not self._set_aside_unreplayable(records):
                    raise
        # A row without a policy target: a forced move, or a capped search
        # unless train.capped_policy trains on those; the held-out loss
        # keeps to full searches either way, so that it measures one target.
        f, vf = (forced_moves(records, g) | ~full_searches(records, g) for g in (train_games, val_games))
        if cfg.get("capped_policy"):
            f = forced_moves(records, train_games)
        s, vs = (score_targets(records, g, self.folder.dim, fs) for g, fs in ((train_games, finals), (val_games, vfinals)))
        mix = cfg["score_value_mix"]
        if mix:
            z, vz = (((1 - mix) * t + mix * soft_win_targets(records, g, self.folder.dim, cfg["score_value_temperature"], fs)).astype(np.float32)
                     for t, g, fs in ((z, train_games, finals), (vz, val_games, vfinals)))  # fmt: skip
        mix = cfg["root_value_mix"]
        if mix:
            z, vz = (mix_value_targets(t, root_value_targets(records, g), mix) for t, g in ((z, train_games), (vz, val_games)))
        o = vo = None
        if self.folder.config["network"].get("ownership_head") and cfg.get("ownership_weight"):
            o, vo = (ownership_targets(records, g, self.folder.dim) for g in (train_games, val_games))
        index.update(train_positions=len(x), validation_positions=len(vx))
        write_atomic(self.folder.path("window.json"), json.dumps(index, indent=1))
        self.folder.log(f"generation {gen}: training {cfg['steps']} steps on {len(x)} positions ({index['train_games']} games), "
                 f"{len(vx)} held out")  # fmt: skip
        return (x, pi, z, f, s, o), (vx, vpi, vz, vf, vs, vo), index
