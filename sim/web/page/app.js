// The page of wirrow-sim --web: one WebSocket to the simulator carries the
// console both ways, the board's state, the display's pixels and the logic
// view's edges. Messages to the simulator are a letter and its words: k
// (keys), m (a monitor command), r (reset), l (the logic view's lines).
"use strict";

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();
const wirrow = (window.wirrow = {
  state: null, kinds: [], lines: [], display: new Uint8Array(1024), keyboard: false,
  edges: [], before: [], decoded: [], monitorReplies: [], open: false,
  consoleChunks: [], consoleBytes: 0,
});

// --- the link -------------------------------------------------------------
const socket = new WebSocket(`ws://${location.host}/ws`);
socket.binaryType = "arraybuffer";

function send(letter, words = "") {
  if (socket.readyState !== WebSocket.OPEN) return;
  const bytes = typeof words === "string" ? encoder.encode(words) : words;
  const message = new Uint8Array(1 + bytes.length);
  message[0] = letter.charCodeAt(0);
  message.set(bytes, 1);
  socket.send(message);
}

socket.onopen = () => { wirrow.open = true; $("link").textContent = "connected"; };
socket.onclose = (event) => {
  wirrow.open = false;
  $("link").textContent = `disconnected (${event.code})`;
  $("link").classList.add("bad");
};
socket.onmessage = (event) => {
  if (typeof event.data === "string") return onJson(JSON.parse(event.data));
  const bytes = new Uint8Array(event.data);
  const kind = String.fromCharCode(bytes[0]);
  const body = bytes.subarray(1);
  if (kind === "c") {
    // What came is kept for a look from outside (the tests), up to 4 MiB.
    wirrow.consoleChunks.push(body);
    wirrow.consoleBytes += body.length;
    wirrow.consoleKept = (wirrow.consoleKept || 0) + body.length;
    while (wirrow.consoleKept > 4 << 20) wirrow.consoleKept -= wirrow.consoleChunks.shift().length;
    term.write(body);
  }
  else if (kind === "d") drawDisplay(body);
  else if (kind === "e") addEdges(body);
};

function onJson(message) {
  switch (message.t) {
    case "state": return showState(message);
    case "kinds": return showKinds(message);
    case "led": return showLed(message.led);
    case "lines": return showLines(message.lines);
    case "keyboard":
      wirrow.keyboard = message.held;
      $("keyboard").textContent = message.held ? "you type" : "watching (another page types)";
      return;
    case "monitor":
      wirrow.monitorReplies.push(message);
      $("monitor-output").textContent += `wirrow-sim> ${message.command}\n${message.lines.join("\n")}\n`;
      $("monitor-output").scrollTop = 1e9;
      return;
    case "levels":
      // Where the lines stand now: a line just chosen starts from here,
      // the others go on with their edges.
      wirrow.lines.forEach((_, line) => {
        if (shownBefore & (1 << line)) return;
        wirrow.edges[line] = [];
        wirrow.before[line] = message.levels[line];
      });
      return;
  }
}

// --- the terminal -----------------------------------------------------------
const term = new Terminal({ cols: 100, rows: 32, scrollback: 10000, fontSize: 14, cursorBlink: true,
  theme: { background: "#111318" } });
term.open($("terminal"));
term.focus();
wirrow.term = term;
// Copy and paste as terminal emulators have them: Ctrl+Shift+C copies the
// selection, Ctrl+Shift+V pastes (Ctrl+C stays the firmware's key).
term.attachCustomKeyEventHandler((event) => {
  if (event.type !== "keydown" || !event.ctrlKey || !event.shiftKey) return true;
  if (event.code === "KeyC" && term.hasSelection()) {
    navigator.clipboard?.writeText(term.getSelection()).catch(() => {});
    return false;
  }
  if (event.code === "KeyV") {
    navigator.clipboard?.readText().then((text) => term.paste(text)).catch(() => {});
    return false;
  }
  return true;
});
// A paste comes as one piece of data, sent in pieces within the message bound.
term.onData((data) => {
  const bytes = encoder.encode(data);
  for (let i = 0; i < bytes.length; i += 1024) send("k", bytes.subarray(i, i + 1024));
});

