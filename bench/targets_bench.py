"""What the search's policy targets teach a fixed network: self-play games on
the batched engine at the training loop's budgets, every full-search move's
target (its visit shares) against the network's prior at that position; then
a match of the target played greedily against three copies of the prior
played greedily. Prints figures; asserts nothing.

    python bench/targets_bench.py                       # heuristic network, the small preset (9x9)
    python bench/targets_bench.py --network run/checkpoints/gen-0010.onnx
    python bench/targets_bench.py --preset full --games 32 --match-games 100
    python bench/targets_bench.py --set game.sims_per_move=128 --set game.c_init=2.0

Targets, over the moves that are policy targets in training (searched, not
forced, not capped), the prior being the network's softmax over the legal
tiles:

* KL: mean KL(target || prior) in nats, how far the search moves the policy;
* entropy: mean entropy of the target in nats (and of the prior beside it);
* top differs: the share of those positions whose target's top tile (the
  most visited, the greatest tile among equal counts, as the engine plays
  it) is not the prior's top tile (the first among equal logits, as the
  greedy player takes it).

Match: each game opens with ``--opening`` cells (4) laid at random, drawn
from the game's number so that every search meets the same openings; then
one seat searches as self-play does (the same game
settings, root noise included) but every search in full and its move the
target's top tile (no sampling); the three other seats play the network's
greedy policy. The searching seat rotates over the games; its mean win share
is given with its 95 % interval (an equal player: 0.25). The greedy seats
are answered with the prior's top tile as their only legal move, so their
searches have a single root child and play exactly that tile.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import Any

import numpy as np

from vantri import ArenaBatch, SelfPlayBatch, replay
from vantri.engine.batch import rotated_seats
from vantri.nets.backend import input_encoding
from vantri.nets.backend import usable_cores
from vantri.nets.networks import NetworkSpec
from vantri.selfplay.summary import EvaluationResult
from vantri.train.settings import GAME_FIXED, game_config, resolve_config

#: A logit low enough that its softmax beside a logit of 0 is exactly 0 in
#: 32-bit floats: the search makes no child for it.
_NEVER = np.float32(-1e4)


def load(spec: str, dim: int) -> Any:
    parsed = NetworkSpec.parse(spec)
    if parsed.may_use_torch:
        import torch

        torch.set_num_threads(1)
    return parsed.load(dim)


def legal_softmax(logits: np.ndarray, legal: np.ndarray) -> np.ndarray:
    """Softmax of each row's logits over its legal tiles (bool mask), 0
    elsewhere, in float64."""
    masked = np.where(legal, logits.astype(np.float64), -np.inf)
    masked -= masked.max(axis=1, keepdims=True)
    e = np.exp(masked)
    return e / e.sum(axis=1, keepdims=True)


def self_play(config: Any, net: Any, games: int, slots: int, threads: int, seed: int) -> tuple[list[dict[str, np.ndarray]], float]:
    batch = SelfPlayBatch(config, games=min(slots, games), total=games, threads=threads, seed=seed)
    out = []
    start = time.perf_counter()
    while not batch.done:
        policy, values = net(batch.positions())
        batch.evaluate(np.asarray(policy, np.float32), np.asarray(values, np.float32))
        out.extend(game for _, game in batch.finished_games())
    failures = batch.failures()
    if failures:
        sys.exit(f"self-play games failed: {failures[:3]}")
    return out, time.perf_counter() - start


def target_figures(games: list[dict[str, np.ndarray]], net: Any, dim: int, encoding: int) -> dict[str, float]:
    """KL(target || prior), the entropies and the top-tile disagreement over
    the policy targets of ``games``."""
    cells = dim * dim
    kl, h_target, h_prior, differs = [], [], [], []
    for g in games:
        targets = np.flatnonzero((g["forced"] == 0) & (g["full_search"] == 1))
        if not len(targets):
            continue
        planes = replay(g["moves"], dim=dim, encoding=encoding)[targets]
        logits, _ = net(planes)
        prior = legal_softmax(np.asarray(logits).reshape(len(targets), cells), planes[:, 4].reshape(len(targets), cells))
        offsets = g["policy_offsets"]
        for row, m in enumerate(targets):
            tiles = g["policy_tiles"][offsets[m] : offsets[m + 1]].astype(np.intp)
            shares = g["policy_probs"][offsets[m] : offsets[m + 1]].astype(np.float64)
            t = np.zeros(cells)
            t[tiles] = shares
            p = prior[row]
            on = t > 0
            kl.append(float(np.sum(t[on] * np.log(t[on] / p[on]))))
            h_target.append(float(-np.sum(t[on] * np.log(t[on]))))
            q = p[p > 0]
            h_prior.append(float(-np.sum(q * np.log(q))))
            # The engine's move: the most visited, the last (greatest tile) of equal counts.
            top_target = int(tiles[len(tiles) - 1 - int(np.argmax(shares[::-1]))])
            differs.append(top_target != int(np.argmax(np.where(planes[row, 4].reshape(cells), logits[row], -np.inf))))
    return {
        "positions": len(kl),
        "kl": float(np.mean(kl)),
        "entropy_target": float(np.mean(h_target)),
        "entropy_prior": float(np.mean(h_prior)),
        "top_differs": float(np.mean(differs)),
    }


def greedy_replies(policy: np.ndarray, planes: np.ndarray) -> np.ndarray:
    """Policy logits that leave the prior's top legal tile the only one."""
    n, cells = policy.shape
    legal = planes[:, 4].reshape(n, cells)
    top = np.argmax(np.where(legal, policy, -np.inf), axis=1)
    out = np.full((n, cells), _NEVER, np.float32)
    out[np.arange(n), top] = 0.0
    return out


