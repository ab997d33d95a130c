// The pages' common test bench: headless Chromium (exit status 77 when no browser is at hand, so
// the test counts as skipped), the page served from memory under an address that never reaches a
// network (any other request is recorded and refused), the messages the page posts collected in
// window.__posted, and one named check at a time.
import { existsSync } from "node:fs";
import assert from "node:assert/strict";

export async function openBench({ html, pageUrl, postedAsJson = false, noOutsideRequests = false }) {
  const browserPath = process.env.QUIL_CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(browserPath)) {
    console.log(`skipped: no browser at ${browserPath}`);
    process.exit(77);
  }
  const { chromium } = await import("playwright-core");
  const browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
  const failures = [];

  async function check(name, body) {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.addInitScript((asJson) => {
      window.__posted = [];
      window.ipc = Object.freeze({ postMessage: (t) => window.__posted.push(asJson ? JSON.parse(t) : t) });
    }, postedAsJson);
    page.__outside = [];
    await page.route("**/*", (route) => {
      if (route.request().url() === pageUrl) return route.fulfill({ body: html, contentType: "text/html" });
      page.__outside.push(route.request().url());
      return route.abort();
    });
    await page.goto(pageUrl);
    try {
      await body(page);
      assert.deepEqual(errors, []);
      if (noOutsideRequests) assert.deepEqual(page.__outside, []);
      console.log(`ok: ${name}`);
    } catch (e) {
      failures.push(name);
      console.log(`FAILED: ${name}\n${e.stack || e}`);
    } finally {
      await page.close();
    }
  }

  async function finish() {
    await browser.close();
    if (failures.length) {
      console.log(`failed: ${failures.join(", ")}`);
      process.exit(1);
    }
  }

  return {
    check,
    finish,
    render: (page, state) => page.evaluate((s) => window.ql.render(s), state),
    posted: (page) => page.evaluate(() => window.__posted),
    shown: (page, sel) => page.$eval(sel, (e) => !e.hidden && e.offsetParent !== null),
    text: (page, sel) => page.$eval(sel, (e) => e.textContent),
  };
}