// --- the display ------------------------------------------------------------
const oled = $("oled").getContext("2d");
function drawDisplay(bits) {
  wirrow.display = bits.slice();
  const scale = $("oled").width / 128;
  oled.fillStyle = "#05070a";
  oled.fillRect(0, 0, 128 * scale, 64 * scale);
  oled.fillStyle = "#9fe8ff";
  for (let y = 0; y < 64; y++)
    for (let x = 0; x < 128; x++)
      if (bits[(y * 128 + x) >> 3] & (0x80 >> (x & 7))) oled.fillRect(x * scale, y * scale, scale, scale);
}

// --- the board --------------------------------------------------------------
// An LED lit for a moment stays lit long enough to be seen.
const ledLit = { blue: 0, red: 0 };
function showLed(colour) {
  wirrow.led = colour;
  $("led-name").textContent = colour;
  for (const led of ["blue", "red"]) {
    const on = colour === led || colour === "purple";
    const element = $(`led-${led}`);
    if (on) {
      ledLit[led] = performance.now();
      element.classList.add("on");
    } else {
      const left = Math.max(0, ledLit[led] + 80 - performance.now());
      setTimeout(() => { if (!(wirrow.led === led || wirrow.led === "purple")) element.classList.remove("on"); }, left);
    }
  }
}

function showState(state) {
  wirrow.state = state;
  $("simtime").textContent = `${state.time.toFixed(3)} s simulated`;
  showLed(state.led);
  $("rails").tBodies[0].innerHTML = state.rails.map((r) =>
    `<tr class="${r.on ? "" : "off"}"><td>${r.name}</td><td>${r.on ? r.set.toFixed(2) + " V" : "off"}</td><td>${r.v.toFixed(2)} V</td></tr>`).join("");
  showConnector($("io"), state.io);
  showConnector($("rs"), state.rs);
  $("rs-title").hidden = $("rs").hidden = state.rs.length === 0;
  showDevices(state.devices);
  if (JSON.stringify(state.faults) !== faultsShown) showFaults(state.faults);
  $("halted").hidden = !state.halted;
  $("halted").textContent = state.halted ? `the firmware stopped: ${state.halted}` : "";
  suggestDecoder();
}

let faultsShown = "";
function showFaults(faults) {
  faultsShown = JSON.stringify(faults);
  $("faults").innerHTML = "";
  for (const fault of faults) {
    const item = document.createElement("li");
    item.innerHTML = `<code></code>`;
    item.firstChild.textContent = fault;
    item.append(button("release", () => monitor(`release ${fault.split("=")[0]}`)));
    $("faults").append(item);
  }
}

function showConnector(element, pins) {
  if (element.children.length !== pins.length) {
    element.innerHTML = pins.map(() => `<div class="pin"><div class="name"></div><div class="label"></div><div class="value"></div></div>`).join("");
  }
  pins.forEach((pin, i) => {
    const box = element.children[i];
    box.dataset.pin = pin.pin;
    box.children[0].textContent = pin.pin;
    box.children[1].textContent = pin.label;
    box.children[2].textContent = pin.wired === false ? "not wired" : `${pin.v.toFixed(2)} V ${pin.floating ? "floating" : pin.level ? "high" : "low"}`;
    box.className = `pin${pin.wired === false ? " unwired" : ""}${pin.level ? " high" : ""}${pin.floating ? " floating" : ""}`;
  });
}

function button(text, action, title = "") {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.title = title;
  b.onclick = action;
  return b;
}

// The lists are built anew only when they change, so that a button stays
// put under the pointer.
let devicesShown = "";
function showDevices(devices, force = false) {
  const key = JSON.stringify(devices);
  if (key === devicesShown && !force) return;
  devicesShown = key;
  const list = $("devices");
  list.innerHTML = "";
  for (const device of devices) {
    const item = document.createElement("li");
    item.dataset.number = device.number;
    const text = document.createElement("code");
    text.textContent = device.text;
    item.append(text, button("detach", () => monitor(`detach ${device.number}`)));
    const kind = wirrow.kinds.find((k) => k.name === device.kind);
    for (const verb of kind ? kind.verbs : []) {
      item.append(button(verb.name, () => {
        // A verb that takes words is completed on the command line.
        if (verb.usage) {
          $("monitor").value = `${verb.name} ${device.number} `;
          $("monitor").placeholder = `${verb.name} ${device.number} ${verb.usage}`;
          $("monitor").focus();
        } else monitor(`${verb.name} ${device.number}`);
      }, `${verb.usage} — ${verb.help}`));
    }
    list.append(item);
  }
}

