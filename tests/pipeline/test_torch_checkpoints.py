"""Checkpoints and the architecture registry: any registered class
round-trips through a checkpoint file, a training run resumes only into the
architecture a file holds, and a failed write leaves no file behind."""

import os
import re

import pytest

torch = pytest.importorskip("torch")

from torch import nn  # noqa: E402

from vantri import files  # noqa: E402
from vantri.config import CHANNELS  # noqa: E402
from vantri.nets.errors import NetworkError  # noqa: E402
from vantri.nets.networks import check_network, load_network, probe_planes  # noqa: E402
from vantri.nets.torch import model as registry  # noqa: E402
from vantri.nets.torch.checkpoint import load_checkpoint, load_into, save_checkpoint  # noqa: E402
from vantri.nets.torch.model import PolicyValueNet, build_model, model_from_config, register  # noqa: E402

pytestmark = pytest.mark.torch


@pytest.fixture
def tiny():
    """A second architecture, registered for the test only: one convolution
    for the policy, a linear layer over the pooled planes for the value."""

    class TinyNet(nn.Module):
        SIZES = ("width",)

        def __init__(self, width: int) -> None:
            super().__init__()
            self.width = width
            self.conv = nn.Conv2d(CHANNELS, width, 3, padding=1)
            self.policy = nn.Conv2d(width, 1, 1)
            self.value = nn.Linear(width, 4)

        def forward(self, x):
            h = torch.relu(self.conv(x))
            return self.policy(h).flatten(1), self.value(h.mean(dim=(2, 3)))

    register()(TinyNet)
    yield TinyNet
    del registry.ARCHITECTURES["TinyNet"]


def test_a_registered_architecture_round_trips_through_a_checkpoint(tmp_path, tiny):
    torch.manual_seed(3)
    model = tiny(width=6).eval()
    path = tmp_path / "tiny.pt"
    save_checkpoint(model, path, dim=7)
    loaded = load_checkpoint(path)
    assert type(loaded) is tiny and loaded.width == 6 and not loaded.training
    x = torch.rand(3, 5, 7, 7)
    for got, want in zip(loaded(x), model(x)):
        assert torch.equal(got, want)
    # the command line's loader and check take it as any checkpoint
    assert check_network(str(path), 7) == "tiny.pt"
    policy, value = load_network(str(path), 9)(probe_planes(9))
    assert policy.shape == (2, 81) and value.shape == (2, 4)

    fresh = build_model("TinyNet", {"width": 6})
    assert load_into(fresh, path) == {"dim": 7}
    assert all(torch.equal(a, b) for a, b in zip(fresh.state_dict().values(), model.state_dict().values()))


@pytest.mark.parametrize(
    "written,resumed,message",
    [
        (lambda tiny: PolicyValueNet(8, 1), lambda tiny: PolicyValueNet(8, 2), r"holds a PolicyValueNet \(channels 8, blocks 1\), not the PolicyValueNet \(channels 8, blocks 2\)"),
        (lambda tiny: PolicyValueNet(8, 1), lambda tiny: tiny(8), r"holds a PolicyValueNet \(channels 8, blocks 1\), not the TinyNet \(width 8\)"),
        (lambda tiny: tiny(4), lambda tiny: tiny(5), r"holds a TinyNet \(width 4\), not the TinyNet \(width 5\)"),
    ],
)
def test_resuming_into_another_architecture_or_size_is_refused(tmp_path, tiny, written, resumed, message):
    path = tmp_path / "net.pt"
    save_checkpoint(written(tiny), path)
    model = resumed(tiny)
    before = [t.clone() for t in model.state_dict().values()]
    with pytest.raises(NetworkError, match=message):
        load_into(model, path)
    assert all(torch.equal(a, b) for a, b in zip(model.state_dict().values(), before))  # untouched


def test_resuming_reads_both_checkpoint_versions(tmp_path):
    model = PolicyValueNet(8, 1)
    state = model.state_dict()
    torch.save({"kind": "vantri.PolicyValueNet", "version": 1, "channels": 8, "blocks": 1, "state_dict": state, "info": {"generation": 4}}, tmp_path / "v1.pt")
    save_checkpoint(model, tmp_path / "v2.pt", generation=5)
    for name, gen in (("v1.pt", 4), ("v2.pt", 5)):
        fresh = model_from_config({"channels": 8, "blocks": 1, "lr": 0.01})  # other keys of the table are not sizes
        assert load_into(fresh, tmp_path / name) == {"generation": gen}
        assert all(torch.equal(a, b) for a, b in zip(fresh.state_dict().values(), state.values()))


