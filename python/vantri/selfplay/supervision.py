"""What a run does about trouble: ``Supervision`` and its defaults, which
live with the executor contract (``vantri.selfplay.executor``); this name
still works."""

from vantri.selfplay.executor import DEFAULT_GRACE, DEFAULT_NETWORK_FAILURES, DEFAULT_RESTARTS, Supervision

__all__ = ["DEFAULT_GRACE", "DEFAULT_NETWORK_FAILURES", "DEFAULT_RESTARTS", "Supervision"]
