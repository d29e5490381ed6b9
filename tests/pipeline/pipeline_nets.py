"""Networks for the pipeline tests, named on the command line as
``path/to/pipeline_nets.py:factory``."""

import numpy as np


def tagged(dim):
    """Replies that a client can recompute from its own request: the policy
    logit of a cell is the sum of (channel + 1) over the channels set there,
    the value logits are the cell counts of the four occupancy channels."""

    def network(planes):
        planes = np.asarray(planes)
        weights = np.arange(1, 6, dtype=np.float32).reshape(1, 5, 1, 1)
        policy = (planes * weights).sum(axis=1).reshape(len(planes), dim * dim)
        value = planes[:, :4].sum(axis=(2, 3)).astype(np.float32)
        return policy, value

    return network


def tagged_expected(planes):
    """What ``tagged`` answers for one channel-first position."""
    planes = np.asarray(planes)
    dim = planes.shape[-1]
    policy = (planes * np.arange(1, 6).reshape(5, 1, 1)).sum(axis=0).reshape(dim * dim)
    return policy.astype(np.float32), planes[:4].sum(axis=(1, 2)).astype(np.float32)


def masked_illegal(dim):
    """``tagged`` with minus infinity at every tile that is not legal (a
    network that masks its policy itself)."""

    def network(planes):
        policy, value = tagged(dim)(planes)
        policy[~np.asarray(planes)[:, 4].reshape(len(planes), dim * dim)] = -np.inf
        return policy, value

    return network


def short_policy(dim):
    def network(planes):
        n = len(planes)
        return np.zeros((n, dim * dim - 1), np.float32), np.zeros((n, 4), np.float32)

    return network


def three_values(dim):
    def network(planes):
        n = len(planes)
        return np.zeros((n, dim * dim), np.float32), np.zeros((n, 3), np.float32)

    return network


def nan_logits(dim):
    def network(planes):
        n = len(planes)
        return np.full((n, dim * dim), np.nan, np.float32), np.zeros((n, 4), np.float32)

    return network


def not_callable(dim):
    return 42


def broken(dim):
    raise RuntimeError("no weights for this board")


def _uniform(n, dim):
    return np.zeros((n, dim * dim), np.float32), np.zeros((n, 4), np.float32)


def _fails_on(batch, fault):
    """A uniform network that misbehaves (as ``fault`` says) on its
    ``batch``-th call only, or on every call from then on when ``batch`` is
    negative."""

    def factory(dim):
        calls = [0]

        def network(planes):
            calls[0] += 1
            n = len(planes)
            if calls[0] == batch or (batch < 0 and calls[0] >= -batch):
                if fault == "raise":
                    raise RuntimeError("weights on fire")
                if fault == "nan":
                    policy, value = _uniform(n, dim)
                    value[:, 0] = np.nan
                    return policy, value
                if fault == "inf":  # at the legal tiles: elsewhere it would not count
                    policy, value = _uniform(n, dim)
                    policy[np.asarray(planes)[:, 4].reshape(n, dim * dim)] = np.inf
                    return policy, value
                if fault == "shape":
                    return np.zeros((n, dim * dim - 1), np.float32), np.zeros((n, 4), np.float32)
            return _uniform(n, dim)

        return network

    return factory


raises_once = _fails_on(40, "raise")
nan_once = _fails_on(40, "nan")
inf_once = _fails_on(40, "inf")
wrong_shape_once = _fails_on(40, "shape")
raises_always = _fails_on(-20, "raise")


def raises_later(dim):
    """Fine for the start-up check and the first batches of a run, then
    raises: a network that fails mid-run."""
    calls = [0]

    def network(planes):
        calls[0] += 1
        if calls[0] > 1500:
            raise RuntimeError("the network broke at batch 1501")
        n = len(planes)
        return np.zeros((n, dim * dim), np.float32), np.zeros((n, 4), np.float32)

    return network


def parent_only(dim):
    """Loads in the process named by VANTRI_TEST_PARENT (the start-up check)
    and fails in any other (the inference server)."""
    import os

    if os.environ.get("VANTRI_TEST_PARENT") != str(os.getpid()):
        raise RuntimeError("no weights in this process")
    return tagged(dim)


def gated(dim):
    """Uniform; at its 10th call in a process, and while the file named by
    VANTRI_TEST_GATE exists, leaves a mark beside it (the file's name, a dot
    and its process id) and waits until the file is gone. A test can thus
    act at a moment when every engine process is known to be alive and in
    the middle of its games, whatever the machine's load."""
    import os
    import time

    gate = os.environ["VANTRI_TEST_GATE"]
    calls = [0]

    def network(planes):
        calls[0] += 1
        if calls[0] == 10 and os.path.exists(gate):
            with open(f"{gate}.{os.getpid()}", "w"):
                pass
            while os.path.exists(gate):
                time.sleep(0.01)
        return _uniform(len(planes), dim)

    return network
