// The module's three game drivers and the per-call context they share. A
// driver plays one whole game on the calling Python thread with the
// interpreter lock held; the search itself lives in the search library and
// knows no Python: the drivers hand its positions to the inference queue and
// its replies back from the pipe, one request at a time.
#pragma once

#include "compat.h"
#include "pyref.h"

#include <cstdint>
#include <string>

#include "config.h"
#include "evaluation.h"
#include "game.h"
#include "py_error.h"
#include "search_node.h"

namespace selfplay {

using search::Config;
using search::Values;

// A failure text of a search or of best_action.
struct Failure {
  std::string text;
};

// The context of one module call. The object fields are borrowed: the module
// function holds a strong reference to each for the whole call.
struct CallContext {
  PyObject* result_queue = nullptr;
  PyObject* inference_queue = nullptr;  // reassigned move by move in test_game
  PyObject* pipe = nullptr;
  Config config;
  std::int32_t id = 0;
  // Interned method names "put" and "recv", borrowed like the objects.
  PyObject* put_name = nullptr;
  PyObject* recv_name = nullptr;

  // Scores a finished position, or asks the network about any other one and
  // expands `node` with the legal tiles of positive prior (ascending).
  Result<Values> evaluate(search::SearchNode& node, const vantri::Game& game) const;

  // One self-play game with search on every seat; its record goes to
  // result_queue. 0 when posted, 1 after a printed failure.
  std::uint8_t training_game() const;
  // The legal tile of highest prior from one evaluation (ties at random), or
  // an error text.
  Expected<unsigned, Failure> best_action(const vantri::Game& game) const;
  // Seat 0 greedy from the network against three random players; posts
  // (id, share). 0 when posted, 1 after a printed failure.
  std::uint8_t test_against_random() const;
  // Seat 0 greedy from model_queue's network, the others from
  // baseline_queue's; a side-20 board. Player 0's share, or an error text.
  Expected<float, Failure> test_game(PyObject* model_queue, PyObject* baseline_queue);
};

}  // namespace selfplay
