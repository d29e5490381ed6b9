// vantri._engine: the batched self-play engine as seen from Python.
//
// One type, Engine, owns a search::BatchEngine. The package's SelfPlayBatch
// (vantri/engine/batch.py) checks every argument and reply before it reaches this
// type; what is checked here again is what memory safety needs (buffer
// formats and sizes). The search threads run with the interpreter lock
// released. Reference ownership: PyRef holds every new reference; a plain
// PyObject* is borrowed.

#include <Python.h>

#include <array>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "batch.h"
#include "boundary.h"
#include "compat.h"
#include "config_fields.h"
#include "error.h"
#include "game_record.h"
#include "gumbel.h"
#include "pybuild.h"
#include "pyref.h"
#include "record_tuple.h"

namespace {

using pycommon::PyRef;

// Binds a C++ batch search engine to a Python type whose object is both a driver and a read-only
// byte buffer. The constructor turns Python arguments into plain C++ values and starts the engine;
// a caller then reads the waiting rows through the buffer, passes one policy and value reply per
// row to evaluate, and collects finished, failed and analysed games between calls. A busy flag on
// the object, set while evaluate runs without the interpreter lock, makes the other methods, the
// properties and the buffer raise instead of reading an engine in motion. C++ exceptions become
// Python errors before they can cross into the interpreter. Separate module functions expose the
// Gumbel root arithmetic on ordinary sequences and need no engine.
static_assert(sizeof(search::GameSearch::Seats) == 4, "the seats of a game are read as 4 bytes");

// Turns the C++ exception in flight into a Python one, for pycommon::guarded.
// Arguments are checked before the engine sees them, so reaching this means a
// broken invariant (or no memory).
void raise_engine_error() noexcept {
  try {
    // Rethrows the exception being handled so that its type can be sorted below. This works only
    // inside a catch handler: with no exception in flight, a bare throw ends the process.
    throw;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come first; otherwise running
    // out of memory would be reported as a RuntimeError.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "search engine error: %s", e.what());
  } catch (...) {
    // The function is noexcept, so a thrown object of some other type must also be caught here or
    // the process would terminate.
    PyErr_SetString(PyExc_RuntimeError, "search engine error: unknown C++ exception");
  }
}

// Supplies raise_engine_error as the translator, so that a method body can be a lambda that either
// returns a new reference, returns null with the Python error set, or throws.
template <typename F>
PyObject* guarded(F&& body) noexcept {
  return pycommon::guarded(std::forward<F>(body), raise_engine_error);
}

// PyObject_HEAD must stay the first member: as_engine casts between the two pointer types and
// relies on both naming the same address.
struct EngineObject {
  PyObject_HEAD
  // Engaged from tp_new on; optional only because the engine is built after
  // the object's memory.
  std::optional<search::BatchEngine> engine;
  // True while evaluate runs with the lock released: a second call from
  // another thread, or a buffer taken meanwhile, must not touch the engine.
  bool busy;
};

EngineObject* as_engine(PyObject* self) { return reinterpret_cast<EngineObject*>(self); }

// A whole number in [0, most] from a Python int, or false with the error set.
bool read_whole(PyObject* obj, unsigned long long most, unsigned long long& out, const char* what) {
  // PyLong_AsUnsignedLongLong refuses negative numbers and objects that are not ints with its own
  // Python error, so only the upper bound is left to test here.
  out = PyLong_AsUnsignedLongLong(obj);
  // The failure value is also a valid input. A seed of 18446744073709551615 (2^64 - 1) converts to
  // the same bits as the error return, and only PyErr_Occurred tells the two apart.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (out > most) {
    PyErr_Format(PyExc_ValueError, "%s is out of range", what);
    return false;
  }
  return true;
}

