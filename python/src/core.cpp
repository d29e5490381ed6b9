// vantri._core: the rules library as seen from Python.
//
// One type, Game, wraps a vantri::Game by value; replay turns a recorded game
// into the stack of network inputs of its positions, and piece_table hands
// out the piece geometry (the pages draw, rotate and recognise pieces with it).
// Everything a Python caller hands in is checked here before it reaches the
// library, so the library's unrecoverable errors cannot be triggered from
// Python; every entry point still catches C++ exceptions, so none crosses into
// the interpreter. Reference ownership: PyRef holds every new reference; a
// plain PyObject* is borrowed.

#include <Python.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "board.h"
#include "boundary.h"
#include "cellset.h"
#include "compat.h"
#include "error.h"
#include "game.h"
#include "pieces.h"
#include "pybuild.h"
#include "pyref.h"

namespace {

using pycommon::as_cfunction;
using pycommon::guarded;
using pycommon::PyRef;

constexpr unsigned kDefaultDim = 20;
// Game.state() is what the module sends (its encoding); Game.planes() and
// replay() are the networks' input, in one of the batched engine's encodings.

// --- the C++ / Python boundary ---

// Turns the C++ exception in flight into a Python one, for pycommon::guarded,
// which wraps every entry point body. Inputs are validated before the library
// sees them, so an exception here means a broken invariant in the library,
// reported with its location.
void raise_rules_error() noexcept {
  try {
    throw;
  } catch (const vantri::UnrecoverableError& e) {
    PyErr_Format(PyExc_RuntimeError, "rules library error: %s (%s:%u)", e.what(), e.where().file_name(),
                 static_cast<unsigned>(e.where().line()));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "rules library error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "rules library error: unknown C++ exception");
  }
}

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS call to `names`,
// each positional-or-keyword; the first `required` must be given. Slots not
// given stay null. The error texts are the interpreter's own.
template <std::size_t N>
bool bind_arguments(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const std::array<const char*, N>& names, std::size_t required,
                    std::array<PyObject*, N>& out) {
  out.fill(nullptr);
  if (nargs > static_cast<Py_ssize_t>(N)) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", fname, N, N == 1 ? "" : "s",
                 nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);  // borrowed; always a str
    std::size_t j = 0;
    while (j < N && PyUnicode_CompareWithASCIIString(key, names[j]) != 0) ++j;
    if (j == N) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    if (out[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", fname, names[j],
                   j + 1);
      return false;
    }
    out[j] = args[nargs + k];
  }
  for (std::size_t j = 0; j < required; ++j) {
    if (out[j] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, names[j], j + 1);
      return false;
    }
  }
  return true;
}

// Reads an integer argument. bool is refused although it is an int subclass:
// a flag passed where a tile or side belongs is a mistake, not a number.
// Values beyond long long are clamped, so range checks still reject them.
bool read_integer(PyObject* obj, const char* what, long long& out) {
  if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.200s", what, Py_TYPE(obj)->tp_name);
    return false;
  }
  PyRef index(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    out = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return true;
  }
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// A board side; null means the default.
bool read_dim(PyObject* obj, unsigned& dim) {
  if (obj == nullptr) {
    dim = kDefaultDim;
    return true;
  }
  long long v = 0;
  if (!read_integer(obj, "dim", v)) return false;
  if (v < vantri::kMinDim || v > vantri::kMaxDim) {
    PyErr_Format(PyExc_ValueError, "dim must be between %u and %u, got %S", vantri::kMinDim, vantri::kMaxDim, obj);
    return false;
  }
  dim = static_cast<unsigned>(v);
  return true;
}

