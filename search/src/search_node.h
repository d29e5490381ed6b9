// SearchNode: one node of the search tree.
//
// A node is at the same time the entry of the move that leads into it: the
// children of a node are one contiguous array of SearchNode, one per tile that
// received a positive prior, in ascending tile order. One allocation per
// expanded node, no hash map, no parent links.
//
//   SearchNode, 24 bytes
//   +-----------------------+-----------+-------------+-------+---------------------------+
//   | block (8)             | value_sum | visit_count | prior | tile:12 count:12 player:8 |
//   | unique_ptr -----------+--+  (4)   |    (4)      |  (4)  |           (4)             |
//   +-----------------------+--|--------+-------------+-------+---------------------------+
//                              v
//        [ position (8) | count (8) | SearchNode tile=a | SearchNode tile=b | ... ]
//                                      a < b < ..., `count` entries
//
// A search touches tens of thousands of nodes per move, most of them leaves,
// so the size of an entry is the size of the tree. The block of an expanded
// node starts with a header that can hold a copy of the game at that node:
// a simulation that passes through it starts from that copy instead of
// replaying every move from the root, and above all does not enumerate the
// placements of each turn on its way again. Only the header's 16 bytes are
// paid by every expanded node; the copies are kept where they pay (see
// GameSearch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "cellset.h"
#include "game.h"

namespace search {

class SearchNode {
 public:
  SearchNode() = default;

  // --- set by evaluate when the node is expanded ---
  // Player to move at this node; 0 until expanded.
  unsigned player() const { return player_; }
  void set_player(unsigned p) { player_ = p & 0xFFu; }
  bool expanded() const { return count_ != 0; }
  std::span<SearchNode> children() { return {block_ ? block_->nodes() : nullptr, count_}; }
  std::span<const SearchNode> children() const { return {block_ ? block_->nodes() : nullptr, count_}; }
  // Replaces the children by `n` fresh ones (tile and prior to be filled in by
  // the caller, ascending); the old subtree, and the position kept with it,
  // are freed.
  std::span<SearchNode> reset_children(unsigned n) {
    block_.reset(n != 0 ? Block::make(n) : nullptr);
    count_ = n & 0xFFFu;  // n <= kMaxCells
    return children();
  }
  // The child for `tile`, or null.
  SearchNode* child(unsigned tile);

  // --- the game at this node, kept by the search (expanded nodes only) ---
  // The kept copy of the game at this node, or null.
  const vantri::Game* position() const { return block_ ? block_->position.get() : nullptr; }
  // Keeps a copy of `game`, which must be the game at this node. Does
  // nothing on a node that is not expanded.
  void keep_position(const vantri::Game& game) {
    if (block_) block_->position = std::make_unique<const vantri::Game>(game);
  }
  // Bytes this node's block holds besides its children's entries: the
  // header, and the kept game with its history when there is one (for
  // memory figures; the placements it shares with other copies not counted).
  std::size_t block_overhead() const;

  // --- fixed at creation, as an entry of the parent's array ---
  // The move into this node (0 for a root).
  unsigned tile() const { return tile_; }
  void set_tile(unsigned t) { tile_ = t & 0xFFFu; }  // t < kMaxCells

 private:
  // The header of a children array; the `count` entries follow it in the
  // same allocation.
  struct Block {
    std::unique_ptr<const vantri::Game> position;
    std::size_t count = 0;

    SearchNode* nodes() { return std::launder(reinterpret_cast<SearchNode*>(this + 1)); }
    const SearchNode* nodes() const { return std::launder(reinterpret_cast<const SearchNode*>(this + 1)); }
    static Block* make(unsigned n);
  };
  struct BlockDelete {
    void operator()(Block* b) const noexcept;
  };

  std::unique_ptr<Block, BlockDelete> block_;

 public:
  // --- changed by the search (backup, root noise) ---
  float value_sum = 0.0f;
  std::uint32_t visit_count = 0;
  // Prior probability of the move into this node; 0 for a root.
  float prior = 0.0f;

 private:
  std::uint32_t tile_ : 12 = 0;
  std::uint32_t count_ : 12 = 0;
  std::uint32_t player_ : 8 = 0;
};

static_assert(vantri::kMaxCells <= (1u << 12), "tile and child count must fit 12 bits");
static_assert(sizeof(SearchNode) == 24, "a node is one 24-byte entry of its parent's array");

inline SearchNode::Block* SearchNode::Block::make(unsigned n) {
  static_assert(sizeof(Block) % alignof(SearchNode) == 0, "the entries follow the header aligned");
  static_assert(alignof(Block) >= alignof(SearchNode));
  void* raw = ::operator new(sizeof(Block) + std::size_t{n} * sizeof(SearchNode));
  Block* b = ::new (raw) Block;
  b->count = n;
  // SearchNode's constructor cannot throw, so nothing leaks between the steps.
  static_assert(std::is_nothrow_default_constructible_v<SearchNode>);
  std::uninitialized_value_construct_n(reinterpret_cast<SearchNode*>(b + 1), n);
  return b;
}

inline void SearchNode::BlockDelete::operator()(Block* b) const noexcept {
  std::destroy_n(b->nodes(), b->count);
  b->~Block();
  ::operator delete(b);
}

inline std::size_t SearchNode::block_overhead() const {
  if (!block_) return 0;
  std::size_t n = sizeof(Block);
  if (block_->position) n += sizeof(vantri::Game) + block_->position->history.capacity() * sizeof(vantri::Move);
  return n;
}

inline SearchNode* SearchNode::child(unsigned tile) {
  // Children are ascending by tile: binary search.
  SearchNode* lo = children().data();
  SearchNode* hi = lo + count_;
  SearchNode* const end = hi;
  while (lo < hi) {
    SearchNode* mid = lo + (hi - lo) / 2;
    if (mid->tile() < tile) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo != end && lo->tile() == tile ? lo : nullptr;
}

}  // namespace search
