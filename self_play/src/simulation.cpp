#include "simulation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "error.h"
#include "output.h"
#include "rng.h"

namespace selfplay {
namespace {

using pycommon::PyRef;
using vantri::Game;

// Steps 2 to 5 of the softmax, in place.
void softmax_in_place(std::vector<float>& v) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (x > m) m = x;  // a NaN never compares greater
  }
  float sum = -0.0f;
  for (float& x : v) {
    x = ::expf(x - m);
    sum += x;
  }
  for (float& x : v) x = x / sum;
}

// The encoded position as nested lists of True/False. The flat planes are in
// the nesting order already (channel-first [k][r][c] or channel-last
// [r][c][k]), so the lists are filled by one walk over the bytes.
//
// This runs once per simulation and its 2000 element stores are most of the
// module's own cost, so the references to True and False are taken in two
// bulk updates instead of one Py_INCREF per element (on 3.12+ both are
// immortal and the update does nothing, as each Py_INCREF would).
Result<PyRef> state_to_lists(const vantri::Planes& planes) {
  const Py_ssize_t d = planes.dim;
  const Py_ssize_t ch = planes.channels;
  const Py_ssize_t outer_len = planes.channels_last ? d : ch;
  const Py_ssize_t inner_len = planes.channels_last ? ch : d;
  const std::uint8_t* src = planes.data.data();
  PyObject* const bools[2] = {Py_False, Py_True};
  const auto false_addr = reinterpret_cast<std::uintptr_t>(Py_False);
  const auto true_minus_false = reinterpret_cast<std::uintptr_t>(Py_True) - false_addr;
  Py_ssize_t stored[2] = {0, 0};
  PyRef outer(PyList_New(outer_len));
  Result<PyRef> result = outer ? Result<PyRef>(PyRef()) : Result<PyRef>(fetch_game_error());
  for (Py_ssize_t i = 0; outer && i < outer_len; ++i) {
    PyObject* rows = PyList_New(d);
    if (rows == nullptr) {
      result = fetch_game_error();
      break;
    }
    PyList_SET_ITEM(outer.get(), i, rows);  // steals; outer frees it on any exit
    for (Py_ssize_t j = 0; j < d; ++j) {
      PyObject* leaf = PyList_New(inner_len);
      if (leaf == nullptr) {
        result = fetch_game_error();
        i = outer_len;
        break;
      }
      PyList_SET_ITEM(rows, j, leaf);
      // Branch-free select between the two objects, so that the loop
      // vectorises: element = False + flag * (True - False).
      PyObject** items = reinterpret_cast<PyListObject*>(leaf)->ob_item;
      std::uintptr_t trues = 0;
      for (Py_ssize_t k = 0; k < inner_len; ++k) {
        const std::uintptr_t flag = src[k] != 0 ? 1u : 0u;
        items[k] = reinterpret_cast<PyObject*>(false_addr + flag * true_minus_false);
        trues += flag;
      }
      src += inner_len;
      stored[1] += static_cast<Py_ssize_t>(trues);
      stored[0] += inner_len - static_cast<Py_ssize_t>(trues);
    }
  }
  // Every element stored so far owns its reference, also when a later list
  // failed: the partly built lists are released below with them.
  for (int b = 0; b < 2; ++b) {
    if (stored[b] != 0) Py_SET_REFCNT(bools[b], Py_REFCNT(bools[b]) + stored[b]);
  }
  if (!result.ok()) return result;
  return outer;
}

// reply[index], by the reply's own indexing (a tuple or a list both serve).
Result<PyRef> reply_item(PyObject* reply, Py_ssize_t index) {
  if (PyTuple_CheckExact(reply) && index < PyTuple_GET_SIZE(reply)) {
    return PyRef::borrow(PyTuple_GET_ITEM(reply, index));
  }
  PyRef key(PyLong_FromSsize_t(index));
  if (!key) return fetch_game_error();
  PyRef item(PyObject_GetItem(reply, key.get()));
  if (!item) return fetch_game_error();
  return item;
}

// Python's float conversion of x, narrowed; false with the error set.
bool number_to_float(PyObject* x, float& out) {
  if (PyFloat_CheckExact(x)) {
    out = narrow(PyFloat_AS_DOUBLE(x));
    return true;
  }
  const double d = PyFloat_AsDouble(x);
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = narrow(d);
  return true;
}