// The starts of the games: `total` tuples (tiles, sims, analyse, seed or
// None), every prefix replayed here so that the engine only meets legal
// ones; false with the error set.
bool read_starts(PyObject* obj, unsigned long long total, unsigned dim, std::vector<search::Start>& out) {
  // PySequence_Fast gives back a list or tuple, and the entries fetched from it below are
  // borrowed, so seq has to live as long as the loop uses them.
  PyRef seq(PySequence_Fast(obj, "starts must be a sequence"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Starts are matched to games by position, so the count must agree exactly. With total 3, two
  // entries or four are both refused, and the check comes before anything is allocated for them.
  if (static_cast<unsigned long long>(n) != total) {
    PyErr_SetString(PyExc_ValueError, "starts must hold one entry for every game");
    return false;
  }
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* entry = PySequence_Fast_GET_ITEM(seq.get(), k);
    PyObject *tiles_obj = nullptr, *seed_obj = nullptr;
    unsigned sims = 0;
    int analyse = 0;
    // PyArg_ParseTuple demands a real tuple, hence the type test in front of it. The p code takes
    // the truth value of any object, so analyse may be given as a bool or as a number.
    if (!PyTuple_Check(entry) || !PyArg_ParseTuple(entry, "OIpO", &tiles_obj, &sims, &analyse, &seed_obj)) {
      // A failed parse has already set its own error, which says more than this one; the message
      // here serves the case where the entry was not a tuple at all.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a start must be a tuple (tiles, sims, analyse, seed)");
      return false;
    }
    search::Start& start = out[static_cast<std::size_t>(k)];
    start.sims = sims;
    start.analyse = analyse != 0;
    // With None the seed member keeps the state resize gave it, so a game without a seed stays
    // distinguishable from one whose seed is 0.
    if (seed_obj != Py_None) {
      unsigned long long seed = 0;
      if (!read_whole(seed_obj, ~0ull, seed, "a start's seed")) return false;
      start.seed = seed;
    }
    PyRef tiles(PySequence_Fast(tiles_obj, "a start's tiles must be a sequence"));
    if (!tiles) return false;
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(tiles.get());
    start.moves.reserve(static_cast<std::size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
      unsigned long long tile = 0;
      // The bound is tested on the full 64-bit number, before the cast to 16 bits below, so a
      // large value is refused and not wrapped into some other tile. Whether the tile fits this
      // board is left to start_error.
      if (!read_whole(PySequence_Fast_GET_ITEM(tiles.get(), i), vantri::kMaxCells - 1, tile, "a start's tile")) {
        return false;
      }
      start.moves.push_back(static_cast<std::uint16_t>(tile));
    }
    // An empty message means that the moves were accepted for a board of this side. The side must
    // therefore have been range-checked by the caller, as engine_new does.
    const std::string error = search::start_error(dim, start.moves);
    if (!error.empty()) {
      // The game is named by its position in starts, counted from 0, not by any number given for
      // it in the numbers argument.
      PyErr_Format(PyExc_ValueError, "start of game %zd: %s", k, error.c_str());
      return false;
    }
  }
  return true;
}

// Everything is parsed and checked before the object is allocated, so the early returns have only
// local C++ values to drop. The engine is built last, and its constructor receives no Python
// objects.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The names must stay in the order of the format string and of the output pointers, and end with
  // a null entry.
  static const char* names[] = {"config", "games", "total", "threads", "seed", "seats", "numbers", "starts", nullptr};
  PyObject* config_obj = nullptr;
  unsigned games = 0;
  unsigned long long total = 0;
  unsigned threads = 0;
  unsigned long long seed = 0;
  PyObject* seats_obj = nullptr;
  PyObject* numbers_obj = nullptr;
  PyObject* starts_obj = nullptr;
  // The bar in the format makes seats, numbers and starts optional. An omitted one leaves its
  // pointer null while an explicit None does not, which is why each is tested for both.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OIKIK|OOO", const_cast<char**>(names), &config_obj,
                                   &games, &total, &threads, &seed, &seats_obj, &numbers_obj, &starts_obj)) {
    return nullptr;
  }
  // Read by field name, as the module reads it: a field that is missing or
  // does not convert raises the reader's error naming it. reps is read with
  // the rest and plays no part here: the engine's positions are always
  // channel-first.
  search::Config config;
  if (pycommon::read_config(config_obj, config) != pycommon::ConfigRead::kOk) return nullptr;
  // Then the fields of this engine alone (forced moves, playout caps), by the
  // same reader.
  if (pycommon::read_config(config_obj, config, search::kEngineFields) != pycommon::ConfigRead::kOk) {
    return nullptr;
  }
  // Arena games: the network of every seat of every game, 4 bytes a game.
  std::vector<search::GameSearch::Seats> seats;
  if (seats_obj != nullptr && seats_obj != Py_None) {
    Py_buffer view{};
    if (PyObject_GetBuffer(seats_obj, &view, PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    // Only byte-sized items are taken, so a caller passes a byte view of the data. For 3 games the
    // buffer must be 12 bytes long, 4 for each game in order.
    const bool fits = view.itemsize == 1 && static_cast<unsigned long long>(view.len) == total * 4ull;
    if (fits) {
      seats.resize(total);
      // The copy lets the buffer be released at once and the engine keep its own seats. It fills
      // the vector exactly because the assertion near the top fixes a game's seats at 4 bytes.
      std::memcpy(seats.data(), view.buf, static_cast<std::size_t>(view.len));
    }
    // Released on both paths, before the error is raised, so that a buffer of the wrong size is
    // not left locked.
    PyBuffer_Release(&view);
    if (!fits) {
      PyErr_SetString(PyExc_ValueError, "seats must hold 4 bytes for every game");
      return nullptr;
    }
  }
  // The games to play by number, 8 bytes (native uint64) a game.
  std::vector<std::uint64_t> numbers;
  if (numbers_obj != nullptr && numbers_obj != Py_None) {
    Py_buffer view{};
    if (PyObject_GetBuffer(numbers_obj, &view, PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    // The byte length alone decides: 3 games need 24 bytes. An array of uint64 has an item size of
    // 8 and is refused unless it is first viewed as bytes.
    const bool fits = view.itemsize == 1 && static_cast<unsigned long long>(view.len) == total * 8ull;
    if (fits) {
      numbers.resize(total);
      // A raw copy keeps the machine's byte order, and copying into the vector avoids asking that
      // the source buffer be aligned for 64-bit reads.
      std::memcpy(numbers.data(), view.buf, static_cast<std::size_t>(view.len));
    }
    PyBuffer_Release(&view);
    if (!fits) {
      PyErr_SetString(PyExc_ValueError, "numbers must hold 8 bytes for every game");
      return nullptr;
    }
  }
  // These limits come before the starts are read, because read_starts replays every prefix on a
  // board of config.dim.
  if (config.dim < vantri::kMinDim || config.dim > vantri::kMaxDim || games < 1 || threads < 1) {
    PyErr_SetString(PyExc_ValueError, "dim, games or threads out of range");
    return nullptr;
  }
  // The encoding must be known before its smallest board side is asked for in the next check.
  if (vantri::engine_encoding(config.encoding) == nullptr) {
    PyErr_Format(PyExc_ValueError, "unknown input encoding %u", static_cast<unsigned>(config.encoding));
    return nullptr;
  }
  if (config.dim < vantri::encoding_min_dim(config.encoding)) {
    PyErr_Format(PyExc_ValueError, "input encoding %u needs a side of at least %u", static_cast<unsigned>(config.encoding),
                 vantri::encoding_min_dim(config.encoding));
    return nullptr;
  }
  if (config.eval_cache > search::kMaxEvalCache) {
    PyErr_Format(PyExc_ValueError, "eval_cache must be at most %u, not %u", search::kMaxEvalCache,
                 static_cast<unsigned>(config.eval_cache));
    return nullptr;
  }
  std::vector<search::Start> starts;
  // read_starts grows vectors outside guarded, so running out of memory is caught here and turned
  // into MemoryError.
  try {
    if (starts_obj != nullptr && starts_obj != Py_None && !read_starts(starts_obj, total, config.dim, starts)) {
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // From here on the object belongs to obj. Each failure below drops that reference, which runs
  // engine_dealloc on whatever has been built so far.
  PyRef obj(type->tp_alloc(type, 0));
  if (!obj) return nullptr;
  EngineObject* self = as_engine(obj.get());
  // tp_alloc returns raw zeroed memory, not C++ objects. Placement new starts the optional's life,
  // so that engine_dealloc may run its destructor even if the engine itself is never built.
  new (&self->engine) std::optional<search::BatchEngine>();
  self->busy = false;
  return guarded([&]() -> PyObject* {
    // If this construction throws, the optional stays empty, guarded sets the Python error, and
    // obj releases the half-made object on return.
    self->engine.emplace(config, games, total, threads, seed, std::move(seats), std::move(numbers),
                         std::move(starts));
    // Ownership passes to the caller only after the engine exists; until then obj would have freed
    // the object.
    return obj.release();
  });
}

void engine_dealloc(PyObject* self) {
  // The type is read first because self is freed before the type's reference is dropped. Each
  // instance of a heap type owns a reference to its type, taken by tp_alloc, and the DECREF below
  // gives it back.
  PyTypeObject* type = Py_TYPE(self);
  as_engine(self)->engine.~optional();  // joins the search threads
  type->tp_free(self);
  Py_DECREF(type);
}

// The flag is read here and written in engine_evaluate with the interpreter lock held, so a plain
// bool is enough. The check must come before any access to the engine.
bool check_idle(EngineObject* self) {
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the engine is evaluating in another thread");
    return false;
  }
  return true;
}

// The current rows as a read-only byte buffer (one bool per byte).
int engine_getbuffer(PyObject* obj, Py_buffer* view, int flags) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) {
    // The buffer protocol requires a failing exporter to leave view->obj null, so that the caller
    // does not release a view it never got.
    view->obj = nullptr;
    return -1;
  }
  // The flags are a bit set and a request may combine several, so the writable bits are masked out
  // and compared.
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "the positions are read-only");
    view->obj = nullptr;
    return -1;
  }
  const search::BatchEngine& e = *self->engine;
  // The view points straight at the engine's own rows and copies nothing. PyBuffer_FillInfo takes
  // a reference to obj, which keeps the engine alive while the view exists. The const_cast is
  // there only because Py_buffer has no const pointer; the 1 marks the view read-only.
  return PyBuffer_FillInfo(view, obj, const_cast<std::uint8_t*>(e.positions()),
                           static_cast<Py_ssize_t>(e.rows() * e.row_bytes()), 1, flags);
}

