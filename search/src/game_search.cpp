// PUCT tree search of one game.
//
// All arithmetic of selection, noise mixing and backup is in 32-bit floats,
// with the C library's logf and sqrtf, in the order written: the results must
// not depend on the compiler's contraction or reassociation (the library is
// built with -ffp-contract=off).
#include "game_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "error.h"
#include "gumbel.h"

namespace search {
namespace {

float value_of(const Values& values, unsigned player) {
  if (player >= values.size()) vantri::fail_index(player, values.size());
  return values[player];
}

std::size_t count_bytes(const SearchNode& node) {
  std::size_t n = node.children().size() * sizeof(SearchNode) + node.block_overhead();
  for (const SearchNode& c : node.children()) n += count_bytes(c);
  return n;
}

constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

// A child's PUCT score under a parent whose exploration factor is
// `explore`.
inline float puct_score(const SearchNode& c, float explore) {
  // Most children of a node are not visited yet: their score is
  // (explore / 1) * prior + 0, which is explore * prior exactly, so they
  // pay neither division.
  if (c.visit_count == 0) return explore * c.prior;
  const float n = static_cast<float>(c.visit_count);
  const float u = (explore / (1.0f + n)) * c.prior;
  return c.value_sum / n + u;
}

inline float puct_explore(const SearchNode& parent, float c_base, float c_init) {
  const float big_n = static_cast<float>(parent.visit_count);
  const float log_term = ::logf(((c_base + big_n) + 1.0f) / c_base);
  return ::sqrtf(big_n) * (c_init + log_term);
}

std::size_t count_nodes(const SearchNode& node) {
  std::size_t n = node.children().size();
  for (const SearchNode& c : node.children()) n += count_nodes(c);
  return n;
}

}  // namespace

void add_root_noise(SearchNode& root, const Config& config, rng::Generator& gen) {
  auto children = root.children();
  if (children.size() < 2) return;
  // A total spread over the children (dirichlet_total) keeps the noise's
  // weight on each tile alike whether 5 or 200 can be played.
  const double alpha = config.dirichlet_total > 0.0
                           ? config.dirichlet_total / static_cast<double>(children.size())
                           : config.dirichlet_alpha;
  if (!(alpha > 0.0)) vantri::fail("concentration parameter too small");
  const std::vector<double> noise = rng::dirichlet(gen, children.size(), alpha);
  const float eps = config.exploration_fraction;
  const float keep = 1.0f - eps;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const float x = static_cast<float>(noise[i]);
    children[i].prior = x * eps + children[i].prior * keep;
  }
}

SearchNode* select_child(SearchNode& parent, float c_base, float c_init) {
  const float explore = puct_explore(parent, c_base, c_init);
  SearchNode* best = nullptr;
  float best_score = 0.0f;
  for (SearchNode& c : parent.children()) {
    const float score = puct_score(c, explore);
    if (!std::isfinite(score)) vantri::fail("NaN/Inf in UCB score");
    // Ascending tiles: >= hands a tie to the later, greater tile.
    if (best == nullptr || score >= best_score) {
      best = &c;
      best_score = score;
    }
  }
  return best;
}

SearchNode* select_child_random_ties(SearchNode& parent, float c_base, float c_init, rng::Generator& gen) {
  const float explore = puct_explore(parent, c_base, c_init);
  auto children = parent.children();
  SearchNode* best = nullptr;
  float best_score = 0.0f;
  std::size_t ties = 0;
  for (SearchNode& c : children) {
    const float score = puct_score(c, explore);
    if (!std::isfinite(score)) vantri::fail("NaN/Inf in UCB score");
    if (best == nullptr || score > best_score) {
      best = &c;
      best_score = score;
      ties = 1;
    } else if (score == best_score) {
      ++ties;
    }
  }
  if (ties < 2) return best;
  std::size_t pick = rng::uniform_index(gen, ties);
  for (SearchNode& c : children) {
    if (puct_score(c, explore) == best_score && pick-- == 0) return &c;
  }
  return best;  // not reached: the scores are computed the same way twice
}

