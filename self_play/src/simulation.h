// Self-play and evaluation games: the configuration record, the per-call
// context, node evaluation through the inference exchange, and the three game
// drivers. Everything here runs on the calling Python thread with the
// interpreter lock held; nothing here releases it.
#pragma once

#include "compat.h"
#include "pyref.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "game.h"
#include "py_error.h"
#include "search_node.h"

namespace selfplay {

// The configuration of one call, converted field by field from the caller's
// configuration object. No field is range-checked on conversion.
struct Config {
  std::uint32_t dim = 0;            // board side of training and random games
  std::uint32_t reps = 0;           // 1 channel-first, 2 channel-last input
  std::uint32_t sims_per_move = 0;  // simulations before each training move
  std::uint32_t sample_moves = 0;   // opening moves (exclusive bound) sampled by visits
  float c_base = 0.0f;              // PUCT constants
  float c_init = 0.0f;
  double dirichlet_alpha = 0.0;     // root noise concentration (the one double)
  float exploration_fraction = 0.0f;  // weight of the root noise
};

// The values of one position, one 32-bit float per player by absolute player
// number (four are expected; the network decides the length).
using Values = std::vector<float>;

// A failure text of a search or of best_action.
struct Failure {
  std::string text;
};

// A double narrowed to a 32-bit float, rounding to nearest and overflowing to
// infinity as the hardware does (a plain cast of an out-of-range double is
// undefined in C++).
inline float narrow(double d) {
  constexpr double kHalfwayPastMax = 0x1.ffffffp127;  // FLT_MAX plus half an ulp
  constexpr double kMax = 0x1.fffffep127;            // FLT_MAX
  if (d >= kHalfwayPastMax) return std::numeric_limits<float>::infinity();
  if (d <= -kHalfwayPastMax) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return static_cast<float>(kMax);
  if (d < -kMax) return static_cast<float>(-kMax);
  return static_cast<float>(d);
}

// Softmax in 32-bit floats: the maximum (ignoring NaN) is subtracted before
// the exponential; the sum is taken in list order. Nothing guards the sum.
std::vector<float> softmax(std::vector<float> values);
// Softmax over logits[legal[j]] only, written back at those positions; every
// other entry is exactly 0. A legal tile not below logits.size() is an
// unrecoverable error.
std::vector<float> masked_softmax(const std::vector<float>& logits,
                                  const std::vector<unsigned>& legal);
// The same probabilities at the legal tiles only: entry j is tile legal[j]'s.
std::vector<float> legal_softmax(const std::vector<float>& logits,
                                 const std::vector<unsigned>& legal);

// The context of one module call. The object fields are borrowed: the module
// function holds a strong reference to each for the whole call.
struct Runtime {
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
  Result<Values> evaluate(SearchNode& node, const vantri::Game& game) const;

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

// The search before one training move: prepares `root` (expansion, noise)
// and runs config.sims_per_move simulations from `game`. `scratch` is a game
// buffer reused across simulations and moves.
std::optional<Failure> search_move(const Runtime& rt, SearchNode& root, const vantri::Game& game,
                                   std::optional<vantri::Game>& scratch,
                                   std::vector<SearchNode*>& path);

}  // namespace selfplay