// A C-contiguous float32 buffer of exactly `count` items, or false with the
// error set.
bool float_buffer(PyObject* obj, const char* what, std::size_t count, Py_buffer& view) {
  // On success the caller owns the view and must release it; on false nothing is left held.
  // PyBUF_FORMAT is needed because without it an exporter may leave the format null.
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
  // A size of 4 alone would let int32 through, so the format is compared too. Big-endian data (>f)
  // matches none of the accepted spellings and is refused.
  const bool is_float32 = view.itemsize == 4 && view.format != nullptr &&
                          (std::strcmp(view.format, "f") == 0 || std::strcmp(view.format, "<f") == 0 ||
                           std::strcmp(view.format, "=f") == 0);
  // The length is in bytes. For 2 rows and a policy width of 100, count is 200 and the buffer must
  // be 800 bytes; a shorter one would let the engine read past its end.
  if (!is_float32 || static_cast<std::size_t>(view.len) != count * 4) {
    PyErr_Format(PyExc_ValueError, "%s must hold %zu float32 values", what, count);
    PyBuffer_Release(&view);
    return false;
  }
  return true;
}

// Both buffers are taken and measured with the lock held, the search runs without it, and the
// outcome is turned into a Python result once the lock is back. The buffers stay held throughout,
// so their owners cannot free or resize the memory in the meantime.
PyObject* engine_evaluate(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  EngineObject* self = as_engine(obj);
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "evaluate(policy, values) takes two arguments");
    return nullptr;
  }
  // Must precede the size checks below, since rows() may change while another thread is
  // evaluating.
  if (!check_idle(self)) return nullptr;
  search::BatchEngine& e = *self->engine;
  Py_buffer policy{};
  if (!float_buffer(args[0], "policy", e.rows() * e.policy_width(), policy)) return nullptr;
  Py_buffer values{};
  if (!float_buffer(args[1], "values", e.rows() * search::BatchEngine::kPlayers, values)) {
    // The policy buffer is already held at this point and has no destructor to let it go.
    PyBuffer_Release(&policy);
    return nullptr;
  }
  // The Python error functions may not be called without the lock, so a failure is noted in these
  // two C++ variables and raised afterwards.
  std::optional<std::string> error;
  bool no_memory = false;
  // Set before the lock is released and cleared after it is taken back, so no other thread can run
  // Python code in between and find the engine apparently idle.
  self->busy = true;
  Py_BEGIN_ALLOW_THREADS
  try {
    // The byte lengths are divided by 4 to give the spans their float counts. No exception may
    // leave this block, because it would skip the step that takes the lock back.
    e.evaluate({static_cast<const float*>(policy.buf), static_cast<std::size_t>(policy.len) / 4},
               {static_cast<const float*>(values.buf), static_cast<std::size_t>(values.len) / 4});
  } catch (const std::bad_alloc&) {
    no_memory = true;
  } catch (const std::exception& ex) {
    error = ex.what();
  } catch (...) {
    error = "unknown C++ exception";
  }
  // The lock is held again from here, which the buffer releases and the error calls below depend
  // on.
  Py_END_ALLOW_THREADS
  self->busy = false;
  PyBuffer_Release(&values);
  PyBuffer_Release(&policy);
  if (no_memory) return PyErr_NoMemory();
  if (error) {
    PyErr_Format(PyExc_RuntimeError, "search engine error: %s", error->c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// One column of a record as a flat memoryview of the given struct format
// (numpy reads the format), or null with the error set.
template <typename T>
PyRef column_view(const T* data, std::size_t count, const char* format) {
  // The values are copied into a bytes object, so the column outlives the C++ vector it came from.
  // The memoryview refers to the bytes and the cast view keeps them alive in turn, so the local
  // references can go.
  PyRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                        static_cast<Py_ssize_t>(count * sizeof(T))));
  if (!bytes) return PyRef();
  PyRef view(PyMemoryView_FromObject(bytes.get()));
  if (!view) return PyRef();
  // The cast regroups the same bytes by item: 6 bytes read as h become 3 int16 values. The format
  // must therefore match the size and kind of T.
  return PyRef(PyObject_CallMethod(view.get(), "cast", "s", format));
}

