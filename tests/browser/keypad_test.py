#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The keypad page of pinpad-sim --control in a real browser (headless
Chromium, driven by chromedriver through selenium) while pinpad-host runs
on the pad's line: a whole PIN entry clicked on the page, and a key-by-key
session typed on the page with the computer's keyboard.

usage: keypad_test.py PINPAD_SIM PINPAD_HOST SCREENSHOT
Exit status 0 when all holds, 1 when not, 77 when no browser is found
(CHROMIUM and CHROMEDRIVER name them where they are not on PATH)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def fail(why):
    print("keypad_test: " + why, file=sys.stderr)
    sys.exit(1)


def main():
    sim_path, host_path, screenshot = sys.argv[1:4]
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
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
    sim = subprocess.Popen([sim_path, "--control", "127.0.0.1:0", "--delay", "0"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    browser = None
    hosts = []
    try:
        device = sim.stdout.readline().strip()
        url = sim.stdout.readline().strip()
        if not device.startswith("/dev/") or not url.startswith("http://127.0.0.1:"):
            fail("pinpad-sim printed %r and %r" % (device, url))

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-proxy-server", "--window-size=420,760", "--user-data-dir=" + profile):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root without it
        browser = webdriver.Chrome(service=Service(executable_path=driver), options=options)
        wait = WebDriverWait(browser, 15)
        text = lambda id: browser.find_element(By.ID, id).text

        # A whole PIN entry, clicked.
        browser.get(url)
        wait.until(lambda b: "done" in text("link"))
        host = subprocess.Popen([host_path, "--port", device], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        hosts.append(host)
        wait.until(lambda b: text("prompt") == "Enter PIN")
        if text("opened") != "host opened entry":
            fail("the display says %r" % text("opened"))
        for key in "1234":
            browser.find_element(By.CSS_SELECTOR, '[data-key="%s"]' % key).click()
        wait.until(lambda b: text("stars") == "****")
        seconds = text("seconds")
        if not re.fullmatch(r"[1-6]?[0-9] s", seconds):
            fail("the countdown shows %r" % seconds)
        browser.save_screenshot(screenshot)
        browser.find_element(By.ID, "enter").click()
        out, err = host.communicate(timeout=15)
        if out != "PIN entered: 4 characters ****\n":
            fail("pinpad-host printed %r %r" % (out, err))
        wait.until(lambda b: text("prompt") == "Waiting for the host")
        if text("stars") != "" or text("seconds") != "":
            fail("after the entry the display shows %r %r" % (text("stars"), text("seconds")))

        # A key-by-key session, typed on the computer's keyboard.
        host = subprocess.Popen([host_path, "--port", device, "keys", "--open", "2"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        hosts.append(host)
        wait.until(lambda b: text("prompt") == "Press keys")
        body = browser.find_element(By.TAG_NAME, "body")
        body.send_keys("5")
        wait.until(lambda b: text("stars") == "*")
        body.send_keys("6")
        wait.until(lambda b: text("stars") == "**")
        body.send_keys(Keys.ENTER)
        out, err = host.communicate(timeout=15)
        if out != "* * CR\n":
            fail("pinpad-host printed %r %r" % (out, err))

        # What the page showed of the line is names and stars only.
        log = text("log")
        if "recv ESC *" not in log or re.search(r"[0-9]", log):
            fail("the page's log shows %r" % log)
        page = browser.page_source
        for keys in ("1234", ">5<", ">6<"):
            if keys in re.sub(r"<button[^>]*>[^<]*</button>", "", page):
                fail("the page holds %r" % keys)
        print("keypad_test: both sessions right; screenshot in " + screenshot)
        return 0
    finally:
        if browser is not None:
            browser.quit()
        for host in hosts:
            if host.poll() is None:
                host.kill()
                host.wait()
        sim.terminate()
        sim.wait(timeout=10)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
