"""Training variants, measured offline: trains the same initial network on a
run folder's replay window under each variant (the policy loss over the
legal cells, a moving average of the weights, a policy head that sees the
pooled board, ...) and prints the validation losses after the steps.
Prints figures; asserts nothing.

    python bench/loss_bench.py RUN_DIR
    python bench/loss_bench.py RUN_DIR --steps 1200 --seeds 1 2 3 --variant pool:policy_pool=1,legal_policy=1

    python bench/loss_bench.py RUN_DIR --held-out 2 --variant base: --variant soft:score_value_mix=1,score_value_temperature=3
    python bench/loss_bench.py RUN_DIR --held-out 2 --variant base: --variant owned:ownership_head=16,ownership_weight=1
    python bench/loss_bench.py RUN_DIR --held-out 2 --variant soft:score_value_mix=1 --variant soft+pieces:score_value_mix=1,pieces=1

RUN_DIR is any run folder of ``vantri train``; its newest generation's
window is read as the next training would read it. ``--held-out K`` holds
out every game of the K generations before the window instead of the
window's own validation share: on side 20 that share is about a hundred
games, too few to tell value losses apart. Every variant starts
from fresh weights of the run's own network (with ``policy_pool``, its
pooled twin) and takes the same batches. The validation policy loss is
always measured over the legal cells alone, the softmax the search takes,
so that the variants compare on one scale (the loop's own figure with
``train.legal_policy`` off is over every cell, and higher); the value loss
is against the games' outcomes (win shares) whatever the variant trains
on, so that a softened value target is judged by how well it foretells
the winner.

``pieces`` trains a network the loop cannot play yet: the run's score
network whose value, score and policy heads also read which pieces each
player has laid (84 bits beside the trunk's pooling, from the player to
move), to measure what that input would be worth (side 10 or more).
"""

from __future__ import annotations

import argparse
import copy
import os
import statistics
import time

#: The variants measured unless --variant is given: name -> settings.
DEFAULT_VARIANTS = {
    "base": {},
    "legal": {"legal_policy": 1},
    "ema": {"ema": 0.995},
    "pool": {"policy_pool": 1},
    "legal+ema+pool": {"legal_policy": 1, "ema": 0.995, "policy_pool": 1},
}


#: What a variant may set: the loop's options of the same names.
SETTINGS = ("legal_policy", "ema", "policy_pool", "score_value_mix", "score_value_temperature", "ownership_head", "ownership_weight",
            "pieces")

#: The pieces in hand: each of the four players' 21 kinds, used or not.
PIECE_BITS = 4 * 21


def pieces_used(moves, dim):
    """For each position of a game (its moves, (player, tile)), which
    pieces each player had laid before it: bool (moves, 4, 21), by
    absolute seat. A piece is complete when the turn passes, or when the
    same player's next turn begins (the others skipped), which shows as
    open placements that no longer hold the cells laid."""
    import numpy as np

    from vantri import Game, pieces

    game = Game(dim)
    used = np.zeros((4, 21), bool)
    out = np.zeros((len(moves), 4, 21), bool)
    laid: list[int] = []
    for i, (player, tile) in enumerate(moves):
        out[i] = used
        game.apply(int(tile))
        laid.append(int(tile))
        done = game.player != player or game.is_terminal() or i + 1 == len(moves)
        if not done:
            held = set(laid)
            done = not all(held <= set(cells) for _, _, cells in game.placements())
        if done:
            used[player, pieces.identify(laid, dim)] = True
            laid = []
    return out


