// The live view: draws the layout's panels in the colours of the latest frame,
// the 32 bins and the slot levels, from the frames fxhost sends over a
// WebSocket (message format in LiveMessages.h). Every frame handled is
// acknowledged, so fxhost drops frames for this view alone when it falls
// behind. window.liveView holds what the page shows, for tests and the
// console.
"use strict";

const HEADER_BYTES = 20;
const BINS = 32;
const NO_SIGNAL = 1;

const view = {
  setup: null,
  status: "connecting",
  sequence: -1,
  time: 0,
  dropped: 0,
  noSignal: false,
  colours: [],
  bins: new Array(BINS).fill(0),
  framesReceived: 0,
  rate: 0,
};
window.liveView = view;

const element = (id) => document.getElementById(id);
const arrivals = [];
let drawPending = false;

function hex(r, g, b) {
  return "#" + [r, g, b].map((c) => c.toString(16).padStart(2, "0")).join("");
}

function onSetup(setup) {
  view.setup = setup;
  view.colours = setup.panels.map(() => "#000000");
  element("title").textContent = "fxhost live view" + (setup.name ? ": " + setup.name : "");
  element("source").textContent = setup.source;
}

function onFrame(buffer) {
  const data = new DataView(buffer);
  const panels = data.getUint16(2, true);
  view.noSignal = (data.getUint8(1) & NO_SIGNAL) !== 0;
  view.sequence = data.getUint32(4, true);
  view.dropped = data.getUint32(8, true);
  view.time = data.getFloat64(12, true);
  const bytes = new Uint8Array(buffer);
  for (let p = 0; p < panels; p++) {
    const at = HEADER_BYTES + 3 * p;
    view.colours[p] = hex(bytes[at], bytes[at + 1], bytes[at + 2]);
  }
  view.bins = Array.from(bytes.subarray(HEADER_BYTES + 3 * panels, HEADER_BYTES + 3 * panels + BINS));
  view.framesReceived++;
  view.status = view.noSignal ? "no signal" : "live";
  const now = performance.now();
  arrivals.push(now);
  while (arrivals.length > 0 && arrivals[0] < now - 1000) {
    arrivals.shift();
  }
  view.rate = arrivals.length;
}

// The layout in the canvas, y up, with a margin.
function placement(canvas, panels) {
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const panel of panels) {
    for (const [x, y] of panel.vertices) {
      minX = Math.min(minX, x); maxX = Math.max(maxX, x);
      minY = Math.min(minY, y); maxY = Math.max(maxY, y);
    }
  }
  const margin = 16;
  const scale = Math.min((canvas.width - 2 * margin) / Math.max(maxX - minX, 1e-9),
                         (canvas.height - 2 * margin) / Math.max(maxY - minY, 1e-9));
  const offsetX = (canvas.width - scale * (maxX - minX)) / 2;
  const offsetY = (canvas.height - scale * (maxY - minY)) / 2;
  return ([x, y]) => [offsetX + scale * (x - minX), canvas.height - offsetY - scale * (y - minY)];
}

function drawLayout() {
  const canvas = element("layout");
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, canvas.width, canvas.height);
  const panels = view.setup.panels;
  const place = placement(canvas, panels);
  view.toCanvas = place;
  context.lineWidth = 1;
  context.strokeStyle = "#3a3a3a";
  panels.forEach((panel, p) => {
    context.beginPath();
    panel.vertices.map(place).forEach(([x, y], v) => (v === 0 ? context.moveTo(x, y) : context.lineTo(x, y)));
    context.closePath();
    context.fillStyle = view.colours[p];
    context.fill();
    context.stroke();
  });
}

function drawBars(id, values, full, colourOf) {
  const canvas = element(id);
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, canvas.width, canvas.height);
  const width = canvas.width / Math.max(values.length, 1);
  values.forEach((value, i) => {
    const height = (canvas.height - 4) * Math.min(value / full[i], 1);
    context.fillStyle = colourOf(i);
    context.fillRect(i * width + 1, canvas.height - height, Math.max(width - 2, 1), height);
  });
}

// Slot levels as the plug-in folds them: the sum of the bins that feed a slot.
function drawSlots() {
  const mapping = view.setup.binMapping;
  const slots = mapping ? view.setup.slots : 0;
  const levels = new Array(slots).fill(0);
  const full = new Array(slots).fill(0);
  if (mapping) {
    mapping.forEach((slot, bin) => {
      if (slot >= 0 && slot < slots) {
        levels[slot] += view.bins[bin];
        full[slot] += 255;
      }
    });
  }
  const palette = view.setup.palette;
  drawBars("slots", levels, full.map((f) => f || 1),
           (i) => (palette.length ? palette[Math.floor((i / Math.max(slots, 1)) * palette.length)] : "#c0c0c0"));
}

function draw() {
  drawPending = false;
  if (!view.setup) {
    return;
  }
  drawLayout();
  drawBars("bins", view.bins, new Array(BINS).fill(255), () => "#60a0ff");
  drawSlots();
  const status = element("status");
  status.textContent = view.status;
  status.className = view.status === "no signal" ? "nosignal" : view.status === "ended" ? "closed" : "";
  element("sequence").textContent = view.sequence >= 0 ? view.sequence + " (" + view.time.toFixed(2) + " s)" : "–";
  element("rate").textContent = String(view.rate);
  element("dropped").textContent = String(view.dropped);
}

function scheduleDraw() {
  if (!drawPending) {
    drawPending = true;
    requestAnimationFrame(draw);
  }
}

function connect() {
  const socket = new WebSocket("ws://" + location.host + "/live");
  socket.binaryType = "arraybuffer";
  const ack = new Uint8Array([1]);
  socket.onmessage = (event) => {
    if (typeof event.data === "string") {
      onSetup(JSON.parse(event.data));
    } else {
      onFrame(event.data);
      socket.send(ack);
    }
    scheduleDraw();
  };
  socket.onclose = (event) => {
    // A refusal for want of room says why in its reason.
    view.status = view.setup ? "ended" : event.reason || "cannot connect";
    scheduleDraw();
    element("status").textContent = view.status;
    element("status").className = "closed";
  };
}

connect();
