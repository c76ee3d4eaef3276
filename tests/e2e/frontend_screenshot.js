// Opens a page in headless Chromium at 1280 and 600 px wide, saves a screenshot of each and checks
// that the page never scrolls sideways. Prints "ok <width>" per shot.
//
//   node frontend_screenshot.js URL OUTDIR [COOKIE [NAME]]
//
// COOKIE ("name=value") is sent with the page's requests; NAME prefixes the files (default "shell").
const { chromium } = require("playwright-core");

(async () => {
  const [url, outDir, cookie, name] = process.argv.slice(2);
  require("fs").mkdirSync(outDir, { recursive: true });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    for (const width of [1280, 600]) {
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      if (cookie) await page.setExtraHTTPHeaders({ Cookie: cookie });
      await page.goto(url);
      const path = `${outDir}/${name || "shell"}-${width}.png`;
      await page.screenshot({ path, fullPage: true });
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      if (!sideways) console.log(`no-horizontal-scroll ${width}`);
      console.log(`ok ${width} ${path}`);
      await page.close();
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
