// The steps of the search one by one, on hand-built nodes, with the numbers
// worked out by hand: node evaluation, PUCT selection, backup, root noise and
// the move choice; then GameSearch's protocol on whole games.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "evaluation.h"
#include "fake_network.h"
#include "game.h"
#include "game_search.h"
#include "rng.h"
#include "search_node.h"

namespace {

using search::Config;
using search::GameSearch;
using search::SearchNode;
using vantri::Game;

// A game of side dim played by lowest legal tiles until `player` is to move.
Game game_with_player_to_move(unsigned dim, unsigned player) {
  Game g = Game::reset(dim);
  while (g.player != player) (void)g.apply(g.get_legal_tiles().front());
  return g;
}

struct ChildStats {
  std::uint32_t visits;
  float value_sum;
  float prior;
};

// A parent with children on tiles 0, 1, 2, ... as given.
void fill(SearchNode& parent, std::uint32_t visits, const std::vector<ChildStats>& stats) {
  parent.visit_count = visits;
  auto children = parent.reset_children(static_cast<unsigned>(stats.size()));
  for (std::size_t i = 0; i < stats.size(); ++i) {
    children[i].set_tile(static_cast<unsigned>(i));
    children[i].visit_count = stats[i].visits;
    children[i].value_sum = stats[i].value_sum;
    children[i].prior = stats[i].prior;
  }
}

// --- node evaluation --------------------------------------------------------

TEST(Expand, PriorsAreTheSoftmaxOfTheLegalLogitsOnly) {
  const Game g = Game::reset(5);
  const std::vector<unsigned> legal = g.get_legal_tiles();
  ASSERT_GE(legal.size(), 3u);
  // Legal logits ln 1, ln 2, ln 3, ...: the priors are k / (1 + 2 + ... + n).
  // Every other tile gets a logit that would swamp them if it were counted.
  std::vector<float> logits(25, 50.0f);
  for (std::size_t j = 0; j < legal.size(); ++j) logits[legal[j]] = std::log(static_cast<float>(j + 1));
  SearchNode node;
  search::Values values;
  search::ExpandScratch scratch;
  search::expand(node, g, logits, std::vector<float>{0, 0, 0, 0}, values, scratch);

  const double n = static_cast<double>(legal.size());
  ASSERT_EQ(node.children().size(), legal.size());
  for (std::size_t j = 0; j < legal.size(); ++j) {
    EXPECT_EQ(node.children()[j].tile(), legal[j]);  // ascending, one per legal tile
    EXPECT_FLOAT_EQ(node.children()[j].prior, static_cast<float>(static_cast<double>(j + 1) / (n * (n + 1) / 2)));
    EXPECT_EQ(node.children()[j].visit_count, 0u);
  }
  EXPECT_EQ(node.player(), 0u);
  for (float v : values) EXPECT_FLOAT_EQ(v, 0.25f);
}

TEST(Expand, AnUnderflowingPriorMakesNoChild) {
  const Game g = Game::reset(5);
  const std::vector<unsigned> legal = g.get_legal_tiles();
  std::vector<float> logits(25, 0.0f);
  logits[legal[1]] = -1000.0f;  // exp underflows to exactly 0
  SearchNode node;
  search::Values values;
  search::ExpandScratch scratch;
  search::expand(node, g, logits, std::vector<float>{0, 0, 0, 0}, values, scratch);
  ASSERT_EQ(node.children().size(), legal.size() - 1);
  EXPECT_EQ(node.child(legal[1]), nullptr);
  EXPECT_FLOAT_EQ(node.children()[0].prior, 1.0f / static_cast<float>(legal.size() - 1));
}

// The value logits ln 1 .. ln 4 relative to the player to move p are the
// probabilities 0.1 .. 0.4, and entry r belongs to player (p + r) mod 4.
// Player 1 and 3 tell the two directions of rotation apart; a dropped softmax
// would hand back the logits themselves.
TEST(Expand, ValuesAreTheSoftmaxRotatedToAbsolutePlayers) {
  const std::vector<float> logits = {std::log(1.0f), std::log(2.0f), std::log(3.0f), std::log(4.0f)};
  const std::vector<std::vector<float>> expected = {
      {0.1f, 0.2f, 0.3f, 0.4f},  // player 0 to move
      {0.4f, 0.1f, 0.2f, 0.3f},  // player 1: its own value is relative entry 0
      {0.3f, 0.4f, 0.1f, 0.2f},
      {0.2f, 0.3f, 0.4f, 0.1f},
  };
  for (unsigned p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    const Game g = game_with_player_to_move(7, p);
    SearchNode node;
    search::Values values;
    search::ExpandScratch scratch;
    search::expand(node, g, std::vector<float>(49, 0.0f), logits, values, scratch);
    EXPECT_EQ(node.player(), p);
    ASSERT_EQ(values.size(), 4u);
    for (unsigned q = 0; q < 4; ++q) EXPECT_FLOAT_EQ(values[q], expected[p][q]) << "player " << q;
  }
}

// --- PUCT selection ---------------------------------------------------------
//
// score = W/n + sqrt(N) * (c_init + ln((c_base + N + 1) / c_base)) / (1 + n) * prior,
// with W/n taken as 0 for an unvisited child. Each row is built so that the
// winner changes when one term of the rule changes; the comment gives the
// scores (E = the exploration factor sqrt(N) * (c_init + L)).
struct PuctRow {
  const char* what;
  float c_base, c_init;
  std::uint32_t parent_visits;
  std::vector<ChildStats> children;
  std::size_t winner;
};

TEST(SelectChild, PuctScoreTermByTerm) {
  const std::vector<PuctRow> rows = {
      // c_base 1, N 1: L = ln 3 = 1.0986, E = 1.0986. Tile 0: 0.9 E = 0.989;
      // tile 1: 0.75 + 0.1 E / 2 = 0.805. Without the +1, L = ln 2 and tile 1 wins.
      {"log term", 1.0f, 0.0f, 1, {{0, 0.0f, 0.9f}, {1, 0.75f, 0.1f}}, 0},
      // N 4, E = 2 (1 + 0.00025) = 2.0005. Tile 0: 0.2605 E = 0.5211; tile 1:
      // 0.5 + 0.09 E / 4 = 0.5450. With sqrt(N + 1) (or N) for sqrt(N) tile 0 wins.
      {"sqrt N, upper", 19652.0f, 1.0f, 4, {{0, 0.0f, 0.2605f}, {3, 1.5f, 0.09f}, {1, 0.0f, 0.01f}}, 1},
      // The same with tile 0's prior 0.3558: 0.7117 against 0.5450; with 1 for
      // sqrt(N), 0.3559 against 0.5225, tile 1 wins.
      {"sqrt N, lower", 19652.0f, 1.0f, 4, {{0, 0.0f, 0.3558f}, {3, 1.5f, 0.09f}, {1, 0.0f, 0.01f}}, 0},
      // N 10, E = 3.1639. Tile 0: 0.2 + 0.3 E / 2 = 0.6746; tile 1: 0.5 + 0.5 E /
      // 10 = 0.6582. Without the division tile 1 wins, with 2 + n as well.
      {"1 + n", 19652.0f, 1.0f, 10, {{1, 0.2f, 0.3f}, {9, 4.5f, 0.5f}}, 0},
      // N 4, E = 2.0005. Tile 0: 2.1 / 3 + 0.2 E / 4 = 0.8; tile 1: 0.8 + 0.2 E /
      // 2 = 1.0. With W, W / N or W / (n + 1) for Q tile 0 wins.
      {"Q = W / n", 19652.0f, 1.0f, 4, {{3, 2.1f, 0.2f}, {1, 0.8f, 0.2f}}, 1},
      // N 0: every term is 0 and the tie goes to the greatest tile.
      {"first visit", 19652.0f, 1.25f, 0, {{0, 0.0f, 0.6f}, {0, 0.0f, 0.3f}, {0, 0.0f, 0.1f}}, 2},
      // Unvisited children of a visited node: the greatest prior wins, an
      // equal prior goes to the greater tile.
      {"greatest prior", 19652.0f, 1.25f, 1, {{0, 0.0f, 0.2f}, {0, 0.0f, 0.4f}, {0, 0.0f, 0.4f}, {0, 0.0f, 0.0f}}, 2},
  };
  for (const PuctRow& row : rows) {
    SCOPED_TRACE(row.what);
    SearchNode parent;
    fill(parent, row.parent_visits, row.children);
    const SearchNode* chosen = search::select_child(parent, row.c_base, row.c_init);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->tile(), row.winner);
  }
}