// The struct format of a column's element type, as numpy reads it.
template <typename T>
inline constexpr bool kNoFormat = false;
template <typename T>
constexpr const char* struct_format() {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "B";
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return "h";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "i";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "q";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f";
  } else {
    // The condition depends on T, so it is evaluated only when this branch is instantiated. A
    // plain false could stop the build even for the supported types.
    static_assert(kNoFormat<T>, "a record column of this element type has no struct format here");
    return "";
  }
}

// Tells move_column whether a member has to be flattened. The general case says no, and the
// specialisation below says yes for std::array.
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// One per-move column (search::kMoveColumns): the member of every move
// record, laid end to end (an array member's entries in order, so that a
// column of width w is w values a move).
template <auto Member>
PyRef move_column(search::MoveColumn<Member>, std::span<const search::MoveRecord> moves) {
  using Field = std::remove_cvref_t<decltype(std::declval<const search::MoveRecord&>().*Member)>;
  // An array member of 4 entries over 2 moves gives 8 values: the four of move 0, then the four of
  // move 1. Entry j of move i is found at 4 * i + j.
  if constexpr (IsArray<Field>::value) {
    std::vector<typename Field::value_type> flat;
    flat.reserve(moves.size() * std::tuple_size_v<Field>);
    for (const search::MoveRecord& m : moves) flat.insert(flat.end(), (m.*Member).begin(), (m.*Member).end());
    return column_view(flat.data(), flat.size(), struct_format<typename Field::value_type>());
  } else {
    // A scalar member gives one value a move. The copy is needed because the members lie apart
    // inside the move records, while column_view wants one contiguous run.
    std::vector<Field> flat;
    flat.reserve(moves.size());
    for (const search::MoveRecord& m : moves) flat.push_back(m.*Member);
    return column_view(flat.data(), flat.size(), struct_format<Field>());
  }
}

