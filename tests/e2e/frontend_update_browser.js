// The Colony update panel, the assumption results and the claim register in headless Chromium:
// the panel's own polls and the first poll dropping the after-action banners, the purge's
// confirmation and the delete, each replacing only the main element; screenshots of each page at
// 1280 and 600 px wide, none of them scrolling sideways.
// Prints one "ok <what>" line per check that holds and "poll-gaps <ms,...>" for the polls seen.
//
//   node frontend_update_browser.js BASE OUTDIR
const { chromium } = require("playwright-core");

(async () => {
  const [base, outDir] = process.argv.slice(2);
  require("fs").mkdirSync(outDir, { recursive: true });
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  const wait = { timeout: 60000 };
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const polls = [];
    page.on("request", (r) => { if (r.url().endsWith("/colony-update/panel")) polls.push(Date.now()); });

    // A request posted from the page: the answer is a whole page with the banners, and the first
    // poll replaces the panel with one that carries none.
    await page.goto(base + "/colony-update");
    await page.screenshot({ path: `${outDir}/colony-update.png`, fullPage: true });
    await Promise.all([page.waitForNavigation(wait),
      page.evaluate(() => document.querySelector("form.colony-update-form").submit())]);
    if ((await page.locator("[data-banner=refused]").count()) === 1 &&
        (await page.locator("[data-banner=requested]").count()) === 1) console.log("ok banners-after-request");
    await page.screenshot({ path: `${outDir}/colony-update-refused.png`, fullPage: true });
    const before = polls.length;
    await page.waitForFunction(() => document.querySelectorAll("[data-banner]").length === 0, null, wait);
    if (polls.length > before) console.log("ok first-poll-drops-banners");
    for (const until = Date.now() + 60000; polls.length < before + 3 && Date.now() < until;) await page.waitForTimeout(250);
    const gaps = [];
    for (let i = before + 1; i < polls.length; i++) gaps.push(polls[i] - polls[i - 1]);
    console.log("poll-gaps " + gaps.join(","));
    if (await page.locator("#colony-update-panel[hx-trigger='every 4s']").count()) console.log("ok panel-still-polls");

    // The purge asks first, then swaps main without leaving the page.
    await page.goto(base + "/assumptions");
    await page.evaluate(() => { window.__stay = 1; document.getElementById("main-content").dataset.old = "1"; });
    await page.evaluate(() => document.querySelectorAll("details").forEach((d) => { d.open = true; }));
    await page.screenshot({ path: `${outDir}/assumptions.png`, fullPage: true });
    let confirmText = "";
    page.once("dialog", async (d) => { confirmText = d.message(); await d.accept(); });
    await page.click("details[data-node-id=c1] .assumption-stale button");
    await page.waitForFunction(() => !document.getElementById("main-content").dataset.old, null, wait);
    if (confirmText === "Clear 1 stale result(s) on c1? Any check that resumes will simply reappear on its next observation.")
      console.log("ok purge-confirm");
    if (await page.evaluate(() => window.__stay === 1 && document.querySelectorAll("main").length === 1))
      console.log("ok purge-swaps-main");

    // Delete: no confirmation, main swapped with the outcome.
    await page.goto(base + "/assumption-register");
    await page.screenshot({ path: `${outDir}/assumption-register.png`, fullPage: true });
    await page.evaluate(() => { window.__stay = 2; document.getElementById("main-content").dataset.old = "1"; });
    await page.click("tr[data-claim-id=uplink] button");
    await page.waitForFunction(() => !document.getElementById("main-content").dataset.old, null, wait);
    if ((await page.textContent("main")).includes("Deleted claim uplink.") &&
        (await page.evaluate(() => window.__stay === 2 && document.querySelectorAll("main").length === 1)))
      console.log("ok delete-swaps-main");
    await page.screenshot({ path: `${outDir}/assumption-register-deleted.png`, fullPage: true });

    await page.goto(base + "/trace?cell_id=vm-1&destination=10.0.0.9&protocol=tcp&port=22");
    await page.screenshot({ path: `${outDir}/trace.png`, fullPage: true });
    if ((await page.textContent("main")).includes("web to 10.0.0.9")) console.log("ok trace-shot");
    await page.close();

    // Each page at two widths, and whether it ever scrolls sideways.
    for (const width of [1280, 600]) {
      const shot = await browser.newPage({ viewport: { width, height: 800 } });
      for (const [name, path] of [["colony-update", "/colony-update"], ["assumptions", "/assumptions"],
        ["assumption-register", "/assumption-register"],
        ["trace", "/trace?cell_id=vm-1&destination=10.0.0.9&protocol=tcp&port=22"]]) {
        await shot.goto(base + path);
        await shot.screenshot({ path: `${outDir}/${name}-${width}.png`, fullPage: true });
        const sideways = await shot.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        if (!sideways) console.log(`no-horizontal-scroll ${name} ${width}`);
      }
      await shot.close();
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
