// The recovery handbook in headless Chromium: screenshots on screen (1280 and 600 px) and as
// printed, the print layout read back from the page's computed styles, and the page printed to a
// PDF by the browser's own print path with the page's CSS page size and margins.
//
//   node handbook_browser.js URL OUTDIR NAME
//
// Prints "ok <width> <png>", "no-horizontal-scroll <width>", "print <json>" and "pdf <path>".
const { chromium } = require("playwright-core");

(async () => {
  const [url, outDir, name] = process.argv.slice(2);
  require("fs").mkdirSync(outDir, { recursive: true });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    for (const width of [1280, 600]) {
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      await page.goto(url);
      const png = `${outDir}/${name}-${width}.png`;
      await page.screenshot({ path: png, fullPage: true });
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      if (!sideways) console.log(`no-horizontal-scroll ${width}`);
      console.log(`ok ${width} ${png}`);
      await page.close();
    }

    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    await page.goto(url);
    await page.emulateMedia({ media: "print" });
    const layout = await page.evaluate(() => {
      const shown = (sel) => {
        const els = Array.from(document.querySelectorAll(sel));
        return els.some((e) => getComputedStyle(e).display !== "none");
      };
      let pageRule = null;
      for (const sheet of Array.from(document.styleSheets)) {
        let rules = [];
        try { rules = Array.from(sheet.cssRules); } catch (e) { continue; }
        for (const r of rules) {
          if (r.type === CSSRule.PAGE_RULE && r.selectorText === "handbook") pageRule = r.cssText;
        }
      }
      const step = document.querySelector(".handbook-step");
      const irreversible = document.querySelector("#handbook-steps .handbook-irreversible");
      const stop = document.querySelector(".handbook-stop");
      return {
        rail: shown(".rail"), topbar: shown(".topbar"), footer: shown(".footer"), forms: shown("form"),
        choose: shown("#handbook-choose"), steps: shown("#handbook-steps"), totalLoss: shown("#handbook-total-loss"),
        stepBreak: step ? getComputedStyle(step).breakInside : "",
        irreversibleBorder: irreversible ? getComputedStyle(irreversible).borderTopStyle : "",
        stopBorder: stop ? getComputedStyle(stop).borderTopStyle : "",
        stopText: stop ? stop.textContent.trim().slice(0, 5) : "",
        pageName: getComputedStyle(document.body).page,
        pageRule,
      };
    });
    console.log(`print ${JSON.stringify(layout)}`);
    await page.screenshot({ path: `${outDir}/${name}-print.png`, fullPage: true });
    const pdf = `${outDir}/${name}.pdf`;
    await page.pdf({ path: pdf, preferCSSPageSize: true, printBackground: true });
    console.log(`pdf ${pdf}`);
    await page.close();
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
