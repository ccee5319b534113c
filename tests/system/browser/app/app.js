// Runs the page's checks in the browser and leaves them in window.__results
// (read by the test over the DevTools protocol) and in the results table
// (seen in the screenshot). The query names the protocol every resource
// must have come over: ?proto=h2 or ?proto=http/1.1.
"use strict";

const E = window.EXPECTED;
const params = new URLSearchParams(location.search);
const wantProto = params.get("proto") || "";
const checks = [];
const raw = {};

function check(name, ok, detail) {
  checks.push({ name, ok: !!ok, detail: String(detail) });
  const row = document.querySelector("#results tbody").insertRow();
  row.insertCell().textContent = name;
  const verdict = row.insertCell();
  verdict.textContent = ok ? "ok" : "FAIL";
  verdict.className = ok ? "ok" : "bad";
  row.insertCell().textContent = String(detail);
}

function withTimeout(promise, ms, what) {
  return Promise.race([promise, new Promise((_, reject) =>
    setTimeout(() => reject(new Error(what + ": no result within " + ms + " ms")), ms))]);
}

async function sha256Hex(buffer) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", buffer));
  return Array.from(digest, b => b.toString(16).padStart(2, "0")).join("");
}

function checkStylesheet() {
  const width = getComputedStyle(document.getElementById("probe")).width;
  check("stylesheet applied", width === "217px", "probe width " + width);
}

async function checkImage() {
  const img = document.getElementById("image");
  await withTimeout(img.decode(), 15000, "image decode");
  const canvas = document.createElement("canvas");
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const ctx = canvas.getContext("2d");
  ctx.drawImage(img, 0, 0);
  const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
  const w = img.naturalWidth, h = img.naturalHeight;
  const got = { tl: at(0, 0), tr: at(w - 1, 0), bl: at(0, h - 1), br: at(w - 1, h - 1) };
  const same = Object.keys(E.pixels).every(k => JSON.stringify(got[k]) === JSON.stringify(E.pixels[k]));
  check("image decodes", w === E.imageWidth && h === E.imageHeight && same,
    w + "x" + h + " corners " + JSON.stringify(got));
}

async function checkLarge(url, name) {
  const started = performance.now();
  const response = await fetch(url, { cache: "no-store" });
  const body = await withTimeout(response.arrayBuffer(), 30000, name);
  const hash = await sha256Hex(body);
  raw[name] = { status: response.status, size: body.byteLength, sha256: hash,
                ms: Math.round(performance.now() - started) };
  check(name + " arrives whole", response.status === 200 && body.byteLength === E.largeSize &&
    hash === E.largeSha256, "status " + response.status + ", " + body.byteLength + " of " +
    E.largeSize + " bytes, sha256 " + (hash === E.largeSha256 ? "matches" : hash));
}

async function checkGzip() {
  const response = await fetch("/info", { cache: "no-store" });
  const encoding = response.headers.get("content-encoding");
  const info = await response.json();
  raw.info = { status: response.status, contentEncoding: encoding, host: info.host,
               xForwardedFor: info.xForwardedFor, acceptEncoding: info.acceptEncoding,
               backendProtocol: info.protocol };
  check("gzip answer decoded", response.status === 200 && encoding === "gzip" &&
    info.padding.length === 400, "status " + response.status + ", content-encoding " + encoding);

  // Both cookies of /info must be set, and come back to the back-end on
  // one Cookie line (an HTTP/2 client may send them as separate fields).
  const jar = document.cookie.split("; ").sort().join("; ");
  const lines = await (await fetch("/cookies", { cache: "no-store" })).json();
  const sent = lines.length === 1 ? lines[0].split("; ").sort().join("; ") : null;
  raw.cookies = { jar, lines };
  check("cookies set and sent back", jar === "a=1; b=2" && sent === "a=1; b=2",
    "browser has " + JSON.stringify(jar) + ", back-end saw " + JSON.stringify(lines));
}

async function checkUpload() {
  // Larger than the proxy's HTTP/2 receive window, so the upload only
  // completes when the window is opened again as the body is passed on.
  const body = new Uint8Array(3 * 1024 * 1024 + 777);
  for (let i = 0; i < body.length; i++) body[i] = (i * 7 + (i >> 10)) & 0xff;
  const want = await sha256Hex(body);
  const response = await fetch("/upload", { method: "POST", body, cache: "no-store" });
  const got = await response.json();
  raw.upload = got;
  check("upload reaches the back-end whole", response.status === 200 && got.size === body.length &&
    got.sha256 === want, "status " + response.status + ", " + got.size + " of " + body.length +
    " bytes (" + got.framing + "), sha256 " + (got.sha256 === want ? "matches" : got.sha256));
}

