#include "game.h"

#include <algorithm>
#include <bit>
#include <cstddef>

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

namespace {

// The sets of one turn's enumeration as plain words, word by word:
// Shifted[w][i] is word w of a set moved down by shift index i, so that the
// 25 words an orientation reads for one word of positions are together.
using Shifted = std::array<std::array<std::uint64_t, 25>, CellSet::kWords>;

// What the enumeration of one turn gathers.
struct Found {
  // covers is cleared by the caller, only in the words it scans.
  explicit Found(std::vector<TurnPlacements::Entry>& buffer) : placements(buffer) {}

  std::vector<TurnPlacements::Entry>& placements;
  std::size_t count = 0;
  // covers[w][i]: the valid positions (word w) of every orientation with a
  // square at shift index i. The turn's keys are these moved up by each
  // shift's offset, once at the end instead of per orientation.
  Shifted covers;
};

// The valid positions of one orientation of S squares in words first..last,
// appended to `found`. S is a template argument so that the square loops
// unroll and the shifts of the squares stay in registers across the words.
template <unsigned S>
void scan_orientation(const PieceSet::Geometry& g, std::uint16_t slot, const CellSet& fit, const Shifted& open_at,
                      const Shifted& corner_at, unsigned first, unsigned last, Found& found) {
  std::array<unsigned, S> shift;
  for (unsigned u = 0; u < S; ++u) shift[u] = g.shift[u];
  for (unsigned w = first; w <= last; ++w) {
    // Corners are few, so most words of positions reach none: those skip
    // the open cells.
    std::uint64_t touches = 0;
    for (unsigned u = 0; u < S; ++u) touches |= corner_at[w][shift[u]];
    if (touches == 0) continue;
    std::uint64_t valid = fit.word(w) & touches;
    for (unsigned u = 0; u < S; ++u) valid &= open_at[w][shift[u]];
    if (valid == 0) continue;
    for (unsigned u = 0; u < S; ++u) found.covers[w][shift[u]] |= valid;
    auto& out = found.placements;
    if (out.size() < found.count + 64) out.resize(2 * out.size() + 64);
    std::size_t n = found.count;
    for (; valid != 0; valid &= valid - 1) {
      const unsigned p = w * 64 + static_cast<unsigned>(std::countr_zero(valid));
      out[n++] = {slot, static_cast<std::uint16_t>(p)};
    }
    found.count = n;
  }
}

}  // namespace

