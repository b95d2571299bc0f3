#include "core/crypto.h"
#include "agent_halo/agent_halo.h"

namespace wendle {

namespace {

// A transparent page with one small canvas holding the disc, moved by a
// transform: a frame repaints the disc's few pixels instead of a canvas the
// size of the monitor, which with compositing costs a core while the disc
// moves. The disc eases towards the target with a damped spring and stops
// drawing once it has settled. Where the shell listens ("overlayPainted"),
// each frame tells it where the canvas was, is and is about to be, so that
// only those few pixels of the monitor-sized window are drawn again. Where
// it takes the window to the disc instead ("overlayFollows"), the canvas
// stays in the window's corner and each frame that moves the disc says
// where the canvas would be: the shell moves the window there at once, and
// the canvas is drawn again only when the disc's look changes.
constexpr std::string_view kHaloPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>agent halo</title>
<style>html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden;background:transparent}
canvas{position:fixed;left:0;top:0;display:block;will-change:transform}</style></head>
<body><canvas id="halo"></canvas>
<script>
(function () {
  "use strict";
  var canvas = document.getElementById("halo");
  var ctx = canvas.getContext("2d");
  var target = null, pos = null, vel = { x: 0, y: 0 };
  var mode = "active", opacity = 0, opacityTarget = 0.9;
  var settledDrawn = false, frameQueued = false;
  // Half the canvas side in CSS pixels: the largest disc and a margin.
  var HALF = 28;
  var placed = null;

  // The canvas's corner before this frame, now and, from the spring's next
  // step, at the next frame (which may reach the screen before this
  // message): the rectangles whose pixels this frame may change.
  function painted(left, top, nextLeft, nextTop) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var rects = [left, top, 2 * HALF, 2 * HALF];
    if (placed !== null) rects.push(placed.left, placed.top, 2 * HALF, 2 * HALF);
    if (nextLeft !== undefined) rects.push(nextLeft, nextTop, 2 * HALF, 2 * HALF);
    placed = { left: left, top: top };
    if (handlers && handlers.overlayPainted) handlers.overlayPainted.postMessage(rects);
  }

  // The shell's handler that moves the window with the disc; it may come and
  // go with the compositing manager, so it is looked up at each frame.
  function follower() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.overlayFollows ? handlers.overlayFollows : null;
  }
  var followed = null, drawnLook = null;

  function ratio() { return window.devicePixelRatio || 1; }
  function resize() {
    var side = Math.round(2 * HALF * ratio());
    canvas.width = side;
    canvas.height = side;
    canvas.style.width = 2 * HALF + "px";
    canvas.style.height = 2 * HALF + "px";
    drawnLook = null;
    wake();
  }
  function settled() {
    return Math.abs(vel.x) < 0.05 && Math.abs(vel.y) < 0.05 &&
      Math.abs(pos.x - target.x) < 0.1 && Math.abs(pos.y - target.y) < 0.1 &&
      Math.abs(opacity - opacityTarget) < 0.005;
  }
  function draw() {
    var r0 = ratio();
    vel.x = (vel.x + (target.x - pos.x) * 0.16) * 0.72;
    vel.y = (vel.y + (target.y - pos.y) * 0.16) * 0.72;
    pos.x += vel.x;
    pos.y += vel.y;
    opacity += (opacityTarget - opacity) * 0.12;
    var r = (mode === "active" ? 26 : 20) * r0;
    var follow = follower();
    if (follow) {
      // The window sits on whole points: the disc is drawn at its centre,
      // within half a point of the position, and only a new look (radius,
      // opacity, pixel ratio) draws it again.
      var fl = Math.round(pos.x) - HALF, ft = Math.round(pos.y) - HALF;
      if (placed !== null) { canvas.style.transform = "none"; placed = null; }
      if (followed === null || followed.left !== fl || followed.top !== ft) {
        followed = { left: fl, top: ft };
        follow.postMessage([fl, ft, 2 * HALF, 2 * HALF]);
      }
      var look = mode + " " + r + " " + opacity.toFixed(3);
      if (look === drawnLook) return;
      drawnLook = look;
      paint(HALF * r0, HALF * r0, r, r0);
      return;
    }
    followed = null;
    drawnLook = null;
    // The canvas sits on whole pixels; the disc keeps its fraction.
    var left = Math.floor(pos.x) - HALF, top = Math.floor(pos.y) - HALF;
    canvas.style.transform = "translate3d(" + left + "px," + top + "px,0)";
    var nvx = (vel.x + (target.x - pos.x) * 0.16) * 0.72, nvy = (vel.y + (target.y - pos.y) * 0.16) * 0.72;
    painted(left, top, Math.floor(pos.x + nvx) - HALF, Math.floor(pos.y + nvy) - HALF);
    paint((pos.x - left) * r0, (pos.y - top) * r0, r, r0);
  }
  function paint(cx, cy, r, r0) {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    var g = ctx.createRadialGradient(cx, cy, 0.15 * r, cx, cy, r);
    g.addColorStop(0, "rgba(110,231,183," + (0.55 * opacity) + ")");
    g.addColorStop(0.55, "rgba(52,211,153," + (0.3 * opacity) + ")");
    g.addColorStop(1, "rgba(52,211,153,0)");
    ctx.fillStyle = g;
    ctx.beginPath();
    ctx.arc(cx, cy, r, 0, Math.PI * 2);
    ctx.fill();
    if (mode === "active") {
      ctx.strokeStyle = "rgba(110,231,183," + (0.5 * opacity) + ")";
      ctx.lineWidth = 1.5 * r0;
      ctx.beginPath();
      ctx.arc(cx, cy, 0.62 * r, 0, Math.PI * 2);
      ctx.stroke();
    }
  }
  function frame() {
    frameQueued = false;
    if (target === null || pos === null) {
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      drawnLook = null;
      followed = null;
      if (placed !== null) painted(placed.left, placed.top);
      return;
    }
    if (settled()) {
      if (settledDrawn) return;
      settledDrawn = true;
      draw();
      return;
    }
    settledDrawn = false;
    draw();
    schedule();
  }
  function schedule() {
    if (!frameQueued) { frameQueued = true; window.requestAnimationFrame(frame); }
  }
  function wake() { settledDrawn = false; schedule(); }
  function setMode(m) {
    mode = m === "idle" ? "idle" : "active";
    opacityTarget = mode === "active" ? 0.9 : 0.32;
  }

  window.__haloInit = function (x, y, m) {
    resize();
    setMode(m);
    target = { x: x, y: y };
    pos = { x: x, y: y };
    vel = { x: 0, y: 0 };
    wake();
  };
  window.__haloMode = function (m) { setMode(m); wake(); };
  window.__haloResume = function () {
    resize();
    target = null;
    pos = null;
    vel = { x: 0, y: 0 };
    wake();
  };
  window.__haloPos = function (x, y) {
    if (target !== null && Math.abs(x - target.x) <= 0.5 && Math.abs(y - target.y) <= 0.5) return;
    target = { x: x, y: y };
    if (pos === null) pos = { x: x, y: y };
    wake();
  };
  window.addEventListener("resize", resize);
  resize();
})();
</script></body></html>
)HTML";

}  // namespace

std::string_view halo_page_html() { return kHaloPage; }

core::Result<std::string> halo_page_url() {
  return "data:text/html;base64," + core::base64_encode(kHaloPage);
}

}  // namespace wendle
