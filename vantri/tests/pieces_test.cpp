/*
 * Checks the per-side piece tables against literals and against slow recomputation, so a change in
 * shape order, offset arithmetic or slot numbering shows up as a mismatch. Shapes are written as
 * short strings that parse turns into grids, and these are compared with base shapes, turned grids
 * and stored variants. The table tests fetch a PieceSet by side and walk kind, then variant, then
 * square. An offset is row times side plus column, so the same shape has different offsets on each
 * side, which is why several tests repeat over sides.
 */
#include "pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "error.h"

namespace vantri {
namespace {

// Starts with one empty row, and each slash opens another; '#' is a filled cell and any other
// character an empty one. "##/.#" gives {true, true}, {false, true}. Row lengths are not evened
// out, so literals need their trailing dots.
Grid parse(const char* rows) {
  Grid g(1);
  for (const char* c = rows; *c; ++c) {
    if (*c == '/') g.emplace_back();
    else g.back().push_back(*c == '#');
  }
  return g;
}

TEST(Pieces, OrientationCountsAndTotals) {
  const unsigned expected[kPieceKinds] = {1, 2, 4, 2, 2, 8, 4, 1, 4, 2, 8, 8, 8, 4, 4, 4, 4, 8, 1, 8, 4};
  // Side 4 is shorter than the five-square bar of kind 9, yet both of its orientations must still
  // be listed: the counts do not depend on what fits the board.
  for (unsigned dim : {4u, 5u, 20u}) {
    const PieceSet& set = PieceSet::for_dim(dim);
    unsigned orientations = 0, squares = 0;
    for (unsigned kind = 0; kind < kPieceKinds; ++kind) {
      const Piece& p = set[kind];
      EXPECT_EQ(p.variants.size(), expected[kind]) << "kind " << kind << " dim " << dim;
      EXPECT_EQ(p.kind, kind);
      EXPECT_EQ(p.variants.front().shape, p.shape) << "base orientation first";
      for (std::size_t a = 0; a < p.variants.size(); ++a) {
        EXPECT_EQ(p.variants[a].offsets.size(), p.size);
        // Turns and flips that coincide must be stored once, so no two masks of a kind may match;
        // the 2x2 block of kind 7 keeps a single orientation.
        for (std::size_t b = a + 1; b < p.variants.size(); ++b) EXPECT_NE(p.variants[a].mask, p.variants[b].mask);
      }
      orientations += static_cast<unsigned>(p.variants.size());
      // Added once per kind, not per orientation, so the total is the squares of one full hand: 89
      // for the shapes tabled below.
      squares += p.size;
    }
    EXPECT_EQ(orientations, kOrientationsPerSet);
    EXPECT_EQ(squares, kSquaresPerSet);
  }
}

// Every square of every orientation is exactly one cover slot, found at
// first_slot(orientation) + its index among the orientation's offsets: the
// turn's placement list names a placement by the slot of its first square.
TEST(Pieces, CoverSlotsOrientationBySquare) {
  for (unsigned dim : {4u, 20u}) {
    const PieceSet& set = PieceSet::for_dim(dim);
    std::vector<bool> seen(PieceSet::kSlots, false);
    for (unsigned kind = 0; kind < kPieceKinds; ++kind) {
      for (unsigned n = 0; n < set[kind].variants.size(); ++n) {
        const unsigned o = set.orientation_index(kind, n);
        const PieceSet::Geometry& g = set.geometry(kind, n);
        for (unsigned u = 0; u < g.size; ++u) {
          const unsigned j = set.first_slot(o) + u;
          // An assertion that ends the test, because j indexes both the slot table and seen right
          // after it.
          ASSERT_LT(j, PieceSet::kSlots);
          const PieceSet::Slot& s = set.slots()[j];
          EXPECT_EQ(s.kind, kind);
          EXPECT_EQ(s.variant, n);
          EXPECT_EQ(s.offset, g.offsets[u]);
          EXPECT_EQ(s.orientation, o);
          EXPECT_FALSE(seen[j]) << "slot " << j << " twice";
          seen[j] = true;
        }
      }
    }
    // With the duplicate check above, a full count proves that the numbering leaves no gaps.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(PieceSet::kSlots));
  }
}

// The narrowing tables answer what a scan of an orientation's offsets would:
// which square lies at an offset from the mask entry 0, and which cells the
// placement of a slot covers around the slot's own square.
TEST(Pieces, SquareAtAndReachFollowTheOffsets) {
  for (unsigned dim : {4u, 9u, 20u}) {
    const PieceSet& set = PieceSet::for_dim(dim);
    for (unsigned j = 0; j < PieceSet::kSlots; ++j) {
      const PieceSet::Slot& s = set.slots()[j];
      const PieceSet::Geometry& g = set.geometry(s.kind, s.variant);
      // Runs past kSpan so that lookups beyond the span are compared with the scan as well.
      for (unsigned d = 0; d < PieceSet::kSpan + 3; ++d) {
        int square = -1;
        for (unsigned u = 0; u < g.size; ++u) {
          if (g.offsets[u] == d) square = static_cast<int>(u);
        }
        ASSERT_EQ(set.square_at(s.orientation, d), square) << "dim " << dim << " slot " << j << " offset " << d;
      }
      std::vector<unsigned> reached, expected;
      for (unsigned b = 0; b < 3 * 64; ++b) {
        if ((set.reach(j)[b / 64] >> (b % 64)) & 1u) reached.push_back(b);
      }
      // The slot's own square lands on bit kSpan - 1, leaving room below for earlier squares. For
      // offsets {0, 1, 21} and the slot at 21, the bits are kSpan - 22, kSpan - 21 and kSpan - 1.
      for (unsigned u = 0; u < g.size; ++u) expected.push_back(PieceSet::kSpan - 1 + g.offsets[u] - s.offset);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(reached, expected) << "dim " << dim << " slot " << j;
    }
  }
}

TEST(Pieces, RotateAndFlip) {
  // The asymmetric shape fixes the direction: rotate turns clockwise, and flip mirrors left to
  // right.
  EXPECT_EQ(Piece::rotate(parse("##/.#")), parse(".#/##"));
  EXPECT_EQ(Piece::flip(parse("##/.#")), parse("##/#."));
  for (unsigned kind = 0; kind < kPieceKinds; ++kind) {
    Grid g = base_shape(kind), r = g;
    for (int i = 0; i < 4; ++i) r = Piece::rotate(r);
    EXPECT_EQ(r, g);
    EXPECT_EQ(Piece::flip(Piece::flip(g)), g);
  }
  EXPECT_THROW(Piece::rotate(Grid{}), UnrecoverableError);
  EXPECT_THROW(Piece::rotate(Grid{{true, true}, {true}}), UnrecoverableError);
}

TEST(Pieces, WorkedExamplesAtSide20) {
  const PieceSet& set = PieceSet::for_dim(20);
  const auto& k2 = set[2].variants;
  ASSERT_EQ(k2.size(), 4u);
  EXPECT_EQ(k2[0].offsets, (std::vector<unsigned>{0, 1, 21}));
  // The mask runs to the far corner of the bounding box: one full row of 20 plus a width of 2.
  EXPECT_EQ(k2[0].mask.size(), 22u);
  EXPECT_EQ(k2[0].width, 2u);
  // Entry 0 of the mask is the box corner, not necessarily a filled square, so offsets can start
  // at 1.
  EXPECT_EQ(k2[1].offsets, (std::vector<unsigned>{1, 20, 21}));
  EXPECT_EQ(k2[2].offsets, (std::vector<unsigned>{0, 20, 21}));
  EXPECT_EQ(k2[3].offsets, (std::vector<unsigned>{0, 1, 20}));

  // Entries 0 to 3 are successive clockwise turns of the base, and 4 to 7 are the same turns of
  // its mirror image.
  const char* k5[] = {"##/#./#.", "###/..#", ".#/.#/##", "#../###", "##/.#/.#", "..#/###", "#./#./##", "###/#.."};
  ASSERT_EQ(set[5].variants.size(), 8u);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(set[5].variants[i].shape, parse(k5[i])) << i;

  const auto& k9 = set[9].variants;
  ASSERT_EQ(k9.size(), 2u);
  EXPECT_EQ(k9[0].offsets, (std::vector<unsigned>{0, 1, 2, 3, 4}));
  EXPECT_EQ(k9[0].mask.size(), 5u);
  EXPECT_EQ(k9[0].width, 5u);
  EXPECT_EQ(k9[1].offsets, (std::vector<unsigned>{0, 20, 40, 60, 80}));
  EXPECT_EQ(k9[1].mask.size(), 81u);
  EXPECT_EQ(k9[1].width, 1u);

  const auto& k6 = set[6].variants[0];
  EXPECT_EQ(k6.mask.size(), 23u);
  // The box corner of "###/.#." is empty, so the mask keeps a trailing false at offset 22 although
  // the last square is at 21.
  EXPECT_FALSE(k6.mask.back());
}

TEST(Pieces, TableOrderAndBaseOrientations) {
  // Hand positions follow the kind order and variant indices follow the base
  // orientation, and both are part of every recorded placement: each kind must
  // keep exactly this base grid.
  const char* base[kPieceKinds] = {
      "#",         "##",          "##/.#",       "###",         "####",        "##/#./#.",    "###/.#.",
      "##/##",     "##./.##",     "#####",       "####/#...",   "###./..##",   "###/##.",     "###/#../#..",
      "##./.##/..#", "##./.#./.##", "###/#.#",   "####/.#..",   ".#./###/.#.", ".#./###/#..", "###/.#./.#.",
  };
  const PieceSet& set = PieceSet::for_dim(20);
  for (unsigned kind = 0; kind < kPieceKinds; ++kind) {
    EXPECT_EQ(base_shape(kind), parse(base[kind])) << "kind " << kind;
    EXPECT_EQ(set[kind].shape, parse(base[kind])) << "kind " << kind;
    EXPECT_EQ(set[kind].variants.front().shape, parse(base[kind])) << "kind " << kind;
  }
  EXPECT_THROW(base_shape(kPieceKinds), UnrecoverableError);
}

TEST(Pieces, SideOutOfRangeIsUnrecoverable) {
  EXPECT_THROW(Piece(0, 3), UnrecoverableError);
  EXPECT_THROW(PieceSet::for_dim(3), UnrecoverableError);
  EXPECT_THROW(PieceSet::for_dim(kMaxDim + 1), UnrecoverableError);
  // The side is valid here, so the empty grid alone must cause the throw.
  EXPECT_THROW(PieceVariant(Grid{}, 20), UnrecoverableError);
}

}  // namespace
}  // namespace vantri
