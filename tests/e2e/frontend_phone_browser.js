// Every page of the run command's lab in headless Chromium at a phone's width (390 px) and a
// desktop's (1440 px), logged in when a user is given: the document is never wider than the
// window (a wide table scrolls inside its own box), no word of at most 12 characters in a table
// cell is broken across lines, the active rail item and the active tab are in view as the page
// opens and every rail link can be scrolled into view and clicked there. Pages are the given
// paths, then every rail and tab link found on them. A full-page screenshot of each page at each
// width goes to OUTDIR. Prints "ok <check> <width> <path>" for each check that holds and
// "FAIL <check> <width> <path>: <what>" for each that does not, then "pages <n>".
//
//   node frontend_phone_browser.js BASE OUTDIR [USER PASSWORD] -- PATH...
const { chromium } = require("playwright-core");
const fs = require("fs");

const widths = [390, 1440];

// What the page shows that breaks the rules, measured in the page.
function measure() {
  const vw = window.innerWidth;
  const out = { width: document.documentElement.scrollWidth, viewport: vw, wide: [], broken: [], rail: null,
    tabHidden: [] };
  // What pokes past the window's right edge: what is not inside a box that scrolls or clips it,
  // and whatever is absolutely positioned, which escapes such a box unless it is positioned too.
  const clipped = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX !== "visible") return true;
    }
    return false;
  };
  if (out.width > vw) {
    for (const el of document.body.querySelectorAll("*")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.right <= vw + 0.5) continue;
      if (getComputedStyle(el).position !== "absolute" && clipped(el)) continue;
      const name = el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
        (typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).join(".") : "");
      out.wide.push(`${name} right=${Math.round(r.right)}`);
      if (out.wide.length >= 6) break;
    }
  }
  // Each word of a cell's text that is laid out on more than one line. A line may end after a
  // hyphen, as in any text, so each part up to and including a hyphen counts on its own.
  for (const cell of document.querySelectorAll("td, th")) {
    const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let node; (node = walk.nextNode());) {
      for (const m of node.data.matchAll(/\S+/g)) {
        if ([...m[0]].length > 12) continue;
        for (const part of m[0].matchAll(/[^-]*-|[^-]+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index + part.index);
          range.setEnd(node, m.index + part.index + part[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1 && out.broken.length < 8) out.broken.push(`"${m[0]}" on ${tops.size} lines`);
        }
      }
    }
  }
  // Inside the box of its bar and the window.
  const inView = (r, box) => r.left >= Math.max(0, box.left) - 0.5 && r.right <= Math.min(vw, box.right) + 0.5 &&
    r.top >= 0 && r.bottom <= window.innerHeight + 0.5;
  const strip = document.querySelector("nav.tabstrip");
  if (strip) {
    const box = strip.getBoundingClientRect();
    out.tabHidden = [...strip.querySelectorAll("a.active")].filter((a) => !inView(a.getBoundingClientRect(), box))
      .map((a) => a.textContent.trim());
  }
  const rail = document.querySelector("nav.rail");
  if (rail) {
    const box = rail.getBoundingClientRect();
    const active = [...rail.querySelectorAll("a.active")];
    out.rail = { active: active.length, activeHidden: active.filter((a) => !inView(a.getBoundingClientRect(), box))
      .map((a) => a.textContent.trim()), unreachable: [], links: [] };
    for (const a of rail.querySelectorAll("a")) {
      a.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = a.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const label = a.textContent.trim() || a.getAttribute("aria-label");
      if (!inView(r, rail.getBoundingClientRect()) || !hit || !a.contains(hit)) out.rail.unreachable.push(label);
      out.rail.links.push(a.getAttribute("href"));
    }
    rail.scrollLeft = 0;
    window.scrollTo(0, 0);
  }
  return out;
}

(async () => {
  const argv = process.argv.slice(2);
  const sep = argv.indexOf("--");
  const [base, outDir, user, password] = argv.slice(0, sep);
  const given = argv.slice(sep + 1);
  fs.mkdirSync(outDir, { recursive: true });
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    if (user) {
      await page.goto(base + "/login");
      await page.fill("#login-username", user);
      await page.fill("#login-password", password);
      await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
      if (new URL(page.url()).pathname === "/login") console.log("FAIL login " + (await page.textContent("main")));
    }
    const paths = [...given];
    const add = (href) => {
      if (!href || !href.startsWith("/") || href.startsWith("/static/")) return;
      const path = href.split("#")[0];
      if (path && !paths.includes(path)) paths.push(path);
    };
    for (let i = 0; i < paths.length; i++) {
      const path = paths[i];
      for (const width of widths) {
        await page.setViewportSize({ width, height: width < 600 ? 844 : 900 });
        const res = await page.goto(base + path, { waitUntil: "load" });
        // Fragments that load with the page, and the polls' first answers.
        await page.waitForLoadState("networkidle", { timeout: 10000 }).catch(() => {});
        await page.waitForTimeout(300);
        const where = `${width} ${path}`;
        if (!res || res.status() !== 200) console.log(`FAIL status ${where}: ${res ? res.status() : "none"}`);
        const m = await page.evaluate(measure);
        if (m.width <= m.viewport) console.log(`ok width ${where} ${m.width}`);
        else console.log(`FAIL width ${where}: ${m.width} > ${m.viewport}: ${m.wide.join(", ")}`);
        if (m.broken.length === 0) console.log(`ok words ${where}`);
        else console.log(`FAIL words ${where}: ${m.broken.join(", ")}`);
        if (m.tabHidden.length) console.log(`FAIL tab-active ${where}: ${m.tabHidden.join(", ")}`);
        if (m.rail) {
          if (m.rail.active >= 1 && m.rail.activeHidden.length === 0) console.log(`ok rail-active ${where}`);
          else if (m.rail.active >= 1) console.log(`FAIL rail-active ${where}: ${m.rail.activeHidden.join(", ")}`);
          if (m.rail.unreachable.length === 0 && m.rail.links.length >= 9) console.log(`ok rail ${where}`);
          else console.log(`FAIL rail ${where}: ${m.rail.links.length} links, out of reach: ${m.rail.unreachable.join(", ")}`);
          m.rail.links.forEach(add);
          for (const href of await page.$$eval("nav.tabstrip a", (as) => as.map((a) => a.getAttribute("href")))) add(href);
        }
        const name = path.replace(/^\//, "").replace(/[^A-Za-z0-9]+/g, "-") || "overview";
        await page.screenshot({ path: `${outDir}/${name}-${width}.png`, fullPage: true });
      }
    }
    console.log("pages " + paths.length);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