function showKinds(message) {
  wirrow.kinds = message.kinds;
  $("kinds").innerHTML = message.kinds.map((k) => `<option value="${k.name}">${k.summary.replace(/"/g, "&quot;")}</option>`).join("");
  $("attach-help").textContent = message.attach_help;
  $("fault-help").textContent = message.fault_help;
  if (wirrow.state) showDevices(wirrow.state.devices, true);
}

function monitor(line) { send("m", line); }
function onSubmit(form, input, make) {
  $(form).onsubmit = (event) => {
    event.preventDefault();
    const value = $(input).value.trim();
    if (!value) return;
    monitor(make(value));
    $(input).value = "";
  };
}
onSubmit("attach-form", "attach", (v) => `attach ${v}`);
onSubmit("fault-form", "fault", (v) => `fault ${v}`);
onSubmit("monitor-form", "monitor", (v) => v);
$("reset").onclick = () => { send("r"); term.focus(); };

// --- the logic view ---------------------------------------------------------
// Edges per line, the last seconds of them, in time order (ns).
let keepNs = 10e9;
let chosen = 0;
let shownBefore = 0;  // the lines chosen before the last change
let spanNs = 20e6;
let endNs = null;  // null: follow the latest edges
let lastNs = 0;

function showLines(lines) {
  wirrow.lines = lines;
  wirrow.edges = lines.map(() => []);
  wirrow.before = lines.map(() => undefined);
  const defaults = ["io5", "io6", "io7", "io8", "io9", "io10"];
  $("logic-lines").innerHTML = "";
  lines.forEach((name, i) => {
    const label = document.createElement("label");
    label.innerHTML = `<input type="checkbox"> ${name}`;
    const box = label.firstChild;
    box.checked = defaults.includes(name);
    box.onchange = chooseLines;
    box.dataset.line = i;
    $("logic-lines").append(label);
  });
  chooseLines();
}

function chooseLines() {
  shownBefore = chosen;
  chosen = 0;
  for (const box of $("logic-lines").querySelectorAll("input")) if (box.checked) chosen |= 1 << box.dataset.line;
  send("l", String(chosen));
  drawLogic();
}

function addEdges(body) {
  const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
  for (let i = 0; i + 9 <= body.length; i += 9) {
    const at = Number(view.getBigUint64(i, true));
    const code = body[i + 8];
    const edges = wirrow.edges[code >> 1];
    if (edges) edges.push({ at, level: code & 1 });
    lastNs = Math.max(lastNs, at);
  }
  wirrow.edges.forEach((edges, line) => {
    let drop = 0;
    while (drop < edges.length && edges[drop].at < lastNs - keepNs) drop++;
    if (!drop) return;
    wirrow.before[line] = edges[drop - 1].level;
    edges.splice(0, drop);
  });
  scheduleDraw();
}

// The level of a line at a time: from its edges; before the first one kept,
// the level the last one dropped left, or where the line stood when its
// edges began.
function levelAt(line, at) {
  const edges = wirrow.edges[line];
  let lo = 0, hi = edges.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (edges[mid].at <= at) lo = mid + 1; else hi = mid;
  }
  if (lo > 0) return edges[lo - 1].level;
  if (wirrow.before[line] !== undefined) return wirrow.before[line];
  return edges.length ? 1 - edges[0].level : 1;
}

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => { drawPending = false; drawLogic(); });
}