TileMoves get_tile_moves(const Board& board, unsigned player) {
  if (player >= kPlayers) fail_index(player, kPlayers);
  TileMoves moves;
  const Hand& hand = board.pieces[player];
  const CellSet& corners = board.corners[player];
  if (hand.empty() || corners.empty()) return moves;

  const PieceSet& set = *board.piece_set;

  // A position p is valid for an orientation when every covered cell p + o is
  // open to the player, some p + o is a corner cell, and the orientation does
  // not run over the right edge. With the cells as bitsets that is one AND of
  // shifted copies per square, so the sets shifted by each offset are made
  // once per turn and reused by every orientation.
  const CellSet open = board.open_cells(player);
  // A valid placement covers a corner within kSpan cells of its position:
  // only the words from there to the last corner can hold one. Early in the
  // game, when a player's corners are few and close together, that is one
  // or two of the seven words.
  const unsigned first = corners.first();
  const unsigned low = first >= PieceSet::kSpan ? first - (PieceSet::kSpan - 1) : 0;
  const unsigned first_word = low / 64, last_word = corners.last() / 64;
  // The placements go to a buffer that lives as long as the thread; the
  // turn's list is then allocated once, at its final size.
  thread_local std::vector<TurnPlacements::Entry> buffer;
  Found found(buffer);
  // An offset is row * dim + column with both below 5, so 25 shifted copies
  // of each set serve every orientation (only their words in that range).
  Shifted open_at, corner_at;
  for (unsigned w = first_word; w <= last_word; ++w) {
    for (unsigned i = 0; i < 25; ++i) {
      const unsigned o = set.shift_offset(i);
      open_at[w][i] = open.word_shifted_down(o, w);
      corner_at[w][i] = corners.word_shifted_down(o, w);
      found.covers[w][i] = 0;
    }
  }

  for (unsigned m = 0; m < hand.size(); ++m) {
    const unsigned kind = hand[m];
    const auto variants = static_cast<unsigned>(set[kind].variants.size());
    for (unsigned n = 0; n < variants; ++n) {
      const PieceSet::Geometry& g = set.geometry(kind, n);
      const CellSet& fit = set.columns_fit(g.width);
      const auto slot = static_cast<std::uint16_t>(set.first_slot(set.orientation_index(kind, n)));
      switch (g.size) {
        case 1: scan_orientation<1>(g, slot, fit, open_at, corner_at, first_word, last_word, found); break;
        case 2: scan_orientation<2>(g, slot, fit, open_at, corner_at, first_word, last_word, found); break;
        case 3: scan_orientation<3>(g, slot, fit, open_at, corner_at, first_word, last_word, found); break;
        case 4: scan_orientation<4>(g, slot, fit, open_at, corner_at, first_word, last_word, found); break;
        case 5: scan_orientation<5>(g, slot, fit, open_at, corner_at, first_word, last_word, found); break;
        default: fail("piece of " + std::to_string(g.size) + " squares");
      }
    }
  }
  if (found.count == 0) return moves;

  // The keys: every valid position moved up by the offset of each square
  // its orientation has.
  std::array<std::uint64_t, CellSet::kWords> keys{};
  for (unsigned w = first_word; w <= last_word; ++w) {
    for (unsigned i = 0; i < 25; ++i) {
      const std::uint64_t v = found.covers[w][i];
      if (v == 0) continue;
      const unsigned o = set.shift_offset(i);
      const unsigned to = w + o / 64, bits = o % 64;
      if (to >= CellSet::kWords) continue;  // no valid placement covers a cell past the board
      keys[to] |= v << bits;
      if (bits != 0 && to + 1 < CellSet::kWords) keys[to + 1] |= v >> (64 - bits);
    }
  }

  auto turn = std::make_shared<TurnPlacements>();
  turn->pieces = &set;
  turn->hand = hand;
  turn->placements.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(found.count));
  for (unsigned w = 0; w < CellSet::kWords; ++w) turn->keys.set_word(w, keys[w]);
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
  // The new keys are the cells of every placement still open: gathered
  // around the first tile (each slot's squares as a mask relative to it)
  // in the same pass that finds the open slots, then moved to it.
  std::array<std::uint64_t, 3> around{};
  auto gather = [&](unsigned j) {
    const auto& reach = set.reach(j);
    for (unsigned w = 0; w < 3; ++w) around[w] |= reach[w];
  };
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
      if (u < 0) continue;
      const unsigned j = e.slot + static_cast<unsigned>(u);
      open_.set(j);
      gather(j);
    }
  } else {
    // Slot j stays open when its placement also covers `tile`: the
    // placement starts at first_tile_ - offset, so tile lies at offset
    // tile - first_tile_ + offset of it.
    CellSet keep;
    const unsigned step = tile - first_tile_;  // modulo 2^32, like every offset below
    open_.for_each([&](unsigned j) {
      const Slot& s = slots[j];
      if (set.square_at(s.orientation, step + s.offset) < 0) return;
      keep.set(j);
      gather(j);
    });
    open_ = keep;
  }
  laid_.set(tile);
  ++laid_count_;

  CellSet window;
  for (unsigned w = 0; w < 3; ++w) window.set_word(w, around[w]);
  constexpr unsigned kBack = PieceSet::kSpan - 1;  // bit kBack of a reach mask is the first tile
  keys_ = first_tile_ >= kBack ? window.shifted_up(first_tile_ - kBack) : window.shifted_down(kBack - first_tile_);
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

std::vector<Placement> TileMoves::open_placements() const {
  std::vector<Placement> out;
  for_each_open([&](const Placement& p, const PieceSet::Geometry&) { out.push_back(p); });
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
  // The module's encoding: the occupancy planes as the board encodes them,
  // then the legal tiles of the player to move.
  Planes planes;
  const unsigned d = board.dim;
  planes.dim = d;
  planes.channels = kModuleEncoding.channels;
  planes.channels_last = channels_last;
  encode_occupancy(player, [this](unsigned i) { return board.occupant(i); }, planes);
  tile_moves.keys().for_each([&](unsigned t) { planes.data[planes.index(kLegalChannel, t / d, t % d)] = 1; });
  return planes;
}

}  // namespace vantri