void backup(std::span<SearchNode* const> path, const Values& values) {
  SearchNode* root = path.front();
  root->visit_count += 1;
  root->value_sum += value_of(values, root->player());
  for (std::size_t i = 1; i < path.size(); ++i) {
    path[i]->visit_count += 1;
    path[i]->value_sum += value_of(values, path[i - 1]->player());
  }
}

std::size_t sample_by_visits(std::span<const SearchNode> children, rng::Generator& gen) {
  std::uint32_t total = 0;
  for (const SearchNode& c : children) total += c.visit_count;
  const float t = static_cast<float>(total);
  const float r = rng::uniform_float(gen);
  float acc = 0.0f;
  for (std::size_t i = 0; i < children.size(); ++i) {
    acc = acc + static_cast<float>(children[i].visit_count) / t;
    if (acc > r) return i;
  }
  return children.size() - 1;
}

std::size_t most_visited(std::span<const SearchNode> children) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < children.size(); ++i) {
    if (children[i].visit_count >= children[best].visit_count) best = i;
  }
  return best;
}

std::size_t most_visited_random_ties(std::span<const SearchNode> children, rng::Generator& gen) {
  std::uint32_t most = 0;
  std::size_t ties = 0;
  for (const SearchNode& c : children) {
    if (ties == 0 || c.visit_count > most) {
      most = c.visit_count;
      ties = 1;
    } else if (c.visit_count == most) {
      ++ties;
    }
  }
  std::size_t pick = ties < 2 ? 0 : rng::uniform_index(gen, ties);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].visit_count == most && pick-- == 0) return i;
  }
  return 0;  // no child: the caller fails the move before it plays one
}

// --- GameSearch ---------------------------------------------------------------

GameSearch::GameSearch(const Config& config, rng::Generator& gen)
    : config_(config), gen_(&gen), game_(vantri::Game::reset(config.dim)) {
  root_net_values_.fill(kUnknown);
}

GameSearch::GameSearch(const Config& config, rng::Generator& gen, const Seats& seats)
    : config_(config), gen_(&gen), seats_(seats), per_seat_(true), game_(vantri::Game::reset(config.dim)) {
  root_net_values_.fill(kUnknown);
}

GameSearch::GameSearch(const Config& config, rng::Generator& gen, const Start& start) : GameSearch(config, gen) {
  play_prefix(start);
}

GameSearch::GameSearch(const Config& config, rng::Generator& gen, const Seats& seats, const Start& start)
    : GameSearch(config, gen, seats) {
  play_prefix(start);
}

std::string start_error(unsigned dim, std::span<const std::uint16_t> moves) {
  vantri::Game game = vantri::Game::reset(dim);
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const unsigned tile = moves[i];
    // Checked before apply, which records a rejected tile in the board and
    // the history.
    if (game.is_terminal()) return "move " + std::to_string(i) + ": the game is over";
    if (!game.tile_moves.contains(tile)) {
      return "move " + std::to_string(i) + ": Invalid move - Player " + std::to_string(game.player) + ", Tile " +
             std::to_string(tile);
    }
    (void)game.apply(tile);
  }
  return {};
}

void GameSearch::play_prefix(const Start& start) {
  if (start.sims != 0) config_.sims_per_move = start.sims;
  analyse_ = start.analyse;
  const std::string error = start_error(config_.dim, start.moves);
  if (!error.empty()) vantri::fail("the start's " + error);
  // The moves of a position someone else reached: no search chose them, so
  // they are recorded the way a capped search is (no policy target), with
  // the tile played as their policy and no root values.
  for (const std::uint16_t tile : start.moves) {
    MoveRecord& move = moves_.emplace_back();
    move.policy = {{static_cast<std::int32_t>(tile), 1.0f}};
    move.full_search = 0;
    move.root_values = take_root_values();  // no simulation: NaN
    (void)game_.apply(tile);
  }
  // Every tree is still empty: the first searched move expands a fresh root.
  report_.player = game_.player;
}