const logic = $("logic");
const ctx = logic.getContext("2d");
function drawLogic() {
  const width = (logic.width = logic.clientWidth || 1200);
  const shown = [];
  for (let i = 0; i < wirrow.lines.length; i++) if (chosen & (1 << i)) shown.push(i);
  const rowHeight = 34;
  const height = (logic.height = Math.max(60, shown.length * rowHeight + 40));
  logic.style.height = `${height}px`;
  const end = endNs ?? lastNs + spanNs * 0.05;
  const start = end - spanNs;
  const left = 80;
  const x = (t) => left + ((t - start) / spanNs) * (width - left - 10);
  ctx.fillStyle = "#111318";
  ctx.fillRect(0, 0, width, height);
  ctx.font = "12px monospace";
  $("logic-span").textContent = `${formatNs(spanNs)} shown, ending ${(end / 1e9).toFixed(6)} s`;
  const decoded = decode(start, end);
  wirrow.decoded = decoded;
  shown.forEach((line, row) => {
    const top = 10 + row * rowHeight;
    const high = top + 4, low = top + 20;
    ctx.fillStyle = "#aeb6c4";
    ctx.fillText(wirrow.lines[line], 4, top + 16);
    ctx.strokeStyle = "#3fb950";
    ctx.beginPath();
    let level = levelAt(line, start);
    ctx.moveTo(left, level ? high : low);
    for (const edge of wirrow.edges[line]) {
      if (edge.at < start) continue;
      if (edge.at > end) break;
      const ex = x(edge.at);
      ctx.lineTo(ex, level ? high : low);
      level = edge.level;
      ctx.lineTo(ex, level ? high : low);
    }
    ctx.lineTo(width - 10, level ? high : low);
    ctx.stroke();
    for (const mark of decoded.filter((d) => d.line === line)) {
      const x0 = Math.max(left, x(mark.from)), x1 = Math.min(width - 10, x(mark.to));
      if (x1 < left || x0 > width) continue;
      ctx.fillStyle = "rgba(232, 212, 138, 0.18)";
      ctx.fillRect(x0, low + 2, Math.max(1, x1 - x0), 11);
      ctx.fillStyle = "#e8d48a";
      if (x1 - x0 > ctx.measureText(mark.text).width + 2) ctx.fillText(mark.text, x0 + 2, low + 11);
    }
  });
}

function formatNs(ns) {
  if (ns >= 1e9) return `${(ns / 1e9).toPrecision(3)} s`;
  if (ns >= 1e6) return `${(ns / 1e6).toPrecision(3)} ms`;
  if (ns >= 1e3) return `${(ns / 1e3).toPrecision(3)} µs`;
  return `${ns.toFixed(0)} ns`;
}

function zoom(factor) {
  const end = endNs ?? lastNs + spanNs * 0.05;
  const center = end - spanNs / 2;
  spanNs = Math.min(keepNs, Math.max(1e3, spanNs * factor));
  if (endNs !== null) endNs = center + spanNs / 2;
  drawLogic();
}
$("zoom-in").onclick = () => zoom(0.5);
$("zoom-out").onclick = () => zoom(2);
$("latest").onclick = () => { endNs = null; drawLogic(); };
logic.addEventListener("wheel", (event) => { event.preventDefault(); zoom(event.deltaY > 0 ? 1.25 : 0.8); });
let dragFrom = null;
logic.onmousedown = (event) => { dragFrom = { x: event.clientX, end: endNs ?? lastNs + spanNs * 0.05 }; };
window.addEventListener("mouseup", () => { dragFrom = null; });
logic.onmousemove = (event) => {
  if (!dragFrom) return;
  endNs = dragFrom.end - ((event.clientX - dragFrom.x) / (logic.width - 90)) * spanNs;
  drawLogic();
};

// --- decoders -----------------------------------------------------------------
// Each decoder reads the edges of its lines and marks bytes on one of them.
const roles = {
  uart: [["rx", "line"]],
  i2c: [["sda", "SDA"], ["scl", "SCL"]],
  spi: [["sck", "SCK"], ["mosi", "MOSI"], ["miso", "MISO"], ["ss", "SS"]],
  onewire: [["line", "1-Wire"]],
};
let suggestedFor = "";

function lineIndex(name) { return wirrow.lines.indexOf(name); }