TEST(SelectChild, NoChildOrANonFiniteScore) {
  SearchNode leaf;
  EXPECT_EQ(search::select_child(leaf, 19652.0f, 1.25f), nullptr);
  SearchNode parent;
  fill(parent, 3, {{1, std::numeric_limits<float>::quiet_NaN(), 0.5f}, {1, 0.0f, 0.5f}});
  EXPECT_THROW(search::select_child(parent, 19652.0f, 1.25f), vantri::UnrecoverableError);
  fill(parent, 3, {{0, 0.0f, 0.5f}, {1, 0.0f, 0.5f}});
  EXPECT_THROW(search::select_child(parent, 0.0f, 1.25f), vantri::UnrecoverableError);  // ln(inf)
}

// --- backup -----------------------------------------------------------------

// The root takes its own player's value; every node below it the value of
// the player to move at its parent, who chose the move into it. The players
// along the path all differ, so crediting a node's own player, or its
// child's, shows.
TEST(Backup, CreditsThePlayerWhoChoseEachMove) {
  SearchNode root;
  root.set_player(1);
  SearchNode& a = root.reset_children(1)[0];
  a.set_player(2);
  SearchNode& b = a.reset_children(1)[0];
  b.set_player(3);
  SearchNode& leaf = b.reset_children(1)[0];  // not expanded: player 0
  const std::vector<SearchNode*> path = {&root, &a, &b, &leaf};

  search::backup(path, {0.1f, 0.2f, 0.3f, 0.4f});
  search::backup(path, {0.5f, 0.25f, 0.125f, 0.0625f});
  EXPECT_FLOAT_EQ(root.value_sum, 0.2f + 0.25f);   // player 1's own
  EXPECT_FLOAT_EQ(a.value_sum, 0.2f + 0.25f);      // chosen by player 1
  EXPECT_FLOAT_EQ(b.value_sum, 0.3f + 0.125f);     // chosen by player 2
  EXPECT_FLOAT_EQ(leaf.value_sum, 0.4f + 0.0625f); // chosen by player 3
  for (const SearchNode* n : path) EXPECT_EQ(n->visit_count, 2u);

  // A walk that ends at the root credits the root alone.
  search::backup(std::vector<SearchNode*>{&root}, {0.0f, 1.0f, 0.0f, 0.0f});
  EXPECT_EQ(root.visit_count, 3u);
  EXPECT_FLOAT_EQ(root.value_sum, 1.45f);
  EXPECT_EQ(a.visit_count, 2u);
}

