// Page logic of the two overlay pages, run in a small stand-in DOM.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const pagesDir = fileURLToPath(new URL("../../resources/pages/", import.meta.url));

class FakeElement {
  constructor(tag, { id = null, hidden = false, text = "" } = {}) {
    this.tagName = tag;
    this.id = id;
    this.hidden = hidden;
    this.disabled = false;
    this.textContent = text;
    this.style = {};
    this.listeners = {};
    this.parentNode = null;
    this.children = [];
    this.src = "";
    this.onload = null;
    this.onerror = null;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  click() {
    if (this.disabled) return; // browsers send no click to a disabled button
    for (const fn of this.listeners.click ?? []) fn.call(this, { type: "click" });
  }
  appendChild(child) {
    child.parentNode = this;
    this.children.push(child);
    return child;
  }
  removeAttribute(name) {
    this[name] = name === "src" ? "" : null;
  }
  removeChild(child) {
    this.children = this.children.filter((c) => c !== child);
    child.parentNode = null;
    return child;
  }
}

function loadPage(name) {
  const html = readFileSync(pagesDir + name, "utf8");
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1, "one inline script");
  const elements = {};
  for (const m of html.matchAll(/<(\w+)\s+id="([^"]+)"([^>]*)>([^<]*)/g)) {
    elements[m[2]] = new FakeElement(m[1], { id: m[2], hidden: /\bhidden\b/.test(m[3]), text: m[4] });
  }
  const body = new FakeElement("body");
  const document = {
    body,
    getElementById: (id) => elements[id] ?? null,
    createElement: (tag) => new FakeElement(tag),
  };
  let queue = [];
  const window = {
    requestAnimationFrame(fn) {
      queue.push(fn);
      return queue.length;
    },
  };
  window.window = window;
  window.document = document;
  vm.runInContext(scripts[0][1], vm.createContext({ window, document }));
  return {
    window,
    body,
    el: elements,
    pendingFrames: () => queue.length,
    // One display frame at time `ts` (ms).
    frame(ts) {
      const due = queue;
      queue = [];
      for (const fn of due) fn(ts);
    },
  };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

// ---------------------------------------------------------------- pip.html

const scope = { conversationId: "c1", runId: "r1", agentId: "a1", surfaceSessionId: "s1" };
const controls = (over = {}) => ({
  version: 1,
  scope,
  surface: "browser",
  state: "running",
  availableControls: ["pause", "takeover", "stop"],
  ...over,
});

function pipWithIpc(answer) {
  const page = loadPage("pip.html");
  const calls = [];
  page.window.__WENDLE_INTERNALS__ = {
    invoke(command, args) {
      calls.push({ command, args });
      return answer();
    },
  };
  return { page, calls };
}

test("pip starts as an empty card waiting for frames and controls", () => {
  const { el } = loadPage("pip.html");
  assert.equal(el.label.textContent, "Tolvane · Surface");
  assert.equal(el.status.textContent, "Preparing");
  assert.equal(el.empty.textContent, "等待操作...");
  assert.equal(el.empty.hidden, false);
  assert.equal(el.frame.hidden, true);
  assert.equal(el.controls.hidden, true);
});

test("pip shows a frame only for a non-empty URL", () => {
  const { window, el } = loadPage("pip.html");
  window.__setFrame("");
  assert.equal(el.frame.hidden, true);
  window.__setFrame("data:image/png;base64,iVBORw0KGgo=");
  assert.equal(el.frame.src, "data:image/png;base64,iVBORw0KGgo=");
  assert.equal(el.frame.hidden, false);
  assert.equal(el.empty.hidden, true);
});

