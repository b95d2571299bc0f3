'use strict';
// The bundle's own web server until the agent web server is packaged: it keeps
// the shell's child contract (the boot-token proof on /api/health, the quit
// guard's answer, the stop at the end of standard input) and serves a page
// that shows, panel by panel, what the shell gives a page. Node's own
// modules only.
//
// TOLVANE_DEMO_RUN_ALL=1 makes the page run every panel once when it loads
// and note each panel's outcome in <data folder>/demo-server/panels.jsonl.
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const port = Number(process.env.WEB_PORT || '8180');
const bootToken = process.env.KEELWORK_WENDLE_BOOT_TOKEN || '';
const runAll = process.env.TOLVANE_DEMO_RUN_ALL === '1';
// After the run, the page switches its language once and notes its panels again.
const switchAfterRun = process.env.TOLVANE_DEMO_SWITCH_AFTER_RUN === '1';
const devToken = crypto.randomUUID();
const startedAt = Date.now();

function dataDir() {
  if (process.env.KEELWORK_DATA_DIR !== undefined) return process.env.KEELWORK_DATA_DIR;
  const home = process.env.HOME;
  return home ? path.join(home, '.keelwork') : null;
}

// The shell's own rule: English only for the exact two bytes "en".
function shellLanguage() {
  const d = dataDir();
  if (d === null) return 'zh';
  // Opened without waiting and read only as a regular file: a named pipe in
  // its place would hold this whole server, its quit included.
  let fd = null;
  try {
    fd = fs.openSync(path.join(d, 'shell-language'), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    if (!fs.fstatSync(fd).isFile()) return 'zh';
    const buffer = Buffer.alloc(3);
    const n = fs.readSync(fd, buffer, 0, 3, 0);
    return n === 2 && buffer.toString('latin1', 0, 2) === 'en' ? 'en' : 'zh';
  } catch {
    return 'zh';
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
}

// What this server keeps for the page: screenshots, the last recording and
// the panels' notes. Created on first use, private to the user.
function ownDir() {
  const d = dataDir();
  if (d === null) return null;
  const dir = path.join(d, 'demo-server');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dir;
}

const state = { proofs: 0, bridge: null, recording: null };

function proofFor(challenge) {
  return crypto.createHmac('sha256', bootToken).update(challenge).digest('hex');
}

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(text),
    'cache-control': 'no-store',
  });
  res.end(text);
}

function sameText(got, want) {
  const a = Buffer.from(got);
  const b = Buffer.from(want);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

function bearerOk(req) {
  return sameText(req.headers.authorization || '', `Bearer ${devToken}`);
}

// The page's routes answer only requests addressed to this server by its own
// name, so that another site cannot reach them through a name it rebinds to
// this machine.
function ownHost(req) {
  const host = req.headers.host || '';
  return host === `localhost:${port}` || host === `127.0.0.1:${port}`;
}

// A page of another site can send simple requests here; the page's own
// POSTs carry JSON from this origin, which no other site can send unasked.
function ownPost(req) {
  const origin = req.headers.origin;
  const type = (req.headers['content-type'] || '').split(';')[0].trim();
  return (origin === undefined || origin === `http://localhost:${port}`) && type === 'application/json';
}

function readBody(req, limit = 64 * 1024) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => {
      body += c;
      if (body.length > limit) {
        reject(new Error('request body too large'));
        req.destroy();
      }
    });
    req.on('end', () => resolve(body));
    req.on('error', reject);
  });
}

// One request to the shell's environment-assist bridge, as the agent web
// server makes it: POST, JSON, the bearer token the shell handed over.
function bridgeRequest(route, body) {
  return new Promise((resolve) => {
    if (state.bridge === null) {
      resolve({ ok: false, error: 'the shell handed this server no bridge address' });
      return;
    }
    const url = new URL(route, state.bridge.url.endsWith('/') ? state.bridge.url : `${state.bridge.url}/`);
    const text = body === null ? '' : JSON.stringify(body);
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        path: url.pathname,
        method: 'POST',
        headers: {
          host: `${url.hostname}:${url.port}`,
          authorization: `Bearer ${state.bridge.token}`,
          ...(body === null ? {} : { 'content-type': 'application/json' }),
          'content-length': Buffer.byteLength(text),
        },
        timeout: 10000,
      },
      (res) => {
        let answer = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (answer += c));
        res.on('end', () => {
          let parsed = null;
          try {
            parsed = JSON.parse(answer);
          } catch {
            /* shown as text */
          }
          if (res.statusCode === 200 && parsed !== null) resolve({ ok: true, value: parsed });
          else {
            // The shell's own text where it gave one, else what came back.
            const detail = parsed && typeof parsed.detail === 'string' ? parsed.detail : null;
            resolve({ ok: false, status: res.statusCode, code: parsed && parsed.error,
                      error: detail !== null ? detail : `bridge answered ${res.statusCode}: ${answer}` });
          }
        });
      },
    );
    req.on('timeout', () => req.destroy(new Error('bridge did not answer within 10 s')));
    req.on('error', (e) => resolve({ ok: false, error: `bridge request failed: ${e.message}` }));
    req.end(text);
  });
}

