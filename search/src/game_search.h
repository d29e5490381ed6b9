// GameSearch: the tree search of one self-play game, driven from outside.
//
// The search knows nothing of where evaluations come from. Its driver asks
// it to advance; it runs simulations (scoring finished positions itself,
// choosing and playing each move after its last simulation, reusing the
// chosen subtree and freeing the rest) until it meets a position that needs
// the network, and hands that position out. The driver answers with the
// network's reply for it, and asks again:
//
//   GameSearch s(config, generator);
//   while (s.advance() == GameSearch::Step::kEvaluate) {
//     s.reply(policy_logits_for(s.pending()), value_logits_for(s.pending()));
//   }
//
// The extension module drives it through its queue and pipe, one request at a
// time; the batched engine drives many of them with one network call per
// step. Both see the same search, number for number, unless the batched
// engine's configuration asks for forced moves (Config::forced_moves),
// playout caps (Config::full_search_share), Gumbel root search
// (Config::gumbel) or the PUCT root options (root_first_visit, random_ties,
// dirichlet_total), which the module never sets, or the game begins from a
// Start, which the module never gives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config.h"
#include "evaluation.h"
#include "game.h"
#include "move_record.h"
#include "rng.h"
#include "search_node.h"

namespace search {

// PolicyEntry, RootValues and MoveRecord, what a move leaves for the record,
// are in move_record.h.

// --- the steps of PUCT search, shared by every driver ---

// Mixes Dirichlet noise into the priors of the root's children, in their
// (ascending tile) order: prior = noise * fraction + prior * (1 - fraction).
// Fewer than two children take no noise; otherwise alpha must be above 0.
void add_root_noise(SearchNode& root, const Config& config, rng::Generator& gen);
// The child of greatest PUCT score; among equal scores the greatest tile.
// Null when the node has no child. A non-finite score is unrecoverable.
SearchNode* select_child(SearchNode& parent, float c_base, float c_init);
// The same scores, a tie going to one of the tied children drawn uniformly
// from `gen` (nothing is drawn without a tie).
SearchNode* select_child_random_ties(SearchNode& parent, float c_base, float c_init, rng::Generator& gen);
// Credits one simulation's values along the walk: the root its own player's
// value, every node below it the value of the player who chose the move into
// it (the player to move at its parent).
void backup(std::span<SearchNode* const> path, const Values& values);
// A child drawn in proportion to the visit counts; the last one when rounding
// (or a zero total) leaves none drawn.
std::size_t sample_by_visits(std::span<const SearchNode> children, rng::Generator& gen);
// The most visited child; among equal counts the last.
std::size_t most_visited(std::span<const SearchNode> children);
// The most visited child; among equal counts one drawn uniformly from `gen`
// (nothing is drawn without a tie).
std::size_t most_visited_random_ties(std::span<const SearchNode> children, rng::Generator& gen);

// Where a game begins and how far it goes, when it does not simply start
// from the empty board and play to its end. The batched engine's alone.
struct Start {
  // Tiles played from the empty board before the search begins, each by the
  // player to move; they take no random draw, so the game's stream is the
  // same at its first searched move whatever the prefix.
  std::vector<std::uint16_t> moves;
  // Simulations of each searched move; 0 keeps config.sims_per_move.
  std::uint32_t sims = 0;
  // Stop after the first searched position: its search is reported
  // (GameSearch::report) and no move is played.
  bool analyse = false;
  // For the batched engine: the game's random stream from (seed, 0) rather
  // than from (the run's seed, the game's number), so that the same start
  // gives the same game whichever others run beside it.
  std::optional<std::uint64_t> seed;
};

// Why a start's prefix cannot be played: "move i: ..." naming its first
// illegal move, or empty when every move is legal in turn.
std::string start_error(unsigned dim, std::span<const std::uint16_t> moves);

// The search of one analysed position: the root's children in ascending
// tile order with the network's priors (before any root noise), their visits
// and mean values for the player to move (NaN unvisited), the root's values
// by absolute player (RootValues), the move the search would play and the
// principal variation, which starts with it and goes on by most visits.
struct RootReport {
  unsigned player = 0;
  std::vector<std::int32_t> tiles;
  std::vector<float> priors;
  std::vector<std::uint32_t> visits;
  std::vector<float> q;
  std::array<float, vantri::kPlayers> values{};
  std::int32_t best = -1;  // -1 at a finished position
  std::vector<std::int32_t> pv;
};

class GameSearch {
 public:
  enum class Step {
    kEvaluate,  // pending() waits for the network's reply
    kFinished,  // the game is over; game() and moves() hold its record
    kFailed,    // the search cannot go on; failure() says why
  };

