"""The play server under many clients at once, measured: ``--clients``
connections at once (each its own thread), each making ``--requests``
requests in turn (GET /state, every fifth a POST /new as the page's button
makes it), with the launch's token. Prints the answer times (median, 99th
percentile, worst) and how many took longer than one second; asserts
nothing.

    python bench/play_server_bench.py                    # 64 clients, 20 requests each
    python bench/play_server_bench.py --clients 256 --requests 10

The server runs in this process, as ``vantri play`` runs it, on side 9 with
the heuristic network; the clients start together at a barrier, so the
listen queue and the thread per connection are what is measured.
"""

from __future__ import annotations

import argparse
import http.client
import statistics
import threading
import time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--dim", type=int, default=9)
    args = parser.parse_args()

    from vantri.nets.networks import HeuristicNetwork
    from vantri.web.play import PlaySession, play_server

    server = play_server(PlaySession(HeuristicNetwork(args.dim), args.dim, seat=0), 0)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    start = threading.Barrier(args.clients)
    times: list[float] = []
    failures: list[str] = []
    lock = threading.Lock()
    headers = {"X-Vantri-Token": server.token, "Content-Type": "application/json"}

    def client() -> None:
        start.wait()
        mine = []
        for k in range(args.requests):
            method, path = ("POST", "/new") if k % 5 == 4 else ("GET", "/state")
            t0 = time.perf_counter()
            try:
                conn = http.client.HTTPConnection(*server.server_address, timeout=60)
                conn.request(method, path, body=b"{}" if method == "POST" else None, headers=headers)
                r = conn.getresponse()
                r.read()
                conn.close()
                if r.status != 200:
                    raise RuntimeError(f"status {r.status}")
            except Exception as exc:  # counted, not raised: the figures say how many
                with lock:
                    failures.append(f"{type(exc).__name__}: {exc}")
                continue
            mine.append(time.perf_counter() - t0)
        with lock:
            times.extend(mine)

    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    server.shutdown()
    server.server_close()
    times.sort()
    total = args.clients * args.requests
    p99 = times[min(len(times) - 1, int(0.99 * len(times)))] if times else float("nan")
    print(f"{args.clients} clients x {args.requests} requests on side {args.dim}: {len(times)}/{total} answered in {wall:.2f} s")
    if times:
        print(f"answer time: median {statistics.median(times) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, worst {times[-1] * 1000:.1f} ms")
    print(f"answers past 1 s: {sum(t > 1.0 for t in times)}; failed requests: {len(failures)}" + (f" (first: {failures[0]})" if failures else ""))


if __name__ == "__main__":
    main()