function checkEvents() {
  return withTimeout(new Promise((resolve, reject) => {
    const events = [];
    let openedAt = null;
    const source = new EventSource("/events");
    source.onopen = () => { openedAt = Date.now(); };
    source.onmessage = (m) => {
      const data = JSON.parse(m.data);
      events.push({ id: m.lastEventId, i: data.i, sent: data.sent, at: Date.now() });
      if (events.length === E.sseEvents) {
        source.close();
        resolve({ openedAt, events });
      }
    };
    source.onerror = () => {
      if (events.length < E.sseEvents) {
        source.close();
        reject(new Error("event stream failed after " + events.length + " events"));
      }
    };
  }), 20000, "event stream").then(({ openedAt, events }) => {
    raw.sse = { openedAt, events };
    const inOrder = events.every((e, k) => e.i === k && e.id === String(k));
    // Same host, same clock. Every event but the last must reach the page
    // before the back-end sent the last one: an answer held back until the
    // stream ends fails this however slow the machine is.
    const lags = events.map(e => Math.round(e.at - e.sent));
    const last = events[events.length - 1].sent;
    const prompt = events.slice(0, -1).every(e => e.at < last);
    check("server-sent events arrive as sent", inOrder && prompt,
      "lags ms " + JSON.stringify(lags) + (inOrder ? "" : ", out of order"));
    // The back-end pauses before its first event: a header held back until
    // body bytes arrive would open the stream only with the first event.
    const headLead = openedAt === null ? null : events[0].at - openedAt;
    check("event stream header flushed at once", headLead !== null && headLead >= 300,
      "opened " + headLead + " ms before the first event");
  });
}

function checkWebSocket() {
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
  const binary = new Uint8Array(200000);
  for (let i = 0; i < binary.length; i++) binary[i] = (i * 31 + (i >> 8)) & 0xff;
  return withTimeout(new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    const got = [];
    ws.onopen = () => { ws.send("hello through the proxy"); ws.send(binary); };
    ws.onmessage = (m) => {
      got.push(m.data);
      if (got.length === 2) { ws.close(1000); resolve(got); }
    };
    ws.onerror = () => reject(new Error("websocket error"));
    ws.onclose = (c) => { if (got.length < 2) reject(new Error("websocket closed, code " + c.code)); };
  }), 15000, "websocket").then((got) => {
    const text = got[0];
    const back = new Uint8Array(got[1] instanceof ArrayBuffer ? got[1] : new ArrayBuffer(0));
    const binaryOk = back.length === binary.length && back.every((b, i) => b === binary[i]);
    raw.ws = { url, text, binaryLength: back.length };
    check("websocket echoes", text === "hello through the proxy" && binaryOk,
      "text " + JSON.stringify(text) + ", binary " + back.length + " bytes " + (binaryOk ? "equal" : "differ"));
  });
}

function checkProtocols() {
  const entries = performance.getEntriesByType("navigation").concat(performance.getEntriesByType("resource"));
  raw.entries = entries.map(e => ({ name: e.name, protocol: e.nextHopProtocol,
    encoded: e.encodedBodySize, decoded: e.decodedBodySize }));
  const wanted = ["/", "/app.js", "/style.css", "/image.png", "/large.bin", "/large.bin?chunked=1", "/info", "/cookies"];
  const byPath = {};
  for (const e of raw.entries) {
    const u = new URL(e.name);
    byPath[u.pathname + (u.search.startsWith("?proto=") ? "" : u.search)] = e;
  }
  const missing = wanted.filter(p => !byPath[p]);
  // A stream the page closed itself (the event stream) may leave an entry
  // without a protocol; every other entry must name the wanted one.
  const wrong = raw.entries.filter(e => e.protocol !== wantProto &&
      (e.protocol !== "" || wanted.includes(new URL(e.name).pathname)))
    .map(e => e.name + " " + (e.protocol || "(none)"));
  check("all loads over " + wantProto, missing.length === 0 && wrong.length === 0,
    missing.length ? "no timing entry for " + missing.join(", ") :
    wrong.length ? wrong.join("; ") : raw.entries.length + " loads");
  const compressed = ["/", "/app.js", "/style.css"].filter(p => byPath[p] && byPath[p].encoded < byPath[p].decoded);
  check("page, script and stylesheet came gzip", compressed.length === 3, "compressed: " + compressed.join(" "));
}

async function run() {
  document.getElementById("where").textContent = location.href + " (expecting " + wantProto + ")";
  check("script ran", true, "app.js");
  checkStylesheet();
  const parts = [checkImage(), checkLarge("/large.bin", "large file"),
                 checkLarge("/large.bin?chunked=1", "large chunked file"),
                 checkGzip(), checkUpload(), checkEvents(), checkWebSocket()];
  const names = ["image", "large file", "large chunked file", "gzip", "upload", "server-sent events", "websocket"];
  const settled = await Promise.allSettled(parts);
  settled.forEach((s, k) => { if (s.status === "rejected") check(names[k], false, s.reason && s.reason.message); });
  checkProtocols();
  const failed = checks.filter(c => !c.ok).length;
  document.getElementById("status").textContent = failed ? failed + " check(s) failed" : "all checks passed";
  window.__results = { done: true, href: location.href, checks, raw };
}

run().catch(e => { window.__results = { done: true, checks, raw, fatal: String(e && e.stack || e) }; });
