// The piece set: the 21 free polyominoes of one to five squares, each with its
// distinct orientations expressed in the cell numbering of one board side.
//
// Geometry depends only on the board side, so it is built once per side
// (PieceSet::for_dim) and shared immutably by every board of that side; a
// player's hand is then a short list of piece kinds, not copies of pieces.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cellset.h"

namespace vantri {

// Shape grid: rows top to bottom, cells left to right, true where a square is.
using Grid = std::vector<std::vector<bool>>;

inline constexpr unsigned kPieceKinds = 21;
inline constexpr unsigned kSquaresPerSet = 89;
inline constexpr unsigned kOrientationsPerSet = 91;

// One distinct orientation of a piece, tied to the board side it was built for.
struct PieceVariant {
  // Takes the grid as `shape`; derives mask, offsets and width for side dim.
  // Precondition: the grid has at least one row (else UnrecoverableError).
  PieceVariant(Grid grid, unsigned dim);

  std::vector<unsigned> offsets;  // row * dim + column of each square, ascending
  std::vector<bool> mask;         // rows laid end to end, padded to dim; length (rows-1)*dim + width
  Grid shape;                     // the orientation itself
  unsigned width = 0;             // columns of the orientation (length of row 0)
};

// One piece kind with all its orientations, base orientation first.
struct Piece {
  // kind in 0..20, dim >= 4 (a smaller side is an UnrecoverableError).
  Piece(unsigned kind, unsigned dim);

  // A quarter turn clockwise. Precondition: rows exist and none is shorter
  // than row 0 (else UnrecoverableError).
  static Grid rotate(Grid grid);
  // The left-right mirror image.
  static Grid flip(Grid grid);

  Grid shape;                          // base orientation, as in the piece table
  std::vector<PieceVariant> variants;  // distinct orientations, generation order
  unsigned kind = 0;
  unsigned size = 0;  // number of squares
};

// The base grid of a kind from the piece table (kind in 0..20).
Grid base_shape(unsigned kind);

// All 21 pieces for one board side, plus the per-orientation data the
// placement enumeration reads in its inner loops.
class PieceSet {
 public:
  // The shared set for side dim, built on first use and kept for the life of
  // the process. dim outside kMinDim..kMaxDim is an UnrecoverableError.
  static const PieceSet& for_dim(unsigned dim);

  explicit PieceSet(unsigned dim);

  unsigned dim() const { return dim_; }
  const Piece& operator[](unsigned kind) const { return pieces_[kind]; }
  // Positions p whose column leaves room for `width` columns: col(p) + width <= dim.
  const CellSet& columns_fit(unsigned width) const { return columns_fit_[width]; }
  // Compact copy of one orientation's geometry for the enumeration's inner
  // loops (no pointer chasing through the vectors of PieceVariant).
  struct Geometry {
    std::array<std::uint8_t, 5> offsets{};  // ascending; the first `size` are used
    std::array<std::uint8_t, 5> shift{};    // each offset as row * 5 + column, 0..24
    std::uint8_t size = 0;
    std::uint8_t width = 0;
  };
  const Geometry& geometry(unsigned kind, unsigned variant) const { return geometry_[kind][variant]; }
  // The offset row * dim + column of each of the 25 shift indices (row * 5 + column).
  unsigned shift_offset(unsigned index) const { return index / 5 * dim_ + index % 5; }
  // Orientations numbered 0..90 across the set, kind by kind.
  unsigned orientation_index(unsigned kind, unsigned variant) const { return first_orientation_[kind] + variant; }

  // A cover slot: one way to put a square of an orientation on a given cell.
  // Every placement that covers a cell is exactly one slot (kind, variant,
  // offset of the square on that cell); there are 414 over the whole set.
  struct Slot {
    std::uint8_t kind;
    std::uint8_t variant;
    std::uint8_t offset;
    std::uint8_t orientation;  // orientation_index(kind, variant)
  };
  static constexpr unsigned kSlots = 414;
  const std::array<Slot, kSlots>& slots() const { return slots_; }
  // Slots come orientation by orientation, square by square (the order of
  // Geometry::offsets): the slot of square u of an orientation is
  // first_slot(orientation) + u.
  unsigned first_slot(unsigned orientation) const { return first_slot_[orientation]; }
  // Offsets of a square from its orientation's mask entry 0 are below
  // kSpan: four rows and four columns on the widest board.
  static constexpr unsigned kSpan = 4 * kMaxDim + 5;
  // The square (index into Geometry::offsets) of an orientation at offset d
  // from its mask entry 0, or -1 when no square is there; d >= kSpan has
  // none. Narrowing a turn's placements asks this for every open slot at
  // every laid tile: one load instead of a scan of the offsets.
  int square_at(unsigned orientation, unsigned d) const {
    return d < kSpan ? square_at_[orientation][d] : -1;
  }
  // The squares of slot j's placement relative to the square of slot j: bit
  // kSpan - 1 + offsets[u] - offset for each square u of its orientation
  // (the slot's own square is bit kSpan - 1).
  const std::array<std::uint64_t, 3>& reach(unsigned slot) const { return reach_[slot]; }

 private:
  unsigned dim_;
  std::vector<Piece> pieces_;
  std::array<CellSet, 6> columns_fit_{};
  std::array<std::array<Geometry, 8>, kPieceKinds> geometry_{};
  std::array<std::uint8_t, kPieceKinds> first_orientation_{};
  std::array<Slot, kSlots> slots_{};
  std::array<std::uint16_t, kOrientationsPerSet> first_slot_{};
  std::array<std::array<std::int8_t, kSpan>, kOrientationsPerSet> square_at_{};
  static_assert(2 * kSpan - 1 <= 3 * 64, "a reach mask spans kSpan - 1 cells either side of its square");
  std::array<std::array<std::uint64_t, 3>, kSlots> reach_{};
};

}  // namespace vantri
