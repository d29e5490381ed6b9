/*
 * Checks the turn enumeration and the game flow against answers worked out independently.
 * Positions come from fixed openings and from seeded random play, so a failing run can be
 * repeated. At the start of a turn the bitset map is compared with a slow map built from single
 * validity tests; within a turn it is compared with that first map filtered by the tiles laid so
 * far. The remaining tests set up boards and finished flags by hand to reach ties, skipped players
 * and the end of the game directly.
 */
#include "game.h"

#include <gtest/gtest.h>

#include <random>

#include "error.h"

namespace vantri {
namespace {

using TileMap = std::map<unsigned, std::set<Placement>>;

// The enumeration as the rules state it, one validity test per (piece, corner
// cell, orientation, square), to check the bitset enumeration against.
TileMap reference_tile_moves(const Board& b, unsigned player) {
  TileMap map;
  const Hand hand = b.remaining_pieces(player);
  // Placements carry m, the index into the hand, rather than the piece kind hand[m]; the two
  // differ once a piece has been removed.
  for (unsigned m = 0; m < hand.size(); ++m) {
    const auto& variants = b.piece(hand[m]).variants;
    b.corners[player].for_each([&](unsigned corner) {
      for (unsigned n = 0; n < variants.size(); ++n) {
        for (unsigned u : variants[n].offsets) {
          // Cells are unsigned, so a corner smaller than the offset would wrap to a huge position.
          // For example, corner 0 with offset 1 has no position to test.
          if (corner < u) continue;
          const unsigned p = corner - u;
          if (!b.is_valid_move(player, variants[n], p)) continue;
          // One placement can be reached through several corner cells or squares; the set keeps a
          // single copy of it under each cell it covers.
          for (unsigned o : variants[n].offsets) map[p + o].insert(Placement{m, n, p});
        }
      }
    });
  }
  return map;
}

// The cells a first piece can cover: five connected squares including the corner reach at most
// four steps away, counted along rows and columns. In a board corner that is 1 + 2 + 3 + 4 + 5 =
// 15 cells.
std::vector<unsigned> cells_with_distance_at_most_4(unsigned corner_row, unsigned corner_col) {
  std::vector<unsigned> out;
  for (unsigned r = 0; r < 20; ++r) {
    for (unsigned c = 0; c < 20; ++c) {
      const unsigned dr = r > corner_row ? r - corner_row : corner_row - r;
      const unsigned dc = c > corner_col ? c - corner_col : corner_col - c;
      if (dr + dc <= 4) out.push_back(r * 20 + c);
    }
  }
  return out;
}

TEST(TileMoves, FirstMapOfEachPlayer) {
  Board b(20);
  const std::pair<unsigned, unsigned> corner[] = {{0, 0}, {0, 19}, {19, 19}, {19, 0}};
  for (unsigned p = 0; p < kPlayers; ++p) {
    const TileMoves moves = get_tile_moves(b, p);
    const TileMap map = moves.to_map();
    std::set<Placement> all;
    for (const auto& [cell, set] : map) all.insert(set.begin(), set.end());
    EXPECT_EQ(all.size(), 58u);
    EXPECT_EQ(moves.tiles(), cells_with_distance_at_most_4(corner[p].first, corner[p].second));
    EXPECT_EQ(map, reference_tile_moves(b, p));
    // The starting cell is the player's only corner cell, so each opening placement must cover it
    // and its set holds all 58.
    EXPECT_EQ(map.at(Board::starting_cell(p, 20)).size(), 58u);
  }
  const TileMap map0 = get_tile_moves(b, 0).to_map();
  for (const auto& [cell, set] : map0) {
    // A piece covering cell 0 cannot extend above or left of it, so its bounding box, and with it
    // mask entry 0, sits at cell 0.
    for (const Placement& pl : set) EXPECT_EQ(pl.position, 0u);
    EXPECT_EQ(set.count(Placement{0, 0, 0}), cell == 0 ? 1u : 0u);
  }
  // Cell 20 follows player 1's starting cell 19 in the numbering but lies at the left edge of the
  // next row, so a piece must not run on into it.
  EXPECT_FALSE(get_tile_moves(b, 1).contains(20));
  EXPECT_THROW(get_tile_moves(b, 4), UnrecoverableError);
}

TEST(TileMoves, EmptyHandOrNoCornersGivesEmptyMap) {
  Board b(20);
  while (!b.pieces[0].empty()) b.remove_piece(0, 0);
  EXPECT_TRUE(get_tile_moves(b, 0).empty());
  b.corners[1].clear();
  EXPECT_TRUE(get_tile_moves(b, 1).empty());
}

TEST(Game, OpeningSequences) {
  Game g = Game::reset(20);
  EXPECT_EQ(g.player, 0u);
  EXPECT_EQ(g.get_legal_tiles(), cells_with_distance_at_most_4(0, 0));
  EXPECT_FALSE(g.is_terminal());
  EXPECT_EQ(g.get_payoff(), (std::array<float, 4>{0.25f, 0.25f, 0.25f, 0.25f}));

  // After tile 0, 14 of the 15 cells remain. Tile 1 also rules out cell 80, which only the
  // vertical five reaches, leaving 12. After tiles 0 to 3 just one more square fits: cell 4 or one
  // of 20 to 23, hence 5.
  const unsigned legal_after[] = {14, 12, 9, 5};
  for (unsigned t = 0; t < 4; ++t) {
    ASSERT_TRUE(g.apply(t).is_ok());
    EXPECT_EQ(g.player, 0u);
    EXPECT_EQ(g.get_legal_tiles().size(), legal_after[t]) << "after tile " << t;
  }
  ASSERT_TRUE(g.apply(4).is_ok());  // the straight five is complete
  EXPECT_EQ(g.last_sizes, (std::array<unsigned, 4>{5, 0, 0, 0}));
  EXPECT_EQ(g.board.pieces[0].size(), 20u);
  EXPECT_EQ(g.player, 1u);
  EXPECT_EQ(g.get_legal_tiles(), cells_with_distance_at_most_4(0, 19));
  EXPECT_EQ(g.history.size(), 5u);

  Game h = Game::reset(20);
  // Declaring hand index 0 ends the turn with the single square; without it, tile 0 leaves the
  // turn open, as in the sequence above.
  ASSERT_TRUE(h.apply(0, 0u).is_ok());
  EXPECT_EQ(h.last_sizes, (std::array<unsigned, 4>{1, 0, 0, 0}));
  EXPECT_EQ(h.board.pieces[0].size(), 20u);
  EXPECT_EQ(h.player, 1u);

  Game r = Game::reset(20);
  const Status s = r.apply(399);
  ASSERT_FALSE(s.is_ok());
  EXPECT_EQ(s.message(), "Invalid move - Player 0, Tile 399");
  // The occupant value is the player number plus one, as 0 stands for an uncovered cell. The
  // rejected tile stays on the board and in the history, while the legal tiles are unchanged.
  EXPECT_EQ(r.board.occupant(399), 1u);
  EXPECT_EQ(r.history, (std::vector<Move>{{0, 399}}));
  EXPECT_EQ(r.get_legal_tiles(), cells_with_distance_at_most_4(0, 0));

  // Both arguments are the first value out of range: cells end at 399, and a full hand has indices
  // 0 to 20.
  EXPECT_THROW((void)r.apply(400), UnrecoverableError);
  EXPECT_THROW((void)Game::reset(20).apply(0, 21u), UnrecoverableError);
}

TEST(Game, NarrowedMapMatchesTheFirstMap) {
  // While a piece is laid, the map holds the placements of the turn's first
  // map that cover every laid cell, under each cell not yet laid.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    Game g = Game::reset(20);
    for (int i = 0; i < 30 && !g.is_terminal(); ++i) {
      const auto legal = g.get_legal_tiles();
      (void)g.apply(legal[rng() % legal.size()]);
    }
    if (g.is_terminal()) continue;
    const TileMap first = reference_tile_moves(g.board, g.player);
    ASSERT_EQ(g.tile_moves.to_map(), first);
    const unsigned p = g.player;
    std::vector<unsigned> laid;
    while (g.player == p && !g.is_terminal()) {
      const auto legal = g.get_legal_tiles();
      const unsigned t = legal[rng() % legal.size()];
      ASSERT_TRUE(g.apply(t).is_ok());
      laid.push_back(t);
      // Once the turn has passed, the map belongs to the next player and can no longer be compared
      // with this turn's first map.
      if (g.player != p) break;
      TileMap expected;
      for (const auto& [cell, set] : first) {
        for (const Placement& pl : set) {
          bool all = true;
          // The count test must come before at(), which throws when the laid cell is no key.
          for (unsigned l : laid) all = all && first.count(l) && first.at(l).count(pl);
          if (all && std::find(laid.begin(), laid.end(), cell) == laid.end()) expected[cell].insert(pl);
        }
      }
      ASSERT_EQ(g.tile_moves.to_map(), expected);
      for (unsigned t2 : g.get_legal_tiles()) EXPECT_EQ(g.tile_moves.placements(t2).size(), expected[t2].size());
    }
  }
}

// Plays seeded random games and checks, at every turn start, the enumeration
// against the reference; through the whole game the invariants of the flow.
TEST(Game, RandomPlayoutsKeepTheRules) {
  for (unsigned dim : {4u, 5u, 6u, 9u, 14u, 20u}) {
    std::mt19937 rng(dim);
    for (int game = 0; game < (dim >= 14 ? 6 : 30); ++game) {
      Game g = Game::reset(dim);
      unsigned moves = 0;
      std::array<unsigned, 4> laid{};
      while (!g.is_terminal()) {
        const unsigned before = g.player;
        // Only at the start of a turn does the map hold every valid placement; after a tile it is
        // narrowed to those covering the laid cells.
        if (g.tile_moves.laid_count() == 0) {
          ASSERT_EQ(g.tile_moves.to_map(), reference_tile_moves(g.board, g.player)) << "dim " << dim << " move " << moves;
        }
        const auto legal = g.get_legal_tiles();
        ASSERT_FALSE(legal.empty());
        for (unsigned t : legal) ASSERT_EQ(g.board.occupant(t), 0u);
        // No covered cell stays a corner cell of anyone: the enumeration
        // masks covered cells anyway, so only the sets themselves show it.
        for (unsigned p = 0; p < kPlayers; ++p) {
          g.board.corners[p].for_each([&](unsigned c) {
            ASSERT_EQ(g.board.occupant(c), 0u) << "dim " << dim << " move " << moves << " player " << p;
          });
        }
        const unsigned t = legal[rng() % legal.size()];
        ASSERT_TRUE(g.apply(t).is_ok());
        ++laid[before];
        ++moves;
        if (g.player != before && !g.is_terminal()) {
          EXPECT_FALSE(g.finished[g.player]) << "a finished player is never to move";
        }
      }
      EXPECT_TRUE(g.get_legal_tiles().empty());
      EXPECT_EQ(g.history.size(), moves);
      // Four players with 89 squares each can lay at most 356 tiles.
      EXPECT_LE(moves, 356u);
      const auto scores = g.get_scores();
      const auto payoff = g.get_payoff();
      float sum = 0;
      const std::int32_t best = *std::max_element(scores.begin(), scores.end());
      for (unsigned p = 0; p < kPlayers; ++p) {
        sum += payoff[p];
        EXPECT_EQ(payoff[p] > 0, scores[p] == best);
        // A score is at least the squares laid minus 89, since bonuses only add to it: 80 squares
        // give -9 or more.
        EXPECT_GE(scores[p], static_cast<std::int32_t>(laid[p]) - 89);
      }
      EXPECT_NEAR(sum, 1.0f, 1e-6);
      EXPECT_TRUE(g.finished[g.player]);
    }
  }
}

TEST(Game, EncodingsAgree) {
  std::mt19937 rng(3);
  Game g = Game::reset(20);
  for (int i = 0; i < 60; ++i) {
    const Planes first = g.get_game_state(false), last = g.get_game_state(true);
    ASSERT_EQ(first.size(), 2000u);
    const auto legal = g.tile_moves.keys();
    const Planes occupancy = g.board.get_rep(false, g.player);
    for (unsigned k = 0; k < 5; ++k) {
      for (unsigned r = 0; r < 20; ++r) {
        for (unsigned c = 0; c < 20; ++c) {
          ASSERT_EQ(first.at(k, r, c), last.at(k, r, c));
          // Channels 0 to 3 repeat the occupancy planes relative to the player to move; channel 4
          // marks the legal tiles. With 400 cells each, the five make the 2000 values.
          const bool expected = k < 4 ? occupancy.at(k, r, c) : legal.test(r * 20 + c);
          ASSERT_EQ(first.at(k, r, c), expected);
        }
      }
    }
    const auto tiles = g.get_legal_tiles();
    (void)g.apply(tiles[rng() % tiles.size()]);
  }
  // The first piece always covers cell 0; with player 1 to move it is in channel 3.
  Game h = Game::reset(20);
  while (h.player == 0) (void)h.apply(h.get_legal_tiles().front());
  const Planes s = h.get_game_state(false);
  for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(s.at(k, 0, 0), k == 3);
}

TEST(Game, TiesShareTheWin) {
  Game g = Game::reset(5);
  // Tiles placed straight on the board change the scores without using up pieces or passing the
  // turn. One square each puts players 0 and 1 at -88 against -89, so they split the win.
  g.board.place_tile(0, 0);
  g.board.place_tile(4, 1);
  EXPECT_EQ(g.get_payoff(), (std::array<float, 4>{0.5f, 0.5f, 0.0f, 0.0f}));
  g.board.place_tile(24, 2);
  EXPECT_EQ(g.get_payoff()[0], 1.0f / 3.0f);
  g.board.place_tile(1, 0);
  EXPECT_EQ(g.get_payoff(), (std::array<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(Game, FinishedPlayersAreSkipped) {
  // With the others out, a player that completes a piece moves again.
  Game g = Game::reset(20);
  g.finished = {false, true, true, true};
  ASSERT_TRUE(g.apply(0, 0u).is_ok());
  EXPECT_EQ(g.player, 0u);
  EXPECT_FALSE(g.is_terminal());
  // Once every player is finished, handing the turn on changes nothing.
  for (unsigned p = 0; p < kPlayers; ++p) {
    Game over = Game::reset(20);
    over.player = p;
    over.finished = {true, true, true, true};
    EXPECT_EQ(over.advance_player(), p);
    EXPECT_EQ(over.player, p);
    // The map is still the one reset built for player 0, whichever player was set: with everyone
    // finished, advance_player does not rebuild it.
    EXPECT_EQ(over.get_legal_tiles(), cells_with_distance_at_most_4(0, 0));
  }
  // A player whose corner set is empty is marked finished when its turn comes.
  Game h = Game::reset(20);
  h.board.corners[1].clear();
  ASSERT_TRUE(h.apply(0, 0u).is_ok());
  EXPECT_EQ(h.player, 2u);
  EXPECT_TRUE(h.finished[1]);
}

}  // namespace
}  // namespace vantri
