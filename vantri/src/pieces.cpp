#include "pieces.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "error.h"

namespace vantri {
namespace {

// The piece table, base orientation of each kind: rows top to bottom split by
// '/', '#' a square and '.' an empty position of the bounding box. The order
// of kinds fixes hand positions and the order of orientations fixes variant
// indices, so neither may change.
constexpr std::string_view kPieceTable[kPieceKinds] = {
    "#",             // 0
    "##",            // 1
    "##/.#",         // 2
    "###",           // 3
    "####",          // 4
    "##/#./#.",      // 5
    "###/.#.",       // 6
    "##/##",         // 7
    "##./.##",       // 8
    "#####",         // 9
    "####/#...",     // 10
    "###./..##",     // 11
    "###/##.",       // 12
    "###/#../#..",   // 13
    "##./.##/..#",   // 14
    "##./.#./.##",   // 15
    "###/#.#",       // 16
    "####/.#..",     // 17
    ".#./###/.#.",   // 18
    ".#./###/#..",   // 19
    "###/.#./.#.",   // 20
};

}  // namespace

Grid base_shape(unsigned kind) {
  if (kind >= kPieceKinds) fail_index(kind, kPieceKinds);
  Grid grid(1);
  for (char ch : kPieceTable[kind]) {
    if (ch == '/') {
      grid.emplace_back();
    } else {
      grid.back().push_back(ch == '#');
    }
  }
  return grid;
}

PieceVariant::PieceVariant(Grid grid, unsigned dim) : shape(std::move(grid)) {
  if (shape.empty()) fail_index(0, 0);
  width = static_cast<unsigned>(shape[0].size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const auto& row = shape[i];
    mask.insert(mask.end(), row.begin(), row.end());
    if (i + 1 < shape.size()) {
      if (row.size() > dim) fail("board side " + std::to_string(dim) + " is too small for the piece set");
      mask.insert(mask.end(), dim - row.size(), false);
    }
  }
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) offsets.push_back(static_cast<unsigned>(i));
  }
}

Grid Piece::rotate(Grid grid) {
  if (grid.empty()) fail_index(0, 0);
  const std::size_t rows = grid.size(), cols = grid[0].size();
  Grid out(cols, std::vector<bool>(rows));
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t k = 0; k < rows; ++k) {
      const auto& src = grid[rows - 1 - k];
      if (j >= src.size()) fail_index(j, src.size());
      out[j][k] = src[j];
    }
  }
  return out;
}

Grid Piece::flip(Grid grid) {
  for (auto& row : grid) std::reverse(row.begin(), row.end());
  return grid;
}

Piece::Piece(unsigned kind_, unsigned dim) : shape(base_shape(kind_)), kind(kind_) {
  if (dim < kMinDim) fail("board side " + std::to_string(dim) + " is too small for the piece set (at least 4)");
  for (const auto& row : shape) {
    for (bool b : row) size += b ? 1u : 0u;
  }
  // Eight candidates: the base and its three quarter turns, then the mirror
  // image and its three quarter turns; a candidate whose mask is already
  // present is a repeat of an earlier orientation and is dropped.
  auto add_turns = [&](Grid current) {
    for (int turn = 0; turn < 4; ++turn) {
      PieceVariant candidate(current, dim);
      bool repeat = false;
      for (const auto& v : variants) repeat = repeat || v.mask == candidate.mask;
      if (!repeat) variants.push_back(std::move(candidate));
      current = rotate(std::move(current));
    }
  };
  add_turns(shape);
  add_turns(flip(shape));
}

PieceSet::PieceSet(unsigned dim) : dim_(dim) {
  if (dim < kMinDim || dim > kMaxDim) {
    fail("board side " + std::to_string(dim) + " is outside the supported range " +
         std::to_string(kMinDim) + " to " + std::to_string(kMaxDim));
  }
  pieces_.reserve(kPieceKinds);
  for (unsigned kind = 0; kind < kPieceKinds; ++kind) pieces_.emplace_back(kind, dim);
  for (unsigned width = 1; width < columns_fit_.size(); ++width) {
    for (unsigned cell = 0; cell < dim * dim; ++cell) {
      if (cell % dim + width <= dim) columns_fit_[width].set(cell);
    }
  }
  unsigned orientation = 0, slot = 0;
  for (unsigned kind = 0; kind < kPieceKinds; ++kind) {
    const auto& variants = pieces_[kind].variants;
    first_orientation_[kind] = static_cast<std::uint8_t>(orientation);
    for (std::size_t n = 0; n < variants.size(); ++n, ++orientation) {
      first_slot_[orientation] = static_cast<std::uint16_t>(slot);
      square_at_[orientation].fill(-1);
      const auto& offsets = variants[n].offsets;
      for (std::size_t u = 0; u < offsets.size(); ++u) {
        square_at_[orientation][offsets[u]] = static_cast<std::int8_t>(u);
      }
      for (unsigned o : variants[n].offsets) {
        for (unsigned other : offsets) {
          const unsigned bit = kSpan - 1 + other - o;
          reach_[slot][bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
        slots_[slot++] = Slot{static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(n),
                              static_cast<std::uint8_t>(o), static_cast<std::uint8_t>(orientation)};
      }
    }
    for (std::size_t n = 0; n < variants.size(); ++n) {
      Geometry& g = geometry_[kind][n];
      g.size = static_cast<std::uint8_t>(variants[n].offsets.size());
      g.width = static_cast<std::uint8_t>(variants[n].width);
      for (std::size_t u = 0; u < variants[n].offsets.size(); ++u) {
        const unsigned o = variants[n].offsets[u];
        g.offsets[u] = static_cast<std::uint8_t>(o);
        g.shift[u] = static_cast<std::uint8_t>(o / dim * 5 + o % dim);
      }
    }
  }
}

const PieceSet& PieceSet::for_dim(unsigned dim) {
  if (dim < kMinDim || dim > kMaxDim) {
    fail("board side " + std::to_string(dim) + " is outside the supported range " +
         std::to_string(kMinDim) + " to " + std::to_string(kMaxDim));
  }
  // One set per side, built on first use and never freed: boards keep a plain
  // pointer to it, so copying a board costs no reference counting.
  static std::once_flag built[kMaxDim + 1];
  static std::unique_ptr<const PieceSet> sets[kMaxDim + 1];
  std::call_once(built[dim], [dim] { sets[dim] = std::make_unique<const PieceSet>(dim); });
  return *sets[dim];
}

}  // namespace vantri
