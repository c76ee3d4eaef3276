// The images page, the command palette and a packages page in headless Chromium: an upload shows
// its progress and resets the form, the palette's keys, and screenshots of each for the developer.
// Prints one "ok <what>" line per check that holds.
const { chromium } = require("playwright-core");

(async () => {
  const [base, outDir] = process.argv.slice(2);
  require("fs").mkdirSync(outDir, { recursive: true });
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.goto(base + "/images");
    await page.screenshot({ path: `${outDir}/images.png`, fullPage: true });
    console.log("ok images-shot");

    // Upload: the progress line shows while the request runs and hides after; success resets.
    await page.evaluate(() => {
      window.progressSeen = false;
      const line = document.getElementById("iso-upload-progress");
      new MutationObserver(() => { if (!line.hidden) window.progressSeen = true; })
        .observe(line, { attributes: true, attributeFilter: ["hidden"] });
    });
    await page.fill("#iso-expected-sha256", "a".repeat(64));
    await page.setInputFiles("#iso-file", { name: "img.raw", mimeType: "application/octet-stream",
      buffer: Buffer.alloc(4 << 20, 7) });
    await page.click("#iso-upload-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("iso-success").textContent.includes("Uploaded img.raw successfully."),
      null, { timeout: 60000 });
    await page.waitForFunction(() => document.getElementById("iso-upload-progress").hidden, null, { timeout: 60000 });
    if (await page.evaluate(() => window.progressSeen)) console.log("ok progress-shown");
    const reset = await page.evaluate(() => document.getElementById("iso-file").files.length === 0 &&
      document.getElementById("iso-expected-sha256").value === "");
    if (reset) console.log("ok form-reset");
    await page.screenshot({ path: `${outDir}/images-uploaded.png`, fullPage: true });

    // The palette: "/" outside fields opens it with the focus in its input; arrows wrap; Tab stays
    // inside; Escape closes it and gives the focus back.
    await page.focus("#iso-upload-form button[type=submit]");
    await page.keyboard.press("/");
    await page.waitForFunction(() => !document.getElementById("palette-scrim").hidden &&
      document.querySelectorAll("#palette-results a").length > 0, null, { timeout: 60000 });
    if (await page.evaluate(() => document.activeElement.id === "palette-input")) console.log("ok palette-focus");
    const count = await page.evaluate(() => document.querySelectorAll("#palette-results a").length);
    await page.keyboard.press("ArrowUp");
    const last = await page.evaluate(() => [...document.querySelectorAll("#palette-results a")].findIndex((a) => a.classList.contains("sel")));
    await page.keyboard.press("ArrowDown");
    const first = await page.evaluate(() => [...document.querySelectorAll("#palette-results a")].findIndex((a) => a.classList.contains("sel")));
    if (last === count - 1 && first === 0) console.log("ok palette-wraps");
    await page.keyboard.press("Shift+Tab");
    const wrappedTab = await page.evaluate(() => document.activeElement === [...document.querySelectorAll("#palette-results a")].pop());
    await page.keyboard.press("Tab");
    if (wrappedTab && (await page.evaluate(() => document.activeElement.id === "palette-input"))) console.log("ok palette-tab");
    await page.focus("#palette-input");
    await page.keyboard.type("maint");
    await page.waitForFunction(() => {
      const links = [...document.querySelectorAll("#palette-results a")];
      return links.length > 0 && links.every((a) => a.textContent.toLowerCase().includes("maint"));
    }, null, { timeout: 60000 });
    console.log("ok palette-filters");
    await page.screenshot({ path: `${outDir}/palette.png` });
    await page.keyboard.press("Escape");
    const back = await page.evaluate(() => document.getElementById("palette-scrim").hidden &&
      document.activeElement.textContent.trim() === "Upload");
    if (back) console.log("ok palette-escape");
    await page.keyboard.press("/");
    await page.waitForFunction(() => !document.getElementById("palette-scrim").hidden, null, { timeout: 60000 });
    await page.keyboard.type("db01");
    await page.waitForFunction(() => [...document.querySelectorAll("#palette-results a")].some((a) => a.textContent.includes("db01")),
      null, { timeout: 60000 });
    await page.keyboard.press("ArrowDown");
    await Promise.all([page.waitForURL(/\/vms\/db01$/, { timeout: 60000 }), page.keyboard.press("Enter")]);
    console.log("ok palette-enter");

    await page.goto(base + "/host/comb-b/packages");
    await page.screenshot({ path: `${outDir}/packages.png`, fullPage: true });
    if ((await page.textContent("main")).includes("Package state could not be fully determined")) console.log("ok packages-shot");
    await page.close();
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