// A finished game as {column key: flat memoryview}, the keys those of the
// record's COLUMNS (vantri/records/columns.py), which gives their dtypes and
// widths: moves (player, tile) pairs, policy_offsets, policy_tiles,
// policy_probs, then every per-move column of search::kMoveColumns, then
// payoffs.
PyRef record_columns(const search::FinishedGame& game) {
  const search::GameRecord r = search::record_of(game.game, game.moves);
  PyRef out(PyDict_New());
  if (!out) return PyRef();
  // The dictionary takes its own reference to the value and the PyRef drops the other on return. A
  // null value means that building the column failed with the error already set, and it is passed
  // on as false.
  const auto put = [&](const char* key, PyRef value) {
    return value && PyDict_SetItemString(out.get(), key, value.get()) == 0;
  };
  // The chain stops at the first column that fails, so no further column is built with a Python
  // error pending. The fold over kMoveColumns behaves the same way, and a column added to that
  // tuple appears here without further change.
  const bool ok = put("moves", column_view(r.moves.data(), r.moves.size(), "h")) &&
                  put("policy_offsets", column_view(r.policy_offsets.data(), r.policy_offsets.size(), "q")) &&
                  put("policy_tiles", column_view(r.policy_tiles.data(), r.policy_tiles.size(), "h")) &&
                  put("policy_probs", column_view(r.policy_probs.data(), r.policy_probs.size(), "f")) &&
                  std::apply(
                      [&](const auto&... c) { return (put(c.key, move_column(c, game.moves)) && ...); },
                      search::kMoveColumns) &&
                  put("payoffs", column_view(r.payoffs.data(), r.payoffs.size(), "f"));
  if (!ok) return PyRef();
  return out;
}

// The module's record tuple of a finished game.
PyRef module_tuple(const search::FinishedGame& game) {
  return pycommon::record_tuple(search::record_of(game.game, game.moves));
}

// The games ended since the last call, each as (index, form(game)).
template <typename Form>
PyObject* take_finished(PyObject* obj, Form&& form) {
  // Shared by the two forms of finished games; form turns one game into a new reference or null
  // with the error set. Both forms drain the same engine list, so a game handed out by one is not
  // offered again by the other.
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<search::FinishedGame> games = self->engine->take_finished();
    PyRef out(PyList_New(static_cast<Py_ssize_t>(games.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < games.size(); ++i) {
      PyRef record = form(games[i]);
      if (!record) return nullptr;
      PyRef item = pycommon::tuple_of({PyLong_FromUnsignedLongLong(games[i].index), record.release()});
      if (!item) return nullptr;
      // PyList_SET_ITEM takes over the reference, hence the release. If a later game fails,
      // dropping the partly filled list is allowed, since its unfilled slots are null.
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return out.release();
  });
}

// [(index, {column key: values}), ...]: the record arrays (record_columns).
PyObject* engine_finished(PyObject* obj, PyObject*) { return take_finished(obj, record_columns); }

// [(index, (moves, policies, payoff)), ...]: the module's record tuple, for
// callers that still read that form.
PyObject* engine_finished_records(PyObject* obj, PyObject*) { return take_finished(obj, module_tuple); }

// make must return a new reference, which the list takes over, or null with the error set, which
// abandons the whole list.
template <typename T, typename Make>
PyRef list_of(const std::vector<T>& v, Make&& make) {
  PyRef out(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!out) return PyRef();
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* x = make(v[i]);
    if (x == nullptr) return PyRef();
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), x);
  }
  return out;
}

// [(index, reason), ...] of the games that failed since the last call.
PyObject* engine_failed(PyObject* obj, PyObject*) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  return guarded([&]() -> PyObject* {
    return list_of(self->engine->take_failed(), [](const search::FailedGame& g) -> PyObject* {
      // With "replace", bytes of the reason that are not valid UTF-8 become replacement
      // characters, so an odd message cannot make the report of a failure fail itself.
      return pycommon::tuple_of({PyLong_FromUnsignedLongLong(g.index),
                                 PyUnicode_DecodeUTF8(g.reason.data(), static_cast<Py_ssize_t>(g.reason.size()), "replace")})
          .release();
    }).release();
  });
}

// Widening is exact, so Python shows the float's true value: 0.1f arrives as 0.10000000149011612.
PyObject* float_object(float f) { return PyFloat_FromDouble(static_cast<double>(f)); }
// A signed 64-bit parameter holds every int32 and every uint32, so tiles and visit counts can
// share this helper without wrapping.
PyObject* int_object(std::int64_t n) { return PyLong_FromLongLong(n); }

// One analysed position's report as a dict of plain lists.
PyRef report_dict(const search::RootReport& r) {
  PyRef out(PyDict_New());
  if (!out) return PyRef();
  const auto put = [&](const char* key, PyRef value) {
    return value && PyDict_SetItemString(out.get(), key, value.get()) == 0;
  };
  // list_of accepts only a vector, so the values are copied into one first.
  const std::vector<float> values(r.values.begin(), r.values.end());
  // As in record_columns, the first failing entry ends the chain with its error set. The tiles,
  // priors, visits and q lists are separate, so a reader pairs them by position.
  const bool ok = put("player", PyRef(PyLong_FromUnsignedLong(r.player))) &&
                  put("tiles", list_of(r.tiles, [](std::int32_t t) { return int_object(t); })) &&
                  put("priors", list_of(r.priors, float_object)) &&
                  put("visits", list_of(r.visits, [](std::uint32_t n) { return int_object(n); })) &&
                  put("q", list_of(r.q, float_object)) && put("values", list_of(values, float_object)) &&
                  put("best", PyRef(int_object(r.best))) &&
                  put("pv", list_of(r.pv, [](std::int32_t t) { return int_object(t); }));
  if (!ok) return PyRef();
  return out;
}

// [(index, report), ...] of the positions analysed since the last call.
PyObject* engine_analysed(PyObject* obj, PyObject*) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  return guarded([&]() -> PyObject* {
    return list_of(self->engine->take_analysed(), [](const search::AnalysedPosition& a) -> PyObject* {
      PyRef report = report_dict(a.report);
      // Checked before the tuple is built, so that an error raised in report_dict is returned as
      // it stands.
      if (!report) return nullptr;
      return pycommon::tuple_of({PyLong_FromUnsignedLongLong(a.index), report.release()}).release();
    }).release();
  });
}

