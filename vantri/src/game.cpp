#include "game.h"

#include <algorithm>

#include "error.h"

namespace vantri {
namespace detail {

// Every valid placement of one turn, as a list in enumeration order (hand
// index, orientation, position ascending), and the keys of the turn's first
// map. Built by get_tile_moves and shared, immutable, by every copy of the
// game that continues the turn; the search keeps such copies in its tree, so
// a turn costs four bytes per placement rather than a set of positions for
// every orientation of the piece set.
struct TurnPlacements {
  // One valid placement: the cover slot of its first square (the slot of
  // square u is slot + u) and the cell under that square.
  struct Entry {
    std::uint16_t slot;
    std::uint16_t position;
  };
  const PieceSet* pieces = nullptr;
  Hand hand;
  std::vector<Entry> placements;
  CellSet keys;

  unsigned hand_index(unsigned kind) const {
    for (unsigned m = 0; m < hand.size(); ++m) {
      if (hand[m] == kind) return m;
    }
    fail("piece kind " + std::to_string(kind) + " is not in hand");
  }
};

}  // namespace detail

using detail::TurnPlacements;
using Slot = PieceSet::Slot;

// The placements still open after the first tile of a turn are those slots
// whose square, put on that tile, gives a valid placement: a bitset over the
// set's slots holds them.
static_assert(PieceSet::kSlots <= CellSet::kBits, "open placements must fit one bitset");

namespace {

bool covers(const PieceSet::Geometry& g, unsigned position, unsigned cell) {
  if (cell < position) return false;
  const unsigned d = cell - position;
  for (unsigned u = 0; u < g.size; ++u) {
    if (g.offsets[u] == d) return true;
  }
  return false;
}

}  // namespace

TileMoves get_tile_moves(const Board& board, unsigned player) {
  if (player >= kPlayers) fail_index(player, kPlayers);
  TileMoves moves;
  const Hand& hand = board.pieces[player];
  const CellSet& corners = board.corners[player];
  if (hand.empty() || corners.empty()) return moves;

  auto turn = std::make_shared<TurnPlacements>();
  const PieceSet& set = *board.piece_set;
  turn->pieces = &set;
  turn->hand = hand;

  // A position p is valid for an orientation when every covered cell p + o is
  // open to the player, some p + o is a corner cell, and the orientation does
  // not run over the right edge. With the cells as bitsets that is one AND of
  // shifted copies per square, so the sets shifted by each offset are made
  // once per turn and reused by every orientation.
  const CellSet open = board.open_cells(player);
  // An offset is row * dim + column with both below 5, so 25 shifted copies
  // of each set serve every orientation.
  std::array<CellSet, 25> open_at, corner_at;
  for (unsigned i = 0; i < 25; ++i) {
    const unsigned o = set.shift_offset(i);
    open_at[i] = open.shifted_down(o);
    corner_at[i] = corners.shifted_down(o);
  }

  for (unsigned m = 0; m < hand.size(); ++m) {
    const unsigned kind = hand[m];
    const auto variants = static_cast<unsigned>(set[kind].variants.size());
    for (unsigned n = 0; n < variants; ++n) {
      const PieceSet::Geometry& g = set.geometry(kind, n);
      CellSet valid = set.columns_fit(g.width);
      CellSet touches;
      for (unsigned u = 0; u < g.size; ++u) {
        valid &= open_at[g.shift[u]];
        touches |= corner_at[g.shift[u]];
      }
      valid &= touches;
      const auto slot = static_cast<std::uint16_t>(set.first_slot(set.orientation_index(kind, n)));
      valid.for_each([&](unsigned p) {
        for (unsigned u = 0; u < g.size; ++u) turn->keys.set(p + g.offsets[u]);
        turn->placements.push_back({slot, static_cast<std::uint16_t>(p)});
      });
    }
  }

  if (turn->keys.empty()) return moves;
  moves.keys_ = turn->keys;
  moves.turn_ = std::move(turn);
  return moves;
}

template <typename F>
void TileMoves::for_each_open(F&& f) const {
  if (!turn_) return;
  const TurnPlacements& t = *turn_;
  const PieceSet& set = *t.pieces;
  if (laid_count_ == 0) {
    for (const TurnPlacements::Entry& e : t.placements) {
      const Slot& s = set.slots()[e.slot];
      f(Placement{t.hand_index(s.kind), s.variant, e.position}, set.geometry(s.kind, s.variant));
    }
    return;
  }
  open_.for_each([&](unsigned j) {
    const Slot& s = set.slots()[j];
    f(Placement{t.hand_index(s.kind), s.variant, first_tile_ - s.offset}, set.geometry(s.kind, s.variant));
  });
}

void TileMoves::narrow(unsigned tile) {
  const TurnPlacements& t = *turn_;
  const PieceSet& set = *t.pieces;
  const auto& slots = set.slots();
  if (laid_count_ == 0) {
    first_tile_ = tile;
    open_.clear();
    // Slot j (square u of an orientation) is open when the placement with
    // that square on `tile` is valid: each valid placement that covers the
    // tile opens the slot of the square it puts there.
    for (const TurnPlacements::Entry& e : t.placements) {
      const unsigned d = tile - e.position;  // wraps past any offset when the placement starts after tile
      if (d >= PieceSet::kSpan) continue;
      const int u = set.square_at(slots[e.slot].orientation, d);
      if (u >= 0) open_.set(e.slot + static_cast<unsigned>(u));
    }
  } else {
    // Slot j stays open when its placement also covers `tile`: the
    // placement starts at first_tile_ - offset, so tile lies at offset
    // tile - first_tile_ + offset of it.
    CellSet keep;
    const unsigned step = tile - first_tile_;  // modulo 2^32, like every offset below
    open_.for_each([&](unsigned j) {
      const Slot& s = slots[j];
      if (set.square_at(s.orientation, step + s.offset) >= 0) keep.set(j);
    });
    open_ = keep;
  }
  laid_.set(tile);
  ++laid_count_;

  keys_.clear();
  open_.for_each([&](unsigned j) {
    const Slot& s = slots[j];
    const PieceSet::Geometry& g = set.geometry(s.kind, s.variant);
    const unsigned position = first_tile_ - s.offset;
    for (unsigned u = 0; u < g.size; ++u) keys_.set(position + g.offsets[u]);
  });
  keys_.subtract(laid_);
}

std::vector<unsigned> TileMoves::tiles() const {
  std::vector<unsigned> out;
  out.reserve(size());
  keys_.for_each([&](unsigned c) { out.push_back(c); });
  return out;
}

std::vector<Placement> TileMoves::placements(unsigned tile) const {
  std::vector<Placement> out;
  if (!contains(tile)) return out;
  for_each_open([&](const Placement& p, const PieceSet::Geometry& g) {
    if (covers(g, p.position, tile)) out.push_back(p);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::map<unsigned, std::set<Placement>> TileMoves::to_map() const {
  std::map<unsigned, std::set<Placement>> map;
  for_each_open([&](const Placement& p, const PieceSet::Geometry& g) {
    for (unsigned u = 0; u < g.size; ++u) {
      const unsigned cell = p.position + g.offsets[u];
      if (!laid_.test(cell)) map[cell].insert(p);
    }
  });
  return map;
}

Game Game::reset(unsigned dim) {
  Game game(dim);
  game.tile_moves = get_tile_moves(game.board, 0);
  return game;
}

Status Game::apply(unsigned tile, std::optional<unsigned> piece) {
  board.place_tile(tile, player);
  history.push_back(Move{player, tile});
  if (!tile_moves.contains(tile)) {
    return Status::error("Invalid move - Player " + std::to_string(player) + ", Tile " + std::to_string(tile));
  }
  tile_moves.narrow(tile);

  unsigned index = 0;
  if (piece.has_value()) {
    index = *piece;
  } else if (tile_moves.empty()) {
    // Every open placement now covers exactly the laid cells; they all
    // belong to one piece, since distinct pieces have distinct shapes.
    if (tile_moves.open_.empty()) return Status::error("valid_moves must be non-empty");
    const Slot& s = board.piece_set->slots()[tile_moves.open_.first()];
    index = tile_moves.turn_->hand_index(s.kind);
  } else {
    return Status::ok();
  }

  const Hand hand = board.remaining_pieces(player);
  if (index >= hand.size()) fail_index(index, hand.size());
  last_sizes[player] = board.piece(hand[index]).size;
  board.remove_piece(player, index);
  advance_player();
  return Status::ok();
}

unsigned Game::advance_player() {
  if (is_terminal()) return player;
  while (true) {
    player = (player + 1) % kPlayers;
    if (finished[player]) continue;
    tile_moves = get_tile_moves(board, player);
    if (!tile_moves.empty()) break;
    finished[player] = true;
    if (is_terminal()) break;
  }
  return player;
}

std::array<float, kPlayers> Game::get_payoff() const {
  const auto scores = get_scores();
  std::int32_t best = scores[0];
  std::array<bool, kPlayers> winner{};
  unsigned winners = 0;
  for (unsigned p = 0; p < kPlayers; ++p) {
    if (scores[p] == best) {
      winner[p] = true;
      ++winners;
    } else if (scores[p] > best) {
      winner = {};
      winner[p] = true;
      winners = 1;
      best = scores[p];
    }
  }
  std::array<float, kPlayers> payoff{};
  const float share = 1.0f / static_cast<float>(winners);
  for (unsigned p = 0; p < kPlayers; ++p) {
    if (winner[p]) payoff[p] = share;
  }
  return payoff;
}

Planes Game::get_game_state(bool channels_last) const {
  // The occupancy channels as the board encodes them, then the legal tiles
  // of the player to move as a fifth channel.
  Planes planes;
  const unsigned d = board.dim;
  planes.dim = d;
  planes.channels = 5;
  planes.channels_last = channels_last;
  for (unsigned i = 0; i < d * d; ++i) {
    const unsigned v = board.occupant(i);
    if (v != 0) planes.data[planes.index((v - 1 - player) & 3u, i / d, i % d)] = 1;
  }
  tile_moves.keys().for_each([&](unsigned t) { planes.data[planes.index(4, t / d, t % d)] = 1; });
  return planes;
}

}  // namespace vantri
