// PUCT tree search of one game.
//
// All arithmetic of selection, noise mixing and backup is in 32-bit floats,
// with the C library's logf and sqrtf, in the order written: the results must
// not depend on the compiler's contraction or reassociation (the library is
// built with -ffp-contract=off).
#include "game_search.h"

#include <cmath>
#include <utility>

#include "error.h"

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

std::size_t count_nodes(const SearchNode& node) {
  std::size_t n = node.children().size();
  for (const SearchNode& c : node.children()) n += count_nodes(c);
  return n;
}

}  // namespace

void add_root_noise(SearchNode& root, const Config& config, rng::Generator& gen) {
  auto children = root.children();
  if (children.size() < 2) return;
  const double alpha = config.dirichlet_alpha;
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
  const float big_n = static_cast<float>(parent.visit_count);
  const float log_term = ::logf(((c_base + big_n) + 1.0f) / c_base);
  const float explore = ::sqrtf(big_n) * (c_init + log_term);
  SearchNode* best = nullptr;
  float best_score = 0.0f;
  for (SearchNode& c : parent.children()) {
    // Most children of a node are not visited yet: their score is
    // (explore / 1) * prior + 0, which is explore * prior exactly, so they
    // pay neither division.
    float score;
    if (c.visit_count == 0) {
      score = explore * c.prior;
    } else {
      const float n = static_cast<float>(c.visit_count);
      const float u = (explore / (1.0f + n)) * c.prior;
      score = c.value_sum / n + u;
    }
    if (!std::isfinite(score)) vantri::fail("NaN/Inf in UCB score");
    // Ascending tiles: >= hands a tie to the later, greater tile.
    if (best == nullptr || score >= best_score) {
      best = &c;
      best_score = score;
    }
  }
  return best;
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

// --- GameSearch ---------------------------------------------------------------

GameSearch::GameSearch(const Config& config, rng::Generator& gen)
    : config_(config), gen_(&gen), game_(vantri::Game::reset(config.dim)) {}

GameSearch::GameSearch(const Config& config, rng::Generator& gen, const Seats& seats)
    : config_(config), gen_(&gen), seats_(seats), per_seat_(true), game_(vantri::Game::reset(config.dim)) {}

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
        if (config_.forced_moves && game_.tile_moves.size() == 1) {
          play_forced();
          break;
        }
        draw_search_size();
        if (!root().expanded()) {
          phase_ = Phase::kRootPending;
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
          SearchNode* child = select_child(*node, config_.c_base, config_.c_init);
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
    expand(root(), game_, policy_logits, value_logits, values_, expand_scratch_);
    begin_simulations();
  } else if (phase_ == Phase::kLeafPending) {
    expand(*path_.back(), *scratch_, policy_logits, value_logits, values_, expand_scratch_);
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
  if (full_search_ || config_.capped_noise) add_root_noise(root(), config_, *gen_);
  sim_ = 0;
  phase_ = Phase::kSimulating;
}

void GameSearch::finish_move() {
  SearchNode& mover_root = root();
  auto children = std::as_const(mover_root).children();
  std::uint32_t total = 0;
  for (const SearchNode& c : children) total += c.visit_count;
  std::vector<PolicyEntry>& policy = policies_.emplace_back();
  policy.reserve(children.size());
  for (const SearchNode& c : children) {
    policy.push_back({static_cast<std::int32_t>(c.tile()),
                      static_cast<float>(c.visit_count) / static_cast<float>(total)});
  }
  if (children.empty()) vantri::fail("assertion failed: visit_dist.len() > 0");

  const std::size_t k = policies_.size();
  const std::size_t chosen =
      k < config_.sample_moves ? sample_by_visits(children, *gen_) : most_visited(children);
  const unsigned tile = children[chosen].tile();
  if (mover_root.child(tile) == nullptr) vantri::fail("Child should have corresponding action");
  forced_.push_back(0);
  full_search_flags_.push_back(full_search_ ? 1 : 0);
  root_values_.push_back(take_root_values());
  play(tile);
}

void GameSearch::play_forced() {
  unsigned tile = 0;
  game_.tile_moves.keys().for_each([&](unsigned t) { tile = t; });
  policies_.push_back({{static_cast<std::int32_t>(tile), 1.0f}});
  forced_.push_back(1);
  full_search_flags_.push_back(1);  // no search, so none capped
  root_values_.push_back(take_root_values());  // no simulation: NaN
  // No random draw: a forced move leaves the game's stream where it was, so
  // every later draw is a function of the game alone.
  play(tile);
}

void GameSearch::play(unsigned tile) {
  SearchNode& mover_root = root();
  const unsigned mover = game_.player;
  (void)game_.apply(tile);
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
