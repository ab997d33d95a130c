// Loads the setup page in headless Chromium, feeds it states as the app does and checks what it
// shows and posts. Exit status 77 when no browser is at hand, so the test counts as skipped.
//
//   node check_setup_page.js PAGE.html
import { readFileSync } from "node:fs";
import assert from "node:assert/strict";
import { openBench } from "./harness.js";


const html = readFileSync(process.argv[2], "utf8");
const pageUrl = "http://setup-page.invalid/";
const steps = (a, b, c) => [
  { label: "Install the Quillon Dudo files", state: a },
  { label: "Store the operator key", state: b },
  { label: "Start the background service", state: c },
];
const base = {
  phase: "ask", system: null, notice: null, steps: steps("todo", "todo", "todo"), waiting: false,
  elapsed: 0, lastLine: "", failure: null, logTail: "", logPath: "/home/a/.local/state/Quillon Dudo/setup.log",
};

const { check, finish, render, posted, shown, text } = await openBench({
  html, pageUrl, postedAsJson: true,
});
const visibleSections = (page) =>
  page.$$eval("section", (all) => all.filter((s) => !s.hidden).map((s) => s.id));

await check("ready on load, title, key field focused, Install does nothing before a state", async (page) => {
  assert.deepEqual(await posted(page), [{ type: "ready" }]);
  assert.equal(await page.title(), "Quillon Dudo Setup");
  assert.equal(await page.evaluate(() => document.activeElement.id), "key");
  await page.click("#install");
  assert.deepEqual(await posted(page), [{ type: "ready" }]);
});

await check("ask: texts, show/hide, one post per press, notice as text", async (page) => {
  await render(page, base);
  assert.deepEqual(await visibleSections(page), ["ask"]);
  assert.equal(await text(page, "#ask h1"), "Install Quillon Dudo");
  assert.equal(await page.getAttribute("#key", "type"), "password");
  assert.equal(await page.getAttribute("#key", "placeholder"), "quil-key-…");
  assert.equal(await shown(page, "#ask-notice"), false);
  await page.click("#show");
  assert.equal(await page.getAttribute("#key", "type"), "text");
  assert.equal(await text(page, "#show"), "Hide");
  await page.fill("#key", "  quil-key-typed <as is> ");
  await page.click("#install");
  await page.press("#key", "Enter");
  await page.click("#install", { force: true });
  assert.deepEqual((await posted(page)).slice(1), [{ type: "install", key: "  quil-key-typed <as is> " }]);
  assert.equal(await page.$eval("#install", (b) => b.disabled), true);
  const evil = '<img src=x onerror="window.__posted.push(1)">Try again.';
  await render(page, { ...base, notice: evil });
  assert.equal(await text(page, "#ask-notice"), evil);
  assert.equal(await page.$$eval("#ask-notice *", (n) => n.length), 0);
  assert.equal(await page.$eval("#install", (b) => b.disabled), false);  // a new ask state clears the guard
  await page.press("#key", "Enter");
  assert.equal((await posted(page)).length, 3);
});

await check("installing: marks per step, waiting hint, last line, elapsed", async (page) => {
  await render(page, { ...base, phase: "installing", waiting: true, elapsed: 0 });
  assert.deepEqual(await visibleSections(page), ["installing"]);
  assert.equal(await text(page, "#installing h1"), "Installing Quillon Dudo…");
  assert.equal(await shown(page, "#waiting"), true);
  assert.equal(await text(page, "#waiting"), "Waiting for your approval in the system prompt…");
  assert.equal(await text(page, "#elapsed"), "");
  await render(page, {
    ...base, phase: "installing", steps: steps("done", "failed", "running"), elapsed: 7,
    lastLine: "</div><b>installer</b> output", notice: "Please wait: the installation is finishing.",
  });
  const marks = await page.$$eval("#steps li", (li) =>
    li.map((l) => [l.dataset.state, l.querySelector(".mark").textContent, l.querySelector("span:not(.mark)").textContent]));
  assert.deepEqual(marks, [
    ["done", "✓", "Install the Quillon Dudo files"],
    ["failed", "!", "Store the operator key"],
    ["running", "", "Start the background service"],
  ]);
  assert.equal(await page.$eval("#steps .running", (m) => getComputedStyle(m).animationDuration), "0.8s");
  assert.equal(await shown(page, "#waiting"), false);
  assert.equal(await text(page, "#lastline"), "</div><b>installer</b> output");
  assert.equal(await text(page, "#elapsed"), "7 s");
  assert.equal(await text(page, "#installing-notice"), "Please wait: the installation is finishing.");
});