TEST(Backup, AValueListTooShortForAPlayerIsUnrecoverable) {
  SearchNode root;
  root.set_player(3);
  EXPECT_THROW(search::backup(std::vector<SearchNode*>{&root}, {0.5f, 0.5f}), vantri::UnrecoverableError);
}

// --- root noise -------------------------------------------------------------

Config noise_config(double alpha, float fraction) {
  Config c;
  c.dirichlet_alpha = alpha;
  c.exploration_fraction = fraction;
  return c;
}

// With an infinite concentration the noise is the uniform point, so the mix
// is known exactly: 0.25 * 0.5 + 0.75 * 0.8 = 0.725 and 0.25 * 0.5 + 0.75 * 0.2 = 0.275.
TEST(RootNoise, MixWithUniformNoiseByHand) {
  SearchNode root;
  fill(root, 0, {{0, 0.0f, 0.8f}, {0, 0.0f, 0.2f}});
  search::rng::Generator gen(7);
  search::add_root_noise(root, noise_config(std::numeric_limits<double>::infinity(), 0.25f), gen);
  EXPECT_FLOAT_EQ(root.children()[0].prior, 0.725f);
  EXPECT_FLOAT_EQ(root.children()[1].prior, 0.275f);
}

// With a real draw: prior = x_i * eps + prior * (1 - eps), x drawn from the
// same generator state, the children in ascending tile order. eps 0 keeps the
// priors, eps 1 replaces them by the noise.
TEST(RootNoise, MixWithADrawnSample) {
  const std::vector<float> priors = {0.5f, 0.3f, 0.15f, 0.05f};
  for (float eps : {0.0f, 0.25f, 0.6f, 1.0f}) {
    SCOPED_TRACE(eps);
    SearchNode root;
    fill(root, 0, {{0, 0.0f, priors[0]}, {0, 0.0f, priors[1]}, {0, 0.0f, priors[2]}, {0, 0.0f, priors[3]}});
    search::rng::Generator gen(11);
    search::rng::Generator twin = gen;
    search::add_root_noise(root, noise_config(0.3, eps), gen);
    const std::vector<double> x = search::rng::dirichlet(twin, 4, 0.3);
    const float keep = 1.0f - eps;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(root.children()[i].prior, static_cast<float>(x[i]) * eps + priors[i] * keep) << i;
    }
    if (eps == 0.0f) {
      EXPECT_EQ(root.children()[0].prior, priors[0]);
    }
    if (eps == 1.0f) {
      EXPECT_EQ(root.children()[0].prior, static_cast<float>(x[0]));
    }
    EXPECT_EQ(gen, twin);  // one draw, no more
  }
}