GameSearch::Step GameSearch::advance() {
  for (;;) {
    switch (phase_) {
      case Phase::kMoveStart:
        if (game_.is_terminal()) {
          phase_ = Phase::kFinished;
          return Step::kFinished;
        }
        // A single legal tile leaves the search nothing to choose: its
        // simulations would only deepen the subtree the game enters anyway,
        // and its visit shares teach the network nothing.
        if (config_.forced_moves && !analyse_ && game_.tile_moves.size() == 1) {
          play_forced();
          break;
        }
        draw_search_size();
        if (!root().expanded()) {
          phase_ = Phase::kRootPending;
          return Step::kEvaluate;
        }
        if (config_.gumbel && std::isnan(root_net_values_[per_seat_ ? game_.player : 0])) {
          phase_ = Phase::kRootValuePending;
          return Step::kEvaluate;
        }
        begin_simulations();
        break;
      case Phase::kSimulating: {
        if (sim_ == move_sims_) {
          finish_move();
          break;
        }
        // Selection reads only the tree, so the walk goes down first; the
        // game is then rebuilt from the deepest copy kept on the path (or the
        // root's), replaying only the moves below it.
        path_.clear();
        SearchNode* node = &root();
        path_.push_back(node);
        std::size_t from = 0;
        while (node->expanded()) {
          SearchNode* child;
          if (path_.size() > 1) {
            child = select_child(*node, config_.c_base, config_.c_init);
          } else if (config_.gumbel) {
            child = gumbel_child();
            if (child == nullptr) {
              failure_ = "the root has no child to search";
              phase_ = Phase::kFailed;
              return Step::kFailed;
            }
          } else if (config_.random_ties) {
            child = select_child_random_ties(*node, config_.c_base, config_.c_init, *gen_);
          } else {
            child = select_child(*node, config_.c_base, config_.c_init);
          }
          if (child == nullptr) {
            failure_ = "all UCB scores NaN";
            phase_ = Phase::kFailed;
            return Step::kFailed;
          }
          path_.push_back(child);
          node = child;
          if (child->position() != nullptr) from = path_.size() - 1;
        }
        rebuild_leaf(from);
        const vantri::Game& copy = *scratch_;
        if (!copy.is_terminal()) {
          phase_ = Phase::kLeafPending;
          return Step::kEvaluate;
        }
        // A finished position is scored by its payoff, without the network.
        terminal_values(copy, values_);
        backup(path_, values_);
        add_root_values(values_);
        ++sim_;
        ++simulations_;
        break;
      }
      case Phase::kRootPending:
      case Phase::kRootValuePending:
      case Phase::kLeafPending:
        return Step::kEvaluate;  // still waiting for reply()
      case Phase::kFinished:
        return Step::kFinished;
      case Phase::kFailed:
        return Step::kFailed;
    }
  }
}

void GameSearch::reply(std::span<const float> policy_logits, std::span<const float> value_logits) {
  if (phase_ == Phase::kRootPending) {
    SearchNode& r = root();
    expand(r, game_, policy_logits, value_logits, values_, expand_scratch_);
    // Only the engine's own root procedures read the reply's values here:
    // without them a short value vector fails at the first backup, as it
    // always has.
    if (config_.gumbel) root_net_values_[per_seat_ ? game_.player : 0] = static_cast<double>(value_of(values_, game_.player));
    if (config_.root_first_visit) {
      // The root's evaluation is its first visit, as a leaf's is.
      r.visit_count += 1;
      r.value_sum += value_of(values_, r.player());
    }
    begin_simulations();
  } else if (phase_ == Phase::kRootValuePending) {
    node_values(game_, value_logits, values_);
    root_net_values_[per_seat_ ? game_.player : 0] = static_cast<double>(value_of(values_, game_.player));
    begin_simulations();
  } else if (phase_ == Phase::kLeafPending) {
    SearchNode* leaf = path_.back();
    expand(*leaf, *scratch_, policy_logits, value_logits, values_, expand_scratch_);
    if (config_.gumbel && path_.size() == 2) {
      // A root child's own value: the next root's, should the move enter it.
      const auto i = static_cast<std::size_t>(leaf - root().children().data());
      child_values_.at(i) = static_cast<double>(value_of(values_, leaf->player()));
    }
    backup(path_, values_);
    add_root_values(values_);
    ++sim_;
    ++simulations_;
    phase_ = Phase::kSimulating;
  } else {
    vantri::fail("a reply was handed to a search that waits for none");
  }
}