def with_pieces(records, games, x, dim):
    """The planes ``x`` of ``games`` with one plane more, in front (the
    legal plane stays last, where the legal-cells loss reads it), whose first 84
    cells hold the pieces each player has laid, seen from the player to
    move (the value's seat order): what the bench's PiecesNet reads beside
    the board. The network's own input has no such plane: which pieces a
    player has left is a function of the whole board that a small tower
    must otherwise work out."""
    import numpy as np

    if dim * dim < PIECE_BITS:
        raise SystemExit(f"the pieces variant needs a side of at least 10, not {dim}")
    bits = []
    for g in games:
        moves = records.game_moves(g)
        used = pieces_used(moves, dim)
        seats = (moves[:, 0].astype(np.intp)[:, None] + np.arange(4)[None, :]) % 4
        bits.append(np.take_along_axis(used, seats[:, :, None], axis=1).reshape(len(moves), PIECE_BITS))
    extra = np.zeros((len(x), 1, dim * dim), bool)
    extra[:, 0, :PIECE_BITS] = np.concatenate(bits)
    return np.concatenate([extra.reshape(len(x), 1, dim, dim), x], axis=1)


def pieces_net(network):
    """The run's score network, its value, score and policy heads also
    reading the pieces laid (the extra plane of ``with_pieces``) beside the
    trunk's pooling; the tower sees the board's planes alone."""
    import torch
    from torch import nn
    from torch.nn import functional as F

    from vantri.nets.torch.model import PolicyValueScoreNet

    class PiecesNet(PolicyValueScoreNet):
        def __init__(self, channels, blocks, score_head):
            super().__init__(channels, blocks, score_head)
            wide = 2 * channels + PIECE_BITS
            self.value_head = nn.Sequential(nn.Linear(wide, 64), nn.ReLU(), nn.Linear(64, 4))
            self.score_layers = nn.Sequential(nn.Linear(wide, score_head), nn.ReLU(), nn.Linear(score_head, 4))
            self.policy_pool = nn.Linear(wide, self.policy_head[0].out_channels)

        def heads(self, x):
            h, pooled = self.trunk(x[:, 1:])
            features = torch.cat([pooled, x[:, 0].flatten(1)[:, :PIECE_BITS]], dim=1)
            conv, norm, _, out = self.policy_head
            policy = out(F.relu(norm(conv(h)) + self.policy_pool(features)[:, :, None, None])).flatten(1)
            return policy, self.value_head(features), self.score_layers(features)

        def forward(self, x):
            return self.heads(x)[:2]

        def with_score(self, x):
            return self.heads(x)

    return PiecesNet(network["channels"], network["blocks"], network["score_head"])