// The shell writes screenshots to the collector's folder in the data folder,
// under names of this form; nothing else is served from there.
const SHOT_NAME = /^native_screenshot_[0-9]{1,20}\.jpg$/;

function serveShot(res, name) {
  const d = dataDir();
  if (d === null || !SHOT_NAME.test(name)) return json(res, 404, { error: 'not-found' });
  fs.readFile(path.join(d, 'native-desktop', 'screenshots', name), (err, data) => {
    if (err) return json(res, 404, { error: 'not-found' });
    res.writeHead(200, { 'content-type': 'image/jpeg', 'cache-control': 'no-store' });
    res.end(data);
  });
}

// Reads the recorder's named pipe until the recorder ends. Only the pipe the
// shell's recorder makes: a FIFO of that name, owned by this user. The
// recording is the first `seconds` of sound that arrive (16 kHz mono 16-bit):
// its length counts from the first samples, however long the recorder took
// to open its source, and `full` says when it is all there. The rest is read
// and dropped, so the recorder never blocks on a full pipe.
const BYTES_PER_SECOND = 16000 * 2;
const MAX_SECONDS = 60;
function beginRecording(fifoPath, seconds) {
  let st;
  try {
    st = fs.lstatSync(fifoPath);
  } catch (e) {
    return `cannot read the recording pipe: ${e.message}`;
  }
  if (path.basename(fifoPath) !== 'audio-capture.fifo' || !st.isFIFO() || st.uid !== process.getuid()) {
    return 'not the recorder pipe';
  }
  const wanted = Number.isFinite(seconds) && seconds > 0 ? Math.min(seconds, MAX_SECONDS) : MAX_SECONDS;
  const limit = Math.floor(wanted * BYTES_PER_SECOND / 2) * 2;
  const rec = { chunks: [], bytes: 0, limit, done: false, error: null };
  state.recording = rec;
  const stream = fs.createReadStream(fifoPath);
  stream.on('data', (c) => {
    const room = rec.limit - rec.bytes;
    if (room <= 0) return;
    const kept = c.length > room ? c.subarray(0, room) : c;
    rec.chunks.push(kept);
    rec.bytes += kept.length;
  });
  stream.on('end', () => (rec.done = true));
  stream.on('error', (e) => {
    rec.error = e.message;
    rec.done = true;
  });
  return null;
}

