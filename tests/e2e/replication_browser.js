// The replica freshness panel and the replication page in headless Chromium under a mocked clock:
// the "Last updated" cells are re-aged from their observation time at load, on the 10 s tick and
// when the tab becomes visible; then screenshots of the freshness, replication and why-not pages
// at 1280 and 600 px wide, none of them scrolling sideways.
// Prints one "ok <what>" line per check that holds.
//
//   node replication_browser.js BASE VM_ID OUTDIR
const { chromium } = require("playwright-core");

(async () => {
  const [base, vmID, outDir] = process.argv.slice(2);
  require("fs").mkdirSync(outDir, { recursive: true });
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  const ageOf = (page) => page.textContent("#replica-freshness [data-observed-at-unix]");
  try {
    // The observation time the page carries.
    const probe = await browser.newPage();
    await probe.goto(base + "/vms/" + vmID);
    const at = Number(await probe.getAttribute("#replica-freshness [data-observed-at-unix]", "data-observed-at-unix"));
    await probe.close();
    if (at > 0) console.log("ok observed-at " + at);

    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.clock.install({ time: (at + 125) * 1000 });
    await page.goto(base + "/vms/" + vmID);
    const atLoad = await ageOf(page);
    if (atLoad === "2m ago") console.log("ok aged-at-load");
    else console.log("aged-at-load: " + atLoad);

    await page.clock.setSystemTime((at + 3700) * 1000);
    if ((await ageOf(page)) === atLoad) console.log("ok unchanged-between-ticks");
    await page.clock.runFor(10000);
    const ticked = await ageOf(page);
    if (ticked === "1h 1m ago") console.log("ok aged-on-tick");
    else console.log("aged-on-tick: " + ticked);

    await page.clock.setSystemTime((at + 91800) * 1000);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    const visible = await ageOf(page);
    if (visible === "1d 1h ago") console.log("ok aged-on-visible");
    else console.log("aged-on-visible: " + visible);

    await page.clock.setSystemTime((at - 30) * 1000);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    if ((await ageOf(page)) === "unknown (this Comb's clock is ahead of this frontend's)") console.log("ok clock-ahead");
    await page.close();

    // The replication page's cells follow the same clock (its ends are asked afresh, so their
    // times are a little later than the VM page's).
    const rep = await browser.newPage();
    await rep.clock.install({ time: (at + 8000) * 1000 });
    await rep.goto(base + "/replication");
    const cells = await rep.$$eval("[data-observed-at-unix]", (els) => els.map((e) => e.textContent));
    if (cells.length > 0 && cells.every((t) => /^2h \d+m ago$/.test(t))) console.log("ok replication-page-aged");
    else console.log("replication-page-aged: " + JSON.stringify(cells));
    await rep.close();

    for (const width of [1280, 600]) {
      const shot = await browser.newPage({ viewport: { width, height: 800 } });
      for (const [name, path] of [["vm-replica-freshness", "/vms/" + vmID], ["replication", "/replication"],
        ["why-not-cell", "/why-not?cell_id=" + vmID], ["why-not-comb", "/why-not?node_id=comb2"],
        ["why-not-network", "/why-not?network_id=net-1"]]) {
        await shot.goto(base + path);
        await shot.evaluate(() => document.querySelectorAll("details").forEach((d) => { d.open = true; }));
        await shot.screenshot({ path: `${outDir}/${name}-${width}.png`, fullPage: true });
        const sideways = await shot.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        if (!sideways) console.log(`no-horizontal-scroll ${name} ${width}`);
        else console.log(`sideways ${name} ${width}: ` + await shot.evaluate(() => [...document.querySelectorAll("body *")]
          .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1)
          .slice(0, 8).map((e) => e.tagName + "." + e.className + "#" + e.id).join(" ")));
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
