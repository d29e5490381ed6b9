"use strict";
// A person's seat against networks. Either a piece is chosen from the
// palette (rotate, flip), the board previews it under the pointer and a
// click lays it whole; or, with no piece chosen, a click lays one cell. The
// server checks every move and answers with the game after the networks'
// replies, or refuses with a message.
(() => {
  const data = JSON.parse(document.getElementById("vantri-data").textContent);
  const dim = data.dim;
  const board = Board.create(document.getElementById("board"), dim, data.colours);
  const message = document.getElementById("message");
  const names = data.colours.map((_, p) => (p === data.seat ? "you" : "network") + ` (${p})`);
  const $ = id => document.getElementById(id);
  let state = null, busy = false;
  let chosen = null;          // {kind, o}: the piece in hand, or null (cell by cell)
  let offered = new Map();    // "kind:o:first cell" -> the cells of a placement that ends the turn
  let hover = null;           // the cell under the pointer

  $("title").textContent = `You play seat ${data.seat} on side ${dim}`;

  function say(text, error) {
    message.textContent = text;
    message.className = error ? "error" : "";
    document.body.dataset.message = error ? "error" : "ok";
  }

  const cellsName = cells => cells.map(t => Board.name(t, dim)).join(" ");

  // The squares of orientation o of a kind with its first square (the top
  // row's leftmost; a placement's lowest cell) on cell t; null off the board.
  function cellsAt(kind, o, t) {
    const shape = data.orientations[kind][o], [r0, c0] = shape[0];
    const r = Math.floor(t / dim), c = t % dim, out = [];
    for (const [dr, dc] of shape) {
      const rr = r + dr - r0, cc = c + dc - c0;
      if (rr < 0 || cc < 0 || rr >= dim || cc >= dim) return null;
      out.push(rr * dim + cc);
    }
    return out;
  }

  function placementsOf(kind, o) {
    return state.placements.filter(p => p[0] === kind && (o === undefined || p[1] === o));
  }

  // --- drawing ---

  function heat() {
    const h = state && state.hint;
    if (!h) return null;
    const src = Object.keys(h.visits).length ? h.visits : h.prior;
    return new Map(Object.entries(src).map(([t, s]) => [Number(t), s]));
  }

  function drawBoard() {
    const s = state;
    const hinted = heat();
    Board.draw(board, s.owners, {
      legal: chosen ? [] : s.legal, current: s.current, last: s.last,
      heat: hinted || undefined, heatName: s.hint && Object.keys(s.hint.visits).length ? "visit share" : "prior",
    });
    Board.mark(board, "anchor", chosen ? placementsOf(chosen.kind, chosen.o).map(p => p[2][0]) : []);
    preview();
  }

  function preview() {
    let good = [], bad = [];
    if (chosen && hover !== null && state && state.your_turn) {
      const key = `${chosen.kind}:${chosen.o}:${hover}`;
      if (offered.has(key)) good = offered.get(key);
      else bad = cellsAt(chosen.kind, chosen.o, hover) || [];
    }
    Board.mark(board, "ghost", good);
    Board.mark(board, "ghost-bad", bad);
  }

  function pieceElement(kind, o, available) {
    const shape = data.orientations[kind][o];
    const rows = 1 + Math.max(...shape.map(q => q[0])), cols = 1 + Math.max(...shape.map(q => q[1]));
    const el = document.createElement("div");
    el.className = "piece" + (available ? "" : " unavailable") + (chosen && chosen.kind === kind ? " chosen" : "");
    el.dataset.kind = String(kind);
    el.dataset.orientation = String(o);
    el.style.gridTemplateColumns = `repeat(${cols}, 10px)`;
    el.style.setProperty("--mine", data.colours[data.seat]);
    const on = new Set(shape.map(([r, c]) => r * cols + c));
    for (let i = 0; i < rows * cols; i++) {
      const q = document.createElement("div");
      q.className = on.has(i) ? "sq on" : "sq";
      el.appendChild(q);
    }
    return el;
  }

  function drawPalette() {
    const s = state, palette = $("palette");
    palette.textContent = "";
    const mine = s.kinds_left[data.seat];
    const ready = new Set(s.placements.map(p => p[0])), inside = new Set(s.inside);
    for (const kind of mine) {
      const o = chosen && chosen.kind === kind ? chosen.o : 0;
      const el = pieceElement(kind, o, ready.has(kind));
      const size = data.orientations[kind][0].length;
      el.title = `piece ${kind}, ${size} square${size > 1 ? "s" : ""}` + (!s.your_turn ? "" : ready.has(kind) ? `: ${placementsOf(kind).length} placements`
        : inside.has(kind) ? ": fits only inside a larger placement that is still open, so it cannot end your turn now" : ": no room for it now");
      palette.appendChild(el);
    }
    let why = "";
    if (s.your_turn && s.inside_count > 0) {
      why = (s.inside_count > 1 ? `${s.inside_count} placements are not offered: each lies` : "1 placement is not offered: it lies") + " inside a larger placement that is still open. " +
        "By the rules a piece ends only when no placement goes beyond its cells, so laying one of them would not end your turn" +
        (s.inside.length ? ` (pieces ${s.inside.join(", ")} fit only that way now).` : ".");
    }
    $("why").textContent = why;
    if (chosen) {
      const n = placementsOf(chosen.kind, chosen.o).length;
      $("chosen").textContent = `Piece ${chosen.kind}, orientation ${chosen.o + 1} of ${data.orientations[chosen.kind].length}: ` +
        (n ? `${n} place${n > 1 ? "s" : ""} (dots mark where its first square goes)` : "fits nowhere this way; rotate or flip");
    } else $("chosen").textContent = "Cell by cell: click a marked cell, or choose a piece.";
  }

  function drawMoves() {
    const s = state, list = $("movelist");
    list.textContent = "";
    const rows = s.laid.map(([p, k, cells]) => [p, `piece ${k}: ${cellsName(cells)}`]);
    if (s.current.length) rows.push([s.player, `laying: ${cellsName(s.current)}`]);
    for (const [p, text] of rows) {
      const li = document.createElement("li");
      li.className = p === data.seat ? "you" : "";
      li.dataset.player = String(p);
      li.textContent = `${names[p]}: ${text}`;
      list.appendChild(li);
    }
    list.scrollTop = list.scrollHeight;
  }

  function drawHint() {
    const h = state.hint, box = $("hint-box");
    box.hidden = !h;
    if (!h) return;
    const tiles = new Set([...Object.keys(h.prior), ...Object.keys(h.visits)]);
    const rows = [...tiles].map(t => [Number(t), h.prior[t] || 0, h.visits[t] || 0]);
    rows.sort((a, b) => b[2] - a[2] || b[1] - a[1] || a[0] - b[0]);
    const searched = Object.keys(h.visits).length > 0;
    $("hint-note").textContent = (searched ? `Search of ${h.sims} simulations` : "No search (the policy alone)") +
      (h.best !== null && h.best !== undefined ? `; its choice: ${Board.name(h.best, dim)}.` : ".") + " The board shades " + (searched ? "the visit shares." : "the prior.");
    const body = $("hint-rows");
    body.textContent = "";
    for (const [t, prior, visits] of rows.slice(0, 8)) {
      const tr = document.createElement("tr");
      tr.dataset.tile = String(t);
      for (const text of [Board.name(t, dim), `${(100 * prior).toFixed(1)}%`, searched ? `${(100 * visits).toFixed(1)}%` : ""]) {
        const td = document.createElement("td");
        td.textContent = text;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
  }

  function gameOver(s) {
    const best = Math.max(...s.payoff);
    const winners = [0, 1, 2, 3].filter(p => s.payoff[p] === best);
    const scores = s.scores.map((x, p) => `${names[p]} ${x}`).join(", ");
    const who = winners.map(p => names[p]).join(" and ");
    const verb = winners.length > 1 ? `share the win with ${s.scores[winners[0]]} each` : `wins with ${s.scores[winners[0]]}`;
    return `Game over: ${who} ${verb}. Scores: ${scores}.`;
  }

  function show(s) {
    state = s;
    offered = new Map(s.placements.map(([k, o, cells]) => [`${k}:${o}:${cells[0]}`, cells]));
    if (chosen && !s.kinds_left[data.seat].includes(chosen.kind)) chosen = null;
    let turn;
    if (s.over) turn = gameOver(s);
    else if (s.your_turn) {
      turn = s.current.length ? `Your turn: go on with your piece (${s.current.length} cell${s.current.length > 1 ? "s" : ""} laid).` : "Your turn: choose a piece, or lay a cell.";
    } else turn = `Player ${s.player} to move.`;
    $("turn").textContent = turn;
    Board.players($("players"), s, data.colours, { names, values: s.values || [null, null, null, null] });
    drawBoard();
    drawPalette();
    drawMoves();
    drawHint();
    const select = $("strength");
    if (select.options.length !== s.strengths.length || [...select.options].some((o, i) => Number(o.value) !== s.strengths[i])) {
      select.textContent = "";
      for (const n of s.strengths) select.add(new Option(n === 0 ? "policy only (no search)" : `${n} simulations`, String(n)));
    }
    select.value = String(s.sims);
    $("sub").textContent = `The other seats: ${data.network}, ` + (!s.searches ? "each cell the policy's greedy choice (this server has no search, so every strength plays alike)."
      : s.sims === 0 ? "each cell the policy's greedy choice (no search)." : `searching ${s.sims} simulations for each cell.`);
    $("takeback").disabled = !s.can_take_back;
    $("hint").disabled = !s.your_turn;
    $("save").disabled = !s.saves;
    document.body.dataset.moves = String(s.moves);
  }

  async function post(path, body) {
    if (busy) return;
    busy = true;
    document.body.dataset.busy = "1";
    try {
      const r = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}) });
      const answer = await r.json();
      if (answer.state) show(answer.state);
      if (!r.ok || answer.error) say(answer.error || `refused (${r.status})`, true);
      else {
        const replies = answer.state.network_moves.length;
        const done = { "/new": "New game.", "/takeback": "Taken back to the start of your turn.", "/hint": "Hint shown.",
          "/strength": "Strength set.", "/save": `Saved as ${answer.path}.` }[path];
        say(done || `Move played${replies ? `; the networks answered with ${replies} cell${replies > 1 ? "s" : ""}` : ""}.` +
          (answer.state.saved && answer.state.over ? ` The game is saved as ${answer.state.saved}.` : ""), false);
      }
    } catch (e) {
      say(`no answer from the server: ${e}`, true);
    } finally {
      busy = false;
      document.body.dataset.busy = "0";
    }
  }

  // --- input ---

  function choose(kind, o) {
    chosen = kind === null ? null : { kind, o };
    drawPalette();
    drawBoard();
  }

  function turnPiece(map) {
    if (!chosen) return say("Choose a piece first.", true);
    choose(chosen.kind, data[map][chosen.kind][chosen.o]);
  }

  board.el.addEventListener("mouseover", e => {
    const cell = e.target.closest(".cell");
    hover = cell ? Number(cell.dataset.tile) : null;
    preview();
  });
  board.el.addEventListener("mouseleave", () => { hover = null; preview(); });
  board.el.addEventListener("click", e => {
    const cell = e.target.closest(".cell");
    if (!cell || busy || !state) return;
    const t = Number(cell.dataset.tile);
    if (!chosen) return post("/move", { tile: t }); // the server decides what is legal
    const cells = offered.get(`${chosen.kind}:${chosen.o}:${t}`) || cellsAt(chosen.kind, chosen.o, t);
    if (!cells) return say(`Piece ${chosen.kind} does not fit on the board there.`, true);
    post("/place", { cells }); // a refused placement gets the server's reason
  });
  $("palette").addEventListener("click", e => {
    const el = e.target.closest(".piece");
    if (!el) return;
    const kind = Number(el.dataset.kind);
    if (chosen && chosen.kind === kind) return;
    // Start with an orientation that fits, when one does.
    const fits = placementsOf(kind);
    choose(kind, fits.length ? fits[0][1] : 0);
  });
  $("rotate").addEventListener("click", () => turnPiece("rotate"));
  $("flip").addEventListener("click", () => turnPiece("flip"));
  $("cellwise").addEventListener("click", () => choose(null));
  $("new").addEventListener("click", () => post("/new"));
  $("takeback").addEventListener("click", () => post("/takeback"));
  $("hint").addEventListener("click", () => post("/hint"));
  $("save").addEventListener("click", () => post("/save"));
  $("strength").addEventListener("change", e => post("/strength", { sims: Number(e.target.value) }));
  document.addEventListener("keydown", e => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.target.tagName === "SELECT") return;
    const key = e.key.toLowerCase();
    if (key === "r") turnPiece("rotate");
    else if (key === "f") turnPiece("flip");
    else if (key === "escape") choose(null);
    else if (key === "u" && state && state.can_take_back) post("/takeback");
    else if (key === "h" && state && state.your_turn) post("/hint");
    else return;
    e.preventDefault();
  });

  const legend = $("legend");
  const items = data.colours.map((c, p) => `<li><span class="cell" style="background:${c}"></span>${names[p]}</li>`);
  items.push('<li><span class="cell"></span>an empty cell</li>');
  items.push('<li><span class="cell legal"></span>a cell you may claim now (cell by cell)</li>');
  items.push('<li><span class="cell anchor"></span>where the chosen piece\'s first square may go</li>');
  items.push('<li><span class="cell ghost"></span>the chosen piece where a click lays it</li>');
  items.push('<li><span class="cell ghost-bad"></span>the chosen piece where it may not go</li>');
  items.push('<li><span class="heatbar"></span>a hint: the search\'s visit share (or the prior) of a cell, darker is more</li>');
  items.push('<li><span class="cell last" style="background-color:#ccc"></span>the last cell laid</li>');
  items.push('<li><span class="cell current" style="background-color:#999"></span>cells of the piece being laid</li>');
  items.push('<li><span class="cell" style="box-shadow:inset 2px 0 0 #222,inset -2px 0 0 #222,inset 0 2px 0 #222,inset 0 -2px 0 #222"></span>the outline of a piece</li>');
  legend.innerHTML = items.join("");

  window.vantriPlay = {
    state: () => state, owners: () => board.cells.map(c => Number(c.dataset.owner)), busy: () => busy,
    chosen: () => chosen, cellsAt,
  };
  fetch("/state").then(r => r.json()).then(show).catch(e => say(`no answer from the server: ${e}`, true));
})();
