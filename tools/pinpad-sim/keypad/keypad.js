// The keypad page of pinpad-sim --control: it follows the pad through its
// event stream and posts each key pressed. It never holds a key longer
// than the request that carries it, and shows stars only.
"use strict";

const $ = (id) => document.getElementById(id);
const prompts = {none: "Waiting for the host", entry: "Enter PIN", keys: "Press keys"};
let session = "none";
let deadline = null;  // performance.now() at which the entry's time is up
let ticker = null;

function tick() {
  if (deadline === null) {
    $("seconds").textContent = "";
    return;
  }
  const left = Math.max(0, Math.ceil((deadline - performance.now()) / 1000));
  $("seconds").textContent = left + " s";
}

function showState(s) {
  session = s.session;
  $("prompt").textContent = prompts[s.session] || s.session;
  $("opened").textContent = s.command ? "host opened " + s.command : "no session";
  $("stars").textContent = "*".repeat(Math.min(s.stars, 32));
  if (s.msLeft === null) {
    deadline = null;
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  } else {
    deadline = performance.now() + s.msLeft;
    if (ticker === null) ticker = setInterval(tick, 250);
  }
  tick();
  const hosts = s.hosts === null ? "" : s.hosts === 1 ? "1 host" : s.hosts + " hosts";
  $("link").textContent = [hosts, s.exchanges + " done"].filter(Boolean).join(", ");
  $("scenario").textContent = s.step !== undefined ? "step " + s.step + ", line " + s.line : "";
  for (const b of document.querySelectorAll(".keys button")) b.disabled = s.session === "none";
}

function logLine(text) {
  const log = $("log");
  const item = document.createElement("li");
  item.textContent = text;
  log.append(item);
  while (log.children.length > 50) log.firstChild.remove();
  log.scrollTop = log.scrollHeight;
}

// What each button types: Clear is Backspace, Enter is CR.
const typed = {clear: "\b", enter: "\r"};

async function press(key) {
  $("refused").hidden = true;
  try {
    const answer = await fetch("/api/v1/keys", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({keys: typed[key] || key}),
    });
    if (!answer.ok) {
      const why = await answer.json().catch(() => ({}));
      $("refused").textContent = why.error || "refused (" + answer.status + ")";
      $("refused").hidden = false;
    }
  } catch (e) {
    $("refused").textContent = "the pad cannot be reached";
    $("refused").hidden = false;
  }
}

function flash(button) {
  button.classList.add("pressed");
  setTimeout(() => button.classList.remove("pressed"), 120);
}

for (const button of document.querySelectorAll(".keys button")) {
  button.addEventListener("click", () => press(button.dataset.key));
}

document.addEventListener("keydown", (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  let button = null;
  if (/^[0-9]$/.test(e.key)) button = document.querySelector('[data-key="' + e.key + '"]');
  else if (e.key === "Backspace" || e.key === "Delete") button = $("clear");
  else if (e.key === "Enter") button = $("enter");
  if (button === null) return;
  e.preventDefault();
  if (session === "none") return;
  flash(button);
  press(button.dataset.key);
});

if (!["127.0.0.1", "localhost", "[::1]"].includes(location.hostname)) $("exposed").hidden = false;

const events = new EventSource("/api/v1/events");
events.onopen = () => logLine("following the pad");
events.onerror = () => { $("link").textContent = "reconnecting"; };
events.onmessage = (m) => {
  const data = JSON.parse(m.data);
  if ("session" in data) showState(data);
  else if ("received" in data) logLine("recv " + data.received);
  else if ("sent" in data) logLine("send " + data.sent);
};