// The game index of every row.
PyObject* engine_row_games(PyObject* obj, PyObject*) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  return guarded([&]() -> PyObject* {
    // The engine returns the indices by value, so the list is built from a copy. Entry i belongs
    // to row i of the buffer and so to reply i of the next evaluate.
    const std::vector<std::uint64_t> games = self->engine->row_games();
    PyRef out(PyList_New(static_cast<Py_ssize_t>(games.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < games.size(); ++i) {
      PyObject* n = PyLong_FromUnsignedLongLong(games[i]);
      if (n == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), n);
    }
    return out.release();
  });
}

PyObject* engine_stop_starting(PyObject* obj, PyObject*) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  // Subject to the same idle check as the readers, because it changes the engine's state; a call
  // made during evaluate raises and has to be repeated.
  self->engine->stop_starting();
  Py_RETURN_NONE;
}

// The network of every row, one byte each.
PyObject* engine_row_networks(PyObject* obj, PyObject*) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  return guarded([&]() -> PyObject* {
    const std::vector<std::uint8_t> nets = self->engine->row_networks();
    // PyBytes_FromStringAndSize copies the bytes, so the local vector may end with this call.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(nets.data()),
                                     static_cast<Py_ssize_t>(nets.size()));
  });
}

PyObject* engine_tree_nodes(PyObject* obj, PyObject*) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  return PyLong_FromSize_t(self->engine->tree_nodes());
}

PyObject* engine_tree_bytes(PyObject* obj, PyObject*) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  return PyLong_FromSize_t(self->engine->tree_bytes());
}

// Common path of the properties below. Reading even a plain number such as rows raises
// RuntimeError while another thread evaluates, so a monitoring thread must expect that.
template <typename F>
PyObject* counter(PyObject* obj, F&& f) {
  EngineObject* self = as_engine(obj);
  if (!check_idle(self)) return nullptr;
  return f(*self->engine);
}

PyObject* get_rows(PyObject* o, void*) {
  return counter(o, [](const search::BatchEngine& e) { return PyLong_FromSize_t(e.rows()); });
}
PyObject* get_done(PyObject* o, void*) {
  return counter(o, [](const search::BatchEngine& e) { return PyBool_FromLong(e.done() ? 1 : 0); });
}
PyObject* get_total(PyObject* o, void*) {
  return counter(o, [](const search::BatchEngine& e) { return PyLong_FromUnsignedLongLong(e.total()); });
}
PyObject* get_started(PyObject* o, void*) {
  return counter(o, [](const search::BatchEngine& e) { return PyLong_FromUnsignedLongLong(e.started()); });
}
PyObject* get_simulations(PyObject* o, void*) {
  return counter(o, [](const search::BatchEngine& e) { return PyLong_FromUnsignedLongLong(e.simulations()); });
}
PyObject* get_evaluations(PyObject* o, void*) {
  return counter(o, [](const search::BatchEngine& e) { return PyLong_FromUnsignedLongLong(e.evaluations()); });
}
PyObject* get_cached(PyObject* o, void*) {
  return counter(o, [](const search::BatchEngine& e) { return PyLong_FromUnsignedLongLong(e.cached()); });
}