// A truth value; null means false.
// An engine encoding version (the default's when absent) that a board of
// side dim can hold; its channels in `channels`.
bool read_encoding(PyObject* obj, unsigned dim, std::uint32_t& version, unsigned& channels) {
  version = vantri::kEngineEncoding.version;
  if (obj != nullptr) {
    long long v = 0;
    if (!read_integer(obj, "encoding", v)) return false;
    const vantri::Encoding* e =
        v >= 0 && v <= 0xFFFFFFFFLL ? vantri::engine_encoding(static_cast<std::uint32_t>(v)) : nullptr;
    if (e == nullptr) {
      PyErr_Format(PyExc_ValueError, "unknown input encoding %S", obj);
      return false;
    }
    version = e->version;
  }
  if (dim < vantri::encoding_min_dim(version)) {
    PyErr_Format(PyExc_ValueError, "input encoding %u needs a side of at least %u, got %u",
                 static_cast<unsigned>(version), vantri::encoding_min_dim(version), dim);
    return false;
  }
  channels = vantri::engine_encoding(version)->channels;
  return true;
}

bool read_flag(PyObject* obj, bool& flag) {
  if (obj == nullptr) {
    flag = false;
    return true;
  }
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return false;
  flag = truth != 0;
  return true;
}

// Reads a tile of a board of side dim. `prefix` starts the error text ("" or
// "move 7: ") so that record errors name the move.
bool read_tile(PyObject* obj, unsigned dim, const char* prefix, unsigned& tile) {
  long long v = 0;
  if (!read_integer(obj, "tile", v)) return false;
  const long long cells = static_cast<long long>(dim) * dim;
  if (v < 0 || v >= cells) {
    PyErr_Format(PyExc_ValueError, "%stile %S is outside the board (0 to %lld on a side of %u)", prefix, obj,
                 cells - 1, dim);
    return false;
  }
  tile = static_cast<unsigned>(v);
  return true;
}

bool set_invalid_move(const vantri::Game& game, unsigned tile, const char* prefix) {
  PyErr_Format(PyExc_ValueError, "%sInvalid move - Player %u, Tile %u", prefix, game.player, tile);
  return false;
}

// Checks move i of a record against the game it would be played in: a
// (player, tile) pair whose player is the one to move and whose tile is legal.
bool read_move(PyObject* item, Py_ssize_t i, const vantri::Game& game, unsigned& tile) {
  const std::string prefix = "move " + std::to_string(i) + ": ";
  if (!PyTuple_Check(item) && !PySequence_Check(item)) {
    PyErr_Format(PyExc_TypeError, "move %zd must be a (player, tile) pair, not %.200s", i, Py_TYPE(item)->tp_name);
    return false;
  }
  // A tuple of our own keeps the elements alive whatever __index__ does.
  PyRef pair(PySequence_Tuple(item));
  if (!pair) return false;
  if (PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_Format(PyExc_ValueError, "move %zd must be a (player, tile) pair, got %zd items", i,
                 PyTuple_GET_SIZE(pair.get()));
    return false;
  }
  PyObject* player_obj = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* tile_obj = PyTuple_GET_ITEM(pair.get(), 1);
  long long player = 0, raw_tile = 0;
  if (!read_integer(player_obj, (prefix + "player").c_str(), player)) return false;
  if (!read_integer(tile_obj, (prefix + "tile").c_str(), raw_tile)) return false;
  if (game.is_terminal()) {
    PyErr_Format(PyExc_ValueError, "move %zd: the game is already over", i);
    return false;
  }
  if (player != static_cast<long long>(game.player)) {
    PyErr_Format(PyExc_ValueError, "move %zd: player %S is not to move (player %u is)", i, player_obj, game.player);
    return false;
  }
  if (!read_tile(tile_obj, game.dim(), prefix.c_str(), tile)) return false;
  if (!game.tile_moves.contains(tile)) return set_invalid_move(game, tile, prefix.c_str());
  return true;
}

// The moves of a record as a tuple (an immutable snapshot of any iterable).
PyRef read_moves(PyObject* moves) {
  if (PyTuple_Check(moves)) return PyRef::borrow(moves);
  PyRef listed;
  if (!PyList_Check(moves)) {
    // Arrays (numpy, torch, array.array) convert to nested lists of ints in
    // one call, much faster than iterating rows of array scalars.
    PyRef tolist(PyObject_GetAttrString(moves, "tolist"));
    if (tolist) {
      listed = PyRef(PyObject_CallNoArgs(tolist.get()));
      if (!listed) return {};
      moves = listed.get();
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    } else {
      return {};
    }
  }
  PyRef it(PyObject_GetIter(moves));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Format(PyExc_TypeError, "moves must be an iterable of (player, tile) pairs, not %.200s",
                   Py_TYPE(moves)->tp_name);
    }
    return {};
  }
  return PyRef(PySequence_Tuple(it.get()));
}