// A sequence of numbers as 32-bit floats. A str is refused although it is a
// sequence.
Result<std::vector<float>> to_floats(PyObject* seq) {
  std::vector<float> out;
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be read as a sequence of numbers");
    return fetch_game_error();
  }
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    // Index afresh each time: an element's __float__ may change a list.
    const bool is_list = PyList_CheckExact(seq);
    out.reserve(static_cast<std::size_t>(Py_SIZE(seq)));
    for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
      PyObject* item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
      if (PyFloat_CheckExact(item)) {
        // No Python code runs here, so the borrowed item needs no reference.
        out.push_back(narrow(PyFloat_AS_DOUBLE(item)));
        continue;
      }
      PyRef x = PyRef::borrow(item);
      float f = 0.0f;
      if (!number_to_float(x.get(), f)) return fetch_game_error();
      out.push_back(f);
    }
    return out;
  }
  if (!PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to a sequence",
                 Py_TYPE(seq)->tp_name);
    return fetch_game_error();
  }
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return fetch_game_error();
  // A length is only the object's word: reserve no more than a board can
  // need, and let reading stop at the first index that fails.
  out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, vantri::kMaxCells)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef x(PySequence_GetItem(seq, i));
    float f = 0.0f;
    if (!x || !number_to_float(x.get(), f)) return fetch_game_error();
    out.push_back(f);
  }
  return out;
}

// queue.put(message); the returned object is dropped.
Result<std::monostate> put(PyObject* queue, PyObject* put_name, PyObject* message) {
  PyRef r(PyObject_CallMethodOneArg(queue, put_name, message));
  if (!r) return fetch_game_error();
  return std::monostate{};
}

PyRef py_float(float f) { return PyRef(PyFloat_FromDouble(static_cast<double>(f))); }

// A tuple of the given new references (each may be null after a failure);
// null, with the error set, when any is.
PyRef tuple_of(std::initializer_list<PyObject*> owned) {
  PyRef t(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  Py_ssize_t i = 0;
  bool complete = static_cast<bool>(t);
  for (PyObject* o : owned) {
    if (o == nullptr) complete = false;
    if (t) {
      PyTuple_SET_ITEM(t.get(), i++, o);  // steals, null included
    } else {
      Py_XDECREF(o);
    }
  }
  if (!complete) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return PyRef();
  }
  return t;
}

// --- training game record -------------------------------------------------

struct PolicyEntry {
  std::int32_t tile;
  float share;
};

// (id, (moves, policies, payoff)) as Python objects.
PyRef training_message(std::int32_t id, const Game& game,
                       const std::vector<std::vector<PolicyEntry>>& policies) {
  PyRef moves(PyList_New(static_cast<Py_ssize_t>(game.history.size())));
  if (!moves) return PyRef();
  for (std::size_t i = 0; i < game.history.size(); ++i) {
    const vantri::Move& m = game.history[i];
    PyRef pair = tuple_of({PyLong_FromUnsignedLong(m.player), PyLong_FromUnsignedLong(m.tile)});
    if (!pair) return PyRef();
    PyList_SET_ITEM(moves.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  PyRef pols(PyList_New(static_cast<Py_ssize_t>(policies.size())));
  if (!pols) return PyRef();
  for (std::size_t i = 0; i < policies.size(); ++i) {
    PyRef inner(PyList_New(static_cast<Py_ssize_t>(policies[i].size())));
    if (!inner) return PyRef();
    for (std::size_t j = 0; j < policies[i].size(); ++j) {
      PyRef pair = tuple_of({PyLong_FromLong(policies[i][j].tile), py_float(policies[i][j].share).release()});
      if (!pair) return PyRef();
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(j), pair.release());
    }
    PyList_SET_ITEM(pols.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  const auto payoff = game.get_payoff();
  PyRef pay(PyList_New(static_cast<Py_ssize_t>(payoff.size())));
  if (!pay) return PyRef();
  for (std::size_t p = 0; p < payoff.size(); ++p) {
    PyRef f = py_float(payoff[p]);
    if (!f) return PyRef();
    PyList_SET_ITEM(pay.get(), static_cast<Py_ssize_t>(p), f.release());
  }
  PyRef record = tuple_of({moves.release(), pols.release(), pay.release()});
  if (!record) return PyRef();
  return tuple_of({PyLong_FromLong(id), record.release()});
}

// Sampling proportional to visit counts; the last entry when rounding (or a
// zero total) leaves no entry chosen.
std::size_t sample_by_visits(std::span<const SearchNode> children) {
  std::uint32_t total = 0;
  for (const SearchNode& c : children) total += c.visit_count;
  const float t = static_cast<float>(total);
  const float r = rng::uniform_float();
  float acc = 0.0f;
  for (std::size_t i = 0; i < children.size(); ++i) {
    acc = acc + static_cast<float>(children[i].visit_count) / t;
    if (acc > r) return i;
  }
  return children.size() - 1;
}

// The most visited child; among equal counts the last.
std::size_t most_visited(std::span<const SearchNode> children) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < children.size(); ++i) {
    if (children[i].visit_count >= children[best].visit_count) best = i;
  }
  return best;
}

// Posts a driver's result message (null when it could not be built, with the
// error set). A message that cannot be built or posted is a lost game, not a
// success: the driver's failure line is printed and false returned.
bool post_result(PyObject* queue, PyObject* put_name, const PyRef& message, const char* failure_prefix) {
  if (!message) {
    write_stdout(failure_prefix + fetch_game_error().text() + "\n");
    return false;
  }
  if (auto sent = put(queue, put_name, message.get()); !sent.ok()) {
    write_stdout(failure_prefix + sent.error().text() + "\n");
    return false;
  }
  return true;
}

}  // namespace

