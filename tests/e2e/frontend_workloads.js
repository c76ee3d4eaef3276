// The workload pages in headless Chromium against the fake keeperd: the VM rows swapped by the
// poll, a vmError banner that shows markup as text, and screenshots of /vms, /networks, /jails and
// a jail page.
//
//   node frontend_workloads.js <base URL> <base URL of a front end whose VM list fails> <out dir>
// Prints "ok <check>" per check that holds, "FAIL <check>: <why>" otherwise.
const { chromium } = require("playwright-core");

(async () => {
  const [base, failing, outDir] = process.argv.slice(2);
  require("fs").mkdirSync(outDir, { recursive: true });
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  const check = (name, ok, why) => console.log(ok ? `ok ${name}` : `FAIL ${name}: ${why}`);
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(base + "/vms");
    // A row of our own in the body: the next poll replaces the body's rows with the server's.
    await page.evaluate(() => {
      const tr = document.createElement("tr");
      tr.id = "marker-row";
      document.getElementById("vm-rows").appendChild(tr);
    });
    await page.waitForFunction(() => !document.getElementById("marker-row"), null, { timeout: 60000 });
    const rows = await page.evaluate(() => document.querySelectorAll("#vm-rows tr").length);
    check("rows-swapped", rows === 3, `${rows} rows after the poll`);
    await page.screenshot({ path: `${outDir}/vms.png`, fullPage: true });
    for (const [path, name] of [["/networks", "networks"], ["/jails", "jails"], ["/jails/dns", "jail"]]) {
      await page.goto(base + path);
      await page.screenshot({ path: `${outDir}/${name}.png`, fullPage: true });
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      check(`${name}-no-horizontal-scroll`, !sideways, "the page scrolls sideways");
    }
    // The jail page's Add rule button appends a row the form will post.
    await page.goto(base + "/jails/dns");
    const before = await page.locator("#jail-firewall-rule-rows tr").count();
    await page.click("#jail-add-firewall-rule");
    const after = await page.locator("#jail-firewall-rule-rows tr").count();
    check("add-rule", after === before + 1, `${before} then ${after}`);

    // The failing list: the banner is emptied, then filled again by the poll's vmError event.
    const bad = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await bad.goto(failing + "/vms");
    await bad.evaluate(() => { document.getElementById("vm-error").textContent = ""; });
    await bad.waitForFunction(() => document.getElementById("vm-error").textContent !== "", null, { timeout: 60000 });
    const banner = await bad.evaluate(() => {
      const b = document.getElementById("vm-error");
      return { text: b.textContent, elements: b.children.length, hidden: b.hidden, pwned: window.pwned === 1 };
    });
    check("banner-text", banner.text.includes("<img src=x onerror=") && banner.elements === 0 && !banner.pwned &&
          !banner.hidden, JSON.stringify(banner));
    await bad.screenshot({ path: `${outDir}/vms-error.png`, fullPage: true });
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