test("pip ignores control payloads it cannot trust", () => {
  const bad = [
    controls({ version: 2 }),
    controls({ scope: undefined }),
    controls({ scope: "" }),
    controls({ scope: {} }),
    controls({ availableControls: "pause" }),
    controls({ availableControls: ["pause", "restart"] }),
    null,
    "controls",
  ];
  for (const payload of bad) {
    const { window, el } = loadPage("pip.html");
    window.__setControls(payload);
    assert.equal(el.controls.hidden, true, JSON.stringify(payload));
    assert.equal(el.status.textContent, "Preparing");
  }
});

test("pip draws buttons, label and status from the control state", () => {
  const cases = [
    { over: {}, toggle: "Pause", toggleOff: false, takeoverOff: false, stopOff: false, label: "Tolvane · Browser", status: "Running" },
    { over: { availableControls: ["resume", "stop"], state: "paused", surface: "computer" },
      toggle: "Resume", toggleOff: false, takeoverOff: true, stopOff: false, label: "Tolvane · Computer", status: "Paused" },
    { over: { availableControls: ["resume", "pause"] }, toggle: "Pause", toggleOff: false, takeoverOff: true, stopOff: true },
    { over: { availableControls: [], state: "warming_up", surface: "desktop" },
      toggle: "Pause", toggleOff: true, takeoverOff: true, stopOff: true, label: "Tolvane · Computer", status: "warming_up" },
    { over: { controlRequest: { status: "pending", action: "stop" } },
      toggle: "Pause", toggleOff: true, takeoverOff: true, stopOff: true, status: "Applying…" },
    { over: { controlRequest: { status: "failed", action: "stop" } }, toggleOff: false, status: "Running" },
    { over: { state: "waiting_permission" }, status: "Permission" },
    { over: { state: "waiting_human" }, status: "Takeover" },
    { over: { state: "preparing" }, status: "Preparing" },
    { over: { state: "stopping" }, status: "Stopping" },
    { over: { state: "completed" }, status: "Completed" },
    { over: { state: "failed" }, status: "Failed" },
  ];
  for (const c of cases) {
    const { window, el } = loadPage("pip.html");
    window.__setControls(controls(c.over));
    const what = JSON.stringify(c.over);
    assert.equal(el.controls.hidden, false, what);
    if (c.toggle !== undefined) assert.equal(el.toggle.textContent, c.toggle, what);
    if (c.toggleOff !== undefined) assert.equal(el.toggle.disabled, c.toggleOff, what);
    if (c.takeoverOff !== undefined) assert.equal(el.takeover.disabled, c.takeoverOff, what);
    if (c.stopOff !== undefined) assert.equal(el.stop.disabled, c.stopOff, what);
    if (c.label !== undefined) assert.equal(el.label.textContent, c.label, what);
    if (c.status !== undefined) assert.equal(el.status.textContent, c.status, what);
  }
});

test("pip sends one pip_control per click until the next control state", async () => {
  const { page, calls } = pipWithIpc(() => new Promise(() => {}));
  const { window, el } = page;
  el.stop.click(); // no control state yet
  assert.equal(calls.length, 0);
  window.__setControls(controls());
  el.stop.click();
  assert.deepEqual(JSON.parse(JSON.stringify(calls)), [{ command: "pip_control", args: { payload: { version: 1, scope, action: "stop" } } }]);
  assert.equal(el.status.textContent, "Applying…");
  assert.equal(el.toggle.disabled, true);
  el.toggle.click();
  el.stop.click();
  assert.equal(calls.length, 1);
  await flush();
  assert.equal(el.status.textContent, "Applying…", "a sent request stays pending");
  window.__setControls(controls({ state: "stopping" }));
  assert.equal(el.status.textContent, "Stopping");
  el.toggle.click();
  assert.equal(calls.at(-1).args.payload.action, "pause");
  assert.equal(calls.length, 2);
});

