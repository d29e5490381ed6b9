// The board: cells with their occupant and blocked bits, the pieces each
// player still holds, and each player's corner cells.
//
// A Board is a plain value (a few hundred bytes, no heap): the search copies
// whole games freely. Piece geometry lives in the shared PieceSet.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cellset.h"
#include "encoding.h"
#include "pieces.h"

namespace vantri {

inline constexpr unsigned kPlayers = 4;

// Cell byte: low four bits the occupant (0 empty, player + 1), bit 4 + p set
// when player p may not cover the cell (covered, or edge-adjacent to one of
// p's squares). A covered cell is 0xF0 | (player + 1).
inline constexpr std::uint8_t kOccupantMask = 0x0F;
inline constexpr std::uint8_t blocked_bit(unsigned player) {
  return static_cast<std::uint8_t>(1u << (player + 4));
}

// The pieces a player still holds: kinds in their original order; removing
// one moves the later ones down by one place.
class Hand {
 public:
  static Hand full();

  unsigned size() const { return count_; }
  bool empty() const { return count_ == 0; }
  unsigned operator[](unsigned index) const { return kinds_[index]; }
  // Deletes the entry at index, keeping the order of the others.
  // index >= size() is an UnrecoverableError.
  void erase(unsigned index);

  friend bool operator==(const Hand&, const Hand&) = default;

 private:
  std::array<std::uint8_t, kPieceKinds> kinds_{};
  std::uint8_t count_ = 0;
};

struct Board {
  // A new board of side dim (kMinDim..kMaxDim): all cells empty, every player
  // holding the 21 pieces in kind order, each corner set its starting cell.
  explicit Board(unsigned dim);

  // Starting corner of a player, clockwise from the top left; a player above
  // 3 is the UnrecoverableError "Invalid player number".
  static unsigned starting_cell(unsigned player, unsigned dim);

  // The placement rule for one orientation with mask entry 0 on cell pos.
  // Never fails for an orientation that does not fit: it answers false.
  bool is_valid_move(unsigned player, const PieceVariant& variant, unsigned pos) const;
  // Lays one square and updates blocked bits and corner sets; checks no rule.
  void place_tile(unsigned cell, unsigned player);
  Hand remaining_pieces(unsigned player) const;
  void remove_piece(unsigned player, unsigned index);
  // Scores by player from the size of each player's last completed piece.
  std::array<std::int32_t, kPlayers> get_scores(const std::array<unsigned, kPlayers>& last_sizes) const;

  // The board as coloured squares, one line per row, each ending in '\n'.
  std::string to_text() const;
  // Writes to_text() and one more line feed to the process's standard output.
  void print_board() const;
  // The four occupancy channels, channel 0 belonging to `player`.
  Planes get_rep(bool channels_last, unsigned player) const;

  const Piece& piece(unsigned kind) const { return (*piece_set)[kind]; }
  unsigned occupant(unsigned cell) const { return grid[cell] & kOccupantMask; }
  // Cells that `player` may still cover (not blocked for it), within the board.
  CellSet open_cells(unsigned player) const;

  // --- state, changed only by place_tile and remove_piece ---
  std::array<std::uint8_t, kMaxCells> grid{};  // the first dim*dim bytes are used
  std::array<Hand, kPlayers> pieces{};
  std::array<CellSet, kPlayers> corners{};
  // --- fixed at creation ---
  unsigned dim;
  std::array<int, 4> diagonals;  // dim+1, -(dim+1), 1-dim, dim-1
  const PieceSet* piece_set;     // shared, immortal; not owned
};

}  // namespace vantri
