#include "game.h"

#include <algorithm>

#include "error.h"

namespace vantri {
namespace detail {

// A cover slot names one way of putting a piece over a given cell: hand index,
// orientation and which of its squares lands there. Every placement covering
// the first tile of a turn is exactly one slot, so the placements still open
// after that tile fit in a fixed bitset over the slots.
struct Slot {
  std::uint8_t piece;    // hand index
  std::uint8_t variant;  // orientation index
  std::uint8_t offset;   // the square's offset in the orientation
  std::uint8_t kind;
};

// Sum over the 21 kinds of orientations x squares: the most slots one cell has.
inline constexpr unsigned kMaxSlots = 414;
static_assert(kMaxSlots <= CellSet::kBits, "open placements must fit one bitset");

// Everything about one turn that does not change while its piece is laid:
// the valid positions of every (hand index, orientation), as one cell set
// each, and the keys of the turn's first map. Built by get_tile_moves and
// shared, immutable, by every copy of the game that continues the turn.
struct TurnPlacements {
  const PieceSet* pieces = nullptr;
  Hand hand;
  std::array<std::uint8_t, kPieceKinds + 1> first_entry{};  // hand index -> first entry in `valid`
  std::array<CellSet, kOrientationsPerSet> valid{};
  std::array<Slot, kMaxSlots> slots{};
  unsigned slot_count = 0;
  CellSet keys;

  const PieceSet::Geometry& geometry(const Slot& s) const { return pieces->geometry(s.kind, s.variant); }
};

}  // namespace detail

using detail::Slot;
using detail::TurnPlacements;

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

  unsigned entry = 0;
  for (unsigned m = 0; m < hand.size(); ++m) {
    const unsigned kind = hand[m];
    const Piece& piece = set[kind];
    turn->first_entry[m] = static_cast<std::uint8_t>(entry);
    for (unsigned n = 0; n < piece.variants.size(); ++n, ++entry) {
      const PieceSet::Geometry& g = set.geometry(kind, n);
      CellSet valid = set.columns_fit(g.width);
      CellSet touches;
      for (unsigned u = 0; u < g.size; ++u) {
        const unsigned i = g.shift[u];
        valid &= open_at[i];
        touches |= corner_at[i];
        turn->slots[turn->slot_count++] = Slot{static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(n),
                                               g.offsets[u], static_cast<std::uint8_t>(kind)};
      }
      valid &= touches;
      valid.for_each([&](unsigned p) {
        for (unsigned u = 0; u < g.size; ++u) turn->keys.set(p + g.offsets[u]);
      });
      turn->valid[entry] = valid;
    }
  }
  turn->first_entry[hand.size()] = static_cast<std::uint8_t>(entry);

  if (turn->keys.empty()) return moves;
  moves.keys_ = turn->keys;
  moves.turn_ = std::move(turn);
  return moves;
}

template <typename F>
void TileMoves::for_each_open(F&& f) const {
  if (!turn_) return;
  const TurnPlacements& t = *turn_;
  if (laid_count_ == 0) {
    for (unsigned m = 0; m < t.hand.size(); ++m) {
      for (unsigned e = t.first_entry[m]; e < t.first_entry[m + 1]; ++e) {
        const unsigned n = e - t.first_entry[m];
        t.valid[e].for_each([&](unsigned p) { f(Placement{m, n, p}, t.pieces->geometry(t.hand[m], n)); });
      }
    }
    return;
  }
  open_.for_each([&](unsigned j) {
    const Slot& s = t.slots[j];
    f(Placement{s.piece, s.variant, first_tile_ - s.offset}, t.geometry(s));
  });
}

void TileMoves::narrow(unsigned tile) {
  const TurnPlacements& t = *turn_;
  if (laid_count_ == 0) {
    // The open placements become those covering the first tile: one slot
    // each, valid when the position that puts the slot's square on the tile
    // is a valid position of its orientation.
    first_tile_ = tile;
    open_.clear();
    for (unsigned j = 0; j < t.slot_count; ++j) {
      const Slot& s = t.slots[j];
      if (tile < s.offset) continue;
      if (t.valid[t.first_entry[s.piece] + s.variant].test(tile - s.offset)) open_.set(j);
    }
  } else {
    CellSet keep;
    open_.for_each([&](unsigned j) {
      const Slot& s = t.slots[j];
      if (covers(t.geometry(s), first_tile_ - s.offset, tile)) keep.set(j);
    });
    open_ = keep;
  }
  laid_.set(tile);
  ++laid_count_;

  keys_.clear();
  open_.for_each([&](unsigned j) {
    const Slot& s = t.slots[j];
    const PieceSet::Geometry& g = t.geometry(s);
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
    index = tile_moves.turn_->slots[tile_moves.open_.first()].piece;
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
