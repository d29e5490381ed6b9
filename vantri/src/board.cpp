/*
 * Keeps the board's state as squares are laid and answers where a player may go next. place_tile
 * maintains the blocked bits in grid and the corner sets together, since a placement is valid when
 * it avoids the player's blocked cells and touches one of its corners. is_valid_move tests that
 * square by square, while open_cells turns the blocked bits into a whole set for get_tile_moves.
 * Laying squares leaves the hand unchanged; Game::apply removes the piece in a separate step.
 */
#include "board.h"

#include <cstdio>
#include <bit>
#include <cstring>

#include "error.h"

namespace vantri {
namespace {

void check_player(unsigned player) {
  if (player >= kPlayers) fail_index(player, kPlayers);
}

}  // namespace

Hand Hand::full() {
  Hand h;
  for (unsigned k = 0; k < kPieceKinds; ++k) h.kinds_[k] = static_cast<std::uint8_t>(k);
  h.count_ = kPieceKinds;
  return h;
}

void Hand::erase(unsigned index) {
  if (index >= count_) fail_index(index, count_);
  for (unsigned i = index; i + 1 < count_; ++i) kinds_[i] = kinds_[i + 1];
  --count_;
}

Board::Board(unsigned dim_)
    : dim(dim_),
      diagonals{static_cast<int>(dim_) + 1, -(static_cast<int>(dim_) + 1), 1 - static_cast<int>(dim_),
                static_cast<int>(dim_) - 1},
      piece_set(&PieceSet::for_dim(dim_)) {
  // With the starting cell as its only corner, a player's first placement passes is_valid_move
  // only if it covers that cell.
  for (unsigned p = 0; p < kPlayers; ++p) {
    pieces[p] = Hand::full();
    corners[p].set(starting_cell(p, dim));
  }
}

unsigned Board::starting_cell(unsigned player, unsigned dim) {
  switch (player) {
    case 0: return 0;
    case 1: return dim - 1;
    case 2: return dim * dim - 1;
    case 3: return dim * (dim - 1);
    default: fail("Invalid player number");
  }
}

bool Board::is_valid_move(unsigned player, const PieceVariant& variant, unsigned pos) const {
  check_player(player);
  const unsigned cells = dim * dim;
  if (pos + variant.mask.size() > cells) return false;
  // Without this an orientation could run over the right edge into the next row: at side 20, width
  // 3 in column 18 gives 21 and is refused.
  if (pos % dim + variant.width > dim) return false;
  const std::uint8_t m = blocked_bit(player);
  for (unsigned o : variant.offsets) {
    if (grid[pos + o] & m) return false;
  }
  for (unsigned o : variant.offsets) {
    if (corners[player].test(pos + o)) return true;
  }
  return false;
}

void Board::place_tile(unsigned cell, unsigned player) {
  check_player(player);
  const unsigned cells = dim * dim;
  if (cell >= cells) fail_index(cell, cells);
  const std::uint8_t m = blocked_bit(player);
  const unsigned c = cell % dim;

  // All four blocked bits are set, so a covered cell is closed to every player, not just its
  // owner.
  grid[cell] = static_cast<std::uint8_t>(0xF0 | (player + 1));
  for (auto& set : corners) set.reset(cell);

  auto block = [&](unsigned n) {
    grid[n] |= m;
    corners[player].reset(n);
  };
  if (c > 0) block(cell - 1);
  if (c < dim - 1) block(cell + 1);
  if (cell >= dim) block(cell - dim);
  if (cell < dim * (dim - 1)) block(cell + dim);

  for (int d : diagonals) {
    const long q = static_cast<long>(cell) + d;
    if (q < 0 || q >= static_cast<long>(cells)) continue;
    const auto qc = static_cast<unsigned>(q);
    // A cell blocked for the player, such as one beside another of its squares, must not become a
    // corner.
    if (grid[qc] & m) continue;
    // A diagonal step from one side column lands in the opposite one when it
    // wraps into the neighbouring row: that cell is not a neighbour.
    if (c == 0 && qc % dim == dim - 1) continue;
    // At side 20, cell 39 with step -19 gives 20, which is column 0 of the same row.
    if (c == dim - 1 && qc % dim == 0) continue;
    corners[player].set(qc);
  }
}

Hand Board::remaining_pieces(unsigned player) const {
  check_player(player);
  return pieces[player];
}

void Board::remove_piece(unsigned player, unsigned index) {
  check_player(player);
  pieces[player].erase(index);
}

std::array<std::int32_t, kPlayers> Board::get_scores(const std::array<unsigned, kPlayers>& last_sizes) const {
  std::array<std::int32_t, kPlayers> count{};
  for (unsigned i = 0; i < dim * dim; ++i) {
    const unsigned v = occupant(i);
    if (v >= 1 && v <= kPlayers) ++count[v - 1];
  }
  std::array<std::int32_t, kPlayers> scores{};
  for (unsigned p = 0; p < kPlayers; ++p) {
    scores[p] = count[p] - static_cast<std::int32_t>(kSquaresPerSet);
    // An emptied hand scores five points more when its last piece was a single square: a count of
    // 89 gives 20 instead of 15.
    if (pieces[p].empty()) scores[p] = last_sizes[p] == 1 ? count[p] - 69 : count[p] - 74;
  }
  return scores;
}

std::string Board::to_text() const {
  static constexpr const char* kSquares[] = {"\u2B1C", "\U0001F7E5", "\U0001F7E6", "\U0001F7E8", "\U0001F7E9"};
  std::string text;
  text.reserve(std::size_t{dim} * (dim * 4 + 1));
  for (unsigned r = 0; r < dim; ++r) {
    for (unsigned c = 0; c < dim; ++c) {
      const unsigned v = occupant(r * dim + c);
      text += kSquares[v <= kPlayers ? v : 0];
    }
    text += '\n';
  }
  return text;
}

void Board::print_board() const {
  const std::string text = to_text() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Planes Board::get_rep(bool channels_last, unsigned player) const {
  Planes planes;
  planes.dim = dim;
  planes.channels = kOccupancyChannels;
  planes.channels_last = channels_last;
  encode_occupancy(player, [this](unsigned i) { return occupant(i); }, planes);
  return planes;
}

static_assert(std::endian::native == std::endian::little, "open_cells reads the grid as little-endian words");

CellSet Board::open_cells(unsigned player) const {
  // Eight cells at a time: move each byte's blocked bit to bit 0 of the byte,
  // then gather the eight bits into one byte with a multiply (the partial
  // products land on distinct bit positions, so no carries mix them).
  const unsigned cells = dim * dim;
  CellSet open;
  std::uint64_t word = 0;
  for (unsigned base = 0; base < cells; base += 8) {
    std::uint64_t bytes;
    // Eight bytes are read even when fewer cells remain: at side 19 the last read takes bytes 360
    // to 367, still inside the 400-byte grid.
    std::memcpy(&bytes, grid.data() + base, sizeof bytes);
    const std::uint64_t bits = (bytes >> (player + 4)) & 0x0101010101010101ull;
    // The multiply takes bit 8k to bit 56 + k: a blocked byte 3 is bit 24, the factor's bit 35
    // moves it to 59, and the shift leaves bit 3.
    const std::uint64_t blocked = (bits * 0x0102040810204080ull) >> 56;
    std::uint64_t free = ~blocked & 0xFFu;
    // Bytes past the board are zero and would count as open; with 361 cells the last group keeps
    // only its lowest bit.
    if (cells - base < 8) free &= (1u << (cells - base)) - 1;
    word |= free << (base & 63);
    if ((base & 63) == 56 || base + 8 >= cells) {
      open.set_word(base >> 6, word);
      word = 0;
    }
  }
  return open;
}

}  // namespace vantri