@pytest.mark.parametrize(
    "name,sizes,message",
    [
        ("Transformer", {"channels": 8}, "unknown network architecture 'Transformer'"),
        ("PolicyValueNet", {"channels": 8}, "needs channels, blocks"),
        ("PolicyValueNet", {"channels": 8, "blocks": 1, "heads": 2}, "needs channels, blocks"),
        ("PolicyValueNet", {"channels": 0, "blocks": 1}, "whole numbers from 1 to 4096"),
        ("PolicyValueNet", {"channels": 8, "blocks": True}, "whole numbers"),
        ("PolicyValueNet", {"channels": 8, "blocks": 1.5}, "whole numbers"),
        ("PolicyValueNet", {"channels": 10**6, "blocks": 1}, "whole numbers"),
    ],
)
def test_sizes_that_build_no_model(name, sizes, message):
    """What a damaged header or a mistyped table would ask for is refused
    before anything is allocated."""
    with pytest.raises(NetworkError, match=message):
        build_model(name, sizes)


def test_a_size_a_header_does_not_hold_is_one_line(tmp_path):
    torch.save({"kind": "vantri.PolicyValueNet", "version": 2, "architecture": {"class": "PolicyValueNet", "channels": 8},
                "state_dict": {}, "info": {}}, tmp_path / "short.pt")  # fmt: skip
    with pytest.raises(NetworkError, match=r"short.pt: architecture PolicyValueNet \(channels 8\) needs channels, blocks"):
        load_checkpoint(tmp_path / "short.pt")


def test_the_registry_refuses_what_it_could_not_rebuild(tmp_path, tiny):
    class NoSizes(nn.Module):
        pass

    with pytest.raises(ValueError, match="must declare SIZES"):
        register()(NoSizes)

    class Other(nn.Module):
        SIZES = ("width",)

    with pytest.raises(ValueError, match="already registered"):
        register("TinyNet")(Other)
    register()(tiny)  # the same class again is no clash
    with pytest.raises(ValueError, match="not a registered network architecture"):
        save_checkpoint(Other(), tmp_path / "other.pt")
    assert not os.listdir(tmp_path)


def test_a_failed_checkpoint_write_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch):
    path = tmp_path / "net.pt"
    save_checkpoint(PolicyValueNet(4, 1), path)
    old = path.read_bytes()

    class FullDisk:
        def __init__(self, name):
            self.file = open(name, "wb")

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.file.close()

        def write(self, data):
            raise OSError(28, "No space left on device")

    monkeypatch.setattr(files, "_create", FullDisk)
    with pytest.raises(OSError, match="No space left") as caught:
        save_checkpoint(PolicyValueNet(8, 1), path)
    assert caught.value.filename == str(path)
    assert path.read_bytes() == old and sorted(os.listdir(tmp_path)) == ["net.pt", "net.pt.sha256"]
    assert load_checkpoint(path) is not None  # the old file with its own hash


@pytest.mark.parametrize("encoding,refused", [(None, False), (1, False), (2, "records"), (3, True), ("planes6", True)])
def test_a_checkpoint_is_read_only_with_the_input_encoding_it_was_trained_on(tmp_path, encoding, refused):
    """A file of an encoding this build does not know, or of one its
    architecture does not read, is one clear line, not a tensor of the wrong
    shape; a file written before the encoding was recorded is version 1."""
    model = PolicyValueNet(8, 1)
    payload = {"kind": "vantri.PolicyValueNet", "version": 2, "architecture": {"class": "PolicyValueNet", "channels": 8, "blocks": 1},
               "state_dict": model.state_dict(), "info": {}}  # fmt: skip
    if encoding is not None:
        payload["encoding"] = encoding
    path = tmp_path / "net.pt"
    torch.save(payload, path)
    loaders = (lambda: load_checkpoint(path), lambda: load_into(PolicyValueNet(8, 1), path), lambda: load_network(str(path), 9))
    for load in loaders:
        if refused == "records":
            with pytest.raises(NetworkError, match="^" + re.escape(f"{path} records input encoding 2 for a PolicyValueNet (channels 8, blocks 1), which takes 1") + "$"):
                load()
        elif refused:
            with pytest.raises(NetworkError, match="^" + re.escape(f"{path} was trained on input encoding {encoding!r}; this build encodes positions as version 1 (5 planes), 2 (7 planes)") + "$"):
                load()
        else:
            load()
    save_checkpoint(model, tmp_path / "new.pt")
    assert torch.load(tmp_path / "new.pt", weights_only=True)["encoding"] == 1
