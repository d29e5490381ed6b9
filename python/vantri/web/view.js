"use strict";
// Steps through one recorded game. Position i is the board before move i;
// position n (the number of moves) is the end of the game.
(() => {
  const data = JSON.parse(document.getElementById("vantri-data").textContent);
  const n = data.moves.length;
  const board = Board.create(document.getElementById("board"), data.dim, data.colours);
  const slider = document.getElementById("slider");
  slider.max = String(n);
  let index = 0;

  document.getElementById("title").textContent = `Game ${data.game} of ${data.games}: ${n} moves, side ${data.dim}`;
  const played = data.network ? `played by ${data.network}` : "";
  const sims = data.sims_per_move ? `, ${data.sims_per_move} simulations per move` : "";
  document.getElementById("source").textContent = `${data.source}: ${data.chunk} ${played}${sims}`;
  const head = document.getElementById("head");
  if (data.values) head.insertAdjacentHTML("beforeend", "<th>network value</th>");

  function ownersAt(i) {
    const owners = new Array(data.dim * data.dim).fill(-1);
    for (let k = 0; k < i; k++) owners[data.moves[k][1]] = data.moves[k][0];
    return owners;
  }

  function show(i) {
    index = Math.max(0, Math.min(n, i));
    slider.value = String(index);
    const facts = data.positions[index];
    const heat = new Map();
    if (facts.policy) facts.policy.tiles.forEach((t, k) => { if (facts.policy.shares[k] != null) heat.set(t, facts.policy.shares[k]); });
    Board.draw(board, ownersAt(index), {
      heat,
      current: facts.current,
      last: index > 0 ? data.moves[index - 1][1] : null,
      next: index < n ? data.moves[index][1] : null,
    });
    document.getElementById("position").textContent = index < n ? `Move ${index + 1} of ${n}` : `End of the game (${n} moves)`;
    let turn;
    if (facts.over) {
      const best = Math.max(...facts.payoff);
      const winners = facts.payoff.map((x, p) => [x, p]).filter(([x]) => x === best).map(([, p]) => `player ${p}`);
      turn = `Game over: ${winners.join(" and ")} ${winners.length > 1 ? "share the win" : "wins"}.`;
    } else {
      turn = `Player ${facts.player} to move` + (facts.current.length ? ` (laying a piece, ${facts.current.length} cell${facts.current.length > 1 ? "s" : ""} so far)` : "");
    }
    document.getElementById("turn").textContent = turn;
    if (facts.payoff && !head.querySelector(".payoff")) head.insertAdjacentHTML("beforeend", '<th class="payoff">win share</th>');
    if (!facts.payoff) head.querySelectorAll(".payoff").forEach(e => e.remove());
    Board.players(document.getElementById("players"), facts, data.colours, { values: data.values ? data.values[index] : null });
    const note = document.getElementById("policy-note");
    if (index === n) note.textContent = "";
    else if (facts.policy) {
      const top = Math.max(...facts.policy.shares.filter(s => s != null));
      note.textContent = `Search visit shares of this move over ${facts.policy.tiles.length} cells (highest ${(100 * top).toFixed(1)}%).`;
    } else note.textContent = "No search policy is recorded for this move (no simulation ran).";
    document.body.dataset.index = String(index);
  }

  slider.addEventListener("input", () => show(Number(slider.value)));
  document.getElementById("first").addEventListener("click", () => show(0));
  document.getElementById("prev").addEventListener("click", () => show(index - 1));
  document.getElementById("next").addEventListener("click", () => show(index + 1));
  document.getElementById("last").addEventListener("click", () => show(n));
  document.addEventListener("keydown", e => {
    const to = { ArrowLeft: index - 1, ArrowRight: index + 1, Home: 0, End: n }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    show(to);
  });

  const legend = document.getElementById("legend");
  const items = data.colours.map((c, p) => `<li><span class="cell" style="background:${c}"></span>a cell of player ${p}</li>`);
  items.push('<li><span class="cell"></span>an empty cell</li>');
  items.push('<li><span class="heatbar"></span>the search\'s visit share of a cell at this move, darker is more (number: percent, shown from 5%)</li>');
  items.push('<li><span class="cell next"><span class="ring"></span></span>the cell played at this move</li>');
  items.push('<li><span class="cell last" style="background-color:#ccc"></span>the cell laid by the move before</li>');
  items.push('<li><span class="cell current" style="background-color:#999"></span>cells of the piece being laid (its player keeps the turn)</li>');
  items.push('<li><span class="cell" style="box-shadow:inset 2px 0 0 #222,inset -2px 0 0 #222,inset 0 2px 0 #222,inset 0 -2px 0 #222"></span>the outline of a piece</li>');
  legend.innerHTML = items.join("");

  // For scripts and tests: the position shown and the owners on screen.
  window.vantriView = {
    count: n,
    show,
    index: () => index,
    owners: () => board.cells.map(c => Number(c.dataset.owner)),
  };
  show(0);
})();
