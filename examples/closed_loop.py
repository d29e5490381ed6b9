"""Closes the training loop on a small board, in a few minutes on a laptop:

1. self-play games with tree search (the built-in heuristic network in the
   first round, the network trained so far in later rounds), written as
   record chunks;
2. a few training steps of the PyTorch network on all records so far;
3. evaluation of the trained network against three random players.

    pip install .[torch]   (or use .venv-torch from scripts/test.sh)
    python examples/closed_loop.py --dim 9 --rounds 3 --out runs/closed-loop

Each round writes ``round-N/records/``, ``round-N/net.pt`` and
``round-N/eval.png`` under ``--out``.
"""

from __future__ import annotations

import argparse
import os
import sys

import torch

from vantri.config import GameConfig
from vantri.eval.results import plot_win_share
from vantri.selfplay.run import run_evaluation, run_selfplay
from vantri.records import load_records
from vantri.nets.torch.checkpoint import save_checkpoint
from vantri.nets.torch.model import PolicyValueNet
from vantri.nets.torch.training import RecordsDataset, train


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dim", type=int, default=9)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--games", type=int, default=24, help="self-play games per round")
    parser.add_argument("--sims", type=int, default=32, help="simulations per move")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--steps", type=int, default=400, help="training steps per round")
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--eval-games", type=int, default=200, help="games against random players, the network's seat rotated (a multiple of 4)")
    parser.add_argument("--out", default="runs/closed-loop")
    args = parser.parse_args()

    torch.manual_seed(0)
    model = PolicyValueNet(channels=32, blocks=3)
    network = "heuristic"
    record_dirs: list[str] = []
    for round_no in range(args.rounds):
        folder = os.path.join(args.out, f"round-{round_no}")
        records = os.path.join(folder, "records")
        print(f"== round {round_no}: self-play with {network}", flush=True)
        config = GameConfig(dim=args.dim, sims_per_move=args.sims).validate()
        summary = run_selfplay(config, network, args.games, records, procs=args.workers)
        if summary.status != 0:
            print(summary.text(), *summary.problems(), sep="\n", file=sys.stderr)
            return summary.status
        record_dirs.append(records)

        dataset = RecordsDataset.from_records(load_records(record_dirs))
        losses = train(model, dataset, steps=args.steps, batch_size=args.batch_size, seed=round_no)
        checkpoint = os.path.join(folder, "net.pt")
        save_checkpoint(model, checkpoint, dim=args.dim, round=round_no, examples=len(dataset))
        print(f"trained {len(losses)} steps on {len(dataset)} positions: loss {losses[0]:.3f} -> {losses[-1]:.3f}", flush=True)

        # the network's seat rotated over the games: the share of an equal player is then 1/4
        evaluation = run_evaluation(checkpoint, args.eval_games, dim=args.dim, engine="arena", seed=round_no)
        if evaluation.status != 0:
            print(evaluation.text(), *evaluation.problems(), sep="\n", file=sys.stderr)
            return evaluation.status
        result = evaluation.evaluation
        plot_win_share(result, os.path.join(folder, "eval.png"))
        print(result.summary(), flush=True)
        network = checkpoint
    return 0


if __name__ == "__main__":
    sys.exit(main())
