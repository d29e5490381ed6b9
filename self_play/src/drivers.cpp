#include "drivers.h"

#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "exchange.h"
#include "game_search.h"
#include "output.h"
#include "pybuild.h"
#include "record.h"
#include "rng.h"

namespace selfplay {
namespace {

using pycommon::PyRef;
using pycommon::py_float;
using pycommon::tuple_of;
using search::SearchNode;
using vantri::Game;

// The network's reply to one request, as 32-bit floats.
struct Reply {
  std::vector<float> policy;
  std::vector<float> values;
};

// One round trip of the exchange for a position that is not over: the
// encoded position put on the inference queue, the reply read from the pipe
// and converted.
Result<Reply> ask_network(const CallContext& cx, const Game& game) {
  bool channels_last = false;
  if (cx.config.reps == 1) {
    channels_last = false;
  } else if (cx.config.reps == 2) {
    channels_last = true;
  } else {
    vantri::fail("Invalid representation type");
  }

  Result<PyRef> state = planes_to_lists(game.get_game_state(channels_last));
  if (!state.ok()) return std::move(state.error());
  PyRef request = tuple_of({PyLong_FromLong(cx.id), state.value().release()});
  if (!request) return fetch_game_error();
  if (auto sent = put(cx.inference_queue, cx.put_name, request.get()); !sent.ok()) {
    return std::move(sent.error());
  }
  request = PyRef();

  PyRef reply(PyObject_CallMethodNoArgs(cx.pipe, cx.recv_name));
  if (!reply) return fetch_game_error();

  Result<PyRef> policy_obj = reply_item(reply.get(), 0);
  if (!policy_obj.ok()) return std::move(policy_obj.error());
  Result<std::vector<float>> policy = to_floats(policy_obj.value().get());
  if (!policy.ok()) return std::move(policy.error());
  Result<PyRef> values_obj = reply_item(reply.get(), 1);
  if (!values_obj.ok()) return std::move(values_obj.error());
  Result<std::vector<float>> values = to_floats(values_obj.value().get());
  if (!values.ok()) return std::move(values.error());
  return Reply{std::move(policy.value()), std::move(values.value())};
}

// Posts a driver's result message (null when it could not be built, with the
// error set). A message that cannot be built or posted is a lost game, not a
// success: the driver's failure line is printed (the prefix, then the error,
// quoted where the driver quotes its errors) and false returned.
bool post_result(PyObject* queue, PyObject* put_name, const PyRef& message,
                 const char* failure_prefix, bool quote_error) {
  auto fail_line = [&](const PyError& error) {
    const std::string text = error.text();
    write_stdout(std::string(failure_prefix) + (quote_error ? quoted(text) : text) + "\n");
    return false;
  };
  if (!message) return fail_line(fetch_game_error());
  if (auto sent = put(queue, put_name, message.get()); !sent.ok()) return fail_line(sent.error());
  return true;
}

}  // namespace

Result<Values> CallContext::evaluate(SearchNode& node, const Game& game) const {
  Values v;
  if (game.is_terminal()) {
    search::terminal_values(game, v);
    return v;
  }
  Result<Reply> reply = ask_network(*this, game);
  if (!reply.ok()) return std::move(reply.error());
  search::ExpandScratch scratch;
  search::expand(node, game, reply.value().policy, reply.value().values, v, scratch);
  return v;
}

// --- training game ----------------------------------------------------------

std::uint8_t CallContext::training_game() const {
  search::GameSearch search(config, search::rng::thread_generator());
  search::GameSearch::Step step;
  while ((step = search.advance()) == search::GameSearch::Step::kEvaluate) {
    Result<Reply> reply = ask_network(*this, search.pending());
    if (!reply.ok()) {
      const std::string prefix = search.pending_root() ? "Error evaluating root node: " : "";
      write_stdout("Error during training game: " + prefix + reply.error().text() + "\n");
      return 1;
    }
    search.reply(reply.value().policy, reply.value().values);
  }
  if (step == search::GameSearch::Step::kFailed) {
    write_stdout("Error during training game: " + search.failure() + "\n");
    return 1;
  }
  const PyRef message = training_message(id, search.game(), search.moves());
  return post_result(result_queue, put_name, message, "Error during training game: ", false) ? 0 : 1;
}

// --- evaluation games -------------------------------------------------------

Expected<unsigned, Failure> CallContext::best_action(const Game& game) const {
  SearchNode root;
  Result<Values> r = evaluate(root, game);
  if (!r.ok()) return Failure{"Error evaluating root node: " + r.error().describe()};
  // Without a child the game could only repeat a rejected tile for ever.
  if (!root.expanded()) return Failure{"No legal tile received a prior above zero"};
  // The highest prior; equal priors are broken uniformly at random (one
  // reservoir draw per tie), so the choice varies from run to run.
  const SearchNode* best = nullptr;
  std::size_t ties = 0;
  auto& gen = search::rng::thread_generator();
  for (const SearchNode& c : std::as_const(root).children()) {
    if (best == nullptr || c.prior > best->prior) {
      best = &c;
      ties = 1;
    } else if (c.prior == best->prior && search::rng::uniform_index(gen, ++ties) == 0) {
      best = &c;
    }
  }
  return best->tile();
}

std::uint8_t CallContext::test_against_random() const {
  Game game = Game::reset(config.dim);
  auto& gen = search::rng::thread_generator();
  while (!game.is_terminal()) {
    unsigned tile = 0;
    if (game.player != 0) {
      const std::vector<unsigned> legal = game.get_legal_tiles();
      if (legal.empty()) vantri::fail("cannot draw a random tile from an empty legal list");
      tile = legal[search::rng::uniform_index(gen, legal.size())];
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
  return post_result(result_queue, put_name, message, "Error running MCTS: ", true) ? 0 : 1;
}

Expected<float, Failure> CallContext::test_game(PyObject* model_queue, PyObject* baseline_queue) {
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