  // Which network plays each seat of an arena game, by absolute player.
  using Seats = std::array<std::uint8_t, vantri::kPlayers>;

  // A new self-play game of side config.dim with an empty tree. `gen` serves
  // every random draw of this search and must outlive it.
  GameSearch(const Config& config, rng::Generator& gen);
  // A new arena game: every seat searches with its own tree, and the
  // positions of its search are evaluated by network seats[player].
  GameSearch(const Config& config, rng::Generator& gen, const Seats& seats);
  // Either game from `start`: its prefix played at once, each move recorded
  // as not searched (policy the tile with share 1, full_search 0: no policy
  // target, root values NaN), then searched with a fresh tree. A prefix
  // with an illegal move (start_error) is an unrecoverable error.
  GameSearch(const Config& config, rng::Generator& gen, const Start& start);
  GameSearch(const Config& config, rng::Generator& gen, const Seats& seats, const Start& start);

  // Runs the search up to the next position that needs the network, or to the
  // end of the game. Unrecoverable errors of the rules or the search are
  // thrown (vantri::UnrecoverableError).
  Step advance();
  // Hands in the reply for pending(): policy logits by tile, value logits
  // relative to the player to move. Only after advance() returned kEvaluate.
  void reply(std::span<const float> policy_logits, std::span<const float> value_logits);

  // The position waiting for the network.
  const vantri::Game& pending() const { return pending_root() ? game_ : *scratch_; }
  // True when the position waiting is the root of a move (its first
  // evaluation, or in Gumbel search a kept root whose own value is not
  // known), not a leaf of a simulation.
  bool pending_root() const { return phase_ == Phase::kRootPending || phase_ == Phase::kRootValuePending; }
  // The network that must evaluate pending(): 0 in self-play, the seat's
  // network in an arena game.
  unsigned pending_network() const { return seats_[game_.player]; }

  const vantri::Game& game() const { return game_; }
  // One record per move, in order: its policy, whether it was forced or a
  // full search, the root's values (MoveRecord). A start's prefix is
  // recorded as not searched; an analysed position adds none.
  const std::vector<MoveRecord>& moves() const { return moves_; }
  const std::string& failure() const { return failure_; }
  const Config& config() const { return config_; }
  // Whether this search stops after its first searched position, and once
  // it has finished, that position's report (best -1 when the start was a
  // finished game).
  bool analysing() const { return analyse_; }
  const RootReport& report() const { return report_; }
  // The tree of the player to move, its root at game() (for tests and tools).
  const SearchNode& tree() const { return roots_[per_seat_ ? game_.player : 0]; }
  // Tree nodes currently allocated below the root (for memory figures).
  std::size_t tree_size() const;
  // Bytes of those nodes: their entries, the headers of the children arrays
  // and the copies of the game kept in them (for memory figures).
  std::size_t tree_bytes() const;
  // Simulations backed up so far in this game, network-evaluated or scored
  // at a finished position.
  std::uint64_t simulations() const { return simulations_; }

 private:
  enum class Phase { kMoveStart, kRootPending, kRootValuePending, kSimulating, kLeafPending, kFinished, kFailed };