await check("back in ask after the password prompt, the key field has the keyboard", async (page) => {
  await render(page, base);
  await page.click("#install");  // the pressed button is disabled: the focus leaves it
  await render(page, { ...base, phase: "installing", waiting: true });
  assert.notEqual(await page.evaluate(() => document.activeElement.id), "key");
  await render(page, { ...base, notice: "Cancelled at the password prompt. Nothing was changed; press Install to try again." });
  assert.equal(await page.evaluate(() => document.activeElement.id), "key");
  // A render of the same phase leaves the focus where the person put it.
  await page.focus("#show");
  await render(page, { ...base, notice: "again" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "show");
});

await check("done: texts and buttons", async (page) => {
  await render(page, { ...base, phase: "done" });
  assert.deepEqual(await visibleSections(page), ["done"]);
  assert.equal(await text(page, "#done h1"), "Quillon Dudo is installed and running in the background.");
  await page.click("#open");
  await page.click("#done-close");
  assert.deepEqual((await posted(page)).slice(1), [{ type: "open" }, { type: "close" }]);
  assert.equal(await text(page, "#open"), "Open Quillon Dudo");
  // Without the tray app installed the page says so and offers nothing to open.
  const hiddenOf = (id) => page.$eval(id, (e) => e.hidden);
  assert.deepEqual([await hiddenOf("#done-app"), await hiddenOf("#done-noapp"), await hiddenOf("#open")],
    [false, true, false]);
  await render(page, { ...base, phase: "done", app: false });
  assert.deepEqual([await hiddenOf("#done-app"), await hiddenOf("#done-noapp"), await hiddenOf("#open")],
    [true, false, true]);
  assert.match(await text(page, "#done-noapp"), /^The tray app was not installed with it, so there is nothing to open/);
});

await check("unsupported: both systems named", async (page) => {
  await render(page, { ...base, phase: "unsupported",
    system: { have: "Ubuntu 22.04.3 LTS", needs: "Debian 12 (bookworm)" } });
  assert.deepEqual(await visibleSections(page), ["unsupported"]);
  assert.equal(await text(page, "#system"),
    "This computer runs Ubuntu 22.04.3 LTS. Quillon Dudo is built for Debian 12 (bookworm): its packages need that system's libraries.");
  assert.equal(await text(page, "#needs"), "Debian 12 (bookworm)");
  await page.click("#unsupported-close");
  assert.deepEqual((await posted(page)).slice(1), [{ type: "close" }]);
});

// The page was first written for another system; what a person reads here must be true on this
// one: no word of the Mac's desktop, its settings or its installer in any phase.
await check("every phase speaks of this system only", async (page) => {
  const foreign = /\b(Mac|macOS|Finder|Dock|Spotlight|launchd|Keychain|Apple|Intel)\b|menu bar|Applications folder|disk image|System Settings|uninstaller/;
  const texts = [];
  for (const phase of ["ask", "installing", "done", "unsupported", "failed"]) {
    await render(page, {
      ...base, phase, system: phase === "unsupported" ? { have: "Fedora Linux 40", needs: "Debian 12 (bookworm)" } : null,
      steps: steps("done", "running", "todo"), waiting: true, elapsed: 3, failure: "x",
    });
    texts.push(await page.evaluate(() => document.body.innerText));
  }
  texts.push(await page.title());
  for (const t of texts) assert.equal(t.match(foreign), null, t);
  assert.match(texts[0], /The system will ask for the password of an administrator account\./);
  // Removal as this system has it, also where there is no sudo.
  assert.match(texts[2], /software manager, or as root with apt-get remove quillon-dudo/);
  assert.equal(texts[2].match(/sudo/), null);
});

await check("failed: failure, log tail, help with the log path", async (page) => {
  await render(page, { ...base, phase: "failed", failure: "install package failed (exit 7).", logTail: "a\n<b>b</b>" });
  assert.deepEqual(await visibleSections(page), ["failed"]);
  assert.equal(await text(page, "#failure"), "install package failed (exit 7).");
  assert.equal(await text(page, "#logtail"), "a\n<b>b</b>");
  assert.equal(await text(page, "#failed-help"),
    "Nothing needs cleaning up; press Try again once the problem is resolved. If it keeps failing, send the log (/home/a/.local/state/Quillon Dudo/setup.log) to Quillon.");
  // A long log opens at its end, where the failing line is, and wraps between words.
  const long = Array.from({ length: 40 }, (_, i) => `[2026-03-01T09:15:${String(i).padStart(2, "0")}Z] step ${i} is running fine`).join("\n");
  await render(page, { ...base, phase: "failed", failure: "x", logTail: long + "\ninstall package FAILED, exit 7" });
  const box = await page.$eval("#logtail", (el) => ({
    bottom: el.scrollTop + el.clientHeight >= el.scrollHeight - 1, scrolls: el.scrollHeight > el.clientHeight,
    wrap: getComputedStyle(el).overflowWrap, wordBreak: getComputedStyle(el).wordBreak,
  }));
  assert.deepEqual(box, { bottom: true, scrolls: true, wrap: "anywhere", wordBreak: "normal" });
  await render(page, { ...base, phase: "failed", failure: "x", logTail: "" });
  assert.equal(await text(page, "#logtail"), "(log not readable)");
  await page.click("#retry");
  await page.click("#failed-close");
  assert.deepEqual((await posted(page)).slice(1), [{ type: "retry" }, { type: "close" }]);
});

await check("nothing loads from outside the document", async (page) => {
  const fetched = await page.evaluate(() =>
    fetch("http://127.0.0.1:9/x").then(() => "fetched", () => "refused"));
  assert.equal(fetched, "refused");
  await page.evaluate(() => { const i = document.createElement("img"); i.src = "http://127.0.0.1:9/i.png"; document.body.appendChild(i); });
  await page.waitForTimeout(100);
  assert.deepEqual(page.__outside, []);
});

await finish();