test("pip shows a rejected control and lets the user try again", async () => {
  const { page, calls } = pipWithIpc(() => Promise.reject(new Error("Command pip_control not allowed by ACL")));
  const { window, el } = page;
  window.__setControls(controls({ availableControls: ["resume", "takeover"], state: "paused" }));
  el.toggle.click();
  assert.equal(calls[0].args.payload.action, "resume");
  await flush();
  assert.equal(el.status.textContent, "Control failed");
  assert.equal(el.toggle.disabled, false);
  assert.equal(el.takeover.disabled, false);
  el.takeover.click();
  assert.equal(calls.length, 2);
  assert.equal(calls[1].args.payload.action, "takeover");
});

test("pip treats a missing IPC bridge as a rejected call", async () => {
  const { window, el } = loadPage("pip.html");
  window.__setControls(controls());
  el.stop.click();
  await flush();
  assert.equal(el.status.textContent, "Control failed");
});

// ----------------------------------------------------- appshot-overlay.html

const geom = (over = {}) => ({
  src: { x: 100, y: 100, width: 400, height: 200 },
  dst: { x: 600, y: 500, width: 100, height: 50 },
  ...over,
});

function parseTransform(t) {
  const m = t.match(/^translate\(([-\d.e]+)px, ([-\d.e]+)px\) scale\(([-\d.e]+), ([-\d.e]+)\)$/);
  assert.ok(m, t);
  return m.slice(1).map(Number);
}

function close(actual, expected, what) {
  for (let i = 0; i < expected.length; i++) {
    assert.ok(Math.abs(actual[i] - expected[i]) < 1e-6, `${what}: ${actual} vs ${expected}`);
  }
}

test("overlay ignores a start before any geometry", () => {
  const page = loadPage("appshot-overlay.html");
  page.window.__appshotImgChunk("AAAA");
  page.window.__appshotFlyStart();
  assert.equal(page.body.children.length, 0);
  assert.equal(page.pendingFrames(), 0);
});

test("overlay places one shot per geometry, removing the previous one", () => {
  const page = loadPage("appshot-overlay.html");
  page.window.__appshotFlyGeom(geom());
  const first = page.body.children[0];
  assert.equal(first.style.left, "100px");
  assert.equal(first.style.top, "100px");
  assert.equal(first.style.width, "400px");
  assert.equal(first.style.height, "200px");
  assert.equal(first.style.borderRadius, "12px");
  page.window.__appshotImgChunk("stale");
  page.window.__appshotFlyGeom(geom({ radius: 20 }));
  assert.equal(page.body.children.length, 1);
  assert.notEqual(page.body.children[0], first);
  assert.equal(first.parentNode, null);
  assert.equal(page.body.children[0].style.borderRadius, "20px");
  page.window.__appshotImgChunk("iVBOR");
  page.window.__appshotImgChunk("w0KGgo=");
  page.window.__appshotFlyStart();
  assert.equal(page.body.children[0].src, "data:image/png;base64,iVBORw0KGgo=", "the buffer was emptied");
});

test("overlay animates only once the image has loaded or failed", () => {
  for (const outcome of ["onload", "onerror"]) {
    const page = loadPage("appshot-overlay.html");
    page.window.__appshotFlyGeom(geom());
    page.window.__appshotFlyStart();
    assert.equal(page.pendingFrames(), 0);
    page.body.children[0][outcome]();
    assert.equal(page.pendingFrames(), 1, outcome);
  }
});

// The frames the card waits, drawn in the window's place, before it flies;
// and the page, with the card gone, before it says its flight has ended.
const kCardFrames = 4;
const kEndFrames = 4;
function waitForTheCard(page) {
  for (let i = 0; i < kCardFrames; i++) page.frame(0);
}

