// BatchEngine: many self-play games in one process, their leaves evaluated
// together.
//
// A fixed number of slots each play one game with its own GameSearch; a slot
// whose game ends starts the next one until `total` games have started. At
// every step each slot waits for the evaluation of exactly one position, the
// positions of all waiting slots lie in one buffer (one row each: the planes
// of the engine's encoding the configuration names, channel-first, one byte
// per cell), and one call hands in the
// replies of every row and advances every game to its next position on a
// pool of search threads.
//
// Reproducible: game k draws its random numbers from a generator seeded by
// (seed, k), and games start in slot order between steps, so that the same
// seed and replies give the same games whatever the thread count. With a
// list of game numbers, the i-th game started is game numbers[i] instead of
// game i (its stream and its reported index): a stopped run plays exactly
// the games it is missing, each the same as in a run that never stopped.
// A game whose Start carries a seed draws from (that seed, 0) instead, the
// same whatever else the engine plays.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "encoding.h"
#include "eval_cache.h"
#include "game_search.h"
#include "rng.h"

namespace search {

class ThreadPool;

// A game that has ended: its moves and payoff in `game`, and the record of
// each move (GameSearch::moves), carried as the search left them.
struct FinishedGame {
  std::uint64_t index = 0;
  vantri::Game game;
  std::vector<MoveRecord> moves;
};

// A position searched once and answered (Start::analyse).
struct AnalysedPosition {
  std::uint64_t index = 0;
  RootReport report;
};

// A game that could not go on: a reply with non-finite logits, or an
// unrecoverable error of its search.
struct FailedGame {
  std::uint64_t index = 0;
  std::string reason;
};

class BatchEngine {
 public:
  // Rows are in the configuration's engine encoding (vantri::engine_planes),
  // channel-first.
  static constexpr unsigned kPlayers = 4;

  // Precondition: slots >= 1, threads >= 1, a configuration a game can be
  // played with (side 4..20, an engine encoding that side can hold). With `seats` (one entry per game, so `total`
  // of them) the games are arena games: every seat searches with its own tree
  // and the positions of seat p of game k go to network seats[k][p].
  // With `numbers` (empty, or `total` entries) game i started plays as game
  // numbers[i]. With `starts` (empty, or `total` entries, indexed as
  // `seats`) game i begins after the prefix starts[i].moves, searched with
  // its own simulations per move, possibly stopped after one search
  // (take_analysed) and seeded on its own; prefixes must be legal
  // (start_error), which the caller checks.
  BatchEngine(const Config& config, unsigned slots, std::uint64_t total, unsigned threads,
              std::uint64_t seed, std::vector<GameSearch::Seats> seats = {},
              std::vector<std::uint64_t> numbers = {}, std::vector<Start> starts = {});
  ~BatchEngine();
  BatchEngine(const BatchEngine&) = delete;
  BatchEngine& operator=(const BatchEngine&) = delete;

  // Planes of a row, and bytes of one row of positions(): channels() * dim * dim.
  unsigned channels() const { return vantri::engine_encoding(config_.encoding)->channels; }
  std::size_t row_bytes() const { return row_bytes_; }
  std::size_t policy_width() const { return std::size_t{config_.dim} * config_.dim; }
  // Rows waiting for an evaluation, and their positions (rows() * row_bytes()
  // bytes, valid until the next evaluate()).
  std::size_t rows() const { return row_slots_.size(); }
  const std::uint8_t* positions() const { return positions_; }
  // The index of the game of each row.
  std::vector<std::uint64_t> row_games() const;
  // The network that must evaluate each row (0 in self-play).
  std::vector<std::uint8_t> row_networks() const;

  // Hands in one reply per row (policy: rows() x policy_width() logits;
  // values: rows() x kPlayers logits, relative to the player to move) and
  // advances every game to its next position. Precondition: the spans hold
  // exactly that many floats.
  void evaluate(std::span<const float> policy, std::span<const float> values);

  bool done() const { return row_slots_.empty(); }
  // Starts no further game: the games under way play on to their end.
  void stop_starting() { total_ = started_; }
  std::uint64_t started() const { return started_; }
  std::uint64_t total() const { return total_; }
  // Totals over every game so far: simulations backed up, positions evaluated
  // by the network, and positions answered from a game's cache of replies
  // instead (Config::eval_cache).
  std::uint64_t simulations() const;
  std::uint64_t evaluations() const { return evaluations_; }
  std::uint64_t cached() const;
  // Nodes of every live tree (for memory figures; walks the trees).
  std::size_t tree_nodes() const;
  // Bytes of those trees, the copies of the game they keep included.
  std::size_t tree_bytes() const;

  // The games that ended or failed since the last call, in the order they
  // ended (slot order within a step).
  std::vector<FinishedGame> take_finished();
  std::vector<FailedGame> take_failed();
  // The analysed positions answered since the last call, in the same order.
  std::vector<AnalysedPosition> take_analysed();

 private:
  struct Slot {
    std::optional<rng::Generator> gen;
    std::optional<GameSearch> search;
    std::uint64_t index = 0;
    enum class State { kIdle, kWaiting, kFinished, kFailed } state = State::kIdle;
    std::string failure;
    // The game's latest replies, the hash of its waiting row, and the rows
    // this slot answered from the cache, over all its games.
    EvalCache cache;
    std::uint64_t row_hash = 0;
    std::uint64_t cached = 0;
  };

  // Starts game `started_` in slot s and runs it to its first position.
  void start_game(std::size_t s);
  // Runs slot s's search to its next position after a reply (or a start),
  // writing the position into the slot's staging row.
  void advance_slot(std::size_t s);
  void answer_row(std::size_t r, std::span<const float> policy, std::span<const float> values);
  // Hands an ended or failed slot's game to the lists above and frees the
  // slot; a slot under way is left as it is.
  void collect(Slot& slot);
  // Collects ended games, starts new ones, and lays out the next rows.
  void settle();

  // --- fixed at creation ---
  Config config_;
  std::uint64_t total_;
  std::uint64_t seed_;
  std::vector<GameSearch::Seats> seats_;
  std::vector<std::uint64_t> numbers_;
  std::vector<Start> starts_;
  std::size_t row_bytes_;
  std::unique_ptr<ThreadPool> pool_;

  // --- games ---
  std::vector<Slot> slots_;
  std::uint64_t started_ = 0;
  std::uint64_t evaluations_ = 0;
  std::uint64_t ended_simulations_ = 0;  // of games no longer in a slot
  std::vector<FinishedGame> finished_;
  std::vector<FailedGame> failed_;
  std::vector<AnalysedPosition> analysed_;

  // --- rows of the current step ---
  std::vector<std::uint8_t> staging_;  // one row per slot, by slot
  std::vector<std::uint8_t> packed_;   // the waiting rows back to back, when some slot is idle
  const std::uint8_t* positions_ = nullptr;
  std::vector<std::uint32_t> row_slots_;
  // One band of rows per search thread; `next` on a cache line of its own.
  struct alignas(64) Band {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };
  std::unique_ptr<Band[]> bands_;
};

}  // namespace search