// --- normalisation ----------------------------------------------------------

std::vector<float> softmax(std::vector<float> values) {
  softmax_in_place(values);
  return values;
}

std::vector<float> legal_softmax(const std::vector<float>& logits,
                                 const std::vector<unsigned>& legal) {
  std::vector<float> gathered;
  gathered.reserve(legal.size());
  for (unsigned t : legal) {
    if (t >= logits.size()) vantri::fail_index(t, logits.size());
    gathered.push_back(logits[t]);
  }
  softmax_in_place(gathered);
  return gathered;
}

std::vector<float> masked_softmax(const std::vector<float>& logits,
                                  const std::vector<unsigned>& legal) {
  std::vector<float> out(logits.size(), 0.0f);
  const std::vector<float> probs = legal_softmax(logits, legal);
  for (std::size_t j = 0; j < legal.size(); ++j) out[legal[j]] = probs[j];
  return out;
}

// --- evaluation -------------------------------------------------------------

Result<Values> Runtime::evaluate(SearchNode& node, const Game& game) const {
  if (game.is_terminal()) {
    const auto payoff = game.get_payoff();
    return Values(payoff.begin(), payoff.end());
  }
  bool channels_last = false;
  if (config.reps == 1) {
    channels_last = false;
  } else if (config.reps == 2) {
    channels_last = true;
  } else {
    vantri::fail("Invalid representation type");
  }

  Result<PyRef> state = state_to_lists(game.get_game_state(channels_last));
  if (!state.ok()) return std::move(state.error());
  PyRef request = tuple_of({PyLong_FromLong(id), state.value().release()});
  if (!request) return fetch_game_error();
  if (auto sent = put(inference_queue, put_name, request.get()); !sent.ok()) {
    return std::move(sent.error());
  }
  request = PyRef();

  PyRef reply(PyObject_CallMethodNoArgs(pipe, recv_name));
  if (!reply) return fetch_game_error();

  Result<PyRef> policy_obj = reply_item(reply.get(), 0);
  if (!policy_obj.ok()) return std::move(policy_obj.error());
  Result<std::vector<float>> policy = to_floats(policy_obj.value().get());
  if (!policy.ok()) return std::move(policy.error());
  Result<PyRef> values_obj = reply_item(reply.get(), 1);
  if (!values_obj.ok()) return std::move(values_obj.error());
  Result<std::vector<float>> values = to_floats(values_obj.value().get());
  if (!values.ok()) return std::move(values.error());

  // The masked softmax, kept at the legal tiles only: every other tile's
  // prior is exactly 0 and makes no child.
  std::vector<unsigned> legal;
  legal.reserve(game.tile_moves.size());
  game.tile_moves.keys().for_each([&](unsigned t) { legal.push_back(t); });  // ascending
  const std::vector<float> priors = legal_softmax(policy.value(), legal);
  Values v = softmax(std::move(values.value()));

  // Network order is relative to the player to move; turn it absolute.
  const unsigned p = game.player;
  if (p > v.size()) {
    vantri::fail("cannot rotate " + std::to_string(v.size()) + " values by " + std::to_string(p));
  }
  std::rotate(v.begin(), v.end() - p, v.end());

  node.set_player(p);
  // legal is ascending, so the children come out ascending. Zero (underflow)
  // and NaN priors make no child.
  unsigned n = 0;
  for (float prior : priors) n += prior > 0.0f ? 1u : 0u;
  auto children = node.reset_children(n);
  std::size_t i = 0;
  for (std::size_t j = 0; j < legal.size(); ++j) {
    if (priors[j] > 0.0f) {
      children[i].set_tile(legal[j]);
      children[i].prior = priors[j];
      ++i;
    }
  }
  return v;
}