void GameSearch::draw_search_size() {
  full_search_ = true;
  move_sims_ = config_.sims_per_move;
  // The coin comes before the root's evaluation and its noise, from the
  // game's own stream, so that game n stays a function of (seed, n); with
  // caps off nothing is drawn and the stream is the one without caps.
  if (config_.full_search_share < 1.0f) {
    full_search_ = rng::uniform_float(*gen_) < config_.full_search_share;
    if (!full_search_) move_sims_ = capped_simulations(config_);
  }
}

void GameSearch::begin_simulations() {
  // A capped search is there to play the game on quickly, not to explore:
  // its visit shares are no policy target, so noise would only weaken the
  // move it plays (and the values the game is scored with).
  sim_ = 0;
  phase_ = Phase::kSimulating;
  if (analyse_) {
    root_priors_.clear();
    for (const SearchNode& c : std::as_const(root()).children()) root_priors_.push_back(c.prior);
  }
  if (config_.gumbel) {
    begin_gumbel();
    return;
  }
  if (full_search_ || config_.capped_noise) add_root_noise(root(), config_, *gen_);
}

void GameSearch::begin_gumbel() {
  auto children = std::as_const(root()).children();
  const std::size_t n = children.size();
  // The draw is the search's exploration: every full self-play search takes
  // it (its move is then a sample of the improved policy, which is what
  // sample_moves' sampling by visits did). An arena game takes it in its
  // first sample_moves moves only, so that games differ and the rest is
  // its strongest play; a capped search, like its root noise, only with
  // capped_noise or in those first moves.
  const bool opening = moves_.size() + 1 < config_.sample_moves;  // as sample_by_visits is used
  // An analysis asks for the strongest move, as an arena seat does.
  const bool draw = opening || (full_search_ ? !per_seat_ && !analyse_ : config_.capped_noise);
  gumbel_logits_.resize(n);
  gumbel_draws_.assign(n, 0.0);
  gumbel_start_.resize(n);
  child_values_.assign(n, kUnknown);
  for (std::size_t i = 0; i < n; ++i) {
    gumbel_logits_[i] = std::log(static_cast<double>(children[i].prior));
    gumbel_start_[i] = children[i].visit_count;
  }
  // Ascending tile order, one draw a child: the stream's use depends on the
  // position alone.
  if (draw) {
    for (double& g : gumbel_draws_) g = gumbel::draw(*gen_);
  }
  std::size_t m = full_search_ ? config_.gumbel_m : config_.gumbel_capped_m;
  m = std::max<std::size_t>(1, std::min<std::size_t>({m, n, std::size_t{move_sims_}}));
  gumbel_considered_ = gumbel::considered(gumbel_logits_, gumbel_draws_, m);
  gumbel_schedule_ = gumbel::schedule(static_cast<std::uint32_t>(gumbel_considered_.size()), move_sims_);
}

void GameSearch::gumbel_update() {
  auto children = std::as_const(root()).children();
  const std::size_t n = children.size();
  gumbel_fresh_.resize(n);
  gumbel_visits_.resize(n);
  gumbel_q_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SearchNode& c = children[i];
    gumbel_visits_[i] = c.visit_count;
    gumbel_fresh_[i] = c.visit_count - gumbel_start_[i];
    // Children hold their values from the view of the player who moves
    // into them: the root's player.
    gumbel_q_[i] = c.visit_count > 0 ? static_cast<double>(c.value_sum) / c.visit_count : 0.0;
  }
  // Q and the scale from all of a child's visits (a kept root's earlier
  // ones too: they are evidence like any other); only the halving counts
  // this move's visits alone.
  gumbel_sigma_ = gumbel::sigma(gumbel_logits_, gumbel_visits_, gumbel_q_, root_net_values_[per_seat_ ? game_.player : 0],
                                config_.gumbel_c_visit, config_.gumbel_c_scale);
}

SearchNode* GameSearch::gumbel_child() {
  if (gumbel_considered_.empty() || sim_ >= gumbel_schedule_.size()) return nullptr;
  gumbel_update();
  const std::size_t i = gumbel::next_child(gumbel_considered_, gumbel_logits_, gumbel_draws_, gumbel_sigma_,
                                           gumbel_fresh_, gumbel_schedule_[sim_]);
  return i == gumbel::kNone ? nullptr : &root().children()[i];
}