// METH_FASTCALL passes the arguments as a C array with a count, which is why engine_evaluate
// checks the count itself and why its function pointer needs an adapter. The METH_NOARGS entries
// ignore their second parameter.
PyMethodDef engine_methods[] = {
    {"evaluate", pycommon::as_cfunction<engine_evaluate>(), METH_FASTCALL,
     "evaluate(policy, values): one reply per row; advances every game to its next position."},
    {"finished", engine_finished, METH_NOARGS, "finished() -> [(index, {record column: values}), ...]"},
    {"finished_records", engine_finished_records, METH_NOARGS,
     "finished_records() -> [(index, (moves, policies, payoff)), ...]"},
    {"failed", engine_failed, METH_NOARGS, "failed() -> [(index, reason), ...]"},
    {"analysed", engine_analysed, METH_NOARGS,
     "analysed() -> [(index, {player, tiles, priors, visits, q, values, best, pv}), ...]"},
    {"row_games", engine_row_games, METH_NOARGS, "row_games() -> the game index of every row"},
    {"row_networks", engine_row_networks, METH_NOARGS, "row_networks() -> bytes: the network of every row"},
    {"stop_starting", engine_stop_starting, METH_NOARGS, "stop_starting(): no further game starts"},
    {"tree_nodes", engine_tree_nodes, METH_NOARGS, "tree_nodes() -> nodes of every live tree"},
    {"tree_bytes", engine_tree_bytes, METH_NOARGS,
     "tree_bytes() -> bytes of every live tree, with the copies of the game it keeps"},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, so assigning to one of these attributes raises
// AttributeError.
PyGetSetDef engine_getset[] = {
    {"rows", get_rows, nullptr, "rows waiting for an evaluation", nullptr},
    {"done", get_done, nullptr, "True when every game has ended", nullptr},
    {"started", get_started, nullptr, "games started so far", nullptr},
    {"total", get_total, nullptr, "games to play in all", nullptr},
    {"simulations", get_simulations, nullptr, "simulations backed up so far", nullptr},
    {"evaluations", get_evaluations, nullptr, "positions evaluated so far", nullptr},
    {"cached", get_cached, nullptr, "positions answered from a game's cache of replies so far", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No init slot is given: all set-up happens in engine_new, so calling __init__ again cannot
// replace a running engine. The part of the doc string before the -- line is what CPython exposes
// as the text signature.
PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("Engine(config, games, total, threads, seed, seats=None, numbers=None, starts=None)\n--\n\n"
                                  "The batched search engine behind vantri.SelfPlayBatch.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(engine_getbuffer)},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass Engine. Garbage collection is not
// requested either, since the object's own fields hold no Python references that could form a
// cycle.
PyType_Spec engine_type_def = {
    .name = "vantri._engine.Engine",
    .basicsize = sizeof(EngineObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = engine_slots,
};

// --- the Gumbel root procedure's pure functions (search/src/gumbel.h), for
// tests that hold them to an independent implementation ---

// A sequence of numbers into `out`, or false with the error set.
bool read_doubles(PyObject* obj, std::vector<double>& out) {
  PyRef seq(PySequence_Fast(obj, "expected a sequence of numbers"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double x = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
    // -1.0 is both a legitimate element and the error return, so the error indicator is consulted
    // before the value is refused.
    if (x == -1.0 && PyErr_Occurred()) return false;
    out[static_cast<std::size_t>(i)] = x;
  }
  return true;
}

// A sequence of whole numbers up to `most` into `out`, or false with the
// error set.
template <typename T>
bool read_counts(PyObject* obj, std::vector<T>& out, unsigned long long most) {
  PyRef seq(PySequence_Fast(obj, "expected a sequence of whole numbers"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned long long x = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // Guards the narrowing below. With a limit of 4294967295, an input of 4294967296 raises
    // OverflowError; cast to 32 bits it would silently become 0.
    if (x > most) {
      PyErr_SetString(PyExc_OverflowError, "a count is out of range");
      return false;
    }
    out[static_cast<std::size_t>(i)] = static_cast<T>(x);
  }
  return true;
}

PyObject* double_list(const std::vector<double>& v) {
  PyRef out(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* x = PyFloat_FromDouble(v[i]);
    if (x == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), x);
  }
  return out.release();
}

// Works for each unsigned element type used here, since every one of them widens to unsigned long
// long without loss.
template <typename T>
PyObject* count_list(const std::vector<T>& v) {
  PyRef out(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* x = PyLong_FromUnsignedLongLong(v[i]);
    if (x == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), x);
  }
  return out.release();
}

// kNone is the C++ marker for no child. It is turned into None here, so that Python never receives
// it as though it were an index.
PyObject* index_or_none(std::size_t i) {
  if (i == search::gumbel::kNone) Py_RETURN_NONE;
  return PyLong_FromSize_t(i);
}

// The logits set the number of children and the other sequences must match it, because the arrays
// are parallel: entry i of each describes child i. Empty sequences of equal length pass.
bool check_sizes(std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (std::size_t k : sizes) {
    if (k != n) {
      PyErr_SetString(PyExc_ValueError, "the per-child sequences differ in length");
      return false;
    }
  }
  return true;
}

// Considered children must be indices of children.
bool check_indices(const std::vector<std::size_t>& indices, std::size_t n) {
  for (std::size_t i : indices) {
    // With 3 children the indices 0 to 2 pass and 3 is refused. An empty list passes, and with no
    // children any index at all is refused.
    if (i >= n) {
      PyErr_SetString(PyExc_ValueError, "a considered index is not a child's");
      return false;
    }
  }
  return true;
}

constexpr unsigned long long kU32 = 0xFFFFFFFFull;

PyObject* py_gumbel_schedule(PyObject*, PyObject* args) {
  unsigned m = 0, sims = 0;
  if (!PyArg_ParseTuple(args, "II", &m, &sims)) return nullptr;
  return guarded([&]() -> PyObject* { return count_list(search::gumbel::schedule(m, sims)); });
}

PyObject* py_gumbel_sigma(PyObject*, PyObject* args) {
  PyObject *logits_obj, *visits_obj, *q_obj;
  double value, c_visit, c_scale;
  if (!PyArg_ParseTuple(args, "OOOddd", &logits_obj, &visits_obj, &q_obj, &value, &c_visit, &c_scale)) return nullptr;
  std::vector<double> logits, q;
  std::vector<std::uint32_t> visits;
  // The reads run from left to right and stop at the first failure, so the error reported is that
  // of the first bad argument; the lengths are compared only once all three have been read.
  if (!read_doubles(logits_obj, logits) || !read_counts(visits_obj, visits, kU32) || !read_doubles(q_obj, q) ||
      !check_sizes(logits.size(), {visits.size(), q.size()})) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    return double_list(search::gumbel::sigma(logits, visits, q, value, c_visit, c_scale));
  });
}

PyObject* py_gumbel_considered(PyObject*, PyObject* args) {
  PyObject *logits_obj, *gumbels_obj;
  Py_ssize_t m = 0;
  if (!PyArg_ParseTuple(args, "OOn", &logits_obj, &gumbels_obj, &m)) return nullptr;
  std::vector<double> logits, gumbels;
  if (!read_doubles(logits_obj, logits) || !read_doubles(gumbels_obj, gumbels) ||
      !check_sizes(logits.size(), {gumbels.size()})) {
    return nullptr;
  }
  // m is parsed as a signed number so that this test can work. Cast straight to size_t, -1 would
  // become the largest possible count.
  if (m < 0) {
    PyErr_SetString(PyExc_ValueError, "m must not be negative");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    return count_list(search::gumbel::considered(logits, gumbels, static_cast<std::size_t>(m)));
  });
}

// (considered, logits, gumbels, sigma, fresh) of next and choice, read and
// checked; false with the error set.
struct RootArrays {
  std::vector<std::size_t> considered;
  std::vector<double> logits, gumbels, sigma;
  std::vector<std::uint32_t> fresh;
  bool read(PyObject* c, PyObject* l, PyObject* g, PyObject* s, PyObject* f) {
    // The limit for considered is 2^63 - 1, which only keeps the conversion in range. The bound
    // that matters is the number of children, and check_indices applies it last, once the logits
    // have been read.
    return read_counts(c, considered, ~0ull >> 1) && read_doubles(l, logits) && read_doubles(g, gumbels) &&
           read_doubles(s, sigma) && read_counts(f, fresh, kU32) &&
           check_sizes(logits.size(), {gumbels.size(), sigma.size(), fresh.size()}) &&
           check_indices(considered, logits.size());
  }
};

PyObject* py_gumbel_next(PyObject*, PyObject* args) {
  PyObject *c, *l, *g, *s, *f;
  unsigned target = 0;
  if (!PyArg_ParseTuple(args, "OOOOOI", &c, &l, &g, &s, &f, &target)) return nullptr;
  RootArrays a;
  // The arrays must have passed read before they go to the C++ function, which receives the
  // considered indices together with the per-child arrays they refer to.
  if (!a.read(c, l, g, s, f)) return nullptr;
  return index_or_none(search::gumbel::next_child(a.considered, a.logits, a.gumbels, a.sigma, a.fresh, target));
}

PyObject* py_gumbel_choice(PyObject*, PyObject* args) {
  PyObject *c, *l, *g, *s, *f;
  if (!PyArg_ParseTuple(args, "OOOOO", &c, &l, &g, &s, &f)) return nullptr;
  RootArrays a;
  if (!a.read(c, l, g, s, f)) return nullptr;
  return index_or_none(search::gumbel::choice(a.considered, a.logits, a.gumbels, a.sigma, a.fresh));
}

PyObject* py_gumbel_policy(PyObject*, PyObject* args) {
  PyObject *logits_obj, *sigma_obj;
  if (!PyArg_ParseTuple(args, "OO", &logits_obj, &sigma_obj)) return nullptr;
  std::vector<double> logits, sigma;
  // The two sequences are read in full and matched in length first, since the result adds them
  // child by child.
  if (!read_doubles(logits_obj, logits) || !read_doubles(sigma_obj, sigma) ||
      !check_sizes(logits.size(), {sigma.size()})) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* { return double_list(search::gumbel::improved_policy(logits, sigma)); });
}

PyMethodDef module_methods[] = {
    {"gumbel_schedule", py_gumbel_schedule, METH_VARARGS,
     "gumbel_schedule(m, sims) -> the fresh visit count each simulation's tile holds before it"},
    {"gumbel_sigma", py_gumbel_sigma, METH_VARARGS,
     "gumbel_sigma(logits, visits, q, value, c_visit, c_scale) -> sigma(completed Q) per child"},
    {"gumbel_considered", py_gumbel_considered, METH_VARARGS,
     "gumbel_considered(logits, gumbels, m) -> the m children of greatest gumbel + logit"},
    {"gumbel_next", py_gumbel_next, METH_VARARGS,
     "gumbel_next(considered, logits, gumbels, sigma, fresh, target) -> the next simulation's child or None"},
    {"gumbel_choice", py_gumbel_choice, METH_VARARGS,
     "gumbel_choice(considered, logits, gumbels, sigma, fresh) -> the child to play or None"},
    {"gumbel_policy", py_gumbel_policy, METH_VARARGS, "gumbel_policy(logits, sigma) -> softmax(logits + sigma)"},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  // Makes the type from its spec for this module object, so each execution of the module gets an
  // Engine type of its own.
  PyRef type(PyType_FromModuleAndSpec(module, &engine_type_def, nullptr));
  if (!type) return -1;
  if (PyModule_AddIntConstant(module, "MAX_EVAL_CACHE", search::kMaxEvalCache) < 0) return -1;
  // The module takes its own reference to the type and the local PyRef drops the other, so nothing
  // leaks whether this succeeds or fails. The result, 0 or -1, is also what an exec slot must
  // return.
  return PyModule_AddObjectRef(module, "Engine", type.get());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// A size of 0 says that the module keeps no per-module state. Multi-phase initialisation, which
// the slots select, requires a size that is not negative.
PyModuleDef engine_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vantri._engine",
    .m_doc = "The batched self-play engine (used through vantri.SelfPlayBatch).",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

// Returns the definition and not a finished module: the import system creates the module and then
// runs module_exec. The name must be PyInit_ followed by the last part of the module name, and
// _engine brings its own underscore, hence the two in a row.
PyMODINIT_FUNC PyInit__engine() { return PyModuleDef_Init(&engine_module); }
