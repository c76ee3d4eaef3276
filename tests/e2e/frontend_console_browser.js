// The VM page, its console and its serial log in headless Chromium against a front end whose guest
// is a simulated bhyve one: the console reaches noVNC's "Connected" through the front end's
// WebSocket tunnel, and the serial log's pause toggle stops its refreshes until it is resumed.
// Screenshots of the three pages at 1280 px.
//
//   node frontend_console_browser.js <base URL> <VM id> <out dir>
//
// While the serial log is paused the driver writes <out dir>/paused and waits for the caller to
// create <out dir>/resume, so that the caller can count, at the server, the refreshes sent while
// paused. Prints "ok <check>" per check that holds, "FAIL <check>: <why>" otherwise.
const fs = require("fs");
const { launch, check, drive } = require("./console_browser");

const deadline = 60000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

drive(async () => {
  const [base, id, outDir] = process.argv.slice(2);
  fs.mkdirSync(outDir, { recursive: true });
  for (const f of ["paused", "resume"]) fs.rmSync(`${outDir}/${f}`, { force: true });
  const browser = await launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ignoreHTTPSErrors: true });
    const page = await context.newPage();
    // What the browser saw goes to standard error, for a failed check's message.
    page.on("console", (m) => console.error(`console ${m.type()}: ${m.text()}`));
    page.on("pageerror", (e) => console.error(`page error: ${e.message}`));
    page.on("requestfailed", (r) => console.error(`request failed: ${r.url()} ${r.failure() && r.failure().errorText}`));
    page.on("websocket", (ws) => {
      console.error(`websocket ${ws.url()}`);
      ws.on("close", () => console.error("websocket closed"));
      ws.on("socketerror", (e) => console.error(`websocket error: ${e}`));
    });
    const shot = (name) => page.screenshot({ path: `${outDir}/vm-${name}-1280.png`, fullPage: true });

    let answer = await page.goto(`${base}/vms/${id}`);
    check("vm-page", answer.status() === 200, `status ${answer.status()}`);
    await shot("page");

    answer = await page.goto(`${base}/vms/${id}/console`);
    check("console-page", answer.status() === 200, `status ${answer.status()}`);
    const status = () => page.evaluate(() => document.getElementById("console-status").textContent);
    try {
      await page.waitForFunction(() => document.getElementById("console-status").textContent === "Connected", null,
        { timeout: deadline, polling: 100 });
      check("console-connected", true);
    } catch (e) {
      check("console-connected", false, await status());
    }
    await shot("console");

    // The serial log: one refresh seen, then paused right after an answer so none is in flight.
    const content = (r) => r.url().includes(`/vms/${id}/serial/content`);
    let sent = 0;
    page.on("request", (r) => { if (content(r)) ++sent; });
    await page.goto(`${base}/vms/${id}/serial`);
    await page.waitForResponse(content, { timeout: deadline });
    await page.click("#serial-log-poll-toggle");
    const pausedAt = sent;
    const log = await page.textContent(".serial-log");
    check("serial-lines-kept", log.includes("boot step 1 done\nweb: boot step 2 done\n"), JSON.stringify(log.slice(0, 80)));
    check("paused-label", (await page.textContent("#serial-log-poll-status")) === "Refreshing paused.",
      await page.textContent("#serial-log-poll-status"));
    await shot("serial");
    fs.writeFileSync(`${outDir}/paused`, "");
    for (const end = Date.now() + 5 * deadline; !fs.existsSync(`${outDir}/resume`) && Date.now() < end;) await sleep(100);
    check("paused-quiet-in-browser", sent === pausedAt, `${sent - pausedAt} requests while paused`);
    const resumed = page.waitForResponse(content, { timeout: deadline });
    await page.click("#serial-log-poll-toggle");
    await resumed;
    check("resumed", (await page.textContent("#serial-log-poll-status")) === "Refreshing every 3s.",
      await page.textContent("#serial-log-poll-status"));
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    check("serial-no-horizontal-scroll", !sideways, "the page scrolls sideways");
  } finally {
    await browser.close();
  }
});