test("overlay follows the keyframes", () => {
  const page = loadPage("appshot-overlay.html");
  page.window.__appshotFlyGeom(geom({ durationMs: 1000, radius: 20 }));
  page.window.__appshotFlyStart();
  const shot = page.body.children[0];
  shot.onload();
  close([Number(shot.style.opacity)], [1], "drawn whole in the window's place before it flies");
  waitForTheCard(page);
  // Centres (300, 200) -> (650, 525); scale 0.25 both ways.
  const expected = {
    0: { t: [0, 0, 1, 1], r: 20, o: 1 },
    60: { t: [0, 0, 1, 1], r: 20, o: 1 },
    220: { t: [0, -28, 0.72, 0.72], r: 18, o: 1 },
    820: { t: [350, 325, 0.25, 0.25], r: 12, o: 1 },
    860: { t: [350, 325, 0.25375, 0.25375], r: 12, o: 1 }, // linear, half-way to 1.03x
    900: { t: [350, 325, 0.2575, 0.2575], r: 12, o: 1 },
    950: { t: [350, 325, 0.25, 0.25], r: 12, o: 1 },
    980: { t: [350, 325, 0.25, 0.25], r: 12, o: 0.4 },
  };
  // An ease-out segment is past its linear share at mid-point: 1 - 0.5^3.
  const mid = 1 - Math.pow(0.5, 3);
  expected[140] = { t: [0, -28 * mid, 1 - 0.28 * mid, 1 - 0.28 * mid], r: 20 + (18 - 20) * mid, o: 1 };
  for (let ts = 0; ts <= 980; ts += 20) {
    page.frame(1000 + ts);
    const want = expected[ts];
    if (!want) continue;
    close(parseTransform(shot.style.transform), want.t, `t=${ts}`);
    close([parseFloat(shot.style.borderRadius), Number(shot.style.opacity)], [Math.round(want.r), want.o], `t=${ts}`);
  }
  page.frame(2000);
  assert.equal(page.body.children.length, 0, "removed at the end");
  assert.equal(shot.src, "", "with its picture: the page keeps nothing of the shot");
  for (let i = 1; i <= kEndFrames; i++) page.frame(2000 + 20 * i);
  assert.equal(page.pendingFrames(), 0);
});

// The shell sizes the window to the card's way: the box from the window to
// the slot with the card's shadow (read from the page's style), its lift and
// its bounce. For the window (500, 400, 600 x 400) and the slot (100, 900,
// 300 x 40) the shell's box is (68, 368, 1082 x 582), and the page gets the
// geometry in the box's terms: everything the card paints stays inside it.
test("overlay's card and its shadow stay inside the shell's box for the flight", () => {
  const html = readFileSync(pagesDir + "appshot-overlay.html", "utf8");
  const shadow = html.match(/\.shot \{[^}]*box-shadow: ([^;]+);/)[1];
  const reach = { left: 0, right: 0, top: 0, bottom: 0 };
  for (const one of shadow.split(/,(?![^(]*\))/)) {
    const [x, y, blur, spread = 0] = one.trim().split(/\s+/).filter((v) => /^-?[\d.]+(px)?$/.test(v)).map(parseFloat);
    const out = blur + spread;
    reach.left = Math.max(reach.left, out - x);
    reach.right = Math.max(reach.right, out + x);
    reach.top = Math.max(reach.top, out - y);
    reach.bottom = Math.max(reach.bottom, out + y);
  }
  assert.deepEqual(reach, { left: 48, right: 48, top: 30, bottom: 66 }, "the reach the shell allows for");
  const box = { width: 1082, height: 582 };
  const page = loadPage("appshot-overlay.html");
  page.window.__appshotFlyGeom({
    src: { x: 432, y: 32, width: 600, height: 400 },
    dst: { x: 32, y: 532, width: 300, height: 40 },
  });
  page.window.__appshotFlyStart();
  const shot = page.body.children[0];
  shot.onload();
  waitForTheCard(page);
  let frames = 0;
  for (let ts = 0; page.body.children.length > 0; ts += 5) {
    page.frame(ts);
    if (!shot.style.transform) continue;
    const [tx, ty, sx, sy] = parseTransform(shot.style.transform);
    const w = parseFloat(shot.style.width), h = parseFloat(shot.style.height);
    const cx = parseFloat(shot.style.left) + w / 2 + tx, cy = parseFloat(shot.style.top) + h / 2 + ty;
    const painted = [cx - sx * (w / 2 + reach.left), cy - sy * (h / 2 + reach.top),
                     cx + sx * (w / 2 + reach.right), cy + sy * (h / 2 + reach.bottom)];
    assert.ok(painted[0] >= 0 && painted[1] >= 0 && painted[2] <= box.width && painted[3] <= box.height,
              `at ${ts} ms the card paints ${painted.map((v) => v.toFixed(1))}, outside ${box.width} x ${box.height}`);
    frames++;
  }
  assert.ok(frames > 100, `sampled ${frames} frames`);
});

