"""Stand-ins for the training pipeline's queues, pipe and network.

The module only ever calls `put` on queues and `recv` on the pipe, so a few
small classes replace the inference server: a network object is both the
inference queue (it records every request) and the pipe (it answers each one
from a deterministic function of the request).
"""

import struct
import types

import vantri_self_play as vsp

from vantri.config import GameConfig


def f32(x: float) -> float:
    """x rounded to the nearest 32-bit float, as the module hands it back."""
    return struct.unpack("f", struct.pack("f", x))[0]


def make_config(**fields):
    """A configuration for small, fast games, with `fields` changed (any
    value, checked or not: the module's own conversion is under test)."""
    return GameConfig(dim=7, sims_per_move=4, sample_moves=0).replace(**fields)


def loose_config(**fields):
    """The same fields on a plain namespace, for tests that take attributes
    away or swap them after construction."""
    return types.SimpleNamespace(**make_config(**fields).to_dict())


class Queue:
    """A result queue: put() records its argument, or raises `fail`."""

    def __init__(self, fail=None):
        self.items = []
        self.fail = fail

    def put(self, item):
        if self.fail is not None:
            raise self.fail
        self.items.append(item)


class Net:
    """Inference queue and pipe of a deterministic network.

    policy(state) and values(state) give the logits of the reply to a request
    (defaults: all zeros, dim*dim and four entries); `reply` replaces the whole
    reply by a fixed object. `fail_put_at` / `fail_recv_at` (request numbers
    from 0) raise `error` from put or recv at that request.
    """

    def __init__(self, policy=None, values=None, reply=None, fail_put_at=None,
                 fail_recv_at=None, error=None):
        self.requests = []
        self.replies = 0
        self.policy = policy
        self.values = values
        self.reply = reply
        self.fail_put_at = fail_put_at
        self.fail_recv_at = fail_recv_at
        self.error = error

    def put(self, request):
        if self.fail_put_at == len(self.requests):
            raise self.error
        self.requests.append(request)

    def recv(self):
        n = self.replies
        self.replies += 1
        if self.fail_recv_at == n:
            raise self.error
        if self.reply is not None:
            return self.reply
        state = self.requests[-1][1]
        dim = len(state[0])
        policy = self.policy(state) if self.policy else [0.0] * (dim * dim)
        values = self.values(state) if self.values else [0.0] * 4
        return (policy, values)


class Forward:
    """A queue that forwards to a network and logs which queue was used."""

    def __init__(self, net, name, log):
        self.net, self.name, self.log = net, name, log

    def put(self, request):
        self.log.append(self.name)
        self.net.put(request)


def run(func, config, net=None, result=None, **kw):
    """Calls a module function with fresh fakes; returns (value, net, result)."""
    net = net if net is not None else Net()
    result = result if result is not None else Queue()
    if func is vsp.play_test_game:
        value = func(kw.get("id", 1), config, result, net, net, net)
    else:
        value = func(kw.get("id", 1), config, result, net, net)
    return value, net, result


def is_unrecoverable(exc: BaseException) -> bool:
    return type(exc).__name__ == "UnrecoverableError"


def echo_server(requests, pipe):
    """An instant inference server for one worker, run in a child process:
    answers every (id, state) request with all-zero logits until it gets None."""
    while (request := requests.get()) is not None:
        state = request[1]
        dim = len(state[0]) if len(state) == 5 else len(state)
        pipe.send(([0.0] * (dim * dim), [0.0] * 4))
