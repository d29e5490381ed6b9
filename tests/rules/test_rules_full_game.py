"""A whole game on side 20 in which player 0 lays every piece, the monomino last."""

import vantri

# One entry per piece: (player, its cells in the order laid). Player 0 lays
# its pieces largest first, so each completes with its last cell, and ends on
# the monomino; the others run out of room along the way.
FULL_HAND_GAME = [
    (0, [0, 1, 20, 40, 60]), (1, [19, 39, 59, 79, 99]), (2, [377, 379, 397, 398, 399]),
    (3, [342, 361, 362, 380, 381]), (0, [3, 4, 5, 22, 23]), (1, [118, 137, 138, 157, 177]),
    (2, [299, 319, 338, 339, 358]), (3, [365, 366, 383, 384, 385]), (0, [81, 100, 101, 120, 121]),
    (1, [198, 217, 218, 237, 238]), (2, [336, 354, 355, 356, 375]), (3, [368, 369, 387, 388, 389]),
    (0, [44, 62, 63, 64, 83]), (1, [259, 278, 279, 297, 298]), (2, [372, 373, 392, 393, 394]),
    (3, [333, 350, 351, 352, 353]), (0, [7, 26, 27, 47, 67]), (1, [295, 315, 316, 334, 335]), (2, [317]),
    (3, [274, 275, 276, 294, 314]), (0, [104, 105, 123, 124, 143]), (1, [292, 311, 312, 313, 332]),
    (3, [309, 327, 328, 329, 347]), (0, [160, 161, 162, 181, 201]), (1, [252, 253, 254, 255, 273]),
    (3, [251, 271, 272, 290, 291]), (0, [164, 183, 184, 185, 204]), (1, [174, 194, 195, 196, 214]),
    (3, [213, 232, 233, 234, 235]), (0, [50, 70, 88, 89, 90]), (1, [229, 230, 231, 249, 269]),
    (3, [266, 267, 268, 286, 288]), (0, [9, 10, 11, 29, 31]), (1, [77, 95, 96, 97, 115]),
    (3, [152, 171, 172, 173, 192]), (0, [220, 240, 241, 242, 262]), (1, [131, 132, 133, 134, 151]),
    (3, [136, 154, 155, 156, 176]), (0, [145, 146, 147, 148, 149]), (1, [34, 35, 36, 54, 56]),
    (3, [264, 284, 304, 324, 344]), (0, [13, 33, 52, 53]), (1, [170, 189, 190, 191]),
    (3, [208, 209, 210, 211]), (0, [206, 207, 225, 226]), (1, [72, 73, 92, 93]), (3, [301, 302, 320, 321]),
    (0, [55, 74, 75, 76]), (1, [166, 167, 168, 186]), (3, [110, 129, 130, 150]), (0, [111, 112, 113, 114]),
    (1, [337, 357]), (3, [106, 107, 108, 126]), (0, [37, 38, 57, 58]), (1, [376, 395, 396]),
    (3, [223, 224, 243]), (0, [280, 281, 300]), (1, [378]), (3, [51, 71, 91]), (0, [283, 303, 323]),
    (3, [257, 258]), (0, [15, 16]), (3, [374]), (0, [86]),
]
MOVES = [(player, tile) for player, cells in FULL_HAND_GAME for tile in cells]


def test_the_whole_set_with_the_monomino_last_earns_both_bonuses():
    game = vantri.Game(20)
    for player, cells in FULL_HAND_GAME:
        assert game.player == player
        for tile in cells:
            game.apply(tile)
        assert game.player != player or game.is_terminal(), "the piece is complete"
    assert game.history == MOVES
    assert game.is_terminal()
    # Player 0: all 89 squares, 15 for the whole set and 5 more for ending on
    # the monomino. The others lose a point per square still in hand.
    assert game.scores() == [20, -11, -68, -4]
    assert game.payoff() == [1.0, 0.0, 0.0, 0.0]
    assert vantri.Game.from_moves(MOVES).scores() == [20, -11, -68, -4]
