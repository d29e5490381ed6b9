// Placement enumeration and the game flow: who is to move, which cells may be
// claimed, laying one cell per move, turn passing, the end and the payoff.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "cellset.h"

namespace vantri {

// One placement: piece index into the hand at the time its map was built,
// orientation index, and the cell under mask entry 0.
struct Placement {
  unsigned piece = 0;
  unsigned variant = 0;
  unsigned position = 0;
  friend auto operator<=>(const Placement&, const Placement&) = default;
};

namespace detail {
struct TurnPlacements;  // every valid placement of one turn, shared and immutable
}

// The tile-move map: each cell that some placement still open to the player
// to move would cover, mapped to the set of those placements.
//
// Representation: the turn's placements are computed once (shared between
// copies, never changed); a TileMoves holds which of them are still open and
// the resulting set of keys. Copying is a few words plus a reference count;
// narrowing by a laid tile touches at most the placements covering the first
// tile of the turn.
class TileMoves {
 public:
  TileMoves() = default;

  bool empty() const { return keys_.empty(); }
  // Number of keys.
  unsigned size() const { return keys_.count(); }
  bool contains(unsigned tile) const { return tile < CellSet::kBits && keys_.test(tile); }
  const CellSet& keys() const { return keys_; }
  // Tiles laid so far in this turn (0 at the start of a turn).
  unsigned laid_count() const { return laid_count_; }
  // The keys, ascending.
  std::vector<unsigned> tiles() const;
  // The set under `tile` (empty when it is no key), in ascending order.
  std::vector<Placement> placements(unsigned tile) const;
  // Every placement still open, those whose cells are all laid included
  // (they are no key of the map), in ascending order. For tools: a whole
  // piece laid at once needs the placements a turn may end with.
  std::vector<Placement> open_placements() const;
  // The whole map, materialised (for tests and tools; not used by the search).
  std::map<unsigned, std::set<Placement>> to_map() const;

 private:
  friend TileMoves get_tile_moves(const Board& board, unsigned player);
  friend class Game;

  // Calls f(Placement) for every open placement.
  template <typename F>
  void for_each_open(F&& f) const;
  // Narrows by a laid tile that is a key; returns the piece index of the
  // open placements.
  void narrow(unsigned tile);

  std::shared_ptr<const detail::TurnPlacements> turn_;
  CellSet keys_;      // cells some open placement covers, minus laid
  CellSet open_;      // after the first tile: open cover slots of first_tile_
  CellSet laid_;      // tiles laid this turn
  unsigned first_tile_ = 0;
  unsigned laid_count_ = 0;
};

// Every valid placement of player's remaining pieces on board, indexed by the
// cells it covers. player above 3 is an UnrecoverableError.
TileMoves get_tile_moves(const Board& board, unsigned player);

// Outcome of Game::apply: success, or the rejection text.
class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status error(std::string message) { return Status(std::move(message)); }
  bool is_ok() const { return !message_.has_value(); }
  const std::string& message() const { return *message_; }

 private:
  Status() = default;
  explicit Status(std::string m) : message_(std::move(m)) {}
  std::optional<std::string> message_;
};

struct Move {
  unsigned player = 0;
  unsigned tile = 0;
  friend bool operator==(const Move&, const Move&) = default;
};

// The position and rules engine. A plain value: copies are independent.
class Game {
 public:
  // A new game on an empty board of side dim, player 0 to move.
  static Game reset(unsigned dim);

  // Lays `tile` for the player to move; `piece`, when given, declares the
  // piece complete with that hand index. The cell and the history entry are
  // recorded before the tile is checked (a rejected tile leaves both). A tile
  // at or above dim*dim, or a piece index past the hand, is an
  // UnrecoverableError.
  Status apply(unsigned tile, std::optional<unsigned> piece = std::nullopt);
  // Hands the turn on, skipping and marking finished players.
  unsigned advance_player();
  // The keys of tile_moves, ascending.
  std::vector<unsigned> get_legal_tiles() const { return tile_moves.tiles(); }
  bool is_terminal() const { return finished[0] && finished[1] && finished[2] && finished[3]; }
  // Win shares: 1 split equally among the best scores, 0 for the others.
  std::array<float, kPlayers> get_payoff() const;
  std::array<std::int32_t, kPlayers> get_scores() const { return board.get_scores(last_sizes); }
  // The module's network encoding (kModuleEncoding) for the player to move.
  Planes get_game_state(bool channels_last) const;

  unsigned dim() const { return board.dim; }

  // --- state ---
  Board board;
  std::vector<Move> history;  // one entry per apply call, rejected ones too
  std::array<bool, kPlayers> finished{};
  TileMoves tile_moves;
  unsigned player = 0;
  std::array<unsigned, kPlayers> last_sizes{};

 private:
  explicit Game(unsigned dim) : board(dim) {}
};

}  // namespace vantri
