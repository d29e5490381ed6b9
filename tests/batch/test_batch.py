"""The batched engine: the same search as the module, reproducible, and
strict about what it is handed."""

import functools
import math
import types

import numpy as np
import pytest

import vantri
import vantri_self_play as vsp
from vantri import SelfPlayBatch, _engine
from vantri.engine.batch import Start
from vantri.config import CHANNELS, ENCODINGS, HAND_PLANE, GameConfig
from vantri.nets.networks import HeuristicNetwork
from vantri.records import COLUMNS, pack_game

from fakes import Net, Queue, loose_config, make_config


def toy_network(planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """A deterministic network of one position (5, dim, dim): prefers legal
    cells near the centre and next to its own cells; values follow the cell
    counts. Row by row, so that a batch and a single request agree to the
    bit."""
    dim = planes.shape[1]
    rows, cols = np.indices((dim, dim), dtype=np.float32)
    centre = np.float32((dim - 1) / 2)
    closeness = -(np.abs(rows - centre) + np.abs(cols - centre)) * np.float32(0.3)
    own = planes[0].astype(np.float32)
    near_own = np.zeros_like(own)
    near_own[1:, :] += own[:-1, :]
    near_own[:, 1:] += own[:, :-1]
    policy = (closeness + near_own * np.float32(0.7) + planes[4] * np.float32(2.0)).reshape(-1)
    counts = planes[:4].reshape(4, -1).sum(axis=1).astype(np.float32)
    values = (counts - counts.mean()) * np.float32(0.05)
    return policy.astype(np.float32), values.astype(np.float32)


def batch_network(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    replies = [toy_network(row) for row in x]
    return (np.stack([p for p, _ in replies]), np.stack([v for _, v in replies]))


def play_batch(batch: SelfPlayBatch, network=batch_network, limit: int = 10**7):
    records = []
    for _ in range(limit):
        if batch.done:
            break
        policy, values = network(batch.positions())
        batch.evaluate(policy, values)
        records.extend(batch.finished(with_index=True))
    return sorted(records, key=lambda r: r[0])


def heuristic_network(planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    policy, values = HeuristicNetwork(planes.shape[1])(planes[None])
    return policy[0], values[0]


def torch_network(planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """A small untrained PyTorch network with fixed weights (built once)."""
    global _torch_model
    if _torch_model is None:
        torch = pytest.importorskip("torch")
        from vantri.nets.torch.model import PolicyValueNet
        from vantri.nets.torch.checkpoint import TorchNetwork

        torch.manual_seed(7)
        _torch_model = TorchNetwork(PolicyValueNet(channels=8, blocks=1).eval())
    policy, values = _torch_model(planes[None])
    return policy[0], values[0]


_torch_model = None


@pytest.fixture
def one_torch_thread(request):
    """One intra-op thread while a test asks the tiny PyTorch network position
    by position: on a loaded machine more threads only wait for each other."""
    if request.node.callspec.params.get("network") is not torch_network:
        yield
        return
    torch = pytest.importorskip("torch")
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def row_by_row(network):
    """A batch network asking ``network`` one position at a time, as the
    module does: a network whose results depend on the batch size (PyTorch's
    kernels may) then still answers both engines alike."""

    def batched(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        replies = [network(row) for row in x]
        return (np.stack([p for p, _ in replies]), np.stack([v for _, v in replies]))

    return batched


def module_game(config, network=toy_network) -> tuple:
    net = Net(
        policy=lambda state: network(np.array(state, dtype=bool))[0].tolist(),
        values=lambda state: network(np.array(state, dtype=bool))[1].tolist(),
    )
    result = Queue()
    assert vsp.play_training_game(3, config, result, net, net) == 0
    (game_id, record), = result.items
    return record


EQUIVALENT_GAMES = [
    pytest.param(toy_network, 5, 12, id="toy-5"),
    pytest.param(toy_network, 7, 6, id="toy-7"),
    pytest.param(toy_network, 9, 3, id="toy-9"),
    pytest.param(heuristic_network, 6, 8, id="heuristic-6"),
    pytest.param(heuristic_network, 9, 3, id="heuristic-9"),
    pytest.param(torch_network, 6, 4, id="torch-6", marks=pytest.mark.torch),
]


@pytest.mark.parametrize("network, dim, sims", EQUIVALENT_GAMES)
def test_deterministic_games_equal_the_modules(network, dim, sims, one_torch_thread):
    config = make_config(dim=dim, sims_per_move=sims, sample_moves=0, exploration_fraction=0.0)
    expected = module_game(config, network)
    records = play_batch(SelfPlayBatch(config, games=3, total=4, threads=2, seed=11), row_by_row(network))
    assert [index for index, _ in records] == [0, 1, 2, 3]
    for _, record in records:
        moves, policies, payoff = record
        assert moves == expected[0]
        assert policies == expected[1]  # every visit share, in the module's order
        assert payoff == expected[2]


@pytest.mark.parametrize("network, dim, sims", [EQUIVALENT_GAMES[0], EQUIVALENT_GAMES[3]])
def test_record_arrays_equal_the_modules_record_packed(network, dim, sims):
    """finished_games() hands out what pack_game makes of the module's
    message for the same game: the same keys, dtypes and values, but for
    the root values, which the module's message does not carry (NaN) and
    the engine has for every move."""
    config = make_config(dim=dim, sims_per_move=sims, sample_moves=0, exploration_fraction=0.0)
    expected = pack_game((3, module_game(config, network)))
    batch = SelfPlayBatch(config, games=2, total=3, threads=2, seed=11)
    games = []
    while not batch.done:
        batch.evaluate(*row_by_row(network)(batch.positions()))
        games.extend(batch.finished_games(worker_id=3))
    assert sorted(index for index, _ in games) == [0, 1, 2]
    dtypes = {c.packed or c.key: np.dtype(c.dtype) for c in COLUMNS}
    for _, game in games:
        assert game.keys() == expected.keys()
        for key, want in expected.items():
            assert game[key].dtype == want.dtype == dtypes[key], key
            if key == "root_values":
                assert game[key].shape == want.shape and np.isnan(want).all() and np.isfinite(game[key]).all()
                continue
            np.testing.assert_array_equal(game[key], want, err_msg=key)


def engine_of(config):
    return _engine.Engine(config, 1, 1, 1, 0)


@pytest.mark.parametrize("field", GameConfig.field_names())
def test_every_configuration_field_is_read_by_name(field):
    """Each field GameConfig declares is read by both extensions, through
    one reader: a value of the wrong type is refused naming that field, with
    the conversion's own error under it."""
    config = loose_config(**{field: "x"})
    with pytest.raises(TypeError, match=rf"^failed to extract field Config\.{field}$") as engine:
        engine_of(config)
    assert type(engine.value.__cause__) is TypeError
    with pytest.raises(BaseException) as module:
        vsp.play_training_game(0, config, Queue(), Net(), Net())
    assert str(module.value.__cause__) == str(engine.value)
    assert str(module.value.__cause__.__cause__) == str(engine.value.__cause__)


@pytest.mark.parametrize(
    "change, error, word",
    [
        (dict(dim=-1), TypeError, "Config.dim"),  # the OverflowError under it
        (dict(sample_moves=2**32), TypeError, "Config.sample_moves"),
        (dict(dirichlet_alpha=None), TypeError, "Config.dirichlet_alpha"),
    ],
)
def test_the_engine_refuses_a_value_out_of_its_type(change, error, word):
    with pytest.raises(error, match=word):
        engine_of(loose_config(**change))


def test_the_engine_reads_attributes_not_positions():
    """Any object with the attributes: their order and extra ones play no
    part, integer fields take __index__, and reps (a request layout the
    engine has no use for) changes nothing."""
    base = dict(dim=6, sims_per_move=5, sample_moves=4, exploration_fraction=0.25)
    fields = make_config(**base).to_dict()

    class Index:
        def __init__(self, n):
            self.n = n

        def __index__(self):
            return self.n

    shuffled = types.SimpleNamespace(extra="ignored", **dict(reversed(list(fields.items()))))
    shuffled.dim, shuffled.reps = Index(6), 2

    def games(config):
        engine = _engine.Engine(config, 2, 2, 1, 5)
        out = {}
        while not engine.done:
            n = engine.rows
            x = np.frombuffer(engine, dtype=np.bool_).reshape(n, CHANNELS, 6, 6)
            policy, values = batch_network(x)
            engine.evaluate(np.ascontiguousarray(policy), np.ascontiguousarray(values))
            out.update((k, {key: bytes(v) for key, v in g.items()}) for k, g in engine.finished())
        return out

    reference = games(make_config(**base))
    assert len(reference) == 2 and games(shuffled) == reference
    missing = loose_config()
    del missing.exploration_fraction
    with pytest.raises(AttributeError, match="exploration_fraction"):
        engine_of(missing)


def test_same_seed_same_games_whatever_the_thread_count():
    config = GameConfig(dim=6, sims_per_move=10, sample_moves=8, exploration_fraction=0.25)
    runs = [play_batch(SelfPlayBatch(config, games=5, total=9, threads=t, seed=42)) for t in (1, 3, 8)]
    assert runs[0] == runs[1] == runs[2]
    other = play_batch(SelfPlayBatch(config, games=5, total=9, threads=2, seed=43))
    assert other != runs[0]
    # With noise and sampling the games of one run differ from each other.
    assert len({tuple(map(tuple, record[0])) for _, record in runs[0]}) > 1


def test_a_root_kept_from_the_previous_move_gets_fresh_noise():
    # As in the module's test: one tile gets a prior at the opening, so the
    # first move is forced and every later root is a kept, expanded child;
    # with greedy moves and all-noise priors only that noise tells the games
    # of two seeds apart.
    def one_opening_tile(x):
        n, cells = len(x), x.shape[2] * x.shape[3]
        policy = np.zeros((n, cells), np.float32)
        for row, planes in enumerate(x):
            if not planes[0].any():
                policy[row] = -1e30
                policy[row, np.flatnonzero(planes[4])[0]] = 0.0
        return policy, np.zeros((n, 4), np.float32)

    config = GameConfig(dim=6, sims_per_move=8, sample_moves=0, exploration_fraction=1.0)
    runs = [play_batch(SelfPlayBatch(config, games=1, total=1, seed=seed), one_opening_tile) for seed in (1, 2)]
    for ((_, (moves, policies, _)),) in runs:
        assert len(policies[0]) == 1 and policies[0][0][1] == 1.0  # the forced first move
    assert runs[0] != runs[1]


def test_numbered_games_are_those_games_of_the_seed_whatever_plays_beside_them():
    """A batch of chosen game numbers plays each as the full batch of the
    seed plays it and reports it by its number, in any order and split."""
    config = GameConfig(dim=6, sims_per_move=10, sample_moves=8, exploration_fraction=0.25)
    full = dict(play_batch(SelfPlayBatch(config, games=4, total=9, threads=2, seed=42)))
    for numbers in ([8, 0, 5], [3], [7, 6, 2, 4, 1]):
        part = play_batch(SelfPlayBatch(config, games=2, total=len(numbers), threads=3, seed=42, numbers=numbers))
        assert part == [(n, full[n]) for n in sorted(numbers)]


def test_records_replay_legally_and_positions_are_the_games():
    config = GameConfig(dim=7, sims_per_move=4, sample_moves=30)
    batch = SelfPlayBatch(config, games=4, total=6, threads=2, seed=5)
    x = batch.positions()
    assert x.shape == (4, CHANNELS, 7, 7) and x.dtype == np.bool_ and not x.flags.writeable
    assert (x == vantri.Game(7).planes()).all()
    with pytest.raises(ValueError):
        x[0, 0, 0, 0] = True
    records = play_batch(batch)
    assert len(records) == 6 and batch.done and batch.failures() == []
    for _, (moves, policies, payoff) in records:
        game = vantri.Game.from_moves(moves, dim=7)
        assert game.is_terminal() and game.payoff() == payoff
        assert len(policies) == len(moves)
        for (player, tile), policy in zip(moves, policies):
            assert math.isclose(sum(share for _, share in policy), 1.0, rel_tol=1e-5)
            assert tile in [t for t, _ in policy]
    assert batch.simulations >= 4 * sum(len(r[1][0]) for r in records)


def test_encoding_2_rows_are_the_rules_encoding_and_play_the_same_games():
    """A game started after a prefix asks first for its root: in encoding
    2 that row is the rules' own encoding 2 of the position, pieces laid
    included; and a network that reads encoding 1's planes alone plays the
    same games in either encoding."""
    config = GameConfig(dim=7, sims_per_move=4, sample_moves=30)
    plain = play_batch(SelfPlayBatch(config, games=3, total=4, threads=2, seed=9))
    two = config.replace(encoding=2)

    def network(x):
        assert x.shape[1:] == (ENCODINGS[2], 7, 7)
        return batch_network(x[:, :CHANNELS])

    assert play_batch(SelfPlayBatch(two, games=3, total=4, threads=2, seed=9), network) == plain
    moves = plain[0][1][0]
    prefixes = [moves[:k] for k in (0, 9, 23, len(moves) - 2)]
    batch = SelfPlayBatch(two, games=4, total=4, threads=1, seed=9, starts=[Start(p, analyse=True) for p in prefixes])
    roots = dict(zip(batch.game_indices(), batch.positions()))
    for k, prefix in enumerate(prefixes):
        want = vantri.Game.from_moves(prefix, dim=7).planes(encoding=2)
        assert np.array_equal(roots[k], want)
    assert roots[3][HAND_PLANE:].any()


def test_a_non_finite_reply_row_fails_that_game_only():
    config = GameConfig(dim=6, sims_per_move=4)
    batch = SelfPlayBatch(config, games=3, total=3, threads=2, seed=1)
    indices = batch.game_indices()
    policy, values = batch_network(batch.positions())
    values[1, 2] = np.nan
    policy[2, 4] = np.inf  # tile 4 is legal at the start of side 6
    batch.evaluate(policy, values)
    failures = dict(batch.failures())
    assert set(failures) == {indices[1], indices[2]}
    assert "value" in failures[indices[1]] and "policy" in failures[indices[2]]
    records = play_batch(batch)
    assert [index for index, _ in records] == [indices[0]]


@pytest.mark.parametrize("logit", [-np.inf, np.inf, np.nan])
def test_logits_at_illegal_tiles_play_no_part(logit):
    # A network may mask the tiles that are not legal by any non-finite
    # logit, as a masked softmax does: those tiles get no prior whatever
    # their logit, so the games are those of the unmasked network.
    def masked(x):
        policy, values = batch_network(x)
        policy[~x[:, 4].reshape(len(x), -1)] = logit
        return policy, values

    config = GameConfig(dim=6, sims_per_move=6, sample_moves=4)
    batch = SelfPlayBatch(config, games=3, total=4, threads=2, seed=9)
    records = play_batch(batch, masked)
    assert batch.failures() == []
    assert records == play_batch(SelfPlayBatch(config, games=3, total=4, threads=2, seed=9))


def test_total_below_games_and_zero_total():
    batch = SelfPlayBatch(GameConfig(dim=5, sims_per_move=2), games=8, total=2, seed=0)
    assert batch.waiting == 2
    assert len(play_batch(batch)) == 2
    empty = SelfPlayBatch(GameConfig(dim=5), games=4, total=0, seed=0)
    assert empty.done and empty.positions().shape == (0, CHANNELS, 5, 5)


BAD_CONSTRUCTION = [
    (dict(games=0), ValueError, "games"),
    (dict(threads=0), ValueError, "threads"),
    (dict(games=2.5), TypeError, "games"),
    (dict(total=True), TypeError, "total"),
    (dict(seed=-1), ValueError, "seed"),
    (dict(numbers=[0]), ValueError, "one game number per game"),
    (dict(numbers=[0, -1]), ValueError, "game number"),
    (dict(config=make_config(dim=3)), ValueError, "board side"),
    (dict(config=make_config(c_base=0.0)), ValueError, "c_base"),
    (dict(config=make_config(c_base=1e39)), ValueError, "c_base"),  # infinite as a 32-bit float
    (dict(config=make_config(c_init=1e39)), ValueError, "c_init"),
    (dict(config=make_config(exploration_fraction=2.0)), ValueError, "exploration_fraction"),
]


@pytest.mark.parametrize("change, error, word", BAD_CONSTRUCTION)
def test_bad_construction_is_refused(change, error, word):
    args = dict(config=GameConfig(dim=5), games=2, total=2, threads=1, seed=0)
    args.update(change)
    with pytest.raises(error, match=word):
        SelfPlayBatch(**args)


def test_a_configuration_missing_a_field_is_refused():
    config = loose_config()
    del config.c_init
    with pytest.raises(TypeError, match="c_init"):
        SelfPlayBatch(config, games=1, total=1)


@pytest.mark.parametrize(
    "policy, values, error, word",
    [
        (np.zeros((3, 25), np.float64), np.zeros((3, 4), np.float32), TypeError, "dtype"),
        (np.zeros((3, 25), np.float32), np.zeros((3, 4), np.int32), TypeError, "dtype"),
        (np.zeros((2, 25), np.float32), np.zeros((2, 4), np.float32), ValueError, "shape"),
        (np.zeros((3, 24), np.float32), np.zeros((3, 4), np.float32), ValueError, "shape"),
        (np.zeros((3, 25), np.float32), np.zeros((3, 5), np.float32), ValueError, "shape"),
        (np.zeros(75, np.float32), np.zeros((3, 4), np.float32), ValueError, "shape"),
        ("no", np.zeros((3, 4), np.float32), TypeError, "dtype"),
    ],
)
def test_bad_replies_are_refused_and_change_nothing(policy, values, error, word):
    batch = SelfPlayBatch(GameConfig(dim=5, sims_per_move=3), games=3, total=3, seed=2)
    before = batch.positions().copy()
    with pytest.raises(error, match=word):
        batch.evaluate(policy, values)
    assert batch.waiting == 3 and batch.evaluations == 0 and (batch.positions() == before).all()
    # The engine goes on as if nothing had happened.
    assert len(play_batch(batch)) == 3


def test_a_strided_reply_is_read_by_its_values():
    config = GameConfig(dim=5, sims_per_move=3, exploration_fraction=0.0, sample_moves=0)
    plain = play_batch(SelfPlayBatch(config, games=2, total=2, seed=3))

    def strided(x):
        policy, values = batch_network(x)
        wide = np.zeros((policy.shape[0], policy.shape[1] * 2), np.float32)
        wide[:, ::2] = policy
        return wide[:, ::2], np.asfortranarray(values)

    assert play_batch(SelfPlayBatch(config, games=2, total=2, seed=3), strided) == plain


# --- arena games: a tree and a network per seat ---------------------------------


def zero_network(x):
    return np.zeros((len(x), x.shape[2] * x.shape[3]), np.float32), np.zeros((len(x), 4), np.float32)


def play_arena(batch, networks):
    """Plays an ArenaBatch, each row evaluated by the network its seat names."""
    records = []
    while not batch.done:
        x = batch.positions()
        who = batch.networks()
        assert who.shape == (len(x),)
        policy = np.empty((len(x), x.shape[2] * x.shape[3]), np.float32)
        values = np.empty((len(x), 4), np.float32)
        for k, network in enumerate(networks):
            rows = np.flatnonzero(who == k)
            if len(rows):
                policy[rows], values[rows] = network(x[rows])
        batch.evaluate(policy, values)
        records.extend(batch.finished(with_index=True))
    return sorted(records, key=lambda r: r[0])


def test_arena_rows_go_to_the_seat_that_searches():
    seats = functools.partial(vantri.engine.batch.rotated_seats, candidate=1, others=0)
    batch = vantri.ArenaBatch(GameConfig(dim=6, sims_per_move=3), games=4, total=4, seats=seats, seed=1)
    # Every game starts with player 0 to move, whose network is the
    # candidate's only in game 0.
    assert batch.networks().tolist() == [1, 0, 0, 0]
    assert batch.seats == [(1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)]


def test_arena_games_depend_only_on_which_network_plays_which_seat():
    config = GameConfig(dim=6, sims_per_move=6, sample_moves=4)
    a = play_arena(vantri.ArenaBatch(config, 3, 6, seats=lambda k: (0, 1, 1, 1), threads=2, seed=9), [batch_network, zero_network])
    b = play_arena(vantri.ArenaBatch(config, 3, 6, seats=lambda k: (1, 0, 0, 0), threads=1, seed=9), [zero_network, batch_network])
    assert a == b
    c = play_arena(vantri.ArenaBatch(config, 3, 6, seats=lambda k: (0, 0, 0, 0), threads=1, seed=9), [batch_network])
    assert c != a


def peaked(lowest: bool):
    """A network sure of one cell: the lowest legal one, or the highest."""

    def network(x):
        legal = x[:, 4].reshape(len(x), -1)
        cells = np.arange(legal.shape[1])
        pick = np.where(legal, cells, legal.shape[1]).min(axis=1) if lowest else np.where(legal, cells, -1).max(axis=1)
        policy = np.zeros(legal.shape, np.float32)
        policy[np.arange(len(x)), pick] = 50.0
        return policy, np.zeros((len(x), 4), np.float32)

    return network


def test_each_seat_plays_as_its_own_network_wants():
    """Network 0 is sure of the lowest legal cell, network 1 of the highest;
    with a few simulations and no noise, every move of a seat is the cell
    its own network names, whatever the other seats' trees hold."""
    config = GameConfig(dim=7, sims_per_move=16, sample_moves=0, exploration_fraction=0.0)
    seats = functools.partial(vantri.engine.batch.rotated_seats, candidate=1, others=0)
    records = play_arena(vantri.ArenaBatch(config, 3, 8, seats=seats, threads=2, seed=4), [peaked(True), peaked(False)])
    assert len(records) == 8
    for index, (moves, _, payoff) in records:
        game = vantri.Game(7)
        for player, tile in moves:
            legal = game.legal_tiles()
            assert tile == (max(legal) if seats(index)[player] == 1 else min(legal))
            game.apply(tile)
        assert game.is_terminal() and game.payoff() == payoff


@pytest.mark.parametrize("seats", [[(0, 0, 0)], [(0, 0, 0, 256)], [(0, 0, True, 0)], "abcd"])
def test_bad_seats_are_refused(seats):
    with pytest.raises(ValueError, match="seats of game 0"):
        vantri.ArenaBatch(GameConfig(dim=5), games=1, total=1, seats=seats)
