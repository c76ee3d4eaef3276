// Opens a page in headless Chromium at 1280 and 600 px wide, saves a screenshot of each and checks
// that the page never scrolls sideways. Prints "ok <width>" per shot.
//
//   node frontend_screenshot.js URL OUTDIR [COOKIE [NAME]]
//
// COOKIE ("name=value") is sent with the page's requests; NAME prefixes the files (default "shell").
// Where the rail is a column (the wide shot), it also prints "rail-to-bottom <width>" when the
// full-page picture shows the rail's colour in its last row, and, for a URL with a fragment,
// "fragment-clear <width>" when the target's top lies below the sticky top bar.
const { chromium } = require("playwright-core");

// The colour at (x, y) of a PNG, y counted from the bottom, decoded by a blank page of its own
// so that the site's own policies play no part.
async function pixelFromBottom(browser, png, x, y) {
  const blank = await browser.newPage();
  try {
    return await blank.evaluate(async ([b64, x, y]) => {
      const img = new Image();
      img.src = "data:image/png;base64," + b64;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      return Array.from(g.getImageData(x, img.height - 1 - y, 1, 1).data.slice(0, 3));
    }, [png.toString("base64"), x, y]);
  } finally {
    await blank.close();
  }
}

function hexColour(text) {
  const m = /#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})/i.exec(text);
  return m ? [1, 2, 3].map((i) => parseInt(m[i], 16)) : null;
}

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
      const png = await page.screenshot({ path, fullPage: true });
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      if (!sideways) console.log(`no-horizontal-scroll ${width}`);
      const shell = await page.evaluate(() => {
        const rail = document.querySelector(".rail");
        const topbar = document.querySelector(".topbar");
        const target = location.hash ? document.getElementById(decodeURIComponent(location.hash.slice(1))) : null;
        return {
          column: rail !== null && getComputedStyle(rail).position === "fixed",
          railColour: getComputedStyle(document.documentElement).getPropertyValue("--rail"),
          topbarBottom: topbar ? topbar.getBoundingClientRect().bottom : 0,
          targetTop: target ? target.getBoundingClientRect().top : null,
        };
      });
      if (shell.column) {
        const want = hexColour(shell.railColour);
        const got = await pixelFromBottom(browser, png, 20, 1);
        if (want && got.every((v, i) => Math.abs(v - want[i]) <= 2)) console.log(`rail-to-bottom ${width}`);
        else console.log(`rail-bottom-colour ${width} ${got.join(",")} want ${shell.railColour.trim()}`);
        if (shell.targetTop !== null && shell.targetTop >= shell.topbarBottom) console.log(`fragment-clear ${width}`);
      }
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
