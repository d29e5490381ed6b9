#include "board.h"

#include <gtest/gtest.h>

#include <vector>

#include "error.h"

namespace vantri {
namespace {

std::vector<unsigned> members(const CellSet& s) {
  std::vector<unsigned> out;
  s.for_each([&](unsigned c) { out.push_back(c); });
  return out;
}

// The enumeration reads shifted sets a word at a time and bounds its scan by
// the first and last corner: both must agree with the whole-set operations,
// at the edges of the words and of the set.
TEST(CellSet, LastAndShiftedWords) {
  EXPECT_EQ(CellSet().last(), CellSet::kBits);
  for (const std::vector<unsigned>& cells :
       std::vector<std::vector<unsigned>>{{0}, {63}, {64}, {5, 130, 399}, {1, 200, 447}, {62, 63, 64, 65, 127, 128}}) {
    CellSet set;
    for (unsigned c : cells) set.set(c);
    EXPECT_EQ(set.first(), cells.front());
    EXPECT_EQ(set.last(), cells.back());
    for (unsigned n : {0u, 1u, 20u, 63u, 64u, 65u, 84u, 130u, 447u, 448u}) {
      const CellSet whole = set.shifted_down(n);
      for (unsigned w = 0; w < CellSet::kWords; ++w) {
        EXPECT_EQ(set.word_shifted_down(n, w), whole.word(w)) << "shift " << n << " word " << w;
      }
    }
  }
}

TEST(Board, NewBoard) {
  Board b(20);
  for (unsigned i = 0; i < 400; ++i) EXPECT_EQ(b.grid[i], 0);
  EXPECT_EQ(members(b.corners[0]), std::vector<unsigned>{0});
  EXPECT_EQ(members(b.corners[1]), std::vector<unsigned>{19});
  EXPECT_EQ(members(b.corners[2]), std::vector<unsigned>{399});
  EXPECT_EQ(members(b.corners[3]), std::vector<unsigned>{380});
  for (unsigned p = 0; p < kPlayers; ++p) {
    ASSERT_EQ(b.pieces[p].size(), kPieceKinds);
    for (unsigned k = 0; k < kPieceKinds; ++k) EXPECT_EQ(b.pieces[p][k], k);
  }
  EXPECT_EQ(b.diagonals, (std::array<int, 4>{21, -21, -19, 19}));
  try {
    (void)Board::starting_cell(4, 20);
    ADD_FAILURE() << "player 4 has a starting cell";
  } catch (const UnrecoverableError& e) {
    EXPECT_STREQ(e.what(), "Invalid player number");
  }
}

TEST(Board, RemovingAPieceKeepsTheOrderOfTheOthers) {
  // Removals from the front, the middle and the end, checked against a plain
  // vector after each one.
  Board b(20);
  std::vector<unsigned> expected(kPieceKinds);
  for (unsigned k = 0; k < kPieceKinds; ++k) expected[k] = k;
  for (unsigned index : {5u, 0u, 18u, 9u, 9u, 3u, 14u, 1u}) {
    b.remove_piece(2, index);
    expected.erase(expected.begin() + index);
    const Hand hand = b.remaining_pieces(2);
    std::vector<unsigned> kinds;
    for (unsigned i = 0; i < hand.size(); ++i) kinds.push_back(hand[i]);
    ASSERT_EQ(kinds, expected) << "after removing index " << index;
  }
  EXPECT_EQ(b.pieces[0], Hand::full());
}

TEST(Board, Validity) {
  Board b(20);
  const PieceSet& set = *b.piece_set;
  struct Case { unsigned player, kind, variant, pos; bool valid; };
  const Case cases[] = {
      {0, 0, 0, 0, true},     // single square on the starting cell
      {0, 0, 0, 1, false},    // not a corner cell
      {1, 0, 0, 19, true},
      {1, 0, 0, 18, false},
      {1, 1, 0, 19, false},   // flat domino would run over the right edge into cell 20
      {1, 1, 0, 18, true},
      {3, 9, 1, 380, false},  // vertical five running off the bottom
      {3, 9, 1, 300, true},
      {2, 9, 0, 395, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b.is_valid_move(c.player, set[c.kind].variants[c.variant], c.pos), c.valid)
        << "player " << c.player << " kind " << c.kind << " pos " << c.pos;
  }
  EXPECT_THROW((void)b.is_valid_move(4, set[0].variants[0], 0), UnrecoverableError);
}

TEST(Board, PlaceTileKeepsBlockedBitsAndCorners) {
  Board b(20);
  b.place_tile(0, 0);
  EXPECT_EQ(b.grid[0], 0xF1);
  EXPECT_EQ(b.grid[1], 0x10);
  EXPECT_EQ(b.grid[20], 0x10);
  EXPECT_EQ(members(b.corners[0]), std::vector<unsigned>{21});
  b.place_tile(1, 0);
  EXPECT_EQ(b.grid[1], 0xF1);
  EXPECT_EQ(b.grid[2], 0x10);
  EXPECT_EQ(b.grid[21], 0x10);
  EXPECT_EQ(members(b.corners[0]), std::vector<unsigned>{22});
  // Blocked for player 0 only: another player may still claim such a cell.
  b.corners[1].set(2);
  EXPECT_TRUE(b.is_valid_move(1, b.piece(0).variants[0], 2));
  EXPECT_FALSE(b.is_valid_move(0, b.piece(0).variants[0], 2));

  // A cover removes the cell from every player's corner set: cell 21 is a
  // corner of players 0 and 1 when player 2 covers it.
  Board c(20);
  c.place_tile(0, 0);
  c.place_tile(42, 1);
  ASSERT_TRUE(c.corners[0].test(21) && c.corners[1].test(21));
  c.place_tile(21, 2);
  for (unsigned p = 0; p < kPlayers; ++p) EXPECT_FALSE(c.corners[p].test(21)) << "player " << p;
  c.place_tile(22, 1);
  EXPECT_FALSE(c.corners[0].test(22) || c.corners[1].test(22));
  EXPECT_THROW(c.place_tile(400, 0), UnrecoverableError);
  EXPECT_THROW(c.place_tile(0, 4), UnrecoverableError);
}

TEST(Board, SideColumnsNeverWrap) {
  for (unsigned dim : {4u, 7u, 20u}) {
    for (unsigned row = 1; row + 1 < dim; ++row) {
      Board left(dim), right(dim);
      left.corners[0].clear();  // keep only what the square inserts
      right.corners[0].clear();
      left.place_tile(row * dim, 0);
      right.place_tile(row * dim + dim - 1, 0);
      left.corners[0].for_each([&](unsigned c) { EXPECT_NE(c % dim, dim - 1); });
      right.corners[0].for_each([&](unsigned c) { EXPECT_NE(c % dim, 0u); });
      EXPECT_EQ(left.corners[0].count(), 2u);
      EXPECT_EQ(right.corners[0].count(), 2u);
    }
  }
}

TEST(Board, Scores) {
  Board b(20);
  EXPECT_EQ(b.get_scores({0, 0, 0, 0}), (std::array<std::int32_t, 4>{-89, -89, -89, -89}));
  for (unsigned i = 0; i < 80; ++i) b.place_tile(i, 1);
  for (unsigned i = 100; i < 189; ++i) b.place_tile(i, 2);
  for (unsigned i = 200; i < 289; ++i) b.place_tile(i, 3);
  while (!b.pieces[2].empty()) b.remove_piece(2, 0);
  while (!b.pieces[3].empty()) b.remove_piece(3, 0);
  EXPECT_EQ(b.get_scores({0, 0, 5, 1}), (std::array<std::int32_t, 4>{-89, -9, 15, 20}));
  EXPECT_THROW(b.remove_piece(2, 0), UnrecoverableError);
}

TEST(Board, Printing) {
  Board b(4);
  b.place_tile(0, 0);
  b.place_tile(3, 1);
  b.place_tile(15, 2);
  b.place_tile(12, 3);
  EXPECT_EQ(b.to_text(),
            "\U0001F7E5\u2B1C\u2B1C\U0001F7E6\n"
            "\u2B1C\u2B1C\u2B1C\u2B1C\n"
            "\u2B1C\u2B1C\u2B1C\u2B1C\n"
            "\U0001F7E9\u2B1C\u2B1C\U0001F7E8\n");
  testing::internal::CaptureStdout();
  Board(20).print_board();
  const std::string out = testing::internal::GetCapturedStdout();
  std::string row;
  for (int i = 0; i < 20; ++i) row += "\u2B1C";
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += row + "\n";
  EXPECT_EQ(out, expected + "\n");
}

TEST(Board, RepChannelsAreRelativeToThePlayer) {
  Board b(5);
  b.place_tile(0, 0);
  b.place_tile(24, 2);
  for (bool last : {false, true}) {
    // Cell of player 2: channel 2 for player 0, 0 for player 2, 3 for player 3.
    for (auto [who, channel] : {std::pair{0u, 2u}, {2u, 0u}, {3u, 3u}}) {
      const Planes rep = b.get_rep(last, who);
      EXPECT_EQ(rep.channels, 4u);
      for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(rep.at(k, 4, 4), k == channel) << who << " " << k;
    }
    EXPECT_TRUE(b.get_rep(last, 1).at(3, 0, 0));  // player 0 sits just before player 1
  }
}

}  // namespace
}  // namespace vantri
