"use strict";
// A person's seat against networks: a click posts the cell to the server,
// which answers with the game after the networks' replies, or refuses.
(() => {
  const data = JSON.parse(document.getElementById("vantri-data").textContent);
  const board = Board.create(document.getElementById("board"), data.dim, data.colours);
  const message = document.getElementById("message");
  const names = data.colours.map((_, p) => (p === data.seat ? "you" : "network") + ` (${p})`);
  let state = null, busy = false;

  document.getElementById("title").textContent = `You play seat ${data.seat} on side ${data.dim}`;
  document.getElementById("sub").textContent = `The other seats: ${data.network}, greedy from its policy. Click a marked cell to lay it; a piece is laid cell by cell and you keep the turn until it is complete.`;

  function say(text, error) {
    message.textContent = text;
    message.className = error ? "error" : "";
    document.body.dataset.message = error ? "error" : "ok";
  }

  function show(s) {
    state = s;
    Board.draw(board, s.owners, { legal: s.legal, current: s.current, last: s.last });
    let turn;
    if (s.over) {
      const best = Math.max(...s.payoff);
      turn = s.payoff[data.seat] === best ? "Game over: you win" + (s.payoff.filter(x => x === best).length > 1 ? " (shared)." : ".") : "Game over: a network wins.";
    } else if (s.your_turn) {
      turn = s.current.length ? `Your turn: go on with your piece (${s.current.length} cell${s.current.length > 1 ? "s" : ""} laid).` : "Your turn: start a piece.";
    } else turn = `Player ${s.player} to move.`;
    document.getElementById("turn").textContent = turn;
    Board.players(document.getElementById("players"), s, data.colours, { names, values: s.values || [null, null, null, null] });
    document.body.dataset.moves = String(s.moves);
  }

  async function post(path, body) {
    busy = true;
    try {
      const r = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}) });
      const answer = await r.json();
      if (answer.state) show(answer.state);
      if (!r.ok || answer.error) say(answer.error || `refused (${r.status})`, true);
      else {
        const replies = answer.state.network_moves.length;
        say(path === "/new" ? "New game." : `Move played${replies ? `; the networks answered with ${replies} cell${replies > 1 ? "s" : ""}` : ""}.`, false);
      }
    } catch (e) {
      say(`no answer from the server: ${e}`, true);
    } finally {
      busy = false;
    }
  }

  board.el.addEventListener("click", e => {
    const cell = e.target.closest(".cell");
    if (!cell || busy) return;
    // The server decides what is legal; an illegal click gets its message.
    post("/move", { tile: Number(cell.dataset.tile) });
  });
  document.getElementById("new").addEventListener("click", () => post("/new"));

  const legend = document.getElementById("legend");
  const items = data.colours.map((c, p) => `<li><span class="cell" style="background:${c}"></span>${names[p]}</li>`);
  items.push('<li><span class="cell"></span>an empty cell</li>');
  items.push('<li><span class="cell legal"></span>a cell you may claim now</li>');
  items.push('<li><span class="cell last" style="background-color:#ccc"></span>the last cell laid</li>');
  items.push('<li><span class="cell current" style="background-color:#999"></span>cells of the piece being laid</li>');
  items.push('<li><span class="cell" style="box-shadow:inset 2px 0 0 #222,inset -2px 0 0 #222,inset 0 2px 0 #222,inset 0 -2px 0 #222"></span>the outline of a piece</li>');
  legend.innerHTML = items.join("");

  window.vantriPlay = { state: () => state, owners: () => board.cells.map(c => Number(c.dataset.owner)), busy: () => busy };
  fetch("/state").then(r => r.json()).then(show).catch(e => say(`no answer from the server: ${e}`, true));
})();
