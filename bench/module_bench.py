"""Benchmark of vantri_self_play: what one inference request costs the module,
next to what the exchange itself costs, and the memory of a training game.

Prints three figures:

1. The exchange floor: one put on a multiprocessing Queue plus one recv on a
   Pipe, answered by an instant echo server in a child process, with a real
   20x20 request and reply. This is what every simulation pays anyway.
2. The module's own work per inference request: a 20x20 training game
   against an in-process instant network (a put that stores the request, a
   recv that returns a constant reply), total time divided by the number of
   requests. Everything the module does per simulation is in it: game copy,
   selection, rules, encoding the request, converting the reply, expansion.
   Target: at most 20 us, under 10 % of the exchange.
3. The peak memory growth of one 20x20 training game at 800 simulations per
   move (target under 100 MB), measured in a fresh child process with the
   same instant network: the peak of the heap in use sampled at every request
   (glibc's mallinfo2), and the peak resident set size, each less its value
   before the game; with the game's duration.

Usage: python bench/module_bench.py [--exchanges N] [--sims N] [--memory-sims N]
"""

import argparse
import ctypes
import ctypes.util
import multiprocessing
import platform
import resource
import statistics
import sys
import time

import vantri
import vantri_self_play
from vantri.config import PLAYERS, GameConfig

DIM = 20
REPLY = ([0.0] * (DIM * DIM), [0.0] * PLAYERS)


def config(sims, reps=1):
    return GameConfig(dim=DIM, reps=reps, sims_per_move=sims)


class InstantNet:
    """put stores the request, recv returns a constant reply."""

    def __init__(self, on_recv=None):
        self.requests = 0
        self.last = None
        self.on_recv = on_recv

    def put(self, request):
        self.last = request
        self.requests += 1

    def recv(self):
        if self.on_recv is not None:
            self.on_recv()
        return REPLY


class Results:
    def put(self, item):
        self.item = item


# --- 1. exchange floor ----------------------------------------------------------


def echo_server(requests, pipe):
    reply = ([0.0] * (DIM * DIM), [0.0] * 4)
    while requests.get() is not None:
        pipe.send(reply)


def exchange_floor(n):
    ctx = multiprocessing.get_context("spawn")
    requests = ctx.Queue()
    worker_end, server_end = ctx.Pipe()
    proc = ctx.Process(target=echo_server, args=(requests, server_end), daemon=True)
    proc.start()
    request = (0, vantri.Game(DIM).state())
    try:
        for _ in range(200):  # warm up both processes
            requests.put(request)
            worker_end.recv()
        samples = []
        for _ in range(n):
            t = time.perf_counter()
            requests.put(request)
            worker_end.recv()
            samples.append(time.perf_counter() - t)
    finally:
        requests.put(None)
        proc.join(10)
    return statistics.mean(samples) * 1e6, statistics.median(samples) * 1e6


# --- 2. module work per request ----------------------------------------------------


def module_work(sims, reps, games):
    """Microseconds per request of each of `games` training games (the machine
    may be shared: the median is the figure), and the requests per game."""
    per_request, requests = [], []
    for _ in range(games):
        net = InstantNet()
        t = time.perf_counter()
        assert vantri_self_play.play_training_game(0, config(sims, reps), Results(), net, net) == 0
        per_request.append((time.perf_counter() - t) / net.requests * 1e6)
        requests.append(net.requests)
    return per_request, statistics.median(requests)


# --- 3. memory of one game -----------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def memory_child(sims, out):
    libc = ctypes.CDLL(ctypes.util.find_library("c"))

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]

    libc.mallinfo2.restype = Mallinfo2

    def heap():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    peak = [0]

    def sample():
        peak[0] = max(peak[0], heap())

    # One short game first, so that the rules' per-side tables, the
    # interpreter's caches and the allocator's arenas exist before the baseline.
    warm = InstantNet()
    vantri_self_play.play_training_game(0, config(2), Results(), warm, warm)
    heap0, rss0 = heap(), rss_bytes()
    net = InstantNet(on_recv=sample)
    t = time.perf_counter()
    vantri_self_play.play_training_game(0, config(sims), Results(), net, net)
    seconds = time.perf_counter() - t
    max_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kB on Linux
    out.send((peak[0] - heap0, max_rss - rss0, seconds, net.requests))


def memory_of_one_game(sims):
    ctx = multiprocessing.get_context("spawn")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=memory_child, args=(sims, child))
    proc.start()
    result = parent.recv()
    proc.join()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exchanges", type=int, default=5000, help="exchanges timed (default 5000)")
    parser.add_argument("--sims", type=int, default=100,
                        help="simulations per move for the per-request figure (default 100)")
    parser.add_argument("--games", type=int, default=5, help="games per per-request figure (default 5)")
    parser.add_argument("--memory-sims", type=int, default=800,
                        help="simulations per move for the memory figure (default 800)")
    args = parser.parse_args()

    print(f"Python {platform.python_version()}, {platform.machine()}, board {DIM}x{DIM}")
    mean, median = exchange_floor(args.exchanges)
    print(f"exchange floor (Queue.put + Pipe.recv, echo server): mean {mean:.1f} us, "
          f"median {median:.1f} us over {args.exchanges} exchanges")
    for reps in (1, 2):
        per_request, requests = module_work(args.sims, reps, args.games)
        mid = statistics.median(per_request)
        print(f"module work per inference request (reps {reps}, {args.sims} sims/move, "
              f"{requests:.0f} requests/game): median {mid:.2f} us "
              f"(games {min(per_request):.2f} to {max(per_request):.2f}) = "
              f"{100 * mid / median:.1f} % of the exchange (target <= 20 us)")
    heap, rss, seconds, requests = memory_of_one_game(args.memory_sims)
    print(f"one training game at {args.memory_sims} sims/move: peak heap growth {heap / 2**20:.1f} MiB, "
          f"peak RSS growth {rss / 2**20:.1f} MiB (target < 100 MB), {requests} requests, "
          f"{seconds:.1f} s")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