test("overlay advances at most 50 ms per frame, with the default 580 ms", () => {
  for (const [gap, frames] of [[200, 13], [50, 13], [10, 59]].map(([g, f]) => [g, f + kCardFrames + kEndFrames])) {
    const page = loadPage("appshot-overlay.html");
    page.window.__appshotFlyGeom(geom());
    page.window.__appshotFlyStart();
    page.body.children[0].onload();
    let n = 0;
    while (page.pendingFrames() > 0 && n < 1000) page.frame(n++ * gap);
    assert.equal(n, frames, `gap ${gap}`);
  }
});

test("overlay tells the shell when its card is ready and when its flight has ended", async () => {
  const page = loadPage("appshot-overlay.html");
  const sent = [];
  page.window.__WENDLE_INTERNALS__ = {
    emit(event, payload) {
      sent.push([event, payload]);
      return Promise.reject(new Error("refused")); // a refusal changes nothing
    },
  };
  const listeners = {};
  Object.assign(page.window.document, {
    visibilityState: "hidden",
    addEventListener: (type, fn) => (listeners[type] ??= new Set()).add(fn),
    removeEventListener: (type, fn) => listeners[type]?.delete(fn),
  });
  const run = (n) => { for (let i = 0; i < n && page.pendingFrames() > 0; i++) page.frame(i * 50); };

  page.window.__appshotFlyGeom(geom());
  page.window.__appshotFlyStart();
  page.body.children[0].onload();
  assert.equal(page.pendingFrames(), 0, "a hidden window draws nothing: the card waits until it shows");
  page.window.document.visibilityState = "visible";
  for (const fn of [...(listeners.visibilitychange ?? [])]) fn();
  run(kCardFrames - 1);
  assert.deepEqual(sent, [], "not ready before its frame is on the screen");
  run(1);
  assert.deepEqual(JSON.parse(JSON.stringify(sent)), [["appshot-overlay:card-ready", { flight: 1 }]]);
  // 20 ms a frame from the first of the flight: in the slot at 82 % of
  // 580 ms (480 ms), ended at 580 ms and said once the frame without the
  // card is on the screen.
  const heardAt = [];
  for (let ms = 0; ms <= 700 && page.pendingFrames() > 0; ms += 20) {
    const before = sent.length;
    page.frame(10000 + ms);
    if (sent.length > before) heardAt.push([sent.at(-1)[0], ms]);
  }
  assert.deepEqual(heardAt, [
    ["appshot-overlay:card-landed", 480],
    ["appshot-overlay:flight-ended", 580 + 20 * kEndFrames],
  ]);
  assert.deepEqual(JSON.parse(JSON.stringify(sent.slice(1))), [
    ["appshot-overlay:card-landed", { flight: 1 }],
    ["appshot-overlay:flight-ended", { flight: 1 }],
  ]);
  await flush();

  // The page's second flight is flight 2; a flight replaced on its way says
  // nothing of its end.
  page.window.__appshotFlyGeom(geom());
  page.window.__appshotFlyStart();
  page.body.children[0].onerror();
  run(kCardFrames + 3);
  page.window.__appshotFlyGeom(geom());
  page.window.__appshotFlyStart();
  page.body.children.at(-1).onload();
  run(1000);
  assert.deepEqual(JSON.parse(JSON.stringify(sent.slice(3))), [
    ["appshot-overlay:card-ready", { flight: 2 }],
    ["appshot-overlay:card-ready", { flight: 3 }],
    ["appshot-overlay:card-landed", { flight: 3 }],
    ["appshot-overlay:flight-ended", { flight: 3 }],
  ]);
});

