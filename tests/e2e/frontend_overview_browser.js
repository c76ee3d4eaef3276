// The overview in headless Chromium: each fragment polls its own route while the tab is visible
// and never while it is hidden, a failed refresh leaves the old content, the Comb view switch
// swaps "#ov-combs" in place and keeps the address, and screenshots of the three views and the
// topology page at 1280 px wide (and whether each scrolls sideways at 600 px).
// Prints one "ok <what>" line per check that holds and "polls <route>=<n> ..." for what it saw.
//
//   node frontend_overview_browser.js BASE OUTDIR [WATCH_SECONDS]
const { chromium } = require("playwright-core");

const routes = ["/overview/status", "/overview/attention", "/overview/combs"];

(async () => {
  const [base, outDir, watchArg] = process.argv.slice(2);
  const watch = Number(watchArg || 25) * 1000;
  require("fs").mkdirSync(outDir, { recursive: true });
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  const wait = { timeout: 60000 };
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const seen = Object.fromEntries(routes.map((r) => [r, 0]));
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (path in seen) seen[path]++;
    });
    const counts = () => routes.map((r) => `${r}=${seen[r]}`).join(" ");
    const reset = () => routes.forEach((r) => { seen[r] = 0; });

    await page.goto(base + "/");
    await page.screenshot({ path: `${outDir}/overview-table.png`, fullPage: true });

    // Visible: every fragment asks its own route every 10 s.
    reset();
    await page.waitForTimeout(watch);
    console.log("polls visible " + counts());
    if (routes.every((r) => seen[r] >= 2)) console.log("ok polls-while-visible");

    // Hidden: the trigger's condition holds none back.
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    reset();
    await page.waitForTimeout(12000);
    console.log("polls hidden " + counts());
    if (routes.every((r) => seen[r] === 0)) console.log("ok none-while-hidden");
    await page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event("visibilitychange"));
    });

    // A refresh that fails keeps what was on screen.
    const before = await page.textContent("#ov-status");
    let failed = 0;
    await page.route("**/overview/status", (r) => { failed++; r.fulfill({ status: 503, body: "unavailable" }); });
    for (const until = Date.now() + 30000; failed < 1 && Date.now() < until;) await page.waitForTimeout(250);
    await page.waitForTimeout(500);
    if (failed >= 1 && (await page.locator("#ov-status").count()) === 1 &&
        (await page.textContent("#ov-status")) === before) console.log("ok failed-refresh-keeps-content");
    await page.unroute("**/overview/status");

    // The view switch: a fragment fetch that swaps the section and leaves the address alone.
    const address = page.url();
    for (const view of ["cards", "matrix", "table"]) {
      reset();
      await page.click(`#ov-combs .ov-segmented a[href="/?combview=${view}"]`);
      await page.waitForSelector(`#ov-combs-body[data-view=${view}]`, wait);
      await page.waitForTimeout(300);
      const one = await page.evaluate(() => document.querySelectorAll("#ov-combs").length === 1);
      const pressed = await page.getAttribute(`#ov-combs a[href="/?combview=${view}"]`, "aria-pressed");
      if (seen["/overview/combs"] >= 1 && page.url() === address && one && pressed === "true")
        console.log(`ok view-switch ${view}`);
      if (view !== "table") await page.screenshot({ path: `${outDir}/overview-${view}.png`, fullPage: true });
    }

    // Without script the links are plain navigation that the cookie remembers.
    const plain = await browser.newPage({ viewport: { width: 1280, height: 900 }, javaScriptEnabled: false });
    await plain.goto(base + "/?combview=cards");
    await plain.goto(base + "/");
    if ((await plain.locator("#ov-combs-body[data-view=cards]").count()) === 1) console.log("ok no-script-view");
    await plain.close();

    for (const [name, path] of [["overview", "/"], ["topology", "/topology"]]) {
      const narrow = await browser.newPage({ viewport: { width: 600, height: 800 } });
      await narrow.goto(base + path);
      if (!(await narrow.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)))
        console.log(`ok no-horizontal-scroll-600 ${name}`);
      await narrow.close();
    }
    await page.goto(base + "/topology");
    await page.screenshot({ path: `${outDir}/topology.png`, fullPage: true });
    console.log("ok screenshots " + outDir);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