// dirichlet_total above 0: the concentration is the total over the number
// of children, whatever dirichlet_alpha says; 0 leaves dirichlet_alpha.
TEST(RootNoise, ATotalConcentrationIsSpreadOverTheChildren) {
  for (std::size_t n : {2u, 5u, 40u}) {
    SCOPED_TRACE(n);
    std::vector<ChildStats> stats(n, {0, 0.0f, 1.0f / static_cast<float>(n)});
    for (double total : {0.0, 10.83, 0.5}) {
      SearchNode root;
      fill(root, 0, stats);
      Config config = noise_config(0.3, 1.0f);
      config.dirichlet_total = total;
      search::rng::Generator gen(3);
      search::rng::Generator twin = gen;
      search::add_root_noise(root, config, gen);
      const double alpha = total > 0.0 ? total / static_cast<double>(n) : 0.3;
      const std::vector<double> x = search::rng::dirichlet(twin, n, alpha);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(root.children()[i].prior, static_cast<float>(x[i])) << i;
    }
  }
}

// Random tie-breaks: a tie goes to each tied child about equally often over
// many generator seeds (within a bound no fair draw misses); the child of a
// strictly greater score or count is taken without any draw.
TEST(RandomTies, TiedChildrenAreDrawnEvenlyAndAClearBestDrawsNothing) {
  constexpr int kSeeds = 3000;
  // Children 0 and 2 tie on score (same stats), child 1 is worse; 3 and 4
  // tie on the most visits.
  SearchNode parent;
  fill(parent, 9, {{2, 1.0f, 0.3f}, {2, 0.2f, 0.3f}, {2, 1.0f, 0.3f}});
  SearchNode counts;
  fill(counts, 0, {{1, 0.0f, 0.1f}, {3, 0.0f, 0.1f}, {0, 0.0f, 0.1f}, {5, 0.0f, 0.1f}, {5, 0.0f, 0.1f}});
  std::vector<int> picked(3, 0), most(5, 0);
  for (int seed = 0; seed < kSeeds; ++seed) {
    search::rng::Generator gen(static_cast<std::uint64_t>(seed));
    picked[static_cast<std::size_t>(search::select_child_random_ties(parent, 19652.0f, 1.25f, gen) - parent.children().data())]++;
    most[search::most_visited_random_ties(counts.children(), gen)]++;
  }
  EXPECT_EQ(picked[1], 0);
  EXPECT_EQ(most[0] + most[1] + most[2], 0);
  // Binomial(3000, 1/2): sd about 27; 6 sd.
  EXPECT_NEAR(picked[0], kSeeds / 2, 165);
  EXPECT_NEAR(most[3], kSeeds / 2, 165);

  SearchNode clear;
  fill(clear, 9, {{2, 1.0f, 0.3f}, {2, 1.5f, 0.3f}, {2, 1.0f, 0.3f}});
  search::rng::Generator gen(1);
  const search::rng::Generator twin = gen;
  EXPECT_EQ(search::select_child_random_ties(clear, 19652.0f, 1.25f, gen), &clear.children()[1]);
  search::rng::Generator gen2(1);
  fill(counts, 0, {{1, 0.0f, 0.1f}, {7, 0.0f, 0.1f}});
  EXPECT_EQ(search::most_visited_random_ties(counts.children(), gen2), 1u);
  EXPECT_EQ(gen2, twin);  // no tie, no draw
}

