/*
 * Builds the inspector's one HTML page and the Content-Security-Policy sent with it. The
 * stylesheet and script are fixed strings placed inline, and the policy admits exactly those two
 * by their SHA-256 hashes, so an edit to either is picked up by the policy without further change,
 * while any other inline script or style is refused. inspectorPage puts the initial JSON into a
 * non-running script element that the page script reads when it starts. The fixed parts of the
 * page and the policy are each built once, in function-local statics.
 */
#include "inspect/page.h"

#include <openssl/sha.h>

#include "inspect/exchange_json.h"

namespace quarvel {
namespace {

// The stylesheet: a dark palette in custom properties, a two-column grid for the list and detail
// panes, and a sticky table header. The classes s2 to s5 colour a status by its hundreds digit and
// s0 marks no status, matching the names that statusClass in the script produces.
const char* const kStyle = R"CSS(
:root { --bg: #1c1c1c; --panel: #262626; --line: #3a3a3a; --text: #d0d0d0; --dim: #8a8a8a;
  --accent: #00d7d7; --ok: #00d7af; --warn: #ffd787; --error: #ff5f5f; }
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; background: var(--bg); color: var(--text);
  font: 13px/1.45 ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", monospace; }
header { display: flex; gap: 16px; align-items: center; padding: 8px 14px; border-bottom: 1px solid var(--line); }
h1 { font-size: 14px; margin: 0; color: var(--accent); font-weight: 600; }
h2 { font-size: 12px; margin: 18px 0 6px; color: var(--dim); text-transform: uppercase; letter-spacing: .08em; }
input, textarea, button { font: inherit; color: var(--text); background: var(--panel); border: 1px solid var(--line); border-radius: 4px; }
input, textarea { padding: 4px 8px; }
#filter { flex: 1; max-width: 420px; }
button { padding: 4px 12px; cursor: pointer; }
button:hover { border-color: var(--accent); }
main { display: grid; grid-template-columns: minmax(360px, 45%) 1fr; height: calc(100% - 43px); }
#list-pane { overflow: auto; border-right: 1px solid var(--line); }
#detail { overflow: auto; padding: 10px 16px 24px; }
table { border-collapse: collapse; width: 100%; }
th { position: sticky; top: 0; background: var(--bg); color: var(--dim); font-weight: normal; text-align: left; }
th, td { padding: 3px 8px; white-space: nowrap; }
#rows tr { cursor: pointer; border-bottom: 1px solid #222; }
#rows tr:hover { background: #242424; }
#rows tr.selected { background: #2e3a3a; }
td.path { max-width: 28em; overflow: hidden; text-overflow: ellipsis; }
td.num { text-align: right; }
.dim { color: var(--dim); }
.s2 { color: var(--ok); } .s3 { color: var(--accent); } .s4 { color: var(--warn); } .s5, .s0 { color: var(--error); }
.badge { color: var(--accent); margin-left: 6px; }
.line { color: var(--warn); margin: 4px 0; word-break: break-all; }
.headers td { white-space: normal; word-break: break-all; vertical-align: top; padding: 1px 8px 1px 0; }
.headers td:first-child { color: var(--accent); white-space: nowrap; width: 1%; padding-right: 16px; }
pre { margin: 4px 0; padding: 8px; background: var(--panel); border-radius: 4px; white-space: pre-wrap; word-break: break-all; }
img.body { max-width: 100%; background: #fff; }
.actions { display: flex; gap: 8px; align-items: center; margin: 10px 0; }
.error { color: var(--error); }
form.edit { display: grid; gap: 6px; margin: 8px 0; }
form.edit textarea { min-height: 6em; width: 100%; }
form.edit .row { display: flex; gap: 6px; }
form.edit .row input:last-child { flex: 1; }
)CSS";

// The page script. start() fills the map from the initial JSON and opens an event stream naming
// the run and the newest listed id; a "run" event from another run clears the page, and each
// "exchange" event adds a row. The map keeps at most 500 items, the store's own count, dropping
// the smallest id. Every filter word must match the method exactly, part of the path, or the start
// of the status, with trailing x's cut: "4xx" matches 404. Captured text enters the document only
// as text nodes and attribute values.
const char* const kScript = R"JS(
"use strict";
const kKeep = 500;
const items = new Map();
let selected = null;
let run = null;  // ids count from 1 again in each run of the agent

function $(id) { return document.getElementById(id); }
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
  return e;
}
function fmtDur(ms) { return ms < 1 ? ms.toFixed(2) + " ms" : ms < 1000 ? ms.toFixed(0) + " ms" : (ms / 1000).toFixed(2) + " s"; }
function fmtSize(n) { return n < 1024 ? n + " B" : n < 1048576 ? (n / 1024).toFixed(1) + " KiB" : (n / 1048576).toFixed(1) + " MiB"; }
function fmtTime(t) { const d = new Date(t); return d.toLocaleTimeString([], { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0"); }
function statusClass(s) { return s === null ? "s0" : "s" + Math.floor(s / 100); }
function header(headers, name) {
  const h = (headers || []).find(([n]) => n.toLowerCase() === name);
  return h ? h[1] : "";
}

function matches(s, tokens) {
  return tokens.every((t) => s.method.toLowerCase() === t || s.path.toLowerCase().includes(t) ||
    (s.status !== null && String(s.status).startsWith(t.replace(/x+$/, ""))));
}

function render() {
  const tokens = $("filter").value.toLowerCase().split(/\s+/).filter(Boolean);
  const ids = [...items.keys()].sort((a, b) => b - a);
  const rows = [];
  for (const id of ids) {
    const s = items.get(id);
    if (!matches(s, tokens)) continue;
    const tr = el("tr", { "data-id": id, class: id === selected ? "selected" : "", onclick: () => select(id) },
      el("td", { class: "dim" }, fmtTime(s.time)),
      el("td", {}, s.method || "—"),
      el("td", { class: "path", title: s.path }, s.path || "(no request)", s.replay_of ? el("span", { class: "badge" }, "↻ #" + s.replay_of) : null),
      el("td", { class: statusClass(s.status) }, s.status === null ? "—" : s.status),
      el("td", { class: "num dim" }, fmtDur(s.duration_ms)),
      el("td", { class: "num dim" }, fmtSize(s.response_bytes)));
    rows.push(tr);
  }
  $("rows").replaceChildren(...rows);
  $("empty").hidden = items.size > 0;
}

function add(s) {
  if (items.has(s.id)) return;
  items.set(s.id, s);
  if (items.size > kKeep) items.delete(Math.min(...items.keys()));
}

function b64bytes(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
function utf8(bytes) {
  try { return new TextDecoder("utf-8", { fatal: true }).decode(bytes); } catch (e) { return null; }
}
function hexView(bytes) {
  const lines = [];
  const n = Math.min(bytes.length, 1024);
  for (let off = 0; off < n; off += 16) {
    const row = bytes.subarray(off, Math.min(off + 16, n));
    const hex = [...row].map((b) => b.toString(16).padStart(2, "0")).join(" ");
    const text = [...row].map((b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : ".")).join("");
    lines.push(off.toString(16).padStart(8, "0") + "  " + hex.padEnd(48) + " " + text);
  }
  if (bytes.length > n) lines.push("…");
  return el("pre", { class: "hex" }, lines.join("\n"));
}
function textView(text, type) {
  if (type.includes("json") || /^\s*[\[{]/.test(text)) {
    try { return el("pre", { class: "json" }, JSON.stringify(JSON.parse(text), null, 2)); } catch (e) { /* shown as text */ }
  }
  return el("pre", { class: "text" }, text);
}
async function decoded(bytes, encoding) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream(encoding === "gzip" ? "gzip" : "deflate"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}
function bodyView(msg) {
  const wrap = el("div", { class: "body" });
  if (msg.body_size === 0) { wrap.append(el("p", { class: "dim" }, "no body")); return wrap; }
  let bytes = b64bytes(msg.body);
  const type = header(msg.headers, "content-type").toLowerCase();
  const encoding = header(msg.headers, "content-encoding").toLowerCase().trim();
  wrap.append(el("p", { class: "dim" }, fmtSize(msg.body_size) + (msg.truncated ? " · truncated, showing the first " + fmtSize(bytes.length) : "") +
    (type ? " · " + type : "") + (encoding ? " · " + encoding : "")));
  const show = (b) => {
    const mime = type.split(";")[0].trim();
    if (/^image\/[a-z0-9.+-]+$/.test(mime) && !msg.truncated) {
      let bin = "";
      for (const x of b) bin += String.fromCharCode(x);
      return el("img", { class: "body", alt: "image body", src: "data:" + mime + ";base64," + btoa(bin) });
    }
    const text = utf8(b);
    return text === null ? hexView(b) : textView(text, type);
  };
  if ((encoding === "gzip" || encoding === "deflate") && !msg.truncated && "DecompressionStream" in window) {
    const slot = el("div", {}, hexView(bytes));
    wrap.append(slot);
    decoded(bytes, encoding).then((b) => slot.replaceChildren(show(b)), () => {});
    return wrap;
  }
  wrap.append(encoding && encoding !== "identity" ? hexView(bytes) : show(bytes));
  return wrap;
}
function headersView(headers) {
  return el("table", { class: "headers" }, el("tbody", {}, ...headers.map(([n, v]) => el("tr", {}, el("td", {}, n), el("td", {}, v)))));
}

async function replay(id, override) {
  const note = $("replay-note");
  note.className = "dim";
  note.textContent = "sending…";
  try {
    const r = await fetch("/api/exchanges/" + id + "/replay", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: override ? JSON.stringify(override) : "" });
    const answer = await r.json();
    if (!r.ok) throw new Error(answer.error || "HTTP " + r.status);
    add(answer);
    select(answer.id);
  } catch (e) {
    note.className = "error";
    note.textContent = "replay failed: " + e.message;
  }
}

function editForm(d) {
  const req = d.request;
  const bodyText = req.truncated ? null : utf8(b64bytes(req.body));
  const method = el("input", { value: req.method, size: 8, "aria-label": "method" });
  const path = el("input", { value: req.target, "aria-label": "path" });
  const headers = el("textarea", { "aria-label": "headers" });
  headers.value = req.headers.map(([n, v]) => n + ": " + v).join("\n");
  const body = el("textarea", { "aria-label": "body" });
  if (bodyText === null) { body.value = ""; body.placeholder = "the captured body is binary or truncated: type a body to replace it"; }
  else body.value = bodyText;
  const form = el("form", { class: "edit" }, el("div", { class: "row" }, method, path), headers, body,
    el("div", { class: "actions" }, el("button", { type: "submit" }, "Send"), el("button", { type: "button", onclick: () => form.remove() }, "Cancel")));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const override = { method: method.value.trim(), path: path.value.trim(),
      headers: headers.value.split("\n").filter((l) => l.includes(":")).map((l) => {
        const i = l.indexOf(":");
        return [l.slice(0, i).trim(), l.slice(i + 1).replace(/^\s+/, "")];
      }) };
    if (bodyText !== null || body.value !== "") override.body = body.value;
    replay(d.id, override);
  });
  return form;
}

function detailView(d) {
  const parts = [];
  parts.push(el("div", { class: "summary" },
    el("strong", {}, d.method || "—"), " ", d.path || "(no request)", " → ",
    el("span", { class: statusClass(d.status) }, d.status === null ? "no response" : d.status),
    el("span", { class: "dim" }, "  " + fmtDur(d.duration_ms) + " · " + d.tunnel + " · " + new Date(d.time).toLocaleString() +
      (d.connection.remote_address ? " · from " + d.connection.remote_address + ":" + d.connection.remote_port : "")),
    d.replay_of ? el("span", { class: "badge" }, "replay of #" + d.replay_of) : null));
  if (d.request) {
    const actions = el("div", { class: "actions" },
      el("button", { id: "replay", onclick: () => replay(d.id) }, "Replay"),
      el("button", { id: "edit", onclick: () => { if (!document.querySelector("form.edit")) actions.after(editForm(d)); } }, "Edit and replay"),
      el("span", { id: "replay-note", class: "dim" }));
    parts.push(actions);
    parts.push(el("h2", {}, "Request"), el("div", { class: "line" }, d.request.method + " " + d.request.target + " " + d.request.http_version),
      headersView(d.request.headers), bodyView(d.request));
  }
  parts.push(el("h2", {}, "Response"));
  if (d.response) {
    parts.push(el("div", { class: "line" }, d.response.http_version + " " + d.response.status + " " + d.response.reason),
      headersView(d.response.headers), bodyView(d.response));
  } else {
    parts.push(el("p", { class: "dim" }, "no response: the connection ended first"));
  }
  return parts;
}

async function select(id) {
  selected = id;
  history.replaceState(null, "", "?id=" + id);
  render();
  const pane = $("detail");
  try {
    const r = await fetch("/api/exchanges/" + id);
    if (r.status === 404) { pane.replaceChildren(el("p", { class: "dim" }, "exchange #" + id + " is no longer kept")); return; }
    const d = await r.json();
    if (selected === id) pane.replaceChildren(...detailView(d));
  } catch (e) {
    pane.replaceChildren(el("p", { class: "error" }, "could not load #" + id + ": " + e.message));
  }
}

// The agent restarted: what the page lists belongs to the run before.
function newRun(r) {
  run = r;
  items.clear();
  selected = null;
  history.replaceState(null, "", "/");
  $("detail").replaceChildren(el("p", { class: "dim" }, "the agent restarted: select an exchange to see it in full"));
  render();
}

function start() {
  $("filter").addEventListener("input", render);
  const initial = JSON.parse($("initial").textContent);
  run = initial.run;
  for (const s of initial.exchanges.slice().reverse()) add(s);
  const last = initial.exchanges.length ? initial.exchanges[0].id : 0;
  if (initial.selected) {
    selected = initial.selected.id;
    $("detail").replaceChildren(...detailView(initial.selected));
  }
  render();
  const events = new EventSource("/api/events?run=" + encodeURIComponent(run) + "&after=" + last);
  events.addEventListener("run", (ev) => { const r = JSON.parse(ev.data).run; if (r !== run) newRun(r); });
  events.addEventListener("exchange", (ev) => { add(JSON.parse(ev.data)); render(); });
  events.onopen = () => { $("live").textContent = "● live"; $("live").className = "s2"; };
  events.onerror = () => { $("live").textContent = "reconnecting…"; $("live").className = "dim"; };
}
start();
)JS";

// CSP hash sources take the standard base64 of the raw 32-byte digest, not hex, so the digest
// bytes are encoded as they are.
std::string sha256Base64(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The hash is of the exact bytes given, so it matches the element content only while the same
  // string is inserted into the page.
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// Head, escaped data and tail are joined into one document per call; the head ends by opening the
// data element that the escaped JSON fills.
std::string inspectorPage(const std::string& initialJson) {
  static const std::string head = std::string(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>quarvel inspector</title><style>") +
      kStyle +
      "</style></head><body>\n"
      "<header><h1>quarvel inspector</h1>"
      "<input id=\"filter\" type=\"search\" placeholder=\"filter: method, path, status (GET /api 4xx)\" aria-label=\"filter\">"
      "<span id=\"live\" class=\"dim\">connecting…</span></header>\n"
      "<main><section id=\"list-pane\"><table id=\"list\"><thead><tr><th>time</th><th>method</th><th>path</th>"
      "<th>status</th><th>duration</th><th>size</th></tr></thead><tbody id=\"rows\"></tbody></table>"
      "<p id=\"empty\" class=\"dim\">&nbsp; waiting for the first request…</p></section>\n"
      "<section id=\"detail\"><p class=\"dim\">select an exchange to see it in full</p></section></main>\n"
      "<script type=\"application/json\" id=\"initial\">";
  // The page script comes last, so #filter, #rows and #initial already exist when it calls start()
  // at its end.
  static const std::string tail = std::string("</script>\n<script>") + kScript + "</script></body></html>\n";
  // Data, not script: nothing in it may end the element, so every '<' is escaped (it can
  // only stand inside JSON strings).
  std::string page = head;
  // The 64 spare characters are room for escapes: each '<' grows from one character to six, so
  // about twelve fit before a reallocation.
  page.reserve(head.size() + initialJson.size() + tail.size() + 64);
  for (char c : initialJson) {
    if (c == '<') {
      page += "\\u003c";
    } else {
      page += c;
    }
  }
  page += tail;
  return page;
}

// Initialisation of a function-local static runs once even when several server threads ask at the
// same time, so the hashes are computed once.
const std::string& inspectorPagePolicy() {
  // default-src 'none' refuses everything not listed: the hashed script and style, data: images
  // for the bodies the page shows as images, and same-origin fetch and EventSource for the API.
  // The edit form is sent by fetch after preventDefault, so form-action 'none' does not stop it.
  static const std::string policy =
      "default-src 'none'; script-src 'sha256-" + sha256Base64(kScript) + "'; style-src 'sha256-" +
      sha256Base64(kStyle) + "'; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  // The same string is set as a header on every page response.
  return policy;
}

}  // namespace quarvel
