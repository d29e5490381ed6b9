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
  // Served, the page can open the source's other games (/game/N); written
  // to disk it stands alone.
  const served = location.protocol === "http:" || location.protocol === "https:";

  // Record content (network names) reaches markup only escaped.
  const esc = s => String(s).replace(/[&<>"']/g, ch => `&#${ch.charCodeAt(0)};`);

  document.getElementById("title").textContent = `Game ${data.game} of ${data.games}: ${n} moves, side ${data.dim}`;
  const played = data.network ? `played by ${data.network}` : "";
  const sims = data.sims_per_move ? `, ${data.sims_per_move} simulations per move` : "";
  document.getElementById("source").textContent = `${data.source}: ${data.chunk} ${played}${sims}`;
  const head = document.getElementById("head");
  if (data.values) head.insertAdjacentHTML("beforeend", '<th title="the search\'s value of the position for each player: its mean win share over the simulations of the move">search value</th>');
  const names = data.seats ? data.seats.map((s, p) => `player ${p}: ${esc(s)}`) : null;
  const noValues = data.players ? new Array(data.players).fill(null) : [null, null, null, null];

  function ownersAt(i) {
    const owners = new Array(data.dim * data.dim).fill(-1);
    for (let k = 0; k < i; k++) owners[data.moves[k][1]] = data.moves[k][0];
    return owners;
  }

  // An SVG element from markup of numbers and the page's own colours only
  // (the HTML parser gives it the SVG namespace).
  function svg(markup) {
    const t = document.createElement("template");
    t.innerHTML = markup;
    return t.content.firstElementChild;
  }

  // A small drawing of a piece's squares ([row, column] pairs).
  function shapeIcon(squares, colour, size) {
    const rows = 1 + Math.max(...squares.map(s => s[0])), cols = 1 + Math.max(...squares.map(s => s[1]));
    const rects = squares.map(([r, c]) => `<rect x="${c * size}" y="${r * size}" width="${size - 1}" height="${size - 1}" fill="${colour}" stroke="#333" stroke-width="0.5"/>`);
    return svg(`<svg width="${cols * size}" height="${rows * size}">${rects.join("")}</svg>`);
  }

  // Each player's pieces still in hand, drawn small; a piece leaves the
  // hand once it is complete.
  const left = document.getElementById("left");
  const hands = data.colours.map((colour, p) => {
    const row = document.createElement("div");
    row.className = "shapes";
    row.dataset.player = String(p);
    row.title = `player ${p}'s pieces in hand`;
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = colour;
    row.appendChild(swatch);
    const icons = data.shapes.map((squares, kind) => {
      const icon = shapeIcon(squares, colour, 5);
      icon.dataset.kind = String(kind);
      icon.setAttribute("aria-label", `piece ${kind}`);
      row.appendChild(icon);
      return icon;
    });
    left.appendChild(row);
    return icons;
  });

  // The move list: one entry per complete piece.
  const list = document.getElementById("movelist");
  const entries = data.pieces.map(piece => {
    const li = document.createElement("li");
    li.dataset.player = String(piece.player);
    li.dataset.kind = String(piece.kind);
    li.dataset.first = String(piece.first);
    li.dataset.last = String(piece.last);
    li.dataset.cells = piece.cells.join(",");
    const moves = piece.first === piece.last ? `move ${piece.first + 1}` : `moves ${piece.first + 1}-${piece.last + 1}`;
    li.title = `${moves}; cells ${piece.cells.map(t => `(${Math.floor(t / data.dim)}, ${t % data.dim})`).join(" ")}`;
    const squares = piece.cells.map(t => [Math.floor(t / data.dim) - piece.row, t % data.dim - piece.column]);
    const icon = document.createElement("span");
    icon.className = "icon";
    icon.appendChild(shapeIcon(squares, data.colours[piece.player], 5));
    li.appendChild(icon);
    const text = document.createElement("span");
    text.textContent = `player ${piece.player}: piece ${piece.kind} (${piece.cells.length}), row ${piece.row} col ${piece.column}, orientation ${piece.orientation}`;
    li.appendChild(text);
    li.addEventListener("click", () => show(piece.last + 1));
    list.appendChild(li);
    return li;
  });

  // The search's root values as one line per player over the moves, with a
  // gap wherever a move has none (a forced move, no simulation).
  const plot = data.values ? valuesPlot() : null;
  function valuesPlot() {
    const W = 440, H = 170, L = 34, R = 8, T = 8, B = 22;
    const x = i => L + (n > 1 ? (i * (W - L - R)) / (n - 1) : 0);
    const y = v => T + (1 - v) * (H - T - B);
    const parts = [];
    for (const v of [0, 0.25, 0.5, 0.75, 1]) {
      parts.push(`<line x1="${L}" x2="${W - R}" y1="${y(v)}" y2="${y(v)}" stroke="${v === 0.25 ? "#888" : "#e4e4e4"}"${v === 0.25 ? ' stroke-dasharray="4 3"' : ""}/>`);
      parts.push(`<text x="${L - 4}" y="${y(v) + 4}" text-anchor="end" font-size="10" fill="#555">${v.toFixed(2)}</text>`);
    }
    parts.push(`<text x="${L}" y="${H - 6}" font-size="10" fill="#555">move 1</text>`);
    parts.push(`<text x="${W - R}" y="${H - 6}" text-anchor="end" font-size="10" fill="#555">move ${n}</text>`);
    let known = 0;
    data.colours.forEach((colour, p) => {
      let d = "", pen = false, points = 0;
      for (let i = 0; i < n; i++) {
        const v = data.values[i] ? data.values[i][p] : null;
        if (v == null) { pen = false; continue; }
        d += `${pen ? "L" : "M"}${x(i).toFixed(1)},${y(v).toFixed(1)}`;
        pen = true;
        points++;
      }
      known = Math.max(known, points);
      parts.push(`<path data-player="${p}" data-points="${points}" d="${d || "M0,0"}" fill="none" stroke="${colour}" stroke-width="1.6"/>`);
    });
    parts.push(`<line class="cursor" y1="${T}" y2="${H - B}" stroke="#000" stroke-width="1"/>`);
    const chart = svg(`<svg id="values-curve" width="${W}" height="${H}">${parts.join("")}</svg>`);
    chart.addEventListener("click", e => {
      const box = chart.getBoundingClientRect();
      show(Math.round(((e.clientX - box.left - L) * (n - 1)) / (W - L - R)));
    });
    document.getElementById("values-plot").appendChild(chart);
    document.getElementById("values").hidden = false;
    document.getElementById("values-note").textContent =
      `The mean win share the move's search found for each player (${known} of ${n} moves have one; the others were forced or ran no simulation). ` +
      "The dashed line is an equal share (0.25); the black line marks the move shown. Click to go to a move.";
    return { cursor: chart.querySelector(".cursor"), x };
  }

  // The source's games by folder: self-play by generation, then the
  // evaluation matches, with who sat where.
  const groups = document.getElementById("groups");
  data.groups.forEach((group, k) => {
    const tr = document.createElement("tr");
    tr.dataset.first = String(group.first);
    tr.dataset.count = String(group.count);
    if (k === data.group) tr.className = "shown";
    const last = group.first + group.count - 1;
    const span = group.count === 1 ? String(group.first) : `${group.first}-${last}`;
    const td = document.createElement("td");
    if (served) {
      const a = document.createElement("a");
      a.href = `/game/${group.first}`;
      a.textContent = span;
      a.title = `open game ${group.first}`;
      td.appendChild(a);
    } else td.textContent = span;
    tr.appendChild(td);
    for (const text of [group.label, group.seats]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      tr.appendChild(cell);
    }
    groups.appendChild(tr);
  });
  const gamesNote = document.getElementById("games-note");
  gamesNote.textContent = (data.seats ? `This game (id ${data.game_id} of its match): ${data.seats.map((s, p) => `seat ${p} ${s}`).join(", ")}. ` : "") +
    (served ? "A number opens the first game of its folder; /game/N any game." : `Another game: vantri view ${data.source} --game N.`);

  function show(i) {
    index = Math.max(0, Math.min(n, Number.isFinite(i) ? i : 0));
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
      const winners = facts.payoff.map((x, p) => [x, p]).filter(([x]) => x === best).map(([, p]) => `player ${p}` + (data.seats ? ` (${data.seats[p]})` : ""));
      turn = `Game over: ${winners.join(" and ")} ${winners.length > 1 ? "share the win" : "wins"}.`;
    } else {
      turn = `Player ${facts.player} to move` + (facts.current.length ? ` (laying a piece, ${facts.current.length} cell${facts.current.length > 1 ? "s" : ""} so far)` : "");
    }
    document.getElementById("turn").textContent = turn;
    // vantri play starts from the same position: the same numbering of the
    // source's games, the moves before this one kept.
    document.getElementById("play-from").textContent = `vantri play --network NETWORK --from ${data.source} --game ${data.game} --move ${index}`;
    if (facts.payoff && !head.querySelector(".payoff")) head.insertAdjacentHTML("beforeend", '<th class="payoff">win share</th>');
    if (!facts.payoff) head.querySelectorAll(".payoff").forEach(e => e.remove());
    Board.players(document.getElementById("players"), facts, data.colours, {
      values: data.values ? data.values[index] || noValues : null,
      names,
    });
    const note = document.getElementById("policy-note");
    if (index === n) note.textContent = "";
    else if (facts.policy) {
      const top = Math.max(...facts.policy.shares.filter(s => s != null));
      note.textContent = `Search visit shares of this move over ${facts.policy.tiles.length} cells (highest ${(100 * top).toFixed(1)}%).`;
    } else note.textContent = "No search policy is recorded for this move (no simulation ran).";
    // The hands and the move list at this position: a piece is down once
    // its last cell is, before the move shown.
    hands.forEach(icons => icons.forEach(icon => { icon.style.display = ""; }));
    let now = null;
    data.pieces.forEach((piece, k) => {
      const done = piece.last < index;
      if (done) hands[piece.player][piece.kind].style.display = "none";
      entries[k].classList.toggle("done", done);
      const current = piece.first <= index && index <= piece.last || (index === n && k === data.pieces.length - 1);
      entries[k].classList.toggle("now", current);
      if (current) now = entries[k];
    });
    if (now) {
      const top = now.offsetTop - list.offsetTop, bottom = top + now.offsetHeight;
      if (top < list.scrollTop || bottom > list.scrollTop + list.clientHeight) list.scrollTop = top - list.clientHeight / 2;
    }
    if (plot) {
      const at = plot.x(Math.min(index, n - 1));
      plot.cursor.setAttribute("x1", String(at));
      plot.cursor.setAttribute("x2", String(at));
    }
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