test("overlay lands a card on its way at once when a new geometry arrives", () => {
  const page = loadPage("appshot-overlay.html");
  page.window.__appshotFlyGeom(geom());
  page.window.__appshotFlyStart();
  const first = page.body.children[0];
  first.onload();
  page.frame(0);
  page.frame(16);
  page.window.__appshotFlyGeom(geom());
  const second = page.body.children[1];
  assert.equal(page.body.children[0], first, "not gone in mid-air");
  // Centres (300, 200) -> (650, 525), scale 0.25: in the slot.
  close(parseTransform(first.style.transform), [350, 325, 0.25, 0.25], "in the slot at once");
  close([Number(first.style.opacity)], [1], "whole there");
  let frames = 0;
  while (page.pendingFrames() > 0 && frames < 100) page.frame(32 + 16 * frames++);
  assert.equal(frames, 3, "it fades over a few frames, and its flight goes no further");
  assert.deepEqual(page.body.children, [second], "then it goes");
  assert.equal(first.src, "", "with its picture");
  assert.equal(first.onload, null);
  assert.equal(second.style.transform, undefined, "the new shot waits for its own start");

  // A card whose picture is not drawn yet is not shown: it just goes.
  page.window.__appshotFlyStart();
  page.window.__appshotFlyGeom(geom());
  assert.equal(page.body.children.length, 1);
  assert.notEqual(page.body.children[0], second);
  assert.equal(second.src, "");
  assert.equal(page.pendingFrames(), 0);
});

test("overlay shows a JPEG card as JPEG and anything else as PNG", () => {
  for (const [chunk, url] of [["/9j/4AAQ", "data:image/jpeg;base64,/9j/4AAQ"],
                              ["iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
                              ["", "data:image/png;base64,"]]) {
    const page = loadPage("appshot-overlay.html");
    page.window.__appshotFlyGeom(geom());
    page.window.__appshotImgChunk(chunk);
    page.window.__appshotFlyStart();
    assert.equal(page.body.children[0].src, url);
  }
});

test("overlay aims a card on its way at a composer that moved", () => {
  for (const shift of [{ x: 0, y: 0 }, { x: 40, y: 30 }]) {
    const page = loadPage("appshot-overlay.html");
    page.window.__appshotFlyGeom(geom({ durationMs: 1000 }));
    page.window.__appshotFlyStart();
    const shot = page.body.children[0];
    shot.onload();
    waitForTheCard(page);
    page.frame(1000);
    page.frame(1040);
    // The window grew up and left by `shift`: the card keeps its place on
    // the screen, and the slot is given in the new window's terms.
    page.window.__appshotFlyTo({ dst: { x: 800 + shift.x, y: 100 + shift.y, width: 100, height: 50 }, shift });
    assert.equal(shot.style.left, `${100 + shift.x}px`);
    assert.equal(shot.style.top, `${100 + shift.y}px`);
    for (let ts = 1060; ts <= 1820; ts += 20) page.frame(ts);
    // Centres (300, 200) -> (850, 125), both moved by `shift`.
    close(parseTransform(shot.style.transform), [550, -75, 0.25, 0.25], `landed, shift ${shift.x}`);
  }

  const idle = loadPage("appshot-overlay.html");
  idle.window.__appshotFlyTo({ dst: { x: 1, y: 1, width: 1, height: 1 } });
  assert.equal(idle.body.children.length, 0, "nothing to aim before a flight");
});