def _variant(text: str) -> tuple[str, dict[str, float]]:
    name, _, rest = text.partition(":")
    settings = {}
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        if key not in SETTINGS:
            raise argparse.ArgumentTypeError(f"unknown setting {key!r}: {', '.join(SETTINGS)}")
        settings[key] = float(value)
    return name, settings


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("run_dir")
    p.add_argument("--steps", type=int, default=0, help="training steps (default: the run's train.steps)")
    p.add_argument("--seeds", type=int, nargs="+", default=[1, 2], help="one training per seed and variant (initial weights and batches)")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--variant", type=_variant, action="append", default=[], metavar="NAME:KEY=VALUE,...")
    p.add_argument("--held-out", type=int, default=0, metavar="K",
                   help="hold out every game of the K generations before the window (default: the window's validation share)")
    args = p.parse_args()

    import numpy as np
    import torch

    from vantri.machine import usable_cores
    from vantri.nets.torch.model import model_from_config
    from vantri.records import forced_moves, training_arrays
    from vantri.train.optimise import (evaluate_losses, make_optimiser, ownership_weight, score_weight, set_memory_format, training_step,
                                       update_average)
    from vantri.train.settings import stored_config
    from vantri.train.folder import RunFolder
    from vantri.records import chunk_paths, full_searches, load_records
    from vantri.train.window import ReplayWindow, final_scores, ownership_targets, score_targets, soft_win_targets

    config = stored_config(os.path.join(args.run_dir, "config.toml"))
    cfg = config["train"]
    steps = args.steps or cfg["steps"]
    variants = dict(args.variant) or DEFAULT_VARIANTS
    torch.set_num_threads(args.threads)
    folder = RunFolder(args.run_dir, config, quiet=True)
    try:
        gen = max(int(name[4:]) for name in os.listdir(folder.path("records")) if name.startswith("gen-"))
        records, train_games, val_games, _ = ReplayWindow(folder).select(gen)
        dim = folder.dim
        held, held_games = records, val_games
        if args.held_out:
            oldest = min(int(os.path.basename(os.path.dirname(records.paths[records.game_chunk[g]]))[4:]) for g in train_games)
            folders = [folder.path("records", f"gen-{k:04d}") for k in range(max(1, oldest - args.held_out), oldest)]
            held = load_records(chunk_paths([d for d in folders if os.path.isdir(d)]))
            held_games = list(range(len(held)))
        finals = final_scores(records, train_games, dim)
        x, pi, z = training_arrays(records, games=train_games)
        f = forced_moves(records, train_games) | ~full_searches(records, train_games)
        s = score_targets(records, train_games, dim, finals)
        o = ownership_targets(records, train_games, dim) if any(v.get("ownership_head") for v in variants.values()) else None
        vx, vpi, vz = training_arrays(held, games=held_games)
        vf = forced_moves(held, held_games) | ~full_searches(held, held_games)
        if any(v.get("pieces") for v in variants.values()):
            px, pvx = with_pieces(records, train_games, x, dim), with_pieces(held, held_games, vx, dim)
    finally:
        folder.close()
    print(f"window after generation {gen}: {len(x)} positions ({len(train_games)} games), {len(vx)} held out ({len(held_games)} games); "
          f"{steps} steps of {cfg['batch_size']}, {cfg['optimizer']} lr {cfg['lr']}, {args.threads} thread(s) "
          f"of {usable_cores()} usable cores")  # fmt: skip
    print("variant          val.policy(legal)  val.value  (mean over seeds; seconds)")
    for name, settings in variants.items():
        mix = settings.get("score_value_mix", 0.0)
        targets = z if not mix else ((1 - mix) * z + mix * soft_win_targets(records, train_games, dim, settings.get("score_value_temperature", 3.0), finals)).astype(np.float32)
        planes, held_planes = (px, pvx) if settings.get("pieces") else (x, vx)
        tensors = [torch.from_numpy(a) for a in (planes, pi, targets, f, s)]
        owners = torch.from_numpy(o) if settings.get("ownership_head") else None
        figures = []
        t0 = time.monotonic()
        for seed in args.seeds:
            torch.manual_seed(seed)
            if settings.get("pieces"):
                model = pieces_net(config["network"])
            else:
                model = model_from_config(dict(config["network"], policy_pool=bool(settings.get("policy_pool")),
                                               ownership_head=int(settings.get("ownership_head", 0))))  # fmt: skip
            weight = score_weight(model, cfg)
            owner_weight = ownership_weight(model, dict(cfg, ownership_weight=settings.get("ownership_weight", 1.0)))
            rate = settings.get("ema", 0.0)
            average = copy.deepcopy(model) if rate else None
            set_memory_format(model, None, torch.channels_last)
            optimiser = make_optimiser(model, cfg)
            generator = torch.Generator().manual_seed(seed)
            model.train()
            for _ in range(steps):
                rows = torch.randint(len(x), (min(cfg["batch_size"], len(x)),), generator=generator)
                xb, pb, zb, fb, sb = (t[rows] for t in tensors)
                training_step(model, optimiser, xb, pb, zb, fb, sb if weight else None, weight, torch.channels_last,
                              bool(settings.get("legal_policy")), owners[rows] if owners is not None else None, owner_weight)  # fmt: skip
                if average is not None:
                    update_average(average, model, rate)
            set_memory_format(model, optimiser, torch.contiguous_format)
            played = (average if average is not None else model).eval()
            figures.append(evaluate_losses(played, held_planes, vpi, vz, vf, legal_only=True))
        vp, vv = (statistics.mean(col) for col in zip(*figures))
        print(f"{name:16s} {vp:18.4f}  {vv:9.4f}  ({time.monotonic() - t0:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
