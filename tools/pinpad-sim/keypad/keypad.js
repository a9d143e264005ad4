// The keypad page of pinpad-sim --control: it follows the pad through its
// event stream and posts each key pressed. It never holds a key longer
// than the request that carries it, and shows stars only.
"use strict";

const $ = (id) => document.getElementById(id);
const prompts = {none: "Waiting for the host", entry: "Enter PIN", keys: "Press keys"};
// The commands in the trace's words.
const commands = {entry: "entry command", open1: "open command 1", open2: "open command 2"};
// "gone" is the page's own: no stream from the pad, so nothing it shows
// can be trusted and no key may look live.
let session = "none";
let deadline = null;  // performance.now() at which the entry's time is up
let ticker = null;

// Only what speaks changes text in #spoken (a polite live region): the
// countdown stays out of it, or a screen reader would read it all each
// second. Text set again unchanged is left alone, so it is not read again.
function put(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

function tick() {
  if (deadline === null) {
    put("seconds", "");
    return;
  }
  const left = Math.max(0, Math.ceil((deadline - performance.now()) / 1000));
  put("seconds", left + " s");
}

function countdown(msLeft) {
  if (msLeft === null) {
    deadline = null;
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  } else {
    deadline = performance.now() + msLeft;
    if (ticker === null) ticker = setInterval(tick, 250);
  }
  tick();
}

// A key that cannot be used says so (aria-disabled) but stays focusable:
// a disabled one would drop the focus to the body as a session ends, and a
// keyboard or screen-reader user would have to find the keys again.
function enableKeys(enabled) {
  for (const b of document.querySelectorAll(".keys button")) {
    b.setAttribute("aria-disabled", enabled ? "false" : "true");
  }
}

function usable(button) {
  return button.getAttribute("aria-disabled") !== "true";
}

function showStars(n) {
  put("stars", "*".repeat(Math.min(n, 32)));
  put("count", n === 0 ? "" : n === 1 ? "1 key" : n + " keys");
}

// A refusal speaks of the session (or the pad) as it was when the key was
// pressed: once that changes it is no longer true, and left on the page it
// would contradict the prompt beside it.
function forgetRefusal(next) {
  if (next !== session) put("refused", "");
}

function showState(s) {
  forgetRefusal(s.session);
  session = s.session;
  put("prompt", prompts[s.session] || s.session);
  put("opened", s.command ? "opened by " + (commands[s.command] || s.command) : "no session");
  showStars(s.stars);
  countdown(s.msLeft);
  const hosts = s.hosts === null ? "" : s.hosts === 1 ? "1 host" : s.hosts + " hosts";
  put("link", [hosts, s.exchanges + " done"].filter(Boolean).join(", "));
  put("scenario", s.step !== undefined ? "step " + s.step + ", line " + s.line : "");
  enableKeys(s.session !== "none");
}

// The stream has ended or failed: the pad (or its simulator) is gone until
// a stream brings its state again.
function showGone() {
  if (session === "gone") return;
  forgetRefusal("gone");
  session = "gone";
  flushHeld();
  put("prompt", "The pad is gone");
  put("opened", "no session");
  showStars(0);
  countdown(null);
  put("link", "looking for it again");
  put("scenario", "");
  enableKeys(false);
}

function logLine(text) {
  const log = $("log");
  const item = document.createElement("li");
  item.textContent = text;
  log.append(item);
  while (log.children.length > 50) log.firstChild.remove();
  log.scrollTop = log.scrollHeight;
}

// The host writes commands, and the events name its bytes as the trace
// does, with a star for every byte that could be a key: ESC I comes as
// "ESC *", 0x82 and 0x83 as "*", ESC E 0x81 as "ESC * *". To a person a
// star is a key, so the log gives each command its name instead. 0x82
// (open) and 0x83 (close) look alike: with a session open it is the close.
// An ESC that ends a burst is held until the next burst, since the rest of
// its command may come in it, whatever events come between (the pad too
// holds an ESC until it knows what follows).
let heldEsc = false;

function received(text) {
  const names = (heldEsc ? ["ESC"] : []).concat(text.split(" "));
  heldEsc = false;
  let open = session === "entry" || session === "keys";
  const words = [];
  for (let i = 0; i < names.length; ) {
    if (names[i] === "ESC" && i + 1 === names.length) {
      heldEsc = true;
      break;
    }
    if (names[i] === "ESC" && names[i + 1] === "*") {
      const second = names[i + 2] === "*";
      words.push(commands[second ? "open2" : "entry"]);
      i += second ? 3 : 2;
      open = true;
    } else if (names[i] === "*") {
      words.push(open ? "close command" : commands.open1);
      open = !open;
      i += 1;
    } else {
      words.push(names[i]);
      i += 1;
    }
  }
  if (words.length > 0) logLine("recv " + words.join(", "));
}

function flushHeld() {
  if (!heldEsc) return;
  heldEsc = false;
  logLine("recv ESC");
}

// What each button types: Clear is Backspace, Enter is CR.
const typed = {clear: "\b", enter: "\r"};

async function press(key) {
  // Emptied first, so that the same refusal twice is announced twice.
  put("refused", "");
  try {
    const answer = await fetch("./api/v1/keys", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({keys: typed[key] || key}),
    });
    if (!answer.ok) {
      const why = await answer.json().catch(() => ({}));
      put("refused", why.error || "refused (" + answer.status + ")");
    }
  } catch (e) {
    put("refused", "the pad cannot be reached");
  }
}

function flash(button) {
  button.classList.add("pressed");
  setTimeout(() => button.classList.remove("pressed"), 120);
}

for (const button of document.querySelectorAll(".keys button")) {
  // A click, or Enter or Space on the focused key, on a key that cannot be
  // used is nothing: the browser no longer stops it as it would a disabled one.
  button.addEventListener("click", () => {
    if (usable(button)) press(button.dataset.key);
  });
}

document.addEventListener("keydown", (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  // Enter on a focused key is that key: the button's own activation.
  if (e.key === "Enter" && e.target instanceof Element && e.target.closest("button")) return;
  let button = null;
  if (/^[0-9]$/.test(e.key)) button = document.querySelector('[data-key="' + e.key + '"]');
  else if (e.key === "Backspace" || e.key === "Delete") button = $("clear");
  else if (e.key === "Enter") button = $("enter");
  if (button === null) return;
  e.preventDefault();
  // A key held down is one press, as on a pad.
  if (e.repeat) return;
  // With no session (or no pad) the pad's answer says so, and it is shown.
  if (usable(button)) flash(button);
  press(button.dataset.key);
});

// The server serves the page at its root only when it takes no secret,
// and then only on loopback: the path, not the host the browser was given,
// says which. Every request of the page is relative to it, so that it
// carries the secret too.
$(location.pathname === "/" ? "open" : "secret").hidden = false;

// EventSource comes back by itself after a stream that ended or failed to
// connect; one that was refused outright (an HTTP error) is closed for
// good, and is opened anew here.
const kReopenMs = 3000;
let reopening = null;

function follow() {
  reopening = null;
  const events = new EventSource("./api/v1/events");
  events.onopen = () => logLine("following the pad");
  events.onerror = () => {
    showGone();
    if (events.readyState === EventSource.CLOSED && reopening === null) {
      reopening = setTimeout(follow, kReopenMs);
    }
  };
  events.onmessage = (m) => {
    const data = JSON.parse(m.data);
    if ("received" in data) {
      received(data.received);
      return;
    }
    if ("session" in data) showState(data);
    else if ("sent" in data) logLine("send " + data.sent);
  };
}

follow();
