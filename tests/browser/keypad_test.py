#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The keypad page of pinpad-sim --control in a real browser (headless
Chromium, driven by chromedriver through selenium) while pinpad-host runs
on the pad's line, as a person uses it: a whole PIN entry clicked on the
page while what a screen reader is told is watched, a key-by-key session
typed with the keyboard alone (Tab to a key and Enter, and Enter
elsewhere), the focus ring seen on screen, a focused key that keeps the
focus, dead, as the session ends and works in the next, and a simulator
that ends mid-session and then comes back on the same port; on loopback
it says it is open to anyone on the machine, and served on a wildcard
address it works under the secret of its URL.

usage: keypad_test.py PINPAD_SIM PINPAD_HOST SCREENSHOT
Exit status 0 when all holds, 1 when not, 77 when no browser is found
(CHROMIUM and CHROMEDRIVER name them where they are not on PATH)."""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import threading
import tty
import urllib.parse
import urllib.request

SKIP = 77
KEYS = '[data-key]'


class Failed(Exception):
    pass


def fail(why):
    raise Failed(why)


# Records, from now on, every change of text inside a live region (an
# element with aria-live, or a role that implies it), with the region's
# text after it.
WATCH_LIVE = """
window.spoken = [];
const live = (node) => {
  for (let e = node.nodeType === 1 ? node : node.parentElement; e; e = e.parentElement) {
    const said = e.getAttribute('aria-live');
    if (said !== null) return said === 'off' ? null : e;
    if (['status', 'alert', 'log', 'marquee'].includes(e.getAttribute('role'))) return e;
  }
  return null;
};
window.watcher = new MutationObserver((changes) => {
  for (const c of changes) {
    const region = live(c.target);
    if (region !== null) window.spoken.push(region.textContent);
  }
});
window.watcher.observe(document.body, {subtree: true, childList: true, characterData: true});
"""

# Counts, from now on, every key the page posts to the pad.
COUNT_POSTS = """
window.posted = 0;
const send = window.fetch;
window.fetch = (...args) => {
  if (String(args[0]).includes('/api/v1/keys')) window.posted++;
  return send(...args);
};
"""

# Records, from now on, each key the page shows pressed.
WATCH_FLASH = """
window.flashed = [];
new MutationObserver((changes) => {
  for (const c of changes) {
    if (c.target.classList.contains('pressed')) window.flashed.push(c.target.dataset.key);
  }
}).observe(document.getElementById('keys'), {subtree: true, attributes: true,
                                             attributeFilter: ['class']});
"""

# How many pixels within a few of a box (the page's CSS pixels, at SCALE)
# differ between two screenshots by a contrast of 3:1 or more (WCAG's for
# a focus indicator), the browser decoding both: run in a page of its own,
# since the keypad's forbids data: images.
RING_PIXELS = """
const [before, after, r, scale, done] = arguments;
const margin = 8;
const load = (b64) => new Promise((ok) => { const i = new Image(); i.onload = () => ok(i);
                                             i.src = 'data:image/png;base64,' + b64; });