// With a mode's labels on the connector, the decoder for that mode and its pins.
function suggestDecoder() {
  const io = wirrow.state ? wirrow.state.io : [];
  const labels = io.map((p) => p.label).join(",");
  if (labels === suggestedFor) return;
  suggestedFor = labels;
  const pinOf = (label) => (io.find((p) => p.label === label) || {}).pin;
  let kind = "";
  if (pinOf("SDA")) kind = "i2c";
  else if (pinOf("SCK")) kind = "spi";
  else if (pinOf("1WR")) kind = "onewire";
  else if (pinOf("Rx")) kind = "uart";
  if (!kind) return;
  $("decoder").value = kind;
  showRoles({
    sda: pinOf("SDA"), scl: pinOf("SCL"), sck: pinOf("SCK"), mosi: pinOf("MOSI") || pinOf("MOSIMISO"),
    miso: pinOf("MISO"), ss: pinOf("SS"), line: pinOf("1WR"), rx: pinOf("Tx"),
  });
}

function showRoles(pins = {}) {
  const kind = $("decoder").value;
  const span = $("decoder-roles");
  span.innerHTML = "";
  for (const [role, title] of roles[kind] || []) {
    const label = document.createElement("label");
    label.textContent = `${title} `;
    const select = document.createElement("select");
    select.dataset.role = role;
    select.innerHTML = `<option value="-1">—</option>` + wirrow.lines.map((n, i) => `<option value="${i}">${n}</option>`).join("");
    select.value = pins[role] !== undefined ? String(lineIndex(pins[role])) : "-1";
    select.onchange = drawLogic;
    label.append(select);
    span.append(label);
  }
  if (kind === "uart") {
    const label = document.createElement("label");
    label.innerHTML = `baud <input id="baud" value="115200" size="7" style="min-width:0">`;
    span.append(label);
    label.lastChild.onchange = drawLogic;
  }
  if (kind === "spi") {
    const label = document.createElement("label");
    label.innerHTML = `mode <select id="spi-mode"><option>0</option><option>1</option><option>2</option><option>3</option></select>`;
    span.append(label);
    label.lastChild.onchange = drawLogic;
  }
  // The decoder's lines are shown in the view.
  let changed = false;
  for (const select of span.querySelectorAll("select[data-role]")) {
    const i = Number(select.value);
    const box = $("logic-lines").querySelector(`input[data-line="${i}"]`);
    if (box && !box.checked) { box.checked = true; changed = true; }
  }
  if (changed) chooseLines(); else drawLogic();
}
$("decoder").onchange = () => showRoles();

function role(name) {
  const select = $("decoder-roles").querySelector(`select[data-role="${name}"]`);
  return select ? Number(select.value) : -1;
}

// Every edge of the given lines in time order, with the levels of all of them after it.
function merged(lines, start, end) {
  const events = [];
  lines.forEach((line, k) => {
    if (line < 0) return;
    for (const e of wirrow.edges[line]) if (e.at >= start && e.at <= end) events.push({ at: e.at, k, level: e.level });
  });
  events.sort((a, b) => a.at - b.at);
  const levels = lines.map((line) => (line < 0 ? 1 : levelAt(line, start)));
  return { events, levels };
}

const hex = (v) => `0x${v.toString(16).toUpperCase().padStart(2, "0")}`;

function decode(start, end) {
  const kind = $("decoder").value;
  // Bytes that began before the view are decoded from a little earlier.
  const from = start - spanNs * 0.5;
  if (kind === "i2c") return decodeI2c(role("sda"), role("scl"), from, end);
  if (kind === "uart") return decodeUart(role("rx"), Number(($("baud") || {}).value) || 115200, from, end);
  if (kind === "spi") return decodeSpi(role("sck"), role("mosi"), role("miso"), role("ss"), Number(($("spi-mode") || {}).value) || 0, from, end);
  if (kind === "onewire") return decodeOneWire(role("line"), from, end);
  return [];
}

