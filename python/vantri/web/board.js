"use strict";
// The board both pages draw: one element per cell, its owner and marks in
// data attributes and classes, so that the state on screen can be read back.
const Board = (() => {
  function create(el, dim, colours) {
    el.style.gridTemplateColumns = `repeat(${dim}, var(--cell))`;
    const cells = [];
    for (let t = 0; t < dim * dim; t++) {
      const c = document.createElement("div");
      c.className = "cell";
      c.dataset.tile = String(t);
      c.dataset.owner = "-1";
      el.appendChild(c);
      cells.push(c);
    }
    return { el, dim, colours, cells };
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
      let title = `row ${r}, column ${c}` + (o >= 0 ? `: player ${o}` : "");
      if (heat.has(t)) {
        const s = heat.get(t);
        cell.dataset.share = String(s);
        const h = document.createElement("div");
        h.className = "heat";
        h.style.opacity = String(top > 0 ? 0.08 + 0.82 * s / top : 0);
        cell.appendChild(h);
        if (s >= 0.05) {
          const p = document.createElement("span");
          p.className = "pct";
          p.textContent = String(Math.round(100 * s));
          cell.appendChild(p);
        }
        title += `; visit share ${(100 * s).toFixed(1)}%`;
      } else {
        delete cell.dataset.share;
      }
      cell.title = title;
    });
  }

  // The table of players beside the board.
  function players(tbody, facts, colours, extra) {
    tbody.textContent = "";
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

  return { create, draw, players };
})();
