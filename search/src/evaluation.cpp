#include "evaluation.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "error.h"

namespace search {
namespace {

// Steps of the softmax, in place: maximum, exponentials and their sum in
// order, division.
void softmax_in_place(std::span<float> v) {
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

// The probabilities at the legal tiles, into out.
void gather_softmax(std::span<const float> logits, const std::vector<unsigned>& legal,
                    std::vector<float>& out) {
  out.clear();
  out.reserve(legal.size());
  for (unsigned t : legal) {
    if (t >= logits.size()) vantri::fail_index(t, logits.size());
    out.push_back(logits[t]);
  }
  softmax_in_place(out);
}

}  // namespace

std::vector<float> softmax(std::vector<float> values) {
  softmax_in_place(values);
  return values;
}

std::vector<float> legal_softmax(const std::vector<float>& logits,
                                 const std::vector<unsigned>& legal) {
  std::vector<float> gathered;
  gather_softmax(logits, legal, gathered);
  return gathered;
}

std::vector<float> masked_softmax(const std::vector<float>& logits,
                                  const std::vector<unsigned>& legal) {
  std::vector<float> out(logits.size(), 0.0f);
  const std::vector<float> probs = legal_softmax(logits, legal);
  for (std::size_t j = 0; j < legal.size(); ++j) out[legal[j]] = probs[j];
  return out;
}

void node_values(const vantri::Game& game, std::span<const float> value_logits, Values& values) {
  values.assign(value_logits.begin(), value_logits.end());
  softmax_in_place(values);
  // Network order is relative to the player to move; turn it absolute.
  const unsigned p = game.player;
  if (p > values.size()) {
    vantri::fail("cannot rotate " + std::to_string(values.size()) + " values by " + std::to_string(p));
  }
  std::rotate(values.begin(), values.end() - p, values.end());
}

void expand(SearchNode& node, const vantri::Game& game, std::span<const float> policy_logits,
            std::span<const float> value_logits, Values& values, ExpandScratch& scratch) {
  std::vector<unsigned>& legal = scratch.legal;
  legal.clear();  // the caller's buffer keeps its capacity from node to node
  game.tile_moves.keys().for_each([&](unsigned t) { legal.push_back(t); });  // ascending
  gather_softmax(policy_logits, legal, scratch.priors);
  const std::vector<float>& priors = scratch.priors;

  node_values(game, value_logits, values);

  node.set_player(game.player);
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
}

void terminal_values(const vantri::Game& game, Values& values) {
  const auto payoff = game.get_payoff();
  values.assign(payoff.begin(), payoff.end());
}

}  // namespace search