function decodeI2c(sda, scl, start, end) {
  if (sda < 0 || scl < 0) return [];
  const { events, levels } = merged([sda, scl], start, end);
  const marks = [];
  let bits = -1, value = 0, first = 0, addressNext = false;
  for (const e of events) {
    const before = levels[e.k];
    levels[e.k] = e.level;
    if (e.k === 0 && levels[1] === 1) {
      // SDA moving while SCL is high: a start (falling) or a stop (rising).
      marks.push({ line: sda, from: e.at, to: e.at + 1, text: before ? "S" : "P" });
      bits = before ? 0 : -1;
      value = 0;
      addressNext = !!before;
      continue;
    }
    if (e.k === 1 && e.level === 1 && bits >= 0) {
      if (bits === 0) first = e.at;
      if (bits < 8) value = (value << 1) | levels[0];
      bits++;
      if (bits === 9) {
        const ack = levels[0] === 0 ? "A" : "N";
        const text = addressNext ? `${hex(value >> 1)} ${value & 1 ? "R" : "W"} ${ack}` : `${hex(value)} ${ack}`;
        marks.push({ line: sda, from: first, to: e.at, text, byte: value, address: addressNext, ack: ack === "A" });
        addressNext = false;
        bits = 0;
        value = 0;
      }
    }
  }
  return marks;
}

function decodeUart(rx, baud, start, end) {
  if (rx < 0) return [];
  const bit = 1e9 / baud;
  const marks = [];
  const edges = wirrow.edges[rx];
  let busyUntil = -Infinity;
  for (const e of edges) {
    if (e.at < start || e.at > end || e.level !== 0 || e.at < busyUntil) continue;
    let value = 0;
    for (let i = 0; i < 8; i++) value |= levelAt(rx, e.at + bit * (1.5 + i)) << i;
    const stop = levelAt(rx, e.at + bit * 9.5);
    const printable = value >= 0x20 && value < 0x7f ? ` '${String.fromCharCode(value)}'` : "";
    marks.push({ line: rx, from: e.at, to: e.at + bit * 10, text: stop ? `${hex(value)}${printable}` : `${hex(value)} framing`, byte: value });
    busyUntil = e.at + bit * 9.5;
  }
  return marks;
}

function decodeSpi(sck, mosi, miso, ss, mode, start, end) {
  if (sck < 0 || (mosi < 0 && miso < 0)) return [];
  const cpol = mode >> 1, cpha = mode & 1;
  const { events, levels } = merged([sck, mosi, miso, ss], start, end);
  const marks = [];
  let bits = 0, out = 0, inp = 0, first = 0;
  for (const e of events) {
    const before = levels[e.k];
    levels[e.k] = e.level;
    if (e.k === 3) { bits = 0; out = 0; inp = 0; continue; }
    if (e.k !== 0 || (ss >= 0 && levels[3] === 1)) continue;
    // The sampling edge: leading (CPHA 0) or trailing (CPHA 1) of each clock.
    const leading = before === cpol;
    if (leading !== (cpha === 0)) continue;
    if (bits === 0) first = e.at;
    out = (out << 1) | levels[1];
    inp = (inp << 1) | levels[2];
    if (++bits === 8) {
      if (mosi >= 0) marks.push({ line: mosi, from: first, to: e.at, text: hex(out), byte: out });
      if (miso >= 0) marks.push({ line: miso, from: first, to: e.at, text: hex(inp), byte: inp });
      bits = 0; out = 0; inp = 0;
    }
  }
  return marks;
}

function decodeOneWire(line, start, end) {
  if (line < 0) return [];
  const marks = [];
  const edges = wirrow.edges[line].filter((e) => e.at >= start && e.at <= end);
  let bits = 0, value = 0, first = 0;
  for (let i = 0; i + 1 < edges.length; i++) {
    if (edges[i].level !== 0 || edges[i + 1].level !== 1) continue;
    const low = (edges[i + 1].at - edges[i].at) / 1000;  // µs
    if (low >= 400) {
      const presence = edges[i + 2] && edges[i + 2].level === 0 && (edges[i + 2].at - edges[i + 1].at) / 1000 < 80;
      marks.push({ line, from: edges[i].at, to: edges[i + 1].at, text: presence ? "reset, presence" : "reset" });
      if (presence) i += 2;
      bits = 0; value = 0;
      continue;
    }
    if (bits === 0) first = edges[i].at;
    value |= (low < 15 ? 1 : 0) << bits;
    if (++bits === 8) {
      marks.push({ line, from: first, to: edges[i + 1].at, text: hex(value), byte: value });
      bits = 0; value = 0;
    }
  }
  return marks;
}

window.addEventListener("resize", scheduleDraw);
