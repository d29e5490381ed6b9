// PUCT tree search for one training move.
//
// All arithmetic of selection, noise mixing and backup is in 32-bit floats,
// with the C library's logf and sqrtf, in the order written: the results must
// not depend on the compiler's contraction or reassociation (the module is
// built with -ffp-contract=off).
#include <cmath>
#include <string>

#include "error.h"
#include "rng.h"
#include "simulation.h"

namespace selfplay {
namespace {

// Mixes Dirichlet noise into the priors of the root's children, in their
// (ascending tile) order.
void add_root_noise(SearchNode& root, const Config& config) {
  auto children = root.children();
  if (children.size() < 2) return;
  const double alpha = config.dirichlet_alpha;
  if (!(alpha > 0.0)) vantri::fail("concentration parameter too small");
  const std::vector<double> noise = rng::dirichlet(children.size(), alpha);
  const float eps = config.exploration_fraction;
  const float keep = 1.0f - eps;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const float x = static_cast<float>(noise[i]);
    children[i].prior = x * eps + children[i].prior * keep;
  }
}

// The child of greatest PUCT score; among equal scores the greatest tile.
// Null when the node has no child.
SearchNode* select_child(SearchNode& parent, float c_base, float c_init) {
  const float big_n = static_cast<float>(parent.visit_count);
  const float log_term = ::logf(((c_base + big_n) + 1.0f) / c_base);
  const float explore = ::sqrtf(big_n) * (c_init + log_term);
  SearchNode* best = nullptr;
  float best_score = 0.0f;
  for (SearchNode& c : parent.children()) {
    const float n = static_cast<float>(c.visit_count);
    const float u = (explore / (1.0f + n)) * c.prior;
    const float q = c.visit_count != 0 ? c.value_sum / n : 0.0f;
    const float score = q + u;
    if (!std::isfinite(score)) vantri::fail("NaN/Inf in UCB score");
    // Ascending tiles: >= hands a tie to the later, greater tile.
    if (best == nullptr || score >= best_score) {
      best = &c;
      best_score = score;
    }
  }
  return best;
}

float value_of(const Values& values, unsigned player) {
  if (player >= values.size()) vantri::fail_index(player, values.size());
  return values[player];
}

// Credits one simulation's values along the walk. The root takes its own
// player's value; every node below it the value of the player who chose the
// move into it (the player to move at its parent), so that each player steers
// by its own win share, also across the move that completes a piece and
// hands the turn on.
void backup(const std::vector<SearchNode*>& path, const Values& values) {
  SearchNode* root = path.front();
  root->visit_count += 1;
  root->value_sum += value_of(values, root->player());
  for (std::size_t i = 1; i < path.size(); ++i) {
    path[i]->visit_count += 1;
    path[i]->value_sum += value_of(values, path[i - 1]->player());
  }
}

}  // namespace

std::optional<Failure> search_move(const Runtime& rt, SearchNode& root, const vantri::Game& game,
                                   std::optional<vantri::Game>& scratch,
                                   std::vector<SearchNode*>& path) {
  const Config& config = rt.config;
  if (!root.expanded()) {
    Result<Values> r = rt.evaluate(root, game);
    if (!r.ok()) return Failure{"Error evaluating root node: " + r.error().text()};
  }
  add_root_noise(root, config);

  for (std::uint32_t sim = 0; sim < config.sims_per_move; ++sim) {
    // Copy-assignment reuses the scratch game's buffers.
    if (scratch) {
      *scratch = game;
    } else {
      scratch.emplace(game);
    }
    vantri::Game& copy = *scratch;
    path.clear();
    SearchNode* node = &root;
    path.push_back(node);
    while (node->expanded()) {
      SearchNode* child = select_child(*node, config.c_base, config.c_init);
      if (child == nullptr) return Failure{"all UCB scores NaN"};
      (void)copy.apply(child->tile());
      path.push_back(child);
      node = child;
    }
    Result<Values> values = rt.evaluate(*node, copy);
    if (!values.ok()) return Failure{values.error().text()};
    backup(path, values.value());
  }
  return std::nullopt;
}

}  // namespace selfplay