// Fewer than two children: no draw at all, and the concentration is not even
// looked at; from two children on a concentration not above 0 is refused.
TEST(RootNoise, ConcentrationIsCheckedOnlyWhenNoiseIsDrawn) {
  for (double alpha : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(alpha);
    for (unsigned n : {0u, 1u}) {
      SearchNode root;
      fill(root, 0, std::vector<ChildStats>(n, {0, 0.0f, 1.0f}));
      search::rng::Generator gen(3);
      const search::rng::Generator before = gen;
      EXPECT_NO_THROW(search::add_root_noise(root, noise_config(alpha, 0.25f), gen));
      if (n == 1) {
        EXPECT_EQ(root.children()[0].prior, 1.0f);
      }
      EXPECT_EQ(gen, before);
    }
    SearchNode root;
    fill(root, 0, {{0, 0.0f, 0.5f}, {0, 0.0f, 0.5f}});
    search::rng::Generator gen(3);
    EXPECT_THROW(search::add_root_noise(root, noise_config(alpha, 0.25f), gen), vantri::UnrecoverableError);
  }
}

// --- move choice ------------------------------------------------------------

// Each draw r picks the first child whose running share c + n/T passes r:
// visits 0, 3, 1, 0, 4 give the bounds 0, 3/8, 4/8, 4/8, 1.
TEST(MoveChoice, SamplingIsInProportionToVisits) {
  SearchNode root;
  fill(root, 0, {{0, 0.0f, 0.0f}, {3, 0.0f, 0.0f}, {1, 0.0f, 0.0f}, {0, 0.0f, 0.0f}, {4, 0.0f, 0.0f}});
  search::rng::Generator gen(2024);
  search::rng::Generator twin = gen;
  std::vector<int> drawn(5, 0);
  for (int i = 0; i < 4000; ++i) {
    const float r = search::rng::uniform_float(twin);
    const std::size_t expected = r < 0.375f ? 1 : r < 0.5f ? 2 : 4;
    const std::size_t got = search::sample_by_visits(std::as_const(root).children(), gen);
    ASSERT_EQ(got, expected) << "draw " << i << ", r = " << r;
    ++drawn[got];
  }
  // A seeded run: the counts land near 1500 / 500 / 2000 and never on an unvisited child.
  EXPECT_EQ(drawn[0] + drawn[3], 0);
  EXPECT_NEAR(drawn[1], 1500, 150);
  EXPECT_NEAR(drawn[2], 500, 100);
  EXPECT_NEAR(drawn[4], 2000, 150);
}

TEST(MoveChoice, NoVisitsFallToTheLastChild) {
  SearchNode root;
  fill(root, 0, {{0, 0.0f, 0.0f}, {0, 0.0f, 0.0f}, {0, 0.0f, 0.0f}});
  search::rng::Generator gen(5);
  EXPECT_EQ(search::sample_by_visits(std::as_const(root).children(), gen), 2u);
  EXPECT_EQ(search::most_visited(std::as_const(root).children()), 2u);
}

TEST(MoveChoice, MostVisitedTakesTheLastOfEqualCounts) {
  SearchNode root;
  fill(root, 0, {{2, 0.0f, 0.0f}, {5, 0.0f, 0.0f}, {5, 0.0f, 0.0f}, {1, 0.0f, 0.0f}});
  EXPECT_EQ(search::most_visited(std::as_const(root).children()), 2u);
}

