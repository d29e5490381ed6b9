"""What this process may use of the machine, and how a process that runs a
network sets up its C allocator: these live with the runtime the networks
run on (``vantri.nets.backend``); these names still work."""

from vantri.nets.backend import live_children_cpu_seconds, tune_allocator, usable_cores

__all__ = ["live_children_cpu_seconds", "tune_allocator", "usable_cores"]