  // Tosses the move's coin (caps on): its simulations and whether it is a
  // full search.
  void draw_search_size();
  void begin_simulations();
  void finish_move();
  // Gumbel root search (config_.gumbel): the move's draws, considered tiles
  // and schedule; the root child of the next simulation (null when none is
  // due, which the schedule never leaves); the move's policy and choice.
  void begin_gumbel();
  SearchNode* gumbel_child();
  std::size_t finish_gumbel(std::vector<PolicyEntry>& policy);
  // sigma(completed Q) of the root's children now, into gumbel_sigma_, and
  // their fresh visits into gumbel_fresh_.
  void gumbel_update();
  // Plays the single legal tile of the position without evaluating it.
  void play_forced();
  // Plays a start's prefix, recording each move as not searched.
  void play_prefix(const Start& start);
  // Fills report_ from the root after the move's last simulation.
  void report_root(std::size_t chosen);
  // Plays `tile` for the player to move and keeps the subtree under it as the
  // next root (a fresh root when the tree has none).
  void play(unsigned tile);
  // Sets scratch_ to the game at the end of path_, starting from the copy
  // kept at path_[from] (the root's game when from is 0) and keeping copies
  // on the way where they pay.
  void rebuild_leaf(std::size_t from);
  // Whether the game at `node`, an expanded node a simulation passes
  // through, is worth a kept copy: by its visits so far, and whether a turn
  // starts there.
  static bool worth_keeping(const SearchNode& node, const vantri::Game& game);
  // Thresholds of worth_keeping, from instant-network runs on 20x20 at 800
  // simulations per move. A turn start is kept the first time a walk passes
  // through it (it was expanded, so visited once): each later walk would
  // enumerate its placements again, the dearest step of a replay. Other
  // nodes only pay their narrowing steps, so they wait for more visits:
  // at 16 rather than 8 the tree is smaller and no slower. The peak of a
  // tree must stay well below what its searches allocate over a game (the
  // module's memory test holds it to a third). These give about 36 to 38
  // bytes per node against 24 without copies.
  static constexpr std::uint32_t kKeepVisits = 16;
  static constexpr std::uint32_t kKeepTurnVisits = 1;
  // Adds one simulation's values (by absolute player) to the move's sums of
  // the root's values; called beside every backup.
  void add_root_values(const Values& values);
  // The mean of the move's root values so far (NaN when none), and the
  // sums emptied for the next move.
  RootValues take_root_values();
  // The tree of the player to move.
  SearchNode& root() { return roots_[per_seat_ ? game_.player : 0]; }

  // --- fixed for the game ---
  Config config_;
  rng::Generator* gen_;
  Seats seats_{};
  bool per_seat_ = false;  // one tree per seat (arena) or one for all (self-play)
  bool analyse_ = false;   // stop after the first search (Start::analyse)
  RootReport report_;
  std::vector<float> root_priors_;  // the root children's priors before noise, when analysing

  // --- the game and its trees ---
  vantri::Game game_;
  std::array<SearchNode, vantri::kPlayers> roots_;  // only roots_[0] in self-play
  std::vector<MoveRecord> moves_;  // one record per move played
  // --- the simulation under way ---
  Phase phase_ = Phase::kMoveStart;
  std::uint32_t sim_ = 0;
  std::uint32_t move_sims_ = 0;  // the simulations of the move under way
  bool full_search_ = true;      // whether that move's search is a full one
  std::optional<vantri::Game> scratch_;  // the simulation's copy of the game, buffers reused
  std::vector<SearchNode*> path_;        // root to leaf of the simulation
  Values values_;
  // The move's sums of the root values, in doubles: a float sum of
  // hundreds of values in [0, 1] would lose digits the mean keeps.
  std::array<double, vantri::kPlayers> root_value_sums_{};
  std::uint32_t root_value_count_ = 0;
  ExpandScratch expand_scratch_;
  std::string failure_;
  std::uint64_t simulations_ = 0;

  // --- Gumbel root search: side arrays of the move's root, by child ---
  // The network's value of each tree's root for its player to move, NaN
  // where unknown. A fresh root has it from its evaluation; a kept root from
  // its expansion as a child of the previous searched root (child_values_),
  // which covers self-play after a searched move. Elsewhere (after a forced
  // move, every arena root that followed other seats' moves) the root is
  // evaluated again for its value alone: one more network row, no
  // simulation, and no 24-byte node grows for a value that a few roots need.
  std::array<double, vantri::kPlayers> root_net_values_{};
  std::vector<double> child_values_;             // NaN until the child is expanded
  std::vector<double> gumbel_logits_;            // log prior
  std::vector<double> gumbel_draws_;             // 0 where the draw is not taken
  std::vector<std::uint32_t> gumbel_start_;      // visits before this move's search
  std::vector<std::uint32_t> gumbel_fresh_;      // visits of this move's search
  std::vector<std::uint32_t> gumbel_visits_;     // all visits (the tree's)
  std::vector<double> gumbel_q_;
  std::vector<double> gumbel_sigma_;
  std::vector<std::size_t> gumbel_considered_;
  std::vector<std::uint32_t> gumbel_schedule_;
};

}  // namespace search