// A capped search's simulations: the share of the full count to the nearest
// (halves up), at least 1 and at most the full count, even for shares the
// package refuses (NaN, negative, above 1), which the engine reads unchecked.
TEST(PlayoutCaps, CappedSimulationsAreTheShareToTheNearestWithinOneAndTheFullCount) {
  struct Row {
    std::uint32_t sims;
    float share;
    std::uint32_t cap;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Row> rows = {
      {64, 1.0f / 6.0f, 11}, {100, 1.0f / 6.0f, 17}, {12, 0.25f, 3}, {6, 0.75f, 5}, {10, 0.01f, 1},
      {7, 1.0f, 7},          {1, 0.5f, 1},           {0, 0.5f, 0},   {8, nan, 1},   {8, -2.0f, 1},
      {8, 3.0f, 8},          {8, inf, 8},            {4294967295u, 1.0f, 4294967295u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.sims << " sims, share " << r.share);
    Config c;
    c.sims_per_move = r.sims;
    c.capped_sims_share = r.share;
    EXPECT_EQ(search::capped_simulations(c), r.cap);
  }
}

// --- GameSearch -------------------------------------------------------------

Config game_config(unsigned dim, unsigned sims) {
  Config c;
  c.dim = dim;
  c.reps = 1;
  c.sims_per_move = sims;
  c.sample_moves = 0;
  c.c_base = 19652.0f;
  c.c_init = 1.25f;
  c.dirichlet_alpha = 0.3;
  c.exploration_fraction = 0.25f;
  return c;
}

// Without simulations every root is evaluated and nothing else: each share is
// 0/0, and each move is the root's last child, the greatest legal tile. Root
// noise is still drawn at every move with two or more legal tiles, and
// nothing else is drawn: the generator ends where one Dirichlet draw per
// such move leaves a twin of it.
TEST(GameSearch, WithoutSimulationsEveryMoveIsTheGreatestLegalTile) {
  search::rng::Generator gen(1);
  search::rng::Generator twin = gen;
  GameSearch s(game_config(5, 0), gen);
  Game replay = Game::reset(5);
  unsigned requests = 0;
  GameSearch::Step step;
  while ((step = s.advance()) == GameSearch::Step::kEvaluate) {
    ASSERT_TRUE(s.pending_root());
    const search_test::Reply r = search_test::fake_reply(s.pending());
    s.reply(r.policy, r.values);
    ++requests;
  }
  ASSERT_EQ(step, GameSearch::Step::kFinished);
  const auto& history = s.game().history;
  ASSERT_EQ(s.moves().size(), history.size());
  EXPECT_EQ(requests, history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    const std::vector<unsigned> legal = replay.get_legal_tiles();
    EXPECT_EQ(history[i].tile, legal.back()) << "move " << i;
    ASSERT_EQ(s.moves()[i].policy.size(), legal.size());
    for (const auto& e : s.moves()[i].policy) EXPECT_TRUE(std::isnan(e.share));
    if (legal.size() >= 2) (void)search::rng::dirichlet(twin, legal.size(), 0.3);
    (void)replay.apply(history[i].tile);
  }
  EXPECT_EQ(gen, twin);
}

// The record of a searched game: one policy per move over exactly the legal
// tiles of its position, ascending, shares summing to 1, the move one of
// them; the first search's single simulation goes to the greatest tile.
// Finished positions never reach the network.
TEST(GameSearch, RecordOfASearchedGame) {
  for (unsigned sims : {1u, 7u}) {
    SCOPED_TRACE(sims);
    search::rng::Generator gen(sims);
    GameSearch s(game_config(6, sims), gen);
    GameSearch::Step step;
    while ((step = s.advance()) == GameSearch::Step::kEvaluate) {
      ASSERT_FALSE(s.pending().is_terminal());
      const search_test::Reply r = search_test::fake_reply(s.pending());
      s.reply(r.policy, r.values);
    }
    ASSERT_EQ(step, GameSearch::Step::kFinished);
    ASSERT_TRUE(s.game().is_terminal());
    const auto& history = s.game().history;
    ASSERT_EQ(s.moves().size(), history.size());
    Game replay = Game::reset(6);
    for (std::size_t i = 0; i < history.size(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<unsigned> legal = replay.get_legal_tiles();
      const auto& policy = s.moves()[i].policy;
      ASSERT_EQ(policy.size(), legal.size());
      float sum = 0.0f;
      bool chosen_listed = false;
      for (std::size_t j = 0; j < legal.size(); ++j) {
        EXPECT_EQ(policy[j].tile, static_cast<std::int32_t>(legal[j]));
        sum += policy[j].share;
        chosen_listed |= policy[j].tile == static_cast<std::int32_t>(history[i].tile);
      }
      EXPECT_NEAR(sum, 1.0f, 1e-5f);
      EXPECT_TRUE(chosen_listed);
      EXPECT_EQ(history[i].player, replay.player);
      (void)replay.apply(history[i].tile);
    }
    if (sims == 1) {
      EXPECT_EQ(s.moves()[0].policy.back().share, 1.0f);
      EXPECT_EQ(history[0].tile, static_cast<unsigned>(s.moves()[0].policy.back().tile));
    }
  }
}

TEST(GameSearch, AReplyNobodyWaitsForIsUnrecoverable) {
  search::rng::Generator gen(1);
  GameSearch s(game_config(5, 2), gen);
  const search_test::Reply r = search_test::fake_reply(Game::reset(5));
  EXPECT_THROW(s.reply(r.policy, r.values), vantri::UnrecoverableError);
  ASSERT_EQ(search_test::play(s), GameSearch::Step::kFinished);
  EXPECT_THROW(s.reply(r.policy, r.values), vantri::UnrecoverableError);
}

// --- the games a search keeps in its tree -------------------------------------

// Every part of the state the search or the network can see, history aside.
void expect_same_position(const Game& a, const Game& b) {
  EXPECT_EQ(a.board.grid, b.board.grid);
  EXPECT_EQ(a.board.pieces, b.board.pieces);
  EXPECT_EQ(a.board.corners, b.board.corners);
  EXPECT_EQ(a.finished, b.finished);
  EXPECT_EQ(a.player, b.player);
  EXPECT_EQ(a.last_sizes, b.last_sizes);
  EXPECT_EQ(a.tile_moves.keys(), b.tile_moves.keys());
  EXPECT_EQ(a.tile_moves.laid_count(), b.tile_moves.laid_count());
  EXPECT_EQ(a.tile_moves.to_map(), b.tile_moves.to_map());
}

// Walks the tree below `node` (the game `at` there): every kept game must be
// the game its path from the root leads to, without a history of its own.
void check_kept(const SearchNode& node, const Game& at, std::size_t& kept) {
  if (const Game* g = node.position()) {
    ++kept;
    EXPECT_TRUE(g->history.empty());
    expect_same_position(*g, at);
  }
  for (const SearchNode& c : node.children()) {
    if (!c.expanded()) continue;
    Game next = at;
    ASSERT_TRUE(next.apply(c.tile()).is_ok());
    check_kept(c, next, kept);
    if (::testing::Test::HasFailure()) return;
  }
}

// A simulation starts from the deepest game kept on its path, not from the
// root: whatever copy it starts from, each leaf handed out must be the game
// the root's game and the moves of the walk give, history included, and
// every copy in the tree the game at its node. Self-play (one tree) and
// arena games (one tree per seat, following the moves of the others).
TEST(GameSearch, KeptGamesAreTheGamesAtTheirNodes) {
  for (const bool arena : {false, true}) {
    SCOPED_TRACE(arena ? "arena" : "self-play");
    search::rng::Generator gen(5);
    const Config config = game_config(8, 48);
    std::optional<GameSearch> s;
    if (arena) {
      s.emplace(config, gen, GameSearch::Seats{0, 1, 0, 1});
    } else {
      s.emplace(config, gen);
    }
    std::size_t kept = 0, leaves = 0, deep_leaves = 0, checked_moves = 0;
    bool copies_counted = false;
    std::size_t last_checked = SIZE_MAX;
    GameSearch::Step step;
    while ((step = s->advance()) == GameSearch::Step::kEvaluate) {
      const Game& root_game = s->game();
      // The whole tree once per move (at its first request), every leaf.
      if (root_game.history.size() != last_checked) {
        last_checked = root_game.history.size();
        ++checked_moves;
        check_kept(s->tree(), root_game, kept);
        copies_counted |= s->tree_bytes() > s->tree_size() * sizeof(SearchNode) + 16 * s->tree_size();
      }
      if (!s->pending_root()) {
        const auto& path = s->pending().history;
        ASSERT_GT(path.size(), root_game.history.size());
        ASSERT_TRUE(std::equal(root_game.history.begin(), root_game.history.end(), path.begin()));
        Game replay = root_game;
        for (std::size_t i = root_game.history.size(); i < path.size(); ++i) {
          ASSERT_EQ(path[i].player, replay.player);
          ASSERT_TRUE(replay.apply(path[i].tile).is_ok());
        }
        expect_same_position(s->pending(), replay);
        ++leaves;
        deep_leaves += path.size() - root_game.history.size() >= 4 ? 1 : 0;
      }
      if (HasFailure()) return;
      const search_test::Reply r = search_test::fake_reply(s->pending());
      s->reply(r.policy, r.values);
    }
    ASSERT_EQ(step, GameSearch::Step::kFinished);
    // The game must have exercised the copies: many kept, many deep walks.
    EXPECT_GT(checked_moves, 30u);
    EXPECT_GT(kept, 100u);
    EXPECT_GT(deep_leaves, leaves / 10);
    EXPECT_TRUE(copies_counted);  // tree_bytes counts them
  }
}

}  // namespace

namespace {

// The lowest legal tiles from the empty board, `n` of them.
std::vector<std::uint16_t> lowest_tiles(unsigned dim, std::size_t n) {
  Game g = Game::reset(dim);
  std::vector<std::uint16_t> out;
  while (out.size() < n && !g.is_terminal()) {
    out.push_back(static_cast<std::uint16_t>(g.get_legal_tiles().front()));
    (void)g.apply(out.back());
  }
  return out;
}

}  // namespace

// A start's prefix is played at construction without a random draw, each
// move recorded as not searched; the game then goes on as any other, and an
// analysing search stops after its first search with the move the playing
// one makes there.
TEST(GameSearch, AStartIsPlayedWithoutDrawsAndAnalysedAsItWouldBePlayed) {
  const std::vector<std::uint16_t> prefix = lowest_tiles(6, 9);
  search::Start start;
  start.moves = prefix;
  start.sims = 12;
  search::rng::Generator gen(3);
  const search::rng::Generator untouched = gen;
  GameSearch played(game_config(6, 5), gen, start);
  EXPECT_EQ(gen, untouched);
  ASSERT_EQ(played.game().history.size(), prefix.size());
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    EXPECT_EQ(played.game().history[i].tile, prefix[i]);
    EXPECT_EQ(played.moves()[i].full_search, 0);
    EXPECT_EQ(played.moves()[i].forced, 0);
    ASSERT_EQ(played.moves()[i].policy.size(), 1u);
    EXPECT_EQ(played.moves()[i].policy[0].tile, prefix[i]);
    EXPECT_TRUE(std::isnan(played.moves()[i].root_values[0]));
  }
  ASSERT_EQ(search_test::play(played), GameSearch::Step::kFinished);
  EXPECT_TRUE(played.game().is_terminal());

  start.analyse = true;
  search::rng::Generator gen2(3);
  GameSearch analysed(game_config(6, 5), gen2, start);
  ASSERT_EQ(search_test::play(analysed), GameSearch::Step::kFinished);
  const search::RootReport& r = analysed.report();
  EXPECT_EQ(analysed.game().history.size(), prefix.size());
  EXPECT_EQ(r.best, static_cast<std::int32_t>(played.game().history[prefix.size()].tile));
  EXPECT_EQ(std::accumulate(r.visits.begin(), r.visits.end(), 0u), 12u);
  ASSERT_EQ(r.priors.size(), r.tiles.size());
  EXPECT_NEAR(std::accumulate(r.priors.begin(), r.priors.end(), 0.0), 1.0, 1e-5);
  const search::RootValues& first_searched = played.moves()[prefix.size()].root_values;
  for (std::size_t p = 0; p < r.values.size(); ++p) EXPECT_EQ(r.values[p], first_searched[p]);
}

TEST(GameSearch, AStartsErrorNamesItsFirstIllegalMove) {
  std::vector<std::uint16_t> moves = lowest_tiles(6, 3);
  EXPECT_EQ(search::start_error(6, moves), "");
  moves.insert(moves.begin() + 1, 35);  // the far corner is no cell of player 0's first piece
  EXPECT_EQ(search::start_error(6, moves), "move 1: Invalid move - Player 0, Tile 35");
  const std::vector<std::uint16_t> whole = lowest_tiles(6, 1000);
  std::vector<std::uint16_t> past = whole;
  past.push_back(0);
  EXPECT_EQ(search::start_error(6, past), "move " + std::to_string(whole.size()) + ": the game is over");
  search::Start start;
  start.moves = {0, 35};
  search::rng::Generator gen(1);
  EXPECT_THROW(GameSearch(game_config(6, 1), gen, start), vantri::UnrecoverableError);
}