// 16 kHz mono signed 16-bit samples as a WAV file.
function wavOf(pcm) {
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + pcm.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(16000, 24);
  head.writeUInt32LE(32000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(pcm.length, 40);
  return Buffer.concat([head, pcm]);
}

function recordingSummary() {
  const rec = state.recording;
  if (rec === null) return { ok: false, error: 'nothing was recorded' };
  const pcm = Buffer.concat(rec.chunks);
  let peak = 0;
  for (let i = 0; i + 1 < pcm.length; i += 2) peak = Math.max(peak, Math.abs(pcm.readInt16LE(i)));
  return {
    ok: rec.error === null,
    error: rec.error,
    done: rec.done,
    full: rec.bytes >= rec.limit,
    bytes: rec.bytes,
    seconds: rec.bytes / BYTES_PER_SECOND,
    peak: peak / 32768,
  };
}

const page = (() => {
  try {
    return fs.readFileSync(path.join(__dirname, '..', 'renderer', 'index.html'), 'utf8');
  } catch {
    return '<!doctype html><meta charset="utf-8"><title>Tolvane</title><p>page missing</p>';
  }
})();

async function demoRoute(req, res, url) {
  const p = url.pathname;
  if (req.method === 'POST' && !ownPost(req)) return json(res, 403, { error: 'forbidden' });
  if (req.method === 'GET' && p === '/demo/server') {
    return json(res, 200, {
      pid: process.pid,
      port,
      startedAt,
      node: process.version,
      bootProofs: state.proofs,
      bridge: state.bridge !== null,
      language: shellLanguage(),
      runAll,
      switchAfterRun,
    });
  }
  if (req.method === 'GET' && p.startsWith('/demo/shots/')) return serveShot(res, p.slice('/demo/shots/'.length));
  if (req.method === 'POST' && p === '/demo/calendar') {
    const now = Date.now();
    const read = () => bridgeRequest('v1/read/calendar-items', { fromMs: now - 86400000, toMs: now + 30 * 86400000, limit: 20 });
    let answer = await read();
    // Not asked yet in this run: ask for access, as the agent server does
    // when the user connects a calendar, and read again.
    if (answer.code === 'calendar_not_authorized') {
      const granted = await bridgeRequest('v1/grant/calendar', null);
      answer = granted.ok ? await read() : granted;
    }
    return json(res, 200, answer);
  }
  if (req.method === 'POST' && p === '/demo/recording') {
    const body = JSON.parse((await readBody(req)) || '{}');
    const refused = beginRecording(String(body.fifoPath || ''), Number(body.seconds));
    return json(res, 200, refused === null ? { ok: true } : { ok: false, error: refused });
  }
  if (req.method === 'GET' && p === '/demo/recording') return json(res, 200, recordingSummary());
  if (req.method === 'GET' && p === '/demo/recording.wav') {
    if (state.recording === null) return json(res, 404, { error: 'not-found' });
    const wav = wavOf(Buffer.concat(state.recording.chunks));
    res.writeHead(200, { 'content-type': 'audio/wav', 'content-length': wav.length, 'cache-control': 'no-store' });
    return res.end(wav);
  }
  if (req.method === 'POST' && p === '/demo/note') {
    const body = await readBody(req);
    const dir = ownDir();
    if (dir !== null) fs.appendFileSync(path.join(dir, 'panels.jsonl'), `${JSON.stringify(JSON.parse(body))}\n`);
    return json(res, 200, { ok: true });
  }
  return json(res, 404, { error: 'not-found' });
}

function handle(req, res) {
  const url = new URL(req.url, `http://localhost:${port}`);
  if (req.method === 'GET' && url.pathname === '/api/health') {
    const body = { ok: true, pid: process.pid };
    const challenge = url.searchParams.get('bootChallenge');
    if (challenge !== null && bootToken !== '') {
      body.bootProof = proofFor(challenge);
      state.proofs += 1;
    }
    return json(res, 200, body);
  }
  if (req.method === 'GET' && url.pathname === '/api/quit-guard') {
    if (!bearerOk(req)) return json(res, 401, { error: 'unauthorized' });
    return json(res, 200, { activeRuns: 0, armedSchedules: 0, language: shellLanguage() });
  }
  if (req.method === 'POST' && url.pathname === '/api/quit-intent') {
    if (!bearerOk(req)) return json(res, 401, { error: 'unauthorized' });
    readBody(req).then(() => json(res, 200, { ok: true }), () => json(res, 400, { error: 'bad-request' }));
    return;
  }
  if (!ownHost(req)) return json(res, 403, { error: 'forbidden' });
  if (url.pathname.startsWith('/demo/')) {
    demoRoute(req, res, url).catch((e) => json(res, 500, { ok: false, error: e.message }));
    return;
  }
  if (req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html')) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    return res.end(page);
  }
  json(res, 404, { error: 'not-found' });
}

// The first line of standard input may carry the bridge's address and token;
// its end is the shell's stop request.
let stdinBuf = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  if (state.bridge !== null) return;
  stdinBuf += chunk;
  const nl = stdinBuf.indexOf('\n');
  if (nl < 0) return;
  const words = stdinBuf.slice(0, nl).split(' ');
  if (words.length === 3 && words[0] === 'KEELWORK_ENV_ASSIST_BRIDGE') state.bridge = { url: words[1], token: words[2] };
  stdinBuf = '';
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => {});
process.on('SIGTERM', () => process.exit(0));

const server = http.createServer(handle);
server.on('error', (e) => {
  console.error(`demo server: listen failed: ${e.message}`);
  process.exit(3);
});
server.listen(port, '127.0.0.1', () => {
  // Inside the bundle the quit guard reads its bearer from the data folder.
  const d = dataDir();
  if (d !== null) {
    try {
      fs.mkdirSync(d, { recursive: true });
      // Written beside it and renamed over it: whatever holds the name (a
      // named pipe would hold this write, and the whole server, for good)
      // is replaced, never opened.
      const fresh = path.join(d, `.dev-token.${process.pid}.new`);
      fs.writeFileSync(fresh, `${devToken}\n`, { mode: 0o600, flag: 'wx' });
      try {
        fs.renameSync(fresh, path.join(d, '.dev-token'));
      } catch (e) {
        fs.rmSync(fresh, { force: true });
        throw e;
      }
    } catch (e) {
      console.error(`demo server: .dev-token write failed: ${e.message}`);
    }
  }
  console.log(`demo server: listening on 127.0.0.1:${port}`);
});
