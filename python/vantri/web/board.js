"use strict";
// The board both pages draw: one element per cell, its owner and marks in
// data attributes and classes, so that the state on screen can be read back.
const Board = (() => {
  // Columns are letters from the left, rows numbers from the top: "C4" is
  // row 3, column 2 (both from 0), as the coordinates around the board read.
  function name(t, dim) {
    return String.fromCharCode(65 + (t % dim)) + String(Math.floor(t / dim) + 1);
  }

  // Cells large enough to aim at on a small side, the whole board about
  // 560 pixels wide, never below 24 pixels a cell.
  function cellSize(dim) {
    return Math.max(24, Math.min(56, Math.floor(560 / dim)));
  }

  function label(text, cls) {
    const l = document.createElement("div");
    l.className = "coord " + cls;
    l.textContent = text;
    l.setAttribute("aria-hidden", "true");
    return l;
  }

  function create(el, dim, colours) {
    el.style.setProperty("--cell", `${cellSize(dim)}px`);
    el.style.gridTemplateColumns = `var(--label) repeat(${dim}, var(--cell))`;
    el.appendChild(label("", "corner"));
    for (let c = 0; c < dim; c++) el.appendChild(label(String.fromCharCode(65 + c), "col"));
    const cells = [];
    for (let t = 0; t < dim * dim; t++) {
      if (t % dim === 0) el.appendChild(label(String(t / dim + 1), "row"));
      const c = document.createElement("div");
      c.className = "cell";
      c.dataset.tile = String(t);
      c.dataset.owner = "-1";
      el.appendChild(c);
      cells.push(c);
    }
    return { el, dim, colours, cells };
  }

  // Sets class `cls` on exactly the cells of `tiles` (a preview, say).
  function mark(board, cls, tiles) {
    const on = new Set(tiles || []);
    board.cells.forEach((cell, t) => cell.classList.toggle(cls, on.has(t)));
  }

  // Pieces of one player never share an edge, so a dark line wherever two
  // neighbouring cells differ in owner outlines every piece.
  function outline(board, owners, t) {
    const dim = board.dim, o = owners[t], r = Math.floor(t / dim), c = t % dim;
    if (o < 0) return "";
    const w = [];
    if (r === 0 || owners[t - dim] !== o) w.push("inset 0 2px 0 #222");
    if (r === dim - 1 || owners[t + dim] !== o) w.push("inset 0 -2px 0 #222");
    if (c === 0 || owners[t - 1] !== o) w.push("inset 2px 0 0 #222");
    if (c === dim - 1 || owners[t + 1] !== o) w.push("inset -2px 0 0 #222");
    return w.join(",");
  }

  // owners: array of -1..3; marks: {legal, current, last, next, heat: Map tile -> share}
  function draw(board, owners, marks) {
    const legal = new Set(marks.legal || []), current = new Set(marks.current || []);
    const heat = marks.heat || new Map();
    let top = 0;
    for (const s of heat.values()) top = Math.max(top, s);
    board.cells.forEach((cell, t) => {
      const o = owners[t];
      cell.dataset.owner = String(o);
      cell.style.backgroundColor = o >= 0 ? board.colours[o] : "";
      cell.style.boxShadow = outline(board, owners, t);
      cell.classList.toggle("legal", legal.has(t));
      cell.classList.toggle("current", current.has(t));
      cell.classList.toggle("last", marks.last === t);
      cell.classList.toggle("next", marks.next === t);
      cell.textContent = "";
      if (marks.next === t) {
        const ring = document.createElement("div");
        ring.className = "ring";
        cell.appendChild(ring);
      }
      const r = Math.floor(t / board.dim), c = t % board.dim;
      let title = `${name(t, board.dim)} (row ${r}, column ${c})` + (o >= 0 ? `: player ${o}` : "");
      if (heat.has(t)) {
        const s = heat.get(t);
        cell.dataset.share = String(s);
        const h = document.createElement("div");
        h.className = "heat";
        const opacity = top > 0 ? 0.08 + 0.82 * s / top : 0;
        h.style.opacity = String(opacity);
        cell.appendChild(h);
        if (s >= 0.05) {
          const p = document.createElement("span");
          // White on a dark shade, dark ink on a pale one: readable either way.
          p.className = opacity >= 0.45 ? "pct" : "pct pale";
          p.textContent = String(Math.round(100 * s));
          cell.appendChild(p);
        }
        title += `; ${marks.heatName || "visit share"} ${(100 * s).toFixed(1)}%`;
      } else {
        delete cell.dataset.share;
      }
      cell.title = title;
    });
  }

  // The table of players beside the board; once the game is over, a result
  // column (the win shares) with its header.
  function players(tbody, facts, colours, extra) {
    tbody.textContent = "";
    const head = tbody.parentElement && tbody.parentElement.tHead ? tbody.parentElement.tHead.rows[0] : null;
    if (head) {
      let th = head.querySelector("th[data-col=result]");
      if (facts.payoff && !th) {
        th = document.createElement("th");
        th.dataset.col = "result";
        th.textContent = "result";
        head.appendChild(th);
      } else if (!facts.payoff && th) th.remove();
    }
    for (let p = 0; p < colours.length; p++) {
      const tr = document.createElement("tr");
      tr.dataset.player = String(p);
      if (facts.player === p) tr.className = "to-move";
      const cells = [
        `<span class="swatch" style="background:${colours[p]}"></span>${extra.names ? extra.names[p] : "player " + p}`,
        String(facts.pieces_left[p]),
        String(facts.scores[p]),
        facts.finished[p] ? "yes" : "",
      ];
      if (extra.values) cells.push(extra.values[p] == null ? "" : (100 * extra.values[p]).toFixed(1) + "%");
      if (facts.payoff) cells.push(facts.payoff[p].toFixed(2));
      for (const html of cells) {
        const td = document.createElement("td");
        td.innerHTML = html;
        tr.appendChild(td);
      }
      tbody.appendChild(tr);
    }
  }

  return { create, draw, players, mark, name, cellSize };
})();
