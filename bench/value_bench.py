"""How well networks foretell the winner: each network's value cross-entropy
against the games' outcomes (the four seats' win shares) on every position
of the given records, over the whole game and by its quarters (moves
counted from the start), beside a uniform guess (ln 4 = 1.386) and the
outcomes' base rate (the player to move and the three after it, as the
value is ordered). The same games for every network, so that
networks of different runs compare on one set. Prints figures; asserts
nothing.

    python bench/value_bench.py RUN/records/gen-0043 RUN/records/gen-0044 \\
        --network A/best.pt --network B/checkpoints/gen-0030.pt

Give records the networks never trained on (another run's, or older
generations than their windows) to measure generalisation, not memory.
"""

from __future__ import annotations

import argparse
import math


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("records", nargs="+", help="record chunks or folders of them")
    p.add_argument("--network", action="append", required=True, help="a checkpoint (.pt) of vantri train; repeat for more")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--batch", type=int, default=1024)
    args = p.parse_args()

    import numpy as np
    import torch
    import torch.nn.functional as F

    from vantri.config import ENCODINGS
    from vantri.nets.backend import usable_cores
    from vantri.nets.torch.checkpoint import load_checkpoint
    from vantri.nets.torch.model import model_encoding
    from vantri.records import chunk_paths, load_records, training_arrays

    torch.set_num_threads(args.threads)
    records = load_records(chunk_paths(args.records))
    models = [load_checkpoint(path) for path in args.network]
    # the positions in the latest input encoding of the networks; each reads its own first planes
    x, _, z = training_arrays(records, encoding=max(map(model_encoding, models)))
    # each position's quarter of its game, by move number over the game's length
    quarter = np.concatenate([
        np.minimum(4 * np.arange(n) // n, 3) for n in np.diff(records.game_offsets).astype(np.int64)
    ])  # fmt: skip
    seat_rate = z.mean(axis=0)
    base = float(-(z * np.log(np.clip(seat_rate, 1e-9, None))).sum(axis=1).mean())
    print(f"{len(records)} games, {len(x)} positions; {args.threads} thread(s) of {usable_cores()} usable cores")
    print(f"uniform guess {math.log(4):.4f}; the base rate of the player to move and the three after it "
          f"{[round(float(r), 3) for r in seat_rate]}: {base:.4f}")
    print("network                                   whole    1st q.   2nd q.   3rd q.   4th q.")
    for path, model in zip(args.network, models):
        planes = ENCODINGS[model_encoding(model)]
        losses = np.empty(len(x), np.float64)
        with torch.inference_mode():
            for i in range(0, len(x), args.batch):
                value = model(torch.from_numpy(x[i : i + args.batch, :planes]).float())[1]
                losses[i : i + args.batch] = -(torch.from_numpy(z[i : i + args.batch]) * F.log_softmax(value, dim=1)).sum(1).numpy()
        parts = "".join(f"  {losses[quarter == q].mean():7.4f}" for q in range(4))
        print(f"{path[-40:]:40s}  {losses.mean():7.4f}{parts}", flush=True)


if __name__ == "__main__":
    main()