// --- numpy arrays, through numpy's Python API and the buffer protocol ---

// Releases a buffer view on every path.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool acquire(PyObject* obj) {
    held_ = PyObject_GetBuffer(obj, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0;
    return held_;
  }
  std::uint8_t* data() const { return static_cast<std::uint8_t*>(view_.buf); }
  Py_ssize_t size() const { return view_.len; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// numpy.empty(shape, dtype=numpy.bool_).
PyRef new_bool_array(std::initializer_list<Py_ssize_t> shape) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return {};
  PyRef dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return {};
  Py_ssize_t i = 0;
  for (Py_ssize_t n : shape) {
    PyObject* v = PyLong_FromSsize_t(n);
    if (v == nullptr) return {};
    PyTuple_SET_ITEM(dims.get(), i++, v);  // steals v
  }
  PyRef dtype(PyObject_GetAttrString(numpy.get(), "bool_"));
  if (!dtype) return {};
  return PyRef(PyObject_CallMethod(numpy.get(), "empty", "OO", dims.get(), dtype.get()));
}

// Shape of one encoded position of `channels` planes in either layout.
std::array<Py_ssize_t, 3> plane_shape(unsigned dim, unsigned channels, bool channels_last) {
  const auto d = static_cast<Py_ssize_t>(dim);
  const auto k = static_cast<Py_ssize_t>(channels);
  return channels_last ? std::array<Py_ssize_t, 3>{d, d, k} : std::array<Py_ssize_t, 3>{k, d, d};
}

// The encoded position as nested lists of bools, in the layout it was built
// in: the flat data is row-major over its three dimensions.
PyRef nested_lists(const vantri::Planes& planes) {
  return pycommon::nested_bool_lists(planes.data.data(),
                                     plane_shape(planes.dim, planes.channels, planes.channels_last));
}

// --- the Game type ---

struct GameObject {
  PyObject_HEAD
  // Engaged from tp_new on; optional only because vantri::Game is built by
  // Game::reset, after the object's memory exists.
  std::optional<vantri::Game> game;
};

vantri::Game& game_of(PyObject* self) { return *reinterpret_cast<GameObject*>(self)->game; }

// A new instance of `type` holding a copy of (or taking over) `value`.
template <typename G>
PyObject* new_game_object(PyTypeObject* type, G&& value) {
  PyRef obj(type->tp_alloc(type, 0));
  if (!obj) return nullptr;
  auto* g = reinterpret_cast<GameObject*>(obj.get());
  new (&g->game) std::optional<vantri::Game>();
  g->game.emplace(std::forward<G>(value));  // may throw; obj is then freed empty
  return obj.release();
}

void game_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<GameObject*>(self)->game.~optional();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* game_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"dim", nullptr};
  PyObject* dim_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Game", const_cast<char**>(kwlist), &dim_obj)) return nullptr;
  unsigned dim = 0;
  if (!read_dim(dim_obj, dim)) return nullptr;
  return guarded([&] { return new_game_object(type, vantri::Game::reset(dim)); }, raise_rules_error);
}

