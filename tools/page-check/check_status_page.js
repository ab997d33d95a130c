// Loads the app window's status page in headless Chromium, feeds it page states as the app does
// and checks what each view shows and which messages the controls post. Exit status 77 when no
// browser is at hand, so the test counts as skipped.
//
//   node check_status_page.js PAGE.html                 the views, lists, examples and controls
//   node check_status_page.js PAGE.html --live FILE     FILE holds {"live": state, "stale": state}
//                                                       made by the app's code from a running
//                                                       node: the curl example shown for "live"
//                                                       is run and must be answered
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";
import { openBench } from "./harness.js";


const html = readFileSync(process.argv[2], "utf8");
const liveFile = process.argv[3] === "--live" ? process.argv[4] : null;
const pageUrl = "http://status-page.invalid/";

const base = {
  tone: "ok", title: "Serving", activity: "Serving m1 on cpu", hint: "", progress: null, running: true,
  canStart: false, canStop: true, canReset: true, canSetup: true, setup: false, stopLabel: "Stop",
  note: "A stop is clean: nothing in progress is lost.", pending: null, pendingText: null, notice: null,
  facts: { completed: 12, failed: 1, model: "m1", runsOn: "cpu", environment: "production", registered: "09:05",
    version: "0.7.5", device: "dev-1", localApi: "http://127.0.0.1:8080", localApiAuth: false, taskType: "chat",
    maxInputTokens: null, parallel: "running 1 of 2", taskSlots: 2 },
  tasks: { cap: 0, canSet: true }, aside: { level: 0, canSet: true, lines: "" },
  app: { version: "0.7.5", os: "linux" },
  update: { auto: null, summary: "No check yet; the first one runs within a day.", warn: false, canToggle: true, canCheck: true },
  recent: [],
};
const withFacts = (facts, more = {}) => ({ ...base, ...more, facts: { ...base.facts, ...facts } });

const { check, finish, render, posted, shown, text } = await openBench({
  html, pageUrl, noOutsideRequests: true,
});
const color = (page, sel) => page.$eval(sel, (e) => getComputedStyle(e).color);
const background = (page, sel) => page.$eval(sel, (e) => getComputedStyle(e).backgroundColor);
const openView = (page, v) => page.evaluate((v) => window.ql.openView(v), v);
const example = async (page, name) => {
  await page.click(`#example-tabs button[data-example="${name}"]`);
  return text(page, "#example");
};