std::size_t GameSearch::finish_gumbel(std::vector<PolicyEntry>& policy) {
  auto children = std::as_const(root()).children();
  gumbel_update();
  const std::vector<double> improved = gumbel::improved_policy(gumbel_logits_, gumbel_sigma_);
  policy.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    policy.push_back({static_cast<std::int32_t>(children[i].tile()), static_cast<float>(improved[i])});
  }
  return gumbel::choice(gumbel_considered_, gumbel_logits_, gumbel_draws_, gumbel_sigma_, gumbel_fresh_);
}

void GameSearch::finish_move() {
  SearchNode& mover_root = root();
  auto children = std::as_const(mover_root).children();
  MoveRecord move;
  std::vector<PolicyEntry>& policy = move.policy;
  if (children.empty()) vantri::fail("assertion failed: visit_dist.len() > 0");
  std::size_t chosen;
  if (config_.gumbel) {
    chosen = finish_gumbel(policy);
    if (chosen == gumbel::kNone) vantri::fail("the root has no child to play");
  } else {
    std::uint32_t total = 0;
    for (const SearchNode& c : children) total += c.visit_count;
    policy.reserve(children.size());
    for (const SearchNode& c : children) {
      policy.push_back({static_cast<std::int32_t>(c.tile()),
                        static_cast<float>(c.visit_count) / static_cast<float>(total)});
    }
    const std::size_t k = moves_.size() + 1;  // this move's number, counted from 1
    if (analyse_) {
      chosen = config_.random_ties ? most_visited_random_ties(children, *gen_) : most_visited(children);
    } else if (k < config_.sample_moves) {
      chosen = sample_by_visits(children, *gen_);
    } else {
      chosen = config_.random_ties ? most_visited_random_ties(children, *gen_) : most_visited(children);
    }
  }
  const unsigned tile = children[chosen].tile();
  if (mover_root.child(tile) == nullptr) vantri::fail("Child should have corresponding action");
  if (analyse_) {
    // The position is answered, not played: the game ends here, its record
    // the prefix alone.
    report_root(chosen);
    phase_ = Phase::kFinished;
    return;
  }
  move.full_search = full_search_ ? 1 : 0;
  move.root_values = take_root_values();
  moves_.push_back(std::move(move));
  // In self-play the next root is the chosen child: its value, when it was
  // expanded in this search, spares its evaluation.
  const double next_value = config_.gumbel && !per_seat_ ? child_values_.at(chosen) : kUnknown;
  play(tile);
  if (!per_seat_) root_net_values_[0] = next_value;
}

void GameSearch::report_root(std::size_t chosen) {
  const SearchNode& r = root();
  auto children = r.children();
  report_.player = game_.player;
  report_.tiles.clear();
  report_.visits.clear();
  report_.q.clear();
  for (const SearchNode& c : children) {
    report_.tiles.push_back(static_cast<std::int32_t>(c.tile()));
    report_.visits.push_back(c.visit_count);
    report_.q.push_back(c.visit_count > 0 ? c.value_sum / static_cast<float>(c.visit_count) : std::nanf(""));
  }
  report_.priors = root_priors_;
  report_.values = take_root_values();
  report_.best = static_cast<std::int32_t>(children[chosen].tile());
  report_.pv.assign(1, report_.best);
  // Down the tree by most visits, as far as the search went.
  const SearchNode* node = &children[chosen];
  while (node->expanded()) {
    auto below = node->children();
    const std::size_t i = most_visited(below);
    if (below[i].visit_count == 0) break;
    node = &below[i];
    report_.pv.push_back(static_cast<std::int32_t>(node->tile()));
  }
}

void GameSearch::play_forced() {
  unsigned tile = 0;
  game_.tile_moves.keys().for_each([&](unsigned t) { tile = t; });
  MoveRecord& move = moves_.emplace_back();
  move.policy = {{static_cast<std::int32_t>(tile), 1.0f}};
  move.forced = 1;
  move.full_search = 1;  // no search, so none capped
  move.root_values = take_root_values();  // no simulation: NaN
  // No random draw: a forced move leaves the game's stream where it was, so
  // every later draw is a function of the game alone.
  play(tile);
}