// Plays a record from the start, checking every move; null on error.
PyObject* game_from_moves(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames = {"moves", "dim"};
  std::array<PyObject*, 2> a{};
  if (!bind_arguments("from_moves", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  unsigned dim = 0;
  if (!read_dim(a[1], dim)) return nullptr;
  PyRef moves = read_moves(a[0]);
  if (!moves) return nullptr;
  return guarded([&]() -> PyObject* {
    vantri::Game game = vantri::Game::reset(dim);
    const Py_ssize_t n = PyTuple_GET_SIZE(moves.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      unsigned tile = 0;
      if (!read_move(PyTuple_GET_ITEM(moves.get(), i), i, game, tile)) return nullptr;
      const vantri::Status status = game.apply(tile);
      if (!status.is_ok()) {
        PyErr_Format(PyExc_ValueError, "move %zd: %s", i, status.message().c_str());
        return nullptr;
      }
    }
    return new_game_object(reinterpret_cast<PyTypeObject*>(cls), std::move(game));
  }, raise_rules_error);
}

PyObject* game_get_dim(PyObject* self, void*) { return PyLong_FromUnsignedLong(game_of(self).dim()); }

PyObject* game_get_player(PyObject* self, void*) { return PyLong_FromUnsignedLong(game_of(self).player); }

PyObject* game_get_history(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const auto& history = game_of(self).history;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(history.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < history.size(); ++i) {
      PyObject* pair = Py_BuildValue("(II)", history[i].player, history[i].tile);
      if (pair == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals pair
    }
    return list.release();
  }, raise_rules_error);
}

PyObject* game_get_finished(PyObject* self, void*) {
  const auto& f = game_of(self).finished;
  return Py_BuildValue("(NNNN)", PyBool_FromLong(f[0]), PyBool_FromLong(f[1]), PyBool_FromLong(f[2]),
                       PyBool_FromLong(f[3]));
}

PyObject* game_is_terminal(PyObject* self, PyObject*) { return PyBool_FromLong(game_of(self).is_terminal()); }

PyObject* game_legal_tiles(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const std::vector<unsigned> tiles = game_of(self).get_legal_tiles();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(tiles.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      PyObject* v = PyLong_FromUnsignedLong(tiles[i]);
      if (v == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);  // steals v
    }
    return list.release();
  }, raise_rules_error);
}

// Every placement still open to the player to move, as (kind, orientation,
// cells): the page lays a whole piece by its cells and needs to know which
// placements a turn may end with. Sorted, so equal games answer alike.
PyObject* game_placements(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const vantri::Game& game = game_of(self);
    const std::vector<vantri::Placement> open =
        game.is_terminal() ? std::vector<vantri::Placement>{} : game.tile_moves.open_placements();
    const vantri::Hand& hand = game.board.pieces[game.player];
    std::vector<std::tuple<unsigned, unsigned, std::vector<unsigned>>> rows;
    for (const vantri::Placement& p : open) {
      const unsigned kind = hand[p.piece];
      std::vector<unsigned> cells;
      for (unsigned offset : game.board.piece(kind).variants[p.variant].offsets) cells.push_back(p.position + offset);
      rows.emplace_back(kind, p.variant, std::move(cells));
    }
    std::sort(rows.begin(), rows.end());
    PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [kind, variant, cells] = rows[i];
      PyRef tiles(PyTuple_New(static_cast<Py_ssize_t>(cells.size())));
      if (!tiles) return nullptr;
      for (std::size_t j = 0; j < cells.size(); ++j) {
        PyObject* v = PyLong_FromUnsignedLong(cells[j]);
        if (v == nullptr) return nullptr;
        PyTuple_SET_ITEM(tiles.get(), static_cast<Py_ssize_t>(j), v);  // steals v
      }
      PyRef kind_obj(PyLong_FromUnsignedLong(kind));
      PyRef variant_obj(PyLong_FromUnsignedLong(variant));
      if (!kind_obj || !variant_obj) return nullptr;
      PyRef row = pycommon::tuple_of({kind_obj.release(), variant_obj.release(), tiles.release()});
      if (!row) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());  // steals row
    }
    return list.release();
  }, raise_rules_error);
}

PyObject* game_apply(PyObject* self, PyObject* arg) {
  vantri::Game& game = game_of(self);
  unsigned tile = 0;
  if (!read_tile(arg, game.dim(), "", tile)) return nullptr;
  if (!game.tile_moves.contains(tile)) {
    set_invalid_move(game, tile, "");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    // The library records the cell and the history before it can refuse a
    // tile; working on a copy keeps this object untouched on any failure.
    vantri::Game next = game;
    const vantri::Status status = next.apply(tile);
    if (!status.is_ok()) {
      PyErr_SetString(PyExc_ValueError, status.message().c_str());
      return nullptr;
    }
    game = std::move(next);
    Py_RETURN_NONE;
  }, raise_rules_error);
}

