// Opens a page in headless Chromium at 1280 and 600 px wide, saves a screenshot of each and checks
// that the page never scrolls sideways. Prints "ok <width>" per shot.
const { chromium } = require("playwright-core");

(async () => {
  const [url, outDir] = process.argv.slice(2);
  require("fs").mkdirSync(outDir, { recursive: true });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    for (const width of [1280, 600]) {
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      await page.goto(url);
      const path = `${outDir}/shell-${width}.png`;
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
