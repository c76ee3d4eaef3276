// The VM console's screen in headless Chromium against a front end whose guest is a simulated
// bhyve one: noVNC's canvas shows the guest's text console (pixels of more than one colour) soon
// after "Connected", a key typed on the canvas changes it, and a screenshot of the page at 1440 px
// is saved as <out dir>/vm-console-screen-1440.png.
//
//   node frontend_console_screen_browser.js <base URL> <VM id> <out dir> <key>
//
// Prints "ok <check>" per check that holds, "FAIL <check>: <why>" otherwise, and "drawn-after-ms
// <n>" for how long the first picture took after "Connected".
const fs = require("fs");
const { launch, check, drive } = require("./console_browser");

const deadline = 60000;
const drawDeadline = 10000;  // a first picture comes with the first update, right after connecting

drive(async () => {
  const [base, id, outDir, key] = process.argv.slice(2);
  fs.mkdirSync(outDir, { recursive: true });
  const browser = await launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 1000 }, ignoreHTTPSErrors: true });
    const page = await context.newPage();
    page.on("console", (m) => console.error(`console ${m.type()}: ${m.text()}`));
    page.on("pageerror", (e) => console.error(`page error: ${e.message}`));

    const answer = await page.goto(`${base}/vms/${id}/console`);
    check("console-page", answer.status() === 200, `status ${answer.status()}`);
    const status = () => page.evaluate(() => document.getElementById("console-status").textContent);
    await page.waitForFunction(() => document.getElementById("console-status").textContent === "Connected", null,
      { timeout: deadline, polling: 100 }).catch(() => {});
    check("console-connected", (await status()) === "Connected", await status());
    const connectedAt = Date.now();

    // The canvas as one summary: its size, how many colours it holds and a checksum of its pixels.
    const canvas = () => page.evaluate(() => {
      const c = document.querySelector("#novnc-screen canvas");
      if (!c || c.width === 0 || c.height === 0) return { width: 0, height: 0, colours: 0, sum: 0 };
      const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      const colours = new Set();
      let sum = 0;
      for (let i = 0; i < data.length; i += 4) {
        const rgb = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        if (colours.size < 16) colours.add(rgb);
        sum = (sum * 31 + rgb + i) % 2147483647;
      }
      return { width: c.width, height: c.height, colours: colours.size, sum };
    });
    let shown = await canvas();
    await page.waitForFunction(() => {
      const c = document.querySelector("#novnc-screen canvas");
      if (!c || c.width === 0) return false;
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      for (let i = 4; i < d.length; i += 4) {
        if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) return true;
      }
      return false;
    }, null, { timeout: drawDeadline, polling: 100 }).catch(() => {});
    console.log(`drawn-after-ms ${Date.now() - connectedAt}`);
    shown = await canvas();
    check("canvas-size", shown.width === 1024 && shown.height === 768, `${shown.width}x${shown.height}`);
    check("canvas-drawn", shown.colours > 1, `${shown.colours} colour(s) on the canvas`);
    await page.screenshot({ path: `${outDir}/vm-console-screen-1440.png`, fullPage: true });

    // A key typed on the canvas reaches the guest, whose echo redraws part of the screen.
    await page.click("#novnc-screen canvas");
    await page.keyboard.type(key);
    const before = shown.sum;
    for (const end = Date.now() + deadline; Date.now() < end && (shown = await canvas()).sum === before;) {
      await new Promise((r) => setTimeout(r, 100));
    }
    check("canvas-changed-by-key", shown.sum !== before, "the canvas stayed as it was");
    await page.screenshot({ path: `${outDir}/vm-console-screen-typed-1440.png`, fullPage: true });
  } finally {
    await browser.close();
  }
});