PyObject* game_payoff(PyObject* self, PyObject*) {
  const auto p = game_of(self).get_payoff();
  return Py_BuildValue("[dddd]", double{p[0]}, double{p[1]}, double{p[2]}, double{p[3]});
}

PyObject* game_scores(PyObject* self, PyObject*) {
  return guarded([&] {
    const auto s = game_of(self).get_scores();
    return Py_BuildValue("[iiii]", int{s[0]}, int{s[1]}, int{s[2]}, int{s[3]});
  }, raise_rules_error);
}

PyObject* game_copy(PyObject* self, PyObject*) {
  return guarded([&] { return new_game_object(Py_TYPE(self), game_of(self)); }, raise_rules_error);
}

// A Game holds no Python objects, so a deep copy is a copy.
PyObject* game_deepcopy(PyObject* self, PyObject*) { return game_copy(self, nullptr); }

// Pickles as the record that rebuilds it: every entry of the history was
// accepted (apply from Python refuses before anything is recorded).
PyObject* game_reduce(PyObject* self, PyObject*) {
  PyRef rebuild(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_moves"));
  if (!rebuild) return nullptr;
  PyRef history(game_get_history(self, nullptr));
  if (!history) return nullptr;
  return Py_BuildValue("(O(OI))", rebuild.get(), history.get(), game_of(self).dim());
}

bool read_channels_last(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        bool& channels_last) {
  static constexpr std::array<const char*, 1> kNames = {"channels_last"};
  std::array<PyObject*, 1> a{};
  return bind_arguments(fname, args, nargs, kwnames, kNames, 0, a) && read_flag(a[0], channels_last);
}

PyObject* game_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool channels_last = false;
  if (!read_channels_last("state", args, nargs, kwnames, channels_last)) return nullptr;
  return guarded([&] { return nested_lists(game_of(self).get_game_state(channels_last)).release(); },
                 raise_rules_error);
}

PyObject* game_planes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames = {"channels_last", "encoding"};
  std::array<PyObject*, 2> a{};
  bool channels_last = false;
  std::uint32_t version = 0;
  unsigned channels = 0;
  if (!bind_arguments("planes", args, nargs, kwnames, kNames, 0, a) || !read_flag(a[0], channels_last) ||
      !read_encoding(a[1], game_of(self).dim(), version, channels)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    const vantri::Game& game = game_of(self);
    const auto s = plane_shape(game.dim(), channels, channels_last);
    PyRef array = new_bool_array({s[0], s[1], s[2]});
    if (!array) return nullptr;
    BufferView view;
    if (!view.acquire(array.get())) return nullptr;
    const vantri::Planes planes = vantri::engine_planes(game, channels_last, version);
    if (view.size() != static_cast<Py_ssize_t>(planes.size())) {
      PyErr_SetString(PyExc_RuntimeError, "numpy array has an unexpected size");
      return nullptr;
    }
    std::memcpy(view.data(), planes.data.data(), planes.size());
    return array.release();
  }, raise_rules_error);
}

PyObject* game_board_text(PyObject* self, PyObject*) {
  return guarded([&] {
    const std::string text = game_of(self).board.to_text();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  }, raise_rules_error);
}

PyObject* game_repr(PyObject* self) {
  const vantri::Game& game = game_of(self);
  if (game.is_terminal()) {
    return PyUnicode_FromFormat("<vantri.Game dim=%u moves=%zu over>", game.dim(), game.history.size());
  }
  return PyUnicode_FromFormat("<vantri.Game dim=%u moves=%zu player=%u>", game.dim(), game.history.size(),
                              game.player);
}