def opening_replies(planes: np.ndarray, games: np.ndarray, seed: int) -> np.ndarray:
    """Policy logits that leave one legal tile, drawn at random for the
    game and its number of cells laid, the only one: the same game number
    and seed open the same way whoever searches."""
    n = len(planes)
    cells = planes.shape[2] * planes.shape[3]
    legal = planes[:, 4].reshape(n, cells)
    laid = planes[:, :4].reshape(n, -1).sum(axis=1)
    out = np.full((n, cells), _NEVER, np.float32)
    for i in range(n):
        tiles = np.flatnonzero(legal[i])
        pick = np.random.default_rng([seed, int(games[i]), int(laid[i])]).integers(len(tiles))
        out[i, tiles[pick]] = 0.0
    return out


def match(config: Any, net: Any, games: int, slots: int, threads: int, seed: int,
          opening: int = 0) -> tuple[EvaluationResult, int, float]:  # fmt: skip
    """The searching seat (network 0, rotating) against three greedy seats
    (network 1), after ``opening`` cells laid at random by every seat: its
    result, the number of distinct games, the seconds."""
    batch = ArenaBatch(config, games=min(slots, games), total=games, seats=rotated_seats, threads=threads, seed=seed)
    result = EvaluationResult(network="target", opponent="prior", dim=config.dim)
    distinct = set()
    start = time.perf_counter()
    while not batch.done:
        planes = batch.positions()
        policy, values = net(planes)
        policy = np.array(policy, np.float32).reshape(len(planes), -1)
        greedy = batch.networks() == 1
        if greedy.any():
            policy[greedy] = greedy_replies(policy[greedy], planes[greedy])
        if opening:
            # Without a random opening the greedy seats and a search
            # without noise play the same few games over and over.
            early = planes[:, :4].reshape(len(planes), -1).sum(axis=1) < opening
            if early.any():
                policy[early] = opening_replies(planes[early], np.asarray(batch.game_indices())[early], seed)
        batch.evaluate(policy, np.asarray(values, np.float32))
        for k, game in batch.finished_games():
            seat = int(k) % 4
            result.shares.append(float(game["payoff"][seat]))
            result.seats.append(seat)
            distinct.add(game["moves"].tobytes())
    result.failed = len(batch.failures())
    return result, len(distinct), time.perf_counter() - start


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--network", default="heuristic", help="heuristic (default), a checkpoint (.pt) or an .onnx file")
    p.add_argument("--preset", default="small", help="the training loop's preset whose game settings are played (small: 9x9, full: 20x20)")
    p.add_argument("--set", dest="sets", action="append", default=[], metavar="game.KEY=VALUE",
                   help="a change to the preset, as vantri train takes it (repeatable): e.g. an engine option of the search")
    p.add_argument("--games", type=int, default=512, help="self-play games whose targets are measured")
    p.add_argument("--match-games", type=int, default=400, help="games of the match (a multiple of 4 rotates the seat evenly)")
    p.add_argument("--slots", type=int, default=128, help="games at once")
    p.add_argument("--threads", type=int, default=0, help="search threads (0: the usable cores)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--opening", type=int, default=4, help="cells laid at random at the start of each match game, by every seat "
                   "(as the loop's greedy matches open), so that games differ whatever the search's noise")  # fmt: skip
    args = p.parse_args()
    cores = usable_cores()
    threads = args.threads or cores
    run_config = resolve_config(args.preset, overrides=args.sets)
    selfplay = game_config(run_config)
    net = load(args.network, selfplay.dim)
    # A network that reads the pieces laid is played in its own encoding,
    # as the loop played it.
    selfplay = selfplay.replace(encoding=max(selfplay.encoding, input_encoding(net))).validate()
    # Every search of the match is full and plays its top tile: the policy
    # target as training sees it, played greedily.
    searching = selfplay.replace(full_search_share=1.0, sample_moves=0).validate()
    shown = {k: v for k, v in run_config["game"].items() if k not in GAME_FIXED} | {"encoding": selfplay.encoding}
    print(f"network {args.network} (input encoding {selfplay.encoding}), preset {args.preset}"
          f"{' with ' + ' '.join(args.sets) if args.sets else ''}")
    print("game " + ", ".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in shown.items()))
    print(f"{args.games} self-play games, {args.match_games} match games, {min(args.slots, args.games)} at once, "
          f"{threads} search threads, {cores} usable cores, seed {args.seed}")
    start = time.perf_counter()
    games, play_seconds = self_play(selfplay, net, args.games, args.slots, threads, args.seed)
    moves = sum(len(g["moves"]) for g in games)
    figures = target_figures(games, net, selfplay.dim, selfplay.encoding)
    print(f"self-play   {moves / len(games):.1f} moves a game, {figures['positions']} policy targets "
          f"({figures['positions'] / len(games):.1f} a game), {play_seconds:.1f} s")
    print(f"targets     KL(target||prior) {figures['kl']:.4f} nats, entropy target {figures['entropy_target']:.4f} "
          f"prior {figures['entropy_prior']:.4f} nats, top tile differs {100 * figures['top_differs']:.1f} %")
    result, distinct, match_seconds = match(searching, net, args.match_games, args.slots, threads, args.seed, args.opening)
    lo, hi = result.interval
    seats = ", ".join("-" if s is None else f"{s:.3f}" for s in result.seat_shares())
    print(f"match       target (greedy) vs 3 x prior (greedy): share {result.win_share:.3f} [{lo:.3f}, {hi:.3f}] over "
          f"{result.games} games ({distinct} distinct, {result.failed} failed); by seat {seats}; {match_seconds:.1f} s")
    print(f"took {time.perf_counter() - start:.1f} s on {cores} usable cores")


if __name__ == "__main__":
    main()