void GameSearch::play(unsigned tile) {
  SearchNode& mover_root = root();
  const unsigned mover = game_.player;
  (void)game_.apply(tile);
  root_net_values_.fill(kUnknown);
  // The chosen child becomes the root with its subtree and counters; the rest
  // of the old tree is unreachable and freed here, so memory follows the live
  // subtree rather than the whole game. A forced move may meet a root never
  // expanded, or one whose only tile got no prior: the next root is fresh.
  SearchNode* next = mover_root.child(tile);
  SearchNode kept = next != nullptr ? std::move(*next) : SearchNode();
  mover_root = std::move(kept);
  if (per_seat_) {
    // Every other seat's tree follows the move: its subtree under the tile
    // is kept when it has one, otherwise it starts afresh at the new position.
    for (unsigned p = 0; p < vantri::kPlayers; ++p) {
      if (p == mover) continue;
      SearchNode* follow = roots_[p].child(tile);
      SearchNode fresh = follow != nullptr ? std::move(*follow) : SearchNode();
      roots_[p] = std::move(fresh);
    }
  }
  phase_ = Phase::kMoveStart;
}

void GameSearch::add_root_values(const Values& values) {
  // A value list shorter than four (the network decides its length) leaves
  // the missing players' sums NaN, so their means say there is none.
  for (std::size_t p = 0; p < root_value_sums_.size(); ++p) {
    root_value_sums_[p] += p < values.size() ? static_cast<double>(values[p]) : std::nan("");
  }
  ++root_value_count_;
}

RootValues GameSearch::take_root_values() {
  RootValues mean;
  for (std::size_t p = 0; p < mean.size(); ++p) {
    mean[p] = root_value_count_ == 0 ? std::nanf("")
                                     : to_float32(root_value_sums_[p] / static_cast<double>(root_value_count_));
  }
  root_value_sums_ = {};
  root_value_count_ = 0;
  return mean;
}

void GameSearch::rebuild_leaf(std::size_t from) {
  if (!scratch_) scratch_.emplace(game_);
  // Copy-assignment reuses the scratch game's buffers.
  vantri::Game& copy = *scratch_;
  if (from == 0) {
    copy = game_;
  } else {
    // A kept copy holds no history (it would repeat the game's, move for
    // move, in every copy): the history is the root's, then one entry per
    // move of the path, by the player to move at its parent.
    copy = *path_[from]->position();
    copy.history = game_.history;
    for (std::size_t i = 1; i <= from; ++i) copy.history.push_back({path_[i - 1]->player(), path_[i]->tile()});
  }
  for (std::size_t i = from + 1; i < path_.size(); ++i) {
    (void)copy.apply(path_[i]->tile());
    // The leaf is not expanded yet and has no block to keep a copy in.
    if (i + 1 < path_.size() && worth_keeping(*path_[i], copy)) {
      std::vector<vantri::Move> history = std::move(copy.history);
      copy.history.clear();  // a moved-from vector is valid but unspecified
      path_[i]->keep_position(copy);
      copy.history = std::move(history);
    }
  }
}

bool GameSearch::worth_keeping(const SearchNode& node, const vantri::Game& game) {
  // A copy pays most where a turn starts (the placements of the new turn
  // were just enumerated, the dearest step of a replay), and on any node the
  // search keeps coming back to (its narrowing steps); a node with only a
  // few visits is mostly a fresh leaf that may never be seen again.
  if (node.visit_count >= kKeepVisits) return true;
  return node.visit_count >= kKeepTurnVisits && game.tile_moves.laid_count() == 0;
}

std::size_t GameSearch::tree_size() const {
  std::size_t n = 0;
  for (const SearchNode& r : roots_) n += count_nodes(r);
  return n;
}

std::size_t GameSearch::tree_bytes() const {
  std::size_t n = 0;
  for (const SearchNode& r : roots_) n += count_bytes(r);
  return n;
}

}  // namespace search