PyMethodDef game_methods[] = {
    {"from_moves", as_cfunction<game_from_moves>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_moves($type, /, moves, dim=20)\n--\n\n"
     "The game after playing a record from the start.\n\n"
     "moves is an iterable of (player, tile) pairs, as in training records, or\n"
     "an integer array of two columns. Each player must be the one to move and\n"
     "each tile legal; the first move that is not raises ValueError naming its\n"
     "index."},
    {"is_terminal", game_is_terminal, METH_NOARGS,
     "is_terminal($self, /)\n--\n\nTrue when all four players are finished."},
    {"legal_tiles", game_legal_tiles, METH_NOARGS,
     "legal_tiles($self, /)\n--\n\n"
     "The tiles the player to move may claim now, ascending.\n\n"
     "At the start of a turn: every cell of every valid placement of the\n"
     "player's remaining pieces. While a piece is being laid: the cells that\n"
     "extend it towards some placement of the turn. Empty when the game is over."},
    {"placements", game_placements, METH_NOARGS,
     "placements($self, /)\n--\n\n"
     "Every placement still open to the player to move, sorted: (kind,\n"
     "orientation, cells) with kind 0..20, orientation an index into\n"
     "piece_table()[kind] and cells the tiles it covers, ascending. At the start\n"
     "of a turn every valid placement; while a piece is being laid, those that\n"
     "contain the cells laid. Empty when the game is over."},
    {"apply", game_apply, METH_O,
     "apply($self, tile, /)\n--\n\n"
     "Claims tile (row * dim + column) for the player to move.\n\n"
     "The player keeps the turn until the piece being laid is complete, which\n"
     "is when no valid placement of the turn extends beyond the cells laid.\n"
     "A tile that is not legal raises ValueError('Invalid move - Player {player},\n"
     "Tile {tile}') and leaves the game unchanged; a tile off the board raises\n"
     "ValueError, a non-integer TypeError."},
    {"payoff", game_payoff, METH_NOARGS,
     "payoff($self, /)\n--\n\n"
     "Win shares by player: 1 split equally among the best scores, 0.0 for the\n"
     "others (32-bit floats, widened)."},
    {"scores", game_scores, METH_NOARGS,
     "scores($self, /)\n--\n\n"
     "Scores by player: squares laid minus 89, plus 15 for laying all 21\n"
     "pieces and 5 more when the last of them was the single square."},
    {"copy", game_copy, METH_NOARGS, "copy($self, /)\n--\n\nAn independent copy of the game."},
    {"__copy__", game_copy, METH_NOARGS, "__copy__($self, /)\n--\n\nAn independent copy of the game."},
    {"__deepcopy__", game_deepcopy, METH_O,
     "__deepcopy__($self, memo, /)\n--\n\nAn independent copy of the game."},
    {"__reduce__", game_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickles the game as its side and history."},
    {"state", as_cfunction<game_state>(), METH_FASTCALL | METH_KEYWORDS,
     "state($self, /, channels_last=False)\n--\n\n"
     "The position as the module sends it to the network: nested lists of\n"
     "bools (CHANNELS planes, ENCODING_VERSION).\n\n"
     "Five channels: the cells of the player to move, of the next, the one\n"
     "after and the previous player, then the legal tiles. Channel-first\n"
     "(5 x dim x dim, element [k][row][col]) by default, channel-last\n"
     "(dim x dim x 5, element [row][col][k]) when channels_last is true."},
    {"planes", as_cfunction<game_planes>(), METH_FASTCALL | METH_KEYWORDS,
     "planes($self, /, channels_last=False, encoding=ENGINE_ENCODING_VERSION)\n--\n\n"
     "The network's input in the batched engine's encoding `encoding` (a key\n"
     "of ENGINE_ENCODINGS, whose value is its planes; version 1 the planes of\n"
     "state(), version 2 those and two planes of the pieces each player has\n"
     "laid, on sides from ENGINE_HAND_MIN_DIM), as a new numpy bool array of\n"
     "shape (planes, dim, dim), or (dim, dim, planes) when channels_last is\n"
     "true."},
    {"board_text", game_board_text, METH_NOARGS,
     "board_text($self, /)\n--\n\n"
     "The board as coloured squares, one line per row, each ending in a line\n"
     "feed: red, blue, yellow, green for players 0 to 3, white for empty.\n"
     "print(game.board_text()) writes exactly what the engine's board printout\n"
     "writes (the rows, then a blank line)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef game_getset[] = {
    {"dim", game_get_dim, nullptr, "The side of the board.", nullptr},
    {"player", game_get_player, nullptr, "The player to move, 0 to 3.", nullptr},
    {"history", game_get_history, nullptr, "The moves played so far, as a new list of (player, tile) pairs.",
     nullptr},
    {"finished", game_get_finished, nullptr,
     "Four flags by player: set once the turn reached the player with no valid placement.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot game_slots[] = {
    {Py_tp_doc, const_cast<char*>("Game(dim=20)\n--\n\n"
                                  "A position of the four-player game on a board of side dim (4 to 20),\n"
                                  "player 0 to move. A move is one tile, row * dim + column; a piece is\n"
                                  "laid over consecutive moves of the same player.")},
    {Py_tp_new, reinterpret_cast<void*>(game_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(game_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(game_repr)},
    {Py_tp_str, reinterpret_cast<void*>(game_board_text)},
    {Py_tp_methods, game_methods},
    {Py_tp_getset, game_getset},
    {0, nullptr},
};

PyType_Spec game_type_def = {
    .name = "vantri.Game",
    .basicsize = sizeof(GameObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = game_slots,
};

// --- module functions ---

PyObject* replay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kNames = {"moves", "dim", "channels_last", "encoding"};
  std::array<PyObject*, 4> a{};
  if (!bind_arguments("replay", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  unsigned dim = 0;
  bool channels_last = false;
  std::uint32_t version = 0;
  unsigned channels = 0;
  if (!read_dim(a[1], dim) || !read_flag(a[2], channels_last) || !read_encoding(a[3], dim, version, channels)) {
    return nullptr;
  }
  PyRef moves = read_moves(a[0]);
  if (!moves) return nullptr;
  return guarded([&]() -> PyObject* {
    const Py_ssize_t n = PyTuple_GET_SIZE(moves.get());
    const auto s = plane_shape(dim, channels, channels_last);
    PyRef array = new_bool_array({n, s[0], s[1], s[2]});
    if (!array) return nullptr;
    BufferView view;
    if (!view.acquire(array.get())) return nullptr;
    const std::size_t stride = std::size_t{channels} * dim * dim;
    if (view.size() != static_cast<Py_ssize_t>(stride) * n) {
      PyErr_SetString(PyExc_RuntimeError, "numpy array has an unexpected size");
      return nullptr;
    }
    vantri::Game game = vantri::Game::reset(dim);
    for (Py_ssize_t i = 0; i < n; ++i) {
      unsigned tile = 0;
      if (!read_move(PyTuple_GET_ITEM(moves.get(), i), i, game, tile)) return nullptr;
      const vantri::Planes planes = vantri::engine_planes(game, channels_last, version);
      std::memcpy(view.data() + static_cast<std::size_t>(i) * stride, planes.data.data(), stride);
      const vantri::Status status = game.apply(tile);
      if (!status.is_ok()) {
        PyErr_Format(PyExc_ValueError, "move %zd: %s", i, status.message().c_str());
        return nullptr;
      }
    }
    return array.release();
  }, raise_rules_error);
}

// One orientation as its rows, '#' a square and '.' an empty position of the
// bounding box.
PyRef grid_rows(const vantri::Grid& grid) {
  PyRef rows(PyTuple_New(static_cast<Py_ssize_t>(grid.size())));
  if (!rows) return rows;
  for (std::size_t r = 0; r < grid.size(); ++r) {
    std::string text;
    for (bool square : grid[r]) text.push_back(square ? '#' : '.');
    PyObject* row = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (row == nullptr) return PyRef();
    PyTuple_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(r), row);  // steals row
  }
  return rows;
}

// Orientations do not depend on the board side (only their cell offsets
// do), so the set of the largest side speaks for all.
PyObject* piece_table(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const vantri::PieceSet& set = vantri::PieceSet::for_dim(vantri::kMaxDim);
    PyRef table(PyTuple_New(vantri::kPieceKinds));
    if (!table) return nullptr;
    for (unsigned kind = 0; kind < vantri::kPieceKinds; ++kind) {
      const auto& variants = set[kind].variants;
      PyRef orientations(PyTuple_New(static_cast<Py_ssize_t>(variants.size())));
      if (!orientations) return nullptr;
      for (std::size_t v = 0; v < variants.size(); ++v) {
        PyRef rows = grid_rows(variants[v].shape);
        if (!rows) return nullptr;
        PyTuple_SET_ITEM(orientations.get(), static_cast<Py_ssize_t>(v), rows.release());
      }
      PyTuple_SET_ITEM(table.get(), static_cast<Py_ssize_t>(kind), orientations.release());
    }
    return table.release();
  }, raise_rules_error);
}

PyMethodDef module_methods[] = {
    {"piece_table", piece_table, METH_NOARGS,
     "piece_table()\n--\n\n"
     "The 21 piece kinds, kind 0 to 20: for each a tuple of its distinct\n"
     "orientations, the base orientation of the piece table first, then in the\n"
     "order the rules library numbers them. An orientation is a tuple of rows,\n"
     "top to bottom, '#' a square and '.' an empty position of its bounding box."},
    {"replay", as_cfunction<replay>(), METH_FASTCALL | METH_KEYWORDS,
     "replay(moves, dim=20, channels_last=False, encoding=ENGINE_ENCODING_VERSION)\n--\n\n"
     "The network inputs of every position of a recorded game.\n\n"
     "moves is an iterable of (player, tile) pairs, as in training records, or\n"
     "an integer array of two columns. Returns a numpy bool array of shape\n"
     "(len(moves), planes, dim, dim), or (len(moves), dim, dim, planes) when\n"
     "channels_last is true, whose entry i is Game.planes(encoding=encoding)\n"
     "of the position before move i.\n"
     "A move whose player is not the one to move, or whose tile is not legal,\n"
     "raises ValueError naming its index."},
    {nullptr, nullptr, 0, nullptr},
};

int core_exec(PyObject* module) {
  PyRef type(PyType_FromModuleAndSpec(module, &game_type_def, nullptr));
  if (!type) return -1;
  if (PyModule_AddObjectRef(module, "Game", type.get()) < 0) return -1;
  if (PyModule_AddIntConstant(module, "MIN_DIM", vantri::kMinDim) < 0) return -1;
  if (PyModule_AddIntConstant(module, "MAX_DIM", vantri::kMaxDim) < 0) return -1;
  // The encodings positions come in: Python reads their planes and versions
  // from here, not from a copy. The module's (Game.state, the module's
  // requests) and the batched engine's (Game.planes, replay, the engine's
  // rows: the networks' input), with its plane of the legal tiles.
  if (PyModule_AddIntConstant(module, "CHANNELS", vantri::kModuleEncoding.channels) < 0) return -1;
  if (PyModule_AddIntConstant(module, "ENCODING_VERSION", vantri::kModuleEncoding.version) < 0) return -1;
  if (PyModule_AddIntConstant(module, "ENGINE_CHANNELS", vantri::kEngineEncoding.channels) < 0) return -1;
  if (PyModule_AddIntConstant(module, "ENGINE_ENCODING_VERSION", vantri::kEngineEncoding.version) < 0) {
    return -1;
  }
  if (PyModule_AddIntConstant(module, "ENGINE_LEGAL_PLANE", vantri::kEngineLegalChannel) < 0) return -1;
  if (PyModule_AddIntConstant(module, "ENGINE_HAND_PLANE", vantri::kHandChannel) < 0) return -1;
  if (PyModule_AddIntConstant(module, "ENGINE_HAND_MIN_DIM", vantri::kHandMinDim) < 0) return -1;
  if (PyModule_AddIntConstant(module, "ENGINE_HAND_PLANE_BITS", vantri::kHandPlaneBits) < 0) return -1;
  PyRef encodings(PyDict_New());
  if (!encodings) return -1;
  for (const vantri::Encoding& e : vantri::kEngineEncodings) {
    PyRef key(PyLong_FromUnsignedLong(e.version));
    PyRef value(PyLong_FromUnsignedLong(e.channels));
    if (!key || !value || PyDict_SetItem(encodings.get(), key.get(), value.get()) < 0) return -1;
  }
  if (PyModule_AddObjectRef(module, "ENGINE_ENCODINGS", encodings.get()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_exec)},
    {0, nullptr},
};

PyModuleDef core_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vantri._core",
    .m_doc = "The game rules: positions, legal tiles, moves, scores and network encodings.",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&core_module); }
