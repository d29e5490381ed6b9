// Node evaluation: a network reply turned into the priors of a node's
// children and one value per player.
//
// The arithmetic is in 32-bit floats, in the order written (the library is
// built with -ffp-contract=off): softmax of the policy logits over the legal
// tiles, softmax of the value logits, the values rotated from the player to
// move's view to absolute player numbers, children in ascending tile order,
// and no child for a tile whose prior is zero or NaN.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "game.h"
#include "search_node.h"

namespace search {

// The values of one position, one 32-bit float per player by absolute player
// number (four are expected; the network decides the length).
using Values = std::vector<float>;

// A double rounded to a 32-bit float as the hardware does: to nearest, and to
// infinity past the largest float (a plain cast of an out-of-range double is
// undefined in C++).
inline float to_float32(double d) {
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

// Buffers of expand, kept by a caller that expands many nodes.
struct ExpandScratch {
  std::vector<unsigned> legal;
  std::vector<float> priors;
};

// The values by absolute player of the network's value logits for `game`
// (relative to its player to move), as expand returns them.
void node_values(const vantri::Game& game, std::span<const float> value_logits, Values& values);

// Expands `node` (a position that is not over) from the network's reply and
// returns the values by absolute player into `values`. A legal tile past the
// policy's end, or fewer values than the player to move's number, is an
// unrecoverable error.
void expand(SearchNode& node, const vantri::Game& game, std::span<const float> policy_logits,
            std::span<const float> value_logits, Values& values, ExpandScratch& scratch);

// The payoff of a finished position, as values.
void terminal_values(const vantri::Game& game, Values& values);

}  // namespace search
