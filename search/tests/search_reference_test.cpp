// GameSearch against a reference search written for this test alone.
//
// The reference is the search as its rules read, with none of the library's
// machinery: a tree of std::map children, a path of tiles walked down again
// from the root for the backup, plain loops for every formula. It shares only
// the rules engine (vantri::Game) and the fake network with the library's
// run. Both get generators in the same state and draw from them in the order
// the rules give (root noise at every move, then the sampled move), so with
// noise and sampling too the two must produce the same game, bit for bit:
// every visit share of every move, every move, the root values of every
// move's search and the payoff.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "fake_network.h"
#include "game.h"
#include "game_search.h"

namespace {

using vantri::Game;
using Gen = std::mt19937_64;

struct RefConfig {
  unsigned dim;
  unsigned sims_per_move;
  unsigned sample_moves;
  float c_base;
  float c_init;
  double alpha;
  float eps;
};

struct RefNode {
  std::map<unsigned, RefNode> children;
  unsigned player = 0;
  float value_sum = 0.0f;
  std::uint32_t visit_count = 0;
  float prior = 0.0f;
};

// Softmax in 32-bit floats: subtract the maximum (NaN ignored), exponentials,
// their sum in order from -0.0, then each divided by the sum.
std::vector<float> ref_softmax(std::vector<float> x) {
  float m = -INFINITY;
  for (float v : x) {
    if (v > m) m = v;
  }
  float s = -0.0f;
  for (float& v : x) {
    v = ::expf(v - m);
    s += v;
  }
  for (float& v : x) v = v / s;
  return x;
}

// A uniform float in [0, 1) from the top 24 bits of one draw, the convention
// both sides use for the generator.
float ref_uniform(Gen& gen) { return static_cast<float>(gen() >> 40) * 0x1p-24f; }

// A symmetric Dirichlet sample: n gamma(alpha, 1) draws from one
// distribution object, normalised.
std::vector<double> ref_dirichlet(Gen& gen, std::size_t n, double alpha) {
  std::gamma_distribution<double> gamma(alpha, 1.0);
  std::vector<double> x(n);
  double sum = 0.0;
  for (double& v : x) {
    v = gamma(gen);
    sum += v;
  }
  for (double& v : x) v /= sum;
  return x;
}

// Evaluates a position: the payoff when it is over; otherwise the network's
// reply turned into priors over the legal tiles (children with a positive
// prior) and values by absolute player.
std::vector<float> ref_evaluate(RefNode& node, const Game& game) {
  if (game.is_terminal()) {
    const auto payoff = game.get_payoff();
    return {payoff.begin(), payoff.end()};
  }
  const search_test::Reply reply = search_test::fake_reply(game);
  const std::vector<unsigned> legal = game.get_legal_tiles();
  std::vector<float> gathered;
  for (unsigned t : legal) gathered.push_back(reply.policy.at(t));
  gathered = ref_softmax(gathered);
  std::vector<float> priors(reply.policy.size(), 0.0f);
  for (std::size_t j = 0; j < legal.size(); ++j) priors[legal[j]] = gathered[j];

  const std::vector<float> relative = ref_softmax(reply.values);
  const unsigned p = game.player;
  std::vector<float> values(relative.size());
  for (std::size_t r = 0; r < relative.size(); ++r) values[(r + p) % relative.size()] = relative[r];

  node.player = p;
  for (unsigned t = 0; t < priors.size(); ++t) {
    if (priors[t] > 0.0f) {
      RefNode child;
      child.prior = priors[t];
      node.children[t] = std::move(child);
    }
  }
  return values;
}

unsigned ref_select(const RefNode& node, const RefConfig& c) {
  const float big_n = static_cast<float>(node.visit_count);
  bool found = false;
  float best = 0.0f;
  unsigned best_tile = 0;
  for (const auto& [tile, child] : node.children) {
    const float n = static_cast<float>(child.visit_count);
    const float l = ::logf(((c.c_base + big_n) + 1.0f) / c.c_base);
    const float u = ((::sqrtf(big_n) * (c.c_init + l)) / (1.0f + n)) * child.prior;
    const float q = child.visit_count != 0 ? child.value_sum / n : 0.0f;
    const float score = q + u;
    if (!std::isfinite(score)) throw std::runtime_error("non-finite score");
    if (!found || score > best || (score == best && tile > best_tile)) {
      found = true;
      best = score;
      best_tile = tile;
    }
  }
  return best_tile;
}

// The search for one move from `root` at `game`; returns the root's values
// for the move: the mean, over this move's simulations, of the value vectors
// they backed up (summed in doubles, in simulation order), NaN without
// simulations.
std::array<float, 4> ref_search(RefNode& root, const Game& game, const RefConfig& c, Gen& gen) {
  std::array<double, 4> sums{};
  if (root.children.empty()) (void)ref_evaluate(root, game);
  if (root.children.size() >= 2) {
    if (!(c.alpha > 0.0)) throw std::runtime_error("alpha");
    const std::vector<double> x = ref_dirichlet(gen, root.children.size(), c.alpha);
    const float keep = 1.0f - c.eps;
    std::size_t i = 0;
    for (auto& [tile, child] : root.children) {
      child.prior = static_cast<float>(x[i++]) * c.eps + child.prior * keep;
    }
  }
  for (unsigned sim = 0; sim < c.sims_per_move; ++sim) {
    Game copy = game;
    std::vector<unsigned> path;
    RefNode* node = &root;
    while (!node->children.empty()) {
      const unsigned t = ref_select(*node, c);
      (void)copy.apply(t);
      path.push_back(t);
      node = &node->children.at(t);
    }
    const std::vector<float> values = ref_evaluate(*node, copy);
    // The root takes its own player's value, each node below the value of the
    // player who moved into it.
    RefNode* at = &root;
    at->visit_count += 1;
    at->value_sum += values.at(at->player);
    for (unsigned t : path) {
      RefNode* parent = at;
      at = &parent->children.at(t);
      at->visit_count += 1;
      at->value_sum += values.at(parent->player);
    }
    for (unsigned p = 0; p < 4; ++p) sums[p] += static_cast<double>(values.at(p));
  }
  std::array<float, 4> mean;
  for (unsigned p = 0; p < 4; ++p) {
    mean[p] = c.sims_per_move == 0 ? NAN : static_cast<float>(sums[p] / static_cast<double>(c.sims_per_move));
  }
  return mean;
}

struct Record {
  std::vector<vantri::Move> moves;
  std::vector<std::vector<search::PolicyEntry>> policies;
  std::vector<std::array<float, 4>> root_values;
  std::array<float, 4> payoff{};
};

Record ref_play(const RefConfig& c, Gen& gen) {
  Record rec;
  Game game = Game::reset(c.dim);
  RefNode root;
  while (!game.is_terminal()) {
    rec.root_values.push_back(ref_search(root, game, c, gen));
    std::uint32_t total = 0;
    for (const auto& [tile, child] : root.children) total += child.visit_count;
    std::vector<search::PolicyEntry>& policy = rec.policies.emplace_back();
    for (const auto& [tile, child] : root.children) {
      policy.push_back({static_cast<std::int32_t>(tile),
                        static_cast<float>(child.visit_count) / static_cast<float>(total)});
    }
    unsigned chosen = root.children.rbegin()->first;
    if (rec.policies.size() < c.sample_moves) {
      const float t = static_cast<float>(total);
      const float r = ref_uniform(gen);
      float acc = 0.0f;
      for (const auto& [tile, child] : root.children) {
        acc = acc + static_cast<float>(child.visit_count) / t;
        if (acc > r) {
          chosen = tile;
          break;
        }
      }
    } else {
      std::uint32_t most = 0;
      for (const auto& [tile, child] : root.children) {
        if (child.visit_count >= most) {
          most = child.visit_count;
          chosen = tile;
        }
      }
    }
    (void)game.apply(chosen);
    RefNode next = std::move(root.children.at(chosen));
    root = std::move(next);
  }
  rec.moves = game.history;
  rec.payoff = game.get_payoff();
  return rec;
}

Record library_play(const RefConfig& c, Gen& gen) {
  search::Config config;
  config.dim = c.dim;
  config.reps = 1;
  config.sims_per_move = c.sims_per_move;
  config.sample_moves = c.sample_moves;
  config.c_base = c.c_base;
  config.c_init = c.c_init;
  config.dirichlet_alpha = c.alpha;
  config.exploration_fraction = c.eps;
  search::GameSearch s(config, gen);
  EXPECT_EQ(search_test::play(s), search::GameSearch::Step::kFinished) << s.failure();
  Record rec{s.game().history, {}, {}, s.game().get_payoff()};
  for (const search::MoveRecord& m : s.moves()) {
    rec.policies.push_back(m.policy);
    rec.root_values.push_back(m.root_values);
  }
  return rec;
}

bool same_float(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Settings chosen so that every term of the rules moves the game: small
// c_base makes the log term large, small c_init lets the values steer, high
// noise fractions and long sampled openings make the draws count.
const RefConfig kCases[] = {
    // dim sims sample c_base   c_init alpha eps
    {5, 1, 0, 19652.0f, 1.25f, 0.3, 0.0f},
    {5, 6, 0, 1.5f, 0.3f, 0.3, 0.0f},
    {6, 8, 0, 19652.0f, 0.8f, 0.3, 0.25f},
    {6, 5, 12, 3.0f, 0.5f, 1.0, 0.5f},
    {7, 4, 30, 19652.0f, 1.25f, 0.3, 0.25f},
    {5, 16, 6, 2.0f, 1.0f, 0.05, 0.25f},
    {7, 3, 100, 10.0f, 0.2f, 0.3, 0.0f},
    {6, 0, 4, 19652.0f, 1.25f, 0.3, 0.25f},
    // Enough simulations that walks pass through the games the search keeps
    // in its tree, and start from them.
    {7, 40, 10, 19652.0f, 1.25f, 0.3, 0.25f},
    {6, 64, 0, 4.0f, 0.6f, 0.5, 0.25f},
};

TEST(ReferenceSearch, SameGamesMoveByMove) {
  std::size_t case_index = 0;
  std::size_t moves_compared = 0;
  for (const RefConfig& c : kCases) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(::testing::Message() << "case " << case_index << " seed " << seed);
      Gen lib_gen(seed * 1000 + case_index);
      Gen ref_gen = lib_gen;
      const Record lib = library_play(c, lib_gen);
      const Record ref = ref_play(c, ref_gen);
      const std::size_t n = std::min(lib.moves.size(), ref.moves.size());
      for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(::testing::Message() << "move " << i);
        ASSERT_EQ(lib.policies[i].size(), ref.policies[i].size());
        for (std::size_t j = 0; j < ref.policies[i].size(); ++j) {
          ASSERT_EQ(lib.policies[i][j].tile, ref.policies[i][j].tile);
          ASSERT_TRUE(same_float(lib.policies[i][j].share, ref.policies[i][j].share))
              << "tile " << ref.policies[i][j].tile << ": " << lib.policies[i][j].share << " against "
              << ref.policies[i][j].share;
        }
        ASSERT_EQ(lib.moves[i], ref.moves[i]);
        for (unsigned p = 0; p < 4; ++p) {
          ASSERT_TRUE(same_float(lib.root_values[i][p], ref.root_values[i][p]) ||
                      (std::isnan(lib.root_values[i][p]) && std::isnan(ref.root_values[i][p])))
              << "root value of player " << p << ": " << lib.root_values[i][p] << " against "
              << ref.root_values[i][p];
        }
        ++moves_compared;
      }
      ASSERT_EQ(lib.moves.size(), ref.moves.size());
      ASSERT_EQ(lib.policies.size(), lib.moves.size());
      ASSERT_EQ(lib.root_values.size(), lib.moves.size());
      for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(lib.payoff[p], ref.payoff[p]);
      EXPECT_EQ(lib_gen, ref_gen);  // the same number of draws
    }
    ++case_index;
  }
  EXPECT_GT(moves_compared, 1000u);
}

}  // namespace