if (!liveFile) {
  await check("before a state: reading, the main button waits, ready is posted", async (page) => {
    assert.deepEqual(await posted(page), ["ready"]);
    assert.equal(await text(page, "#title"), "Reading status…");
    assert.equal(await text(page, "#main"), "…");
    assert.equal(await page.$eval("#main", (b) => b.disabled), true);
    await page.click("#main", { force: true });
    assert.deepEqual(await posted(page), ["ready"]);
    assert.equal(await shown(page, ".brand"), false); // inside the app the window carries the name
  });

  await check("status view: title, activity, badge, bar, hint, note, facts", async (page) => {
    await render(page, base);
    assert.equal(await text(page, "#title"), "Serving");
    assert.equal(await text(page, "#activity"), "Serving m1 on cpu");
    assert.equal(await color(page, "#title"), "rgb(0, 168, 84)"); // ok, light
    assert.equal(await shown(page, "#env"), false); // production
    assert.equal(await shown(page, "#bar"), false); // progress null
    assert.equal(await shown(page, "#hint"), false);
    assert.equal(await text(page, "#main"), "Stop");
    assert.equal(await text(page, "#note"), "A stop is clean: nothing in progress is lost.");
    assert.equal(await text(page, "#completed"), "12");
    assert.equal(await text(page, "#failed"), "1");
    assert.equal(await text(page, "#f-registered"), "09:05");
    assert.equal(await text(page, "#f-parallel"), "running 1 of 2");
    assert.equal(await text(page, "#recent"), "Nothing yet.");

    await render(page, withFacts({ environment: "staging", model: "", runsOn: "", registered: "", device: "", localApi: "", parallel: "" },
      { progress: 0, hint: "Plug in the power.", tone: "warn", stopLabel: "Stop (finishes 2 tasks)" }));
    assert.equal(await text(page, "#env"), "staging");
    assert.equal(await shown(page, "#env"), true);
    assert.equal(await shown(page, "#bar"), true);
    assert.equal(await page.$eval("#bar-fill", (e) => e.style.width), "0%");
    assert.equal(await text(page, "#hint"), "Plug in the power.");
    assert.equal(await background(page, "#hint"), "rgb(253, 241, 224)"); // warn background
    assert.equal(await text(page, "#f-model"), "–");
    assert.equal(await text(page, "#f-registered"), "not yet");
    assert.equal(await text(page, "#f-api"), "off"); // running, no address
    assert.equal(await shown(page, "#f-parallel"), false);
    await render(page, withFacts({ localApi: "" }, { running: false, canStart: true, canStop: false, progress: 42 }));
    assert.equal(await text(page, "#f-api"), "–");
    assert.equal(await text(page, "#main"), "Start");
    assert.equal(await page.$eval("#bar-fill", (e) => e.style.width), "42%");
  });

  await check("pending: busy word, pending text, hint and notice hidden, busy dot", async (page) => {
    const notice = { text: "Could not stop.", tone: "warn" };
    await render(page, { ...base, hint: "A hint.", notice });
    assert.equal(await shown(page, "#notice"), true);
    assert.equal(await background(page, "#notice"), "rgb(253, 241, 224)");
    await render(page, { ...base, hint: "A hint.", notice, pending: "stop", pendingText: "Stopping (3 s)…" });
    assert.equal(await text(page, "#main"), "Stopping…");
    assert.equal(await page.$eval("#main", (b) => b.disabled), true);
    assert.equal(await text(page, "#note"), "Stopping (3 s)…");
    assert.equal(await shown(page, "#hint"), false);
    assert.equal(await shown(page, "#notice"), false);
    assert.equal(await color(page, "#title"), "rgb(0, 150, 199)"); // busy although the tone is ok
    assert.equal(await page.$eval("#dot", (d) => d.classList.contains("pulse")), true);
    await render(page, { ...base, notice: { text: "Saved.", tone: "" } });
    assert.equal(await background(page, "#notice"), "rgb(238, 240, 243)"); // neutral
  });

  await check("recent list: order, warn tone, text never markup, rebuilt only on change", async (page) => {
    const recent = [
      { time: "14:05", text: "<img src=x onerror=\"window.__pwned=1\">", tone: "warn" },
      { time: "5 Mar 14:02", text: "<script>window.__pwned=2</script>\u0007\u001b[31mred", tone: "" },
      { time: "09:00", text: "Ready to serve", tone: "ok" },
    ];
    await render(page, { ...base, recent });
    const items = await page.$$eval("#recent li", (all) => all.map((li) => [li.children[0].textContent, li.children[1].textContent, li.className]));
    assert.deepEqual(items, [
      ["14:05", recent[0].text, "warn"],
      ["5 Mar 14:02", recent[1].text, ""],
      ["09:00", "Ready to serve", ""],
    ]);
    assert.equal(await page.$$eval("#recent img, #recent script, #recent b", (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await color(page, "#recent li.warn .x"), "rgb(180, 83, 9)");
    // The same list keeps its nodes (and so its scroll position); a new one replaces them.
    await page.evaluate(() => { document.querySelector("#recent li").dataset.mark = "1"; });
    await render(page, { ...base, title: "Other", recent });
    assert.equal(await page.$eval("#recent li", (li) => li.dataset.mark), "1");
    await render(page, { ...base, recent: recent.slice(1) });
    assert.equal(await page.$eval("#recent li", (li) => li.dataset.mark), undefined);
    await render(page, { ...base, title: "<b>bold</b>", activity: "<i>x</i>", hint: "<u>h</u>" });
    assert.equal(await text(page, "#title"), "<b>bold</b>");
    assert.equal(await page.$$eval("#status-card b, #status-card i, #status-card u", (e) => e.length), 0);
  });

  await check("local API view: rows, warnings, the example shapes and texts", async (page) => {
    await render(page, base);
    await openView(page, "api");
    assert.equal(await shown(page, "#view-api"), true);
    assert.equal(await shown(page, "#view-status"), false);
    assert.equal(await text(page, "#a-address"), "http://127.0.0.1:8080");
    assert.equal(await text(page, "#api-slots"),
      "Several requests can run at once beside the fleet's tasks; one slot always stays free for them.");
    assert.equal(await shown(page, "#api-off"), false);
    assert.equal(await text(page, "#example"),
      "curl -s http://127.0.0.1:8080/v1/chat/completions \\\n" +
      "  -H \"Content-Type: application/json\" \\\n" +
      "  -d '{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"The meeting moved to Thursday and runs an hour longer, so the notes go out on Friday.\"}]}'");
    assert.equal(await text(page, "#example-note"),
      "The last user message is the input; the answer is the model's chat for it. Not a general chat: a summary model summarises what it is sent.");

    const shapes = [
      ["text_classification", "/v1/chat/completions", null],
      ["classification", "/infer", "\"categories\":[\"schedule\",\"billing\",\"support\"]"],
      ["iab_classify", "/infer", "\"categories\""],
      ["ner", "/infer", "{\"model\":\"m1\",\"text\":"],
      ["", "/v1/chat/completions", null],
    ];
    for (const [taskType, path, body] of shapes) {
      await render(page, withFacts({ taskType }));
      const curl = await example(page, "curl");
      assert.ok(curl.startsWith("curl -s http://127.0.0.1:8080" + path + " \\"), taskType + ": " + curl);
      if (body) assert.ok(curl.includes(body), taskType);
    }
    await render(page, withFacts({ taskType: "ner" }));
    assert.equal(await text(page, "#a-task"), "ner");
    assert.equal(await text(page, "#example-note"),
      "The answer is the model's own output for its task (ner). Every reply carries the header x-ql-served-by: local.");

    await render(page, withFacts({ localApiAuth: true, taskType: "summary" }));
    assert.equal(await shown(page, "#api-auth"), true);
    assert.equal(await text(page, "#api-auth"),
      "This service asks for a token: every call carries Authorization: Bearer <token>. The examples show where.");
    assert.ok((await example(page, "curl")).includes("  -H \"Authorization: Bearer <your token>\" \\\n"));
    const ps = await example(page, "powershell");
    assert.ok(ps.includes("-Headers @{ Authorization = \"Bearer <your token>\" }"), ps);
    assert.ok(ps.endsWith("$r.choices[0].message.content"), ps);
    const py = await example(page, "python");
    assert.ok(py.startsWith("from openai import OpenAI\n\nclient = OpenAI(base_url=\"http://127.0.0.1:8080/v1\", api_key=\"<your token>\")"), py);
    const js = await example(page, "javascript");
    assert.ok(js.includes("baseURL: \"http://127.0.0.1:8080/v1\", apiKey: \"<your token>\""), js);
    await render(page, withFacts({ taskType: "ner", model: "o'neil" }));
    assert.ok((await example(page, "powershell")).startsWith("$body = '{\"model\":\"o''neil\""));
    const pyInfer = await example(page, "python");
    assert.ok(pyInfer.startsWith("import requests\n\nbody = {\n    \"model\": \"o'neil\","), pyInfer);
    assert.ok(pyInfer.endsWith("print(r.json()[\"response\"])"));

    // The prompt: limits, slots and the task's own words.
    await render(page, withFacts({ taskType: "summary", maxInputTokens: 512, taskSlots: 1 }));
    let prompt = await example(page, "prompt");
    assert.ok(prompt.includes("Input up to 512 tokens (about 2,048 characters) per request"), prompt);
    assert.ok(prompt.includes("One request at a time; the fleet's own tasks come first. HTTP 503 with code busy"));
    assert.ok(prompt.includes("It returns a summary of the text it is given."));
    assert.ok(prompt.includes("Use this API whenever a task needs a summary of a text;"));
    assert.ok(!prompt.includes("\n\n\n"), "two empty lines collapse");
    assert.equal(await page.$eval("#example", (e) => e.classList.contains("wrap")), true);
    for (const max of [0, null]) {
      await render(page, withFacts({ maxInputTokens: max }));
      prompt = await text(page, "#example");
      assert.ok(prompt.includes("Input up to about 1,500 tokens (6,000 characters) per request"), String(max));
    }
    await render(page, withFacts({ taskType: "iab_classify", taskSlots: 4 }));
    prompt = await text(page, "#example");
    assert.ok(prompt.includes("It labels the text it is given against the categories"));
    assert.ok(prompt.includes("runs up to 4 tasks together"));
    assert.ok(prompt.includes("Authentication: none.\n\nHow to call it:"));

    // No address: the warning says why.
    await render(page, withFacts({ localApi: "" }));
    assert.equal(await text(page, "#a-address"), "off");
    assert.equal(await text(page, "#api-off"),
      "The local API is off on this machine (local_api = false in the service's settings), or its port was taken. The examples below show the default address.");
    await render(page, withFacts({ localApi: "" }, { running: false }));
    assert.equal(await text(page, "#a-address"), "not running");
    assert.equal(await text(page, "#api-off"),
      "The service is not running: start it on the Status view and the address appears here.");
  });

  await check("settings: lists, update line, about, version note", async (page) => {
    await render(page, { ...base, tasks: { cap: 4, canSet: true }, aside: { level: 255, canSet: true, lines: "Now it pauses when…" },
      update: { auto: false, summary: "Last check today 14:05: failed", warn: true, canToggle: true, canCheck: true },
      facts: { ...base.facts, version: "0.7.4" } });
    await openView(page, "settings");
    assert.equal(await page.$eval("#s-tasks", (s) => s.value), "4");
    assert.equal(await page.$eval("#s-aside", (s) => s.value), "255");
    assert.equal(await text(page, "#s-lines"), "Now it pauses when…");
    assert.equal(await page.$eval("#s-auto", (c) => c.checked), false);
    assert.equal(await text(page, "#s-update"), "Last check today 14:05: failed");
    assert.equal(await color(page, "#s-update"), "rgb(180, 83, 9)");
    assert.equal(await text(page, "#ab-app"), "v0.7.5");
    assert.equal(await text(page, "#ab-service"), "v0.7.4");
    assert.equal(await shown(page, "#ab-differ"), true);
    await render(page, { ...base, update: { ...base.update, auto: null } });
    assert.equal(await page.$eval("#s-auto", (c) => c.checked), true);
    assert.equal(await shown(page, "#ab-differ"), false);
    assert.equal(await shown(page, "#s-lines"), false);
    assert.equal(await shown(page, "#s-auto-row"), true);
    assert.equal(await shown(page, "#s-check"), true);
    // A build without an update key: the card only says where updates come from.
    const apt = "Updates come through the package manager: apt upgrades Quillon Dudo with the rest of this system.";
    await render(page, { ...base, update: { auto: null, summary: apt, offered: false, warn: false, canToggle: false, canCheck: false } });
    assert.equal(await shown(page, "#s-auto-row"), false);
    assert.equal(await shown(page, "#s-check"), false);
    assert.equal(await text(page, "#s-update"), apt);
  });

  await check("controls post their messages once, and refuse while pending", async (page) => {
    await render(page, base);
    await page.click("#main");
    await page.click("#main", { force: true });
    assert.deepEqual((await posted(page)).slice(1), ["stop"]);
    assert.equal(await text(page, "#main"), "Stopping…");
    await render(page, base); // the app's answer clears the local click
    await openView(page, "settings");
    await page.selectOption("#s-tasks", "8");
    await render(page, base);
    await page.selectOption("#s-aside", "2");
    await render(page, base);
    await page.click("#s-auto");
    await render(page, base);
    await page.click("#s-check");
    await render(page, base);
    await page.click("#s-logs");
    await page.click("#s-reset");
    await page.click("#reset-go");
    assert.deepEqual((await posted(page)).slice(2), ["tasks:8", "aside:2", "updates:off", "check", "logs", "reset"]);
    await render(page, { ...base, pending: "check", pendingText: "Checking (1 s)…" });
    assert.equal(await page.$eval("#s-tasks", (s) => s.disabled), true);
    await page.evaluate(() => { const s = document.getElementById("s-tasks"); s.disabled = false; s.value = "2"; s.dispatchEvent(new Event("change")); });
    assert.equal(await page.$eval("#s-tasks", (s) => s.value), "0"); // put back
    assert.equal((await posted(page)).length, 8);
  });

  await check("key form: opens, checks the key's shape, posts it as JSON", async (page) => {
    await render(page, base);
    await page.evaluate(() => window.ql.openSetup());
    assert.equal(await shown(page, "#keyform"), true);
    assert.equal(await text(page, "#key-title"), "Change the operator key");
    await page.fill("#key", "  not a key ");
    await page.click("#key-save");
    assert.equal(await text(page, "#key-error"),
      "That does not look like an operator key. It starts with quil-key- and has no spaces. Copy it again from Quillon and paste it here.");
    await page.fill("#key", " quil-key-abc\"defg\\h ");
    await page.press("#key", "Enter");
    assert.deepEqual((await posted(page)).slice(1), ["setup:{\"key\":\"quil-key-abc\\\"defg\\\\h\"}"]);
    await render(page, { ...base, pending: "setup", pendingText: "Storing the key (0 s)…" });
    assert.equal(await shown(page, "#keyform"), false);
    assert.equal(await page.$eval("#key", (k) => k.value), "");
    await render(page, { ...base, setup: true, activity: "Waiting for the operator key", tone: "warn" });
    assert.equal(await text(page, "#key-title"), "Set up Quillon Dudo");
    assert.equal(await shown(page, "#key-warning"), false);
    assert.equal(await shown(page, "#key-cancel"), false);
  });
}

if (liveFile) {
  const states = JSON.parse(readFileSync(liveFile, "utf8"));
  await check("the curl example shown for the running node answers", async (page) => {
    await render(page, states.live);
    assert.equal(await text(page, "#title"), "Serving");
    await openView(page, "api");
    assert.equal(await shown(page, "#api-off"), false);
    const curl = await text(page, "#example");
    assert.ok(curl.startsWith("curl -s " + states.live.facts.localApi + "/v1/chat/completions"), curl);
    // The example is written for a person's shell; this is the same shell.
    const out = execFileSync("/bin/sh", ["-c", curl], { encoding: "utf8", timeout: 120000 });
    const answer = JSON.parse(out);
    assert.equal(typeof answer.choices[0].message.content, "string", out);
    assert.ok(answer.choices[0].message.content.length > 0, out);
    console.log(`  answer: ${JSON.stringify(answer.choices[0].message.content).slice(0, 120)}`);
  });
  await check("a node that stopped answering is shown as not responding", async (page) => {
    await render(page, states.stale);
    assert.equal(await text(page, "#title"), "Not responding");
    assert.match(await text(page, "#activity"), /^No status update for \d+ min\. It was: /);
    assert.equal(await text(page, "#hint"), "If this keeps up, stop the service and start it again.");
    assert.equal(await color(page, "#title"), "rgb(180, 83, 9)");
  });
}

await finish();