// --- training game ----------------------------------------------------------

std::uint8_t Runtime::training_game() const {
  Game game = Game::reset(config.dim);
  SearchNode root;
  std::vector<std::vector<PolicyEntry>> policies;
  std::optional<Game> scratch;
  std::vector<SearchNode*> path;

  while (!game.is_terminal()) {
    if (auto failed = search_move(*this, root, game, scratch, path)) {
      write_stdout("Error during training game: " + failed->text + "\n");
      return 1;
    }
    auto children = std::as_const(root).children();
    std::uint32_t total = 0;
    for (const SearchNode& c : children) total += c.visit_count;
    std::vector<PolicyEntry>& policy = policies.emplace_back();
    policy.reserve(children.size());
    for (const SearchNode& c : children) {
      policy.push_back({static_cast<std::int32_t>(c.tile()),
                        static_cast<float>(c.visit_count) / static_cast<float>(total)});
    }
    if (children.empty()) vantri::fail("assertion failed: visit_dist.len() > 0");

    const std::size_t k = policies.size();
    const std::size_t chosen =
        k < config.sample_moves ? sample_by_visits(children) : most_visited(children);
    const unsigned tile = children[chosen].tile();
    (void)game.apply(tile);

    SearchNode* next = root.child(tile);
    if (next == nullptr) vantri::fail("Child should have corresponding action");
    // The chosen child becomes the root with its subtree and counters; the
    // rest of the old tree is unreachable and freed here, so memory follows
    // the live subtree rather than the whole game.
    SearchNode kept = std::move(*next);
    root = std::move(kept);
  }

  const PyRef message = training_message(id, game, policies);
  return post_result(result_queue, put_name, message, "Error during training game: ") ? 0 : 1;
}

// --- evaluation games -------------------------------------------------------

Expected<unsigned, Failure> Runtime::best_action(const Game& game) const {
  SearchNode root;
  Result<Values> r = evaluate(root, game);
  if (!r.ok()) return Failure{"Error evaluating root node: " + r.error().describe()};
  // Without a child the game could only repeat a rejected tile for ever.
  if (!root.expanded()) return Failure{"No legal tile received a prior above zero"};
  // The highest prior; equal priors are broken uniformly at random (one
  // reservoir draw per tie), so the choice varies from run to run.
  const SearchNode* best = nullptr;
  std::size_t ties = 0;
  for (const SearchNode& c : std::as_const(root).children()) {
    if (best == nullptr || c.prior > best->prior) {
      best = &c;
      ties = 1;
    } else if (c.prior == best->prior && rng::uniform_index(++ties) == 0) {
      best = &c;
    }
  }
  return best->tile();
}

std::uint8_t Runtime::test_against_random() const {
  Game game = Game::reset(config.dim);
  while (!game.is_terminal()) {
    unsigned tile = 0;
    if (game.player != 0) {
      const std::vector<unsigned> legal = game.get_legal_tiles();
      if (legal.empty()) vantri::fail("cannot draw a random tile from an empty legal list");
      tile = legal[rng::uniform_index(legal.size())];
    } else {
      auto chosen = best_action(game);
      if (!chosen.ok()) {
        write_stdout("Error running MCTS: " + quoted(chosen.error().text) + "\n");
        return 1;
      }
      tile = chosen.value();
    }
    (void)game.apply(tile);
  }
  const float share = game.get_payoff()[0];
  const PyRef message = tuple_of({PyLong_FromLong(id), py_float(share).release()});
  return post_result(result_queue, put_name, message, "Error running MCTS: ") ? 0 : 1;
}

Expected<float, Failure> Runtime::test_game(PyObject* model_queue, PyObject* baseline_queue) {
  Game game = Game::reset(20);
  while (!game.is_terminal()) {
    inference_queue = game.player == 0 ? model_queue : baseline_queue;
    auto chosen = best_action(game);
    if (!chosen.ok()) {
      write_stdout("Error running MCTS: " + quoted(chosen.error().text) + "\n");
      return Failure{"Error running MCTS"};
    }
    (void)game.apply(chosen.value());
  }
  write_stdout("Finished Game\n" + game.board.to_text() + "\n");
  return game.get_payoff()[0];
}

}  // namespace selfplay