const lum = (d, k) => { const c = [d[k], d[k + 1], d[k + 2]].map((v) => { v /= 255;
  return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; };
Promise.all([load(before), load(after)]).then(([a, b]) => {
  const x = Math.floor((r.left - margin) * scale), y = Math.floor((r.top - margin) * scale);
  const w = Math.ceil((r.width + 2 * margin) * scale), h = Math.ceil((r.height + 2 * margin) * scale);
  const pixels = (img) => { const c = document.createElement('canvas');
    c.width = img.width; c.height = img.height; const g = c.getContext('2d');
    g.drawImage(img, 0, 0); return g.getImageData(x, y, w, h).data; };
  const p = pixels(a), q = pixels(b);
  let n = 0;
  for (let k = 0; k < p.length; k += 4) {
    const l1 = lum(p, k), l2 = lum(q, k);
    if ((Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05) >= 3) n++;
  }
  done({changed: n, perimeter: 2 * (r.width + r.height) * scale * scale});
});
"""


def stream_fixture(page_dir):
    """A server of the page's files whose event stream is refused once
    (503), then sends the state with an id, a retry time and a keep-alive
    comment and ends, then, asked again, answers with the state at once and
    stays open, as a reworked control server may. The 503 waits for
    server.looked, so the page is seen before any answer. Returns the server and
    the Last-Event-ID of each request for the events (None where absent)."""
    asked = []
    state = json.dumps({"session": "entry", "command": "entry", "stars": 2, "msLeft": 50000,
                        "hosts": 1, "exchanges": 0})
    files = {"/": ("index.html", "text/html"), "/keypad.css": ("keypad.css", "text/css"),
             "/keypad.js": ("keypad.js", "text/javascript")}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, kind, body):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path in files:
                with open(os.path.join(page_dir, files[self.path][0]), "rb") as f:
                    return self.answer(200, files[self.path][1], f.read())
            if self.path != "/api/v1/events":
                return self.answer(404, "application/json", b'{"error":"no such path"}')
            asked.append(self.headers.get("Last-Event-ID"))
            n = len(asked)
            if n == 1:
                server.looked.wait(20)
                return self.answer(503, "application/json", b'{"error":"not yet"}')
            self.answer(200, "text/event-stream",
                        ("retry: 300\nid: %d\ndata: %s\n\n: keep-alive\n\n" % (n, state)).encode())
            self.wfile.flush()
            while n > 2 and not server.stopping.wait(0.3):
                self.wfile.write(b": keep-alive\n\n")
                self.wfile.flush()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.stopping = threading.Event()
    server.looked = threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, asked


class Sim:
    """A pinpad-sim --control on PORT (0: any free one) of ADDRESS."""

    def __init__(self, path, port, address="127.0.0.1"):
        self.process = subprocess.Popen(
            [path, "--control", "%s:%d" % (address, port), "--delay", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.device = self.process.stdout.readline().strip()
        self.url = self.process.stdout.readline().strip()
        if not self.device.startswith("/dev/") or not self.url.startswith("http://%s:" % address):
            self.stop()
            raise Failed("pinpad-sim printed %r and %r: %r" % (self.device, self.url,
                                                                self.process.stderr.read()))
        self.port = urllib.parse.urlsplit(self.url).port

    def stop(self, kill=False):
        if self.process.poll() is None:
            self.process.kill() if kill else self.process.terminate()
        self.process.wait(timeout=10)
        for f in (self.process.stdout, self.process.stderr):
            f.close()


def main():
    sim_path, host_path, screenshot = sys.argv[1:4]
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("keypad_test: no selenium", file=sys.stderr)
        return SKIP
    if not chromium or not driver:
        print("keypad_test: no chromium or chromedriver", file=sys.stderr)
        return SKIP

    profile = tempfile.mkdtemp(prefix="keypad-test-")
    sims = []
    browser = None
    hosts = []
    try:
        sims.append(Sim(sim_path, 0))
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-proxy-server", "--window-size=420,760",
                     "--force-device-scale-factor=1", "--user-data-dir=" + profile):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root without it
        browser = webdriver.Chrome(service=Service(executable_path=driver), options=options)
        wait = WebDriverWait(browser, 20)
        text = lambda id: browser.find_element(By.ID, id).text
        key = lambda k: browser.find_element(By.CSS_SELECTOR, '[data-key="%s"]' % k)
        keyboard = lambda *keys: ActionChains(browser).send_keys(*keys).perform()
        focused = lambda: browser.execute_script("return document.activeElement.dataset.key || null")

        # Who may type is told where the page opens, before its keys: seen
        # without scrolling, and read first by a screen reader, not after
        # the keys and the log of the line that grows below them.
        def seen_first(id):
            inside, before = browser.execute_script(
                "const e = document.getElementById(arguments[0]);"
                "return [e.getBoundingClientRect().bottom <= window.innerHeight,"
                " (e.compareDocumentPosition(document.getElementById('keys'))"
                "  & Node.DOCUMENT_POSITION_FOLLOWING) !== 0];", id)
            if not inside:
                fail("the page's %r is out of sight until scrolled to" % id)
            if not before:
                fail("the page's %r is read after its keys" % id)

        def host(*args):
            h = subprocess.Popen([host_path, "--port", sims[-1].device] + list(args),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            hosts.append(h)
            return h

        def ended(h, expected):
            out, err = h.communicate(timeout=15)
            if out != expected:
                fail("pinpad-host printed %r %r, not %r" % (out, err, expected))

        # A key that cannot be used says so with aria-disabled, and is never
        # disabled outright: that would take the focus from it.
        def all_keys(enabled):
            return all(b.is_enabled() and b.get_attribute("aria-disabled") == (
                "false" if enabled else "true") for b in browser.find_elements(By.CSS_SELECTOR, KEYS))

        # What a screen reader is told of the keys: each one there, focusable,
        # and disabled or not; and what the eye is: a dead key is faded.
        def ax_keys(disabled):
            faded = browser.execute_script(
                "return [...document.querySelectorAll(arguments[0])]"
                ".map((b) => getComputedStyle(b).opacity < 1)", KEYS)
            if faded != [disabled] * len(faded):
                fail("the keys, %s, are faded: %r" % ("dead" if disabled else "live", faded))
            tree = browser.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
            seen = {}
            for n in tree:
                if n.get("ignored") or n.get("role", {}).get("value") != "button":
                    continue
                props = {p["name"]: p["value"].get("value") for p in n.get("properties", [])}
                seen[n.get("name", {}).get("value")] = (bool(props.get("disabled")),
                                                        bool(props.get("focusable")))
            expected = {b.text: (disabled, True)
                        for b in browser.find_elements(By.CSS_SELECTOR, KEYS)}
            if seen != expected:
                fail("the accessibility tree shows the keys (disabled, focusable) as %r, not %r"
                     % (seen, expected))

        def tab_to(k):
            for _ in range(2 * len(browser.find_elements(By.CSS_SELECTOR, KEYS)) + 2):
                if focused() == k:
                    return
                keyboard(Keys.TAB)
            fail("Tab did not reach the key %s (the focus is on %r)" % (k, focused()))

        # Enter, Space and a click on a key that cannot be used: the page
        # posts nothing, so there is no refusal to show either.
        def dead_key(k, why):
            browser.execute_script("window.posted = 0")
            keyboard(Keys.ENTER)
            keyboard(" ")
            # Held down, it does not sink as a live key does.
            ActionChains(browser).click_and_hold(key(k)).perform()
            sunk = browser.execute_script("return getComputedStyle(arguments[0]).transform", key(k))
            ActionChains(browser).release().perform()
            if sunk != "none":
                fail("%s, the key %s held down moves by %r" % (why, k, sunk))
            posted = browser.execute_script("return window.posted")
            if posted or text("refused") != "" or focused() != k:
                fail("%s, the key %s posted %d keys, the page says %r and the focus is on %r"
                     % (why, k, posted, text("refused"), focused()))

        # The pad takes keys as if typed on it, the page aside.
        def type_on_pad(keys):
            request = urllib.request.Request(
                sims[-1].url.rstrip("/") + "/api/v1/keys", json.dumps({"keys": keys}).encode(),
                {"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=10) as answer:
                answer.read()

        # A whole PIN entry, clicked, while the live regions are watched:
        # over idle seconds the countdown runs and nothing is spoken; each
        # key is.
        browser.get(sims[0].url)
        wait.until(lambda b: "done" in text("link"))
        # On loopback, without a secret: said in words, where it is seen.
        warning = browser.find_element(By.ID, "open")
        if not warning.is_displayed() or "Open to anyone on this machine" not in warning.text:
            fail("on loopback the page says %r" % warning.text)
        if browser.find_element(By.ID, "secret").is_displayed():
            fail("on loopback the page says it is served under a secret")
        seen_first("open")
        browser.execute_script(COUNT_POSTS + WATCH_FLASH)
        if not all_keys(False):
            fail("the keys are live with no session")
        ax_keys(True)
        h = host()
        wait.until(lambda b: text("prompt") == "Enter PIN")
        if text("opened") != "opened by entry command":
            fail("the display says %r" % text("opened"))
        ax_keys(False)
        browser.execute_script(WATCH_LIVE)
        for k in "1234":
            key(k).click()
        wait.until(lambda b: text("stars") == "****")
        spoken = browser.execute_script("return window.spoken")
        if not any("Enter PIN" in s and "4 keys" in s for s in spoken) or any(
                re.search(r"[0-9]+ s\b", s) for s in spoken):
            fail("for four keys the live regions said %r" % spoken)
        first = text("seconds")
        if not re.fullmatch(r"[1-6]?[0-9] s", first):
            fail("the countdown shows %r" % first)
        browser.save_screenshot(screenshot)
        browser.execute_script("window.spoken = []")
        wait.until(lambda b: text("seconds") != first)
        time.sleep(2.5)
        if text("seconds") == first or browser.execute_script("return window.spoken"):
            fail("idle, the countdown went %r to %r and the live regions said %r"
                 % (first, text("seconds"), browser.execute_script("return window.spoken")))
        browser.find_element(By.ID, "enter").click()
        ended(h, "PIN entered: 4 characters ****\n")
        wait.until(lambda b: text("prompt") == "Waiting for the host")
        if text("stars") != "" or text("seconds") != "" or not all_keys(False):
            fail("after the entry the display shows %r %r" % (text("stars"), text("seconds")))

        # A key typed with no session: the pad's refusal is spoken.
        browser.execute_script("window.spoken = []")
        keyboard("7")
        wait.until(lambda b: "no session is open" in text("refused"))
        if browser.execute_script("return window.flashed"):
            fail("with no session the key 7 was shown pressed")
        if not any("no session is open" in s for s in browser.execute_script("return window.spoken")):
            fail("the refusal %r was not in a live region" % text("refused"))

        # A key-by-key session with the keyboard alone: Tab to 5, Enter is
        # 5; Enter with the focus on no key is Enter. A host taking the line
        # changes the state but not what is said: only the new prompt is.
        browser.execute_script("window.spoken = []")
        h = host("keys", "--open", "2")
        wait.until(lambda b: text("prompt") == "Press keys" and all_keys(True))
        # A region emptied says nothing (its refusal forgotten): what is said
        # is every text left in one.
        spoken = [s for s in browser.execute_script("return window.spoken") if s.strip()]
        if not spoken or any("Press keys" not in s for s in spoken):
            fail("as the host opened the session the live regions said %r" % spoken)
        # The refusal spoke of no session: with one open it would be false.
        if text("refused") != "":
            fail("with the session open the page still says %r" % text("refused"))
        before = browser.get_screenshot_as_base64()
        for _ in range(len(browser.find_elements(By.CSS_SELECTOR, KEYS))):
            if focused() == "5":
                break
            keyboard(Keys.TAB)
        if focused() != "5":
            fail("Tab did not reach the key 5 (the focus is on %r)" % focused())
        after = browser.get_screenshot_as_base64()
        box = browser.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return [{left: r.left, top: r.top, width: r.width, height: r.height},"
            "        window.devicePixelRatio]", key("5"))
        pad = browser.current_window_handle
        browser.switch_to.new_window("tab")
        ring = browser.execute_async_script(RING_PIXELS, before, after, *box)
        browser.close()
        browser.switch_to.window(pad)
        # WCAG's least is a ring 2 px thick, the browser's own, found faint
        # on these keys: the page's is at least 3.
        if ring["changed"] < 3 * ring["perimeter"]:
            fail("the focus ring of the key 5 changes %d pixels by 3:1, less than three times "
                 "its perimeter %d" % (ring["changed"], ring["perimeter"]))
        print("keypad_test: the focus ring changes %d pixels by 3:1 around a key of perimeter %d"
              % (ring["changed"], ring["perimeter"]))
        keyboard(Keys.ENTER)
        wait.until(lambda b: text("stars") == "*")
        keyboard(" ")
        wait.until(lambda b: text("stars") == "**")
        if h.poll() is not None:
            fail("Enter on the key 5 ended the session: %r" % (h.communicate(),))
        browser.find_element(By.CSS_SELECTOR, ".note:not([id])").click()
        if focused() is not None:
            fail("the focus stayed on the key %r" % focused())
        # Backspace is Clear; a key held down (its keydown repeated) is one key.
        keyboard(Keys.BACKSPACE)
        wait.until(lambda b: text("stars") == "")
        browser.execute_script("window.flashed = []")
        for repeat in (False, True, True):
            browser.execute_cdp_cmd("Input.dispatchKeyEvent", {
                "type": "keyDown", "key": "6", "code": "Digit6", "text": "6",
                "windowsVirtualKeyCode": 54, "autoRepeat": repeat})
        browser.execute_cdp_cmd("Input.dispatchKeyEvent", {
            "type": "keyUp", "key": "6", "code": "Digit6", "windowsVirtualKeyCode": 54})
        wait.until(lambda b: text("stars") != "")
        if browser.execute_script("return window.flashed") != ["6"]:
            fail("typed once in a session, the keys shown pressed were %r"
                 % browser.execute_script("return window.flashed"))
        keyboard(Keys.ENTER)
        ended(h, "* * BS * CR\n")

        # The focused key as the session ends: dead but still focused, and it
        # works from there in the next session.
        h = host("keys", "--open", "2")
        wait.until(lambda b: text("prompt") == "Press keys" and all_keys(True))
        tab_to("5")
        keyboard(Keys.ENTER)
        wait.until(lambda b: text("stars") == "*")
        type_on_pad("\r")
        ended(h, "* CR\n")
        wait.until(lambda b: text("prompt") == "Waiting for the host" and all_keys(False))
        ax_keys(True)
        dead_key("5", "with the session ended")
        h = host("keys", "--open", "2")
        wait.until(lambda b: text("prompt") == "Press keys" and all_keys(True))
        if focused() != "5":
            fail("as the next session opened the focus is on %r" % focused())
        keyboard(Keys.ENTER)
        wait.until(lambda b: text("stars") == "*")
        keyboard(" ")
        wait.until(lambda b: text("stars") == "**")
        type_on_pad("\r")
        ended(h, "* * CR\n")

        # What the page showed of the line: the host's commands by name, the
        # pad's keys as stars, never a digit.
        log = text("log").splitlines()
        for line in ("recv entry command", "recv open command 2", "recv close command"):
            if line not in log:
                fail("the log has no %r: %r" % (line, log))
        if any(l.startswith("recv") and "*" in l for l in log) or re.search(
                r"[0-9]", re.sub(r"open command [12]", "", " ".join(log))):
            fail("the page's log shows %r" % log)
        page = re.sub(r"<button[^>]*>[^<]*</button>", "", browser.page_source)
        for keys in ("1234", ">5<", ">6<", ">7<"):
            if keys in page:
                fail("the page holds %r" % keys)

        # The simulator ends mid-entry: the page says the pad is gone and its
        # keys go dead, and it comes back when a simulator is there again.
        # The key focused then keeps the focus, dead, and works once a
        # session is open again.
        h = host()
        wait.until(lambda b: text("prompt") == "Enter PIN" and all_keys(True))
        tab_to("3")
        port = sims[0].port
        sims[0].stop(kill=True)
        wait.until(lambda b: text("prompt") == "The pad is gone")
        if not all_keys(False) or text("seconds") != "" or text("stars") != "":
            fail("with the pad gone the keys are %s and the display shows %r %r" % (
                "live" if not all_keys(False) else "dead", text("seconds"), text("stars")))
        ax_keys(True)
        dead_key("3", "with the pad gone")
        # A key typed meanwhile is refused for want of the pad, and that is
        # no longer so once the pad is back.
        keyboard("3")
        wait.until(lambda b: "cannot be reached" in text("refused"))
        for attempt in range(20):
            try:
                sims.append(Sim(sim_path, port))
                break
            except Failed:
                if attempt == 19:
                    raise
                time.sleep(0.5)  # the port is not free yet
        wait.until(lambda b: text("prompt") == "Waiting for the host" and "done" in text("link"))
        if text("refused") != "":
            fail("with the pad back the page still says %r" % text("refused"))

        # A host whose entry command comes in two reads, as a slow serial
        # line may bring it: ESC alone, then I. It is one command; the close
        # command that follows is a close, not an open.
        line = os.open(sims[-1].device, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(line)
            os.write(line, b"\x1b")
            wait.until(lambda b: text("link").startswith("1 host"))
            time.sleep(0.3)  # the pad reads ESC alone (were both read at once, still one command)
            # A second opener of the line: a state event between ESC and I.
            other = os.open(sims[-1].device, os.O_RDWR | os.O_NOCTTY)
            try:
                wait.until(lambda b: text("link").startswith("2 hosts"))
            finally:
                os.close(other)
            os.write(line, b"I")
            wait.until(lambda b: text("prompt") == "Enter PIN")
            os.write(line, b"\x83")
            wait.until(lambda b: text("prompt") == "Waiting for the host")
        finally:
            os.close(line)
        recv = [l for l in text("log").splitlines() if l.startswith("recv")]
        if recv[-2:] != ["recv entry command", "recv close command"]:
            fail("for ESC and I apart the log shows %r" % recv)
        h = host()
        wait.until(lambda b: text("prompt") == "Enter PIN" and all_keys(True))
        if focused() != "3":
            fail("with the pad back and a session open the focus is on %r" % focused())
        keyboard(Keys.ENTER)
        wait.until(lambda b: text("stars") == "*")
        for k in ("8", "enter"):
            key(k).click()
        ended(h, "PIN entered: 2 characters **\n")

        # Served on a wildcard address, under the secret of its URL: the
        # page, its files, its events and its keys all carry it. Reached on
        # 127.0.0.1, which the wildcard takes, so that the browser's own
        # rules for 0.0.0.0 are no matter.
        sims.append(Sim(sim_path, 0, "0.0.0.0"))
        secret_url = sims[-1].url.replace("0.0.0.0", "127.0.0.1", 1)
        if urllib.parse.urlsplit(secret_url).path.count("/") != 2:
            fail("on 0.0.0.0 the URL is %r, with no secret" % sims[-1].url)
        browser.get(secret_url)
        wait.until(lambda b: "done" in text("link"))
        if browser.find_element(By.ID, "open").is_displayed() or "secret" not in text("secret"):
            fail("under a secret the page says %r and %r" % (text("open"), text("secret")))
        seen_first("secret")
        h = host()
        wait.until(lambda b: text("prompt") == "Enter PIN" and all_keys(True))
        for k in ("4", "2", "enter"):
            key(k).click()
        ended(h, "PIN entered: 2 characters **\n")
        wait.until(lambda b: text("prompt") == "Waiting for the host")
        if text("refused") != "":
            fail("under a secret the page says %r" % text("refused"))

        # A stream refused outright is opened anew; one that ends comes back
        # by itself, with the last event's id, and keep-alive comments are
        # nothing to the page.
        fixture, asked = stream_fixture(os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pinpad-sim", "keypad"))
        try:
            browser.get("http://127.0.0.1:%d/" % fixture.server_address[1])
            # Before the pad is heard from, no key may look live.
            wait.until(lambda b: len(asked) == 1)
            if text("prompt") != "Waiting for the host" or not all_keys(False):
                fail("before any answer from the pad the keys are not all dead")
            ax_keys(True)
            fixture.looked.set()
            wait.until(lambda b: len(asked) >= 3 and text("prompt") == "Enter PIN")
            time.sleep(1)
            if text("prompt") != "Enter PIN" or text("stars") != "**" or not all_keys(True):
                fail("on the stream that stays open the display shows %r %r" % (
                    text("prompt"), text("stars")))
            if asked[:3] != [None, None, "2"]:
                fail("the page asked for the events with Last-Event-ID %r" % asked)
        finally:
            fixture.stopping.set()
            fixture.looked.set()
            fixture.shutdown()
            fixture.server_close()

        print("keypad_test: all held; screenshot in " + screenshot)
        return 0
    except Failed as e:
        print("keypad_test: " + str(e), file=sys.stderr)
        return 1
    finally:
        if browser is not None:
            browser.quit()
        for h in hosts:
            if h.poll() is None:
                h.kill()
            h.communicate()
        for sim in sims:
            sim.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
