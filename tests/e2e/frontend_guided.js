// The guided creation page in headless Chromium against a fake Colony of four Combs (c1 the front
// end's own, c2 without jails, c3 unreachable, c4 without bhyve): the panes, the kind switch and
// what each kind submits, identity derivation, Enter on Identity, the placement, replica, clone
// and image rules with their notes, the disk default, the review read-back, a refusal from the
// server, and the submit button after a created workload. Screenshots of every pane for a VM and
// for a jail.
//
//   node frontend_guided.js <base URL> <out dir>
// Prints "ok <check>" per check that holds, "FAIL <check>: <why>" otherwise.
const { chromium } = require("playwright-core");

(async () => {
  const [base, outDir] = process.argv.slice(2);
  require("fs").mkdirSync(outDir, { recursive: true });
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  const check = (name, ok, why) => console.log(ok ? `ok ${name}` : `FAIL ${name}: ${why}`);
  const paneNames = ["kind", "identity", "placement", "details", "network", "review"];
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const posts = [];
    page.on("request", (req) => { if (req.method() === "POST") posts.push({ url: req.url(), body: req.postData() || "" }); });
    const visiblePane = () => page.evaluate(() =>
      Array.prototype.findIndex.call(document.querySelectorAll(".guided-pane"), (p) => !p.hidden));
    const text = (sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);
    const shot = async (kind, i) => page.screenshot({ path: `${outDir}/guided-${kind}-${i + 1}-${paneNames[i]}.png`, fullPage: true });
    const openPane = (i) => page.click(`.guided-rail-step[data-pane="${i}"]`);
    const replicaAnswer = () => page.waitForResponse((r) => r.url().includes("/create/replica-nodes"));

    await page.goto(base + "/vms/new");
    check("first-pane", (await visiblePane()) === 0, `pane ${await visiblePane()}`);
    await shot("vm", 0);
    await page.click("#guided-next");

    // Identity: the ID and name follow the hostname; Enter in the ID advances.
    await page.fill("#vm-hostname", "Web 01.Lab!!");
    const derived = await page.evaluate(() => [document.getElementById("vm-id").value, document.getElementById("vm-name").value]);
    check("identity-derived", derived[0] === "web-01-lab" && derived[1] === "Web 01.Lab!!", JSON.stringify(derived));
    await shot("vm", 1);
    await page.focus("#vm-id");
    await page.keyboard.press("Enter");
    check("enter-advances", (await visiblePane()) === 2, `pane ${await visiblePane()}`);
    check("nothing-posted", posts.length === 0, JSON.stringify(posts));

    // Placement: lines per Comb, c4 disabled for a VM, this Comb chosen, no replica on the owner.
    const lines = await text("#placement-list");
    check("placement-lines", lines.includes("c1: VM-capable") && lines.includes("c3: unreachable - not evidence either way") &&
      lines.includes("c4: no bhyve provisioning - not available for this workload type"), lines);
    const owner = await page.evaluate(() => {
      const s = document.getElementById("owner-node");
      return { value: s.value, disabled: Array.from(s.options).filter((o) => o.disabled).map((o) => o.value) };
    });
    check("owner-options", owner.value === "c1" && owner.disabled.join() === "c4", JSON.stringify(owner));
    const replicas = () => page.evaluate(() => Array.from(document.getElementById("replica-node").options).map((o) => o.value).join());
    check("replica-without-owner", (await replicas()) === ",c2,c3,c4", await replicas());
    await shot("vm", 2);

    // The owner moved onto the replica's Comb: the replica is cleared with its note and the new list
    // leaves the owner out.
    await page.selectOption("#replica-node", "c3");
    let answered = replicaAnswer();
    await page.selectOption("#owner-node", "c3");
    await answered;
    await page.waitForFunction(() => !Array.from(document.getElementById("replica-node").options).some((o) => o.value === "c3"));
    const why = await text("#placement-why");
    check("replica-cleared-note", why.includes("Replica node cleared: it was the same Comb as the owner node") &&
      (await page.inputValue("#replica-node")) === "" && (await replicas()) === ",c1,c2,c4", `${why} / ${await replicas()}`);
    // Images missing on c3 carry the fetch cue; the server's part of the label stays.
    const fetched = await page.evaluate(() => Array.from(document.getElementById("iso-picker").options).map((o) => o.textContent));
    check("image-fetch-cue", fetched.some((t) => t === "FreeBSD-14.1-RELEASE-amd64-disc1.iso - 14.1 installer - will be fetched from a peer") &&
      fetched.some((t) => t.startsWith("install.iso.xz \u2014 unavailable: compressed media cannot be attached as installer media - will be fetched")),
    JSON.stringify(fetched));
    answered = replicaAnswer();
    await page.selectOption("#owner-node", "c1");
    await answered;

    // Details: a replica disables the base image and the clone source, with titles.
    await page.selectOption("#replica-node", "c2");
    await page.click("#guided-next");
    const locked = await page.evaluate(() => ({
      base: document.getElementById("base-image-picker").disabled, clone: document.getElementById("clone-source-vm").disabled,
      title: document.getElementById("base-image-picker").title }));
    check("replica-locks-disk", locked.base && locked.clone && locked.title.startsWith("Unavailable: a base image seeds a local disk only"), JSON.stringify(locked));
    await openPane(2);
    await page.selectOption("#replica-node", "");
    await openPane(3);
    // A base image chosen, then a replica: cleared with its note.
    await page.selectOption("#base-image-picker", "FreeBSD-14.1-RELEASE-amd64-ufs.raw");
    check("disk-default", (await page.inputValue("#disk-size-mb")) === "10240", await page.inputValue("#disk-size-mb"));
    await page.fill("#disk-size-mb", "20000");
    await page.selectOption("#base-image-picker", "memstick.img");
    await page.selectOption("#base-image-picker", "FreeBSD-14.1-RELEASE-amd64-ufs.raw");
    check("disk-larger-kept", (await page.inputValue("#disk-size-mb")) === "20000", await page.inputValue("#disk-size-mb"));
    await page.fill("#disk-size-mb", "100");
    await page.selectOption("#base-image-picker", "");
    check("disk-none-unchanged", (await page.inputValue("#disk-size-mb")) === "100", await page.inputValue("#disk-size-mb"));
    await page.selectOption("#base-image-picker", "FreeBSD-14.1-RELEASE-amd64-ufs.raw");
    check("disk-smaller-raised", (await page.inputValue("#disk-size-mb")) === "10240", await page.inputValue("#disk-size-mb"));
    // A clone source on c2 with the owner c1: snapshots to be fetched, the transfer cue, and the
    // base image cleared in the same refresh.
    await page.selectOption("#clone-source-vm", "web");
    const snaps = await page.evaluate(() => Array.from(document.getElementById("clone-source-snapshot").options).map((o) => o.textContent));
    const cue = await text("#storage-cue");
    check("clone-transfer", snaps.join("|") === "before-upgrade - will be fetched from c2|nightly - will be fetched from c2" &&
      cue.includes("Base image cleared: a clone already has the source snapshot's contents") &&
      cue.includes("Clone source web lives on c2, not the owner node c1: its snapshot will be transferred here and the clone made locally.") &&
      (await page.inputValue("#base-image-picker")) === "" &&
      (await page.evaluate(() => document.getElementById("base-image-picker").disabled)), `${snaps.join("|")} / ${cue}`);
    const refused = await text(".guided-step-box:not([hidden]) .guided-refused");
    check("refused-reasons", refused.includes("install.iso.xz: install.iso.xz is compressed.") &&
      refused.includes("base.txz: Base image cannot be \"base.txz\""), refused);
    await shot("vm", 3);

    // Network: two firewall rows, then the review read-back.
    await page.click("#guided-next");
    await page.selectOption("#network-picker", "lan");
    await page.click("#add-firewall-rule");
    await page.click("#add-firewall-rule");
    await page.selectOption("#firewall-rule-rows tr:first-child select[name=fw_direction]", "in");
    await page.fill("#firewall-rule-rows tr:first-child input[name=fw_port]", "22");
    await page.selectOption("#desired-state", "running");
    await shot("vm", 4);
    await page.click("#guided-next");
    const review = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll("#review dd"))
      .filter((d) => !d.hidden).map((d) => [d.id.replace("review-", ""), d.textContent])));
    const wantVM = { kind: "Virtual machine", hostname: "Web 01.Lab!!", id: "web-01-lab", name: "Web 01.Lab!!", owner: "c1",
      replica: "None", compute: "1 vCPU, 512 MB", disk: "clone of web@before-upgrade", state: "Running",
      firewall: "2 rules", network: "Office LAN (10.60.0.0/24)" };
    check("review-vm", JSON.stringify(review) === JSON.stringify(wantVM), JSON.stringify(review));
    await shot("vm", 5);

    // The kind switched to a jail while the owner is c2, which has jails off: the owner moves.
    await openPane(2);
    await page.selectOption("#owner-node", "c2");
    await openPane(0);
    answered = replicaAnswer();
    await page.check("#kind-jail");
    await answered;
    const moved = await text("#placement-why");
    check("kind-moves-owner", (await page.inputValue("#owner-node")) === "c1" &&
      moved.includes("Owner node changed from c2 to c1: c2 has jail provisioning disabled, and a jail needs it."), moved);
    const jailForm = await page.evaluate(() => {
      const f = document.getElementById("guided-form");
      const vmOnly = ["vm-vcpus", "vm-memory", "iso-picker", "base-image-picker", "disk-size-mb", "clone-source-vm",
        "clone-source-snapshot", "desired-state"].filter((id) => !document.getElementById(id).disabled);
      return { action: f.getAttribute("hx-post"), progress: f.dataset.progress, submit: document.getElementById("guided-submit").textContent,
        vmOnly, host: document.getElementById("jail-hostname") && document.getElementById("jail-hostname").name,
        first: document.getElementById("network-default").textContent };
    });
    check("kind-applied", jailForm.action === "/jails" && jailForm.progress === "Creating jail" && jailForm.submit === "Create Jail" &&
      jailForm.vmOnly.length === 0 && jailForm.host === "hostname" && jailForm.first === "None (ip4=inherit)", JSON.stringify(jailForm));
    await shot("jail", 0);
    await openPane(1);
    await shot("jail", 1);
    await openPane(2);
    await shot("jail", 2);
    await openPane(3);
    // Root filesystem: a template and an archive each switch the other off, with the reason.
    await page.fill("#base-template", "templates/14.1");
    await page.dispatchEvent("#base-template", "change");
    const rootfs = await page.evaluate(() => ({ disabled: document.getElementById("base-archive-picker").disabled,
      title: document.getElementById("base-archive-picker").title }));
    await page.fill("#base-template", "");
    await page.dispatchEvent("#base-template", "change");
    await page.selectOption("#base-archive-picker", "base.txz");
    const template = await page.evaluate(() => ({ disabled: document.getElementById("base-template").disabled,
      title: document.getElementById("base-template").title }));
    check("template-clears-archive", rootfs.disabled && rootfs.title.startsWith("Unavailable: the root is already populated from the base template") &&
      template.disabled && template.title.startsWith("Unavailable: the root is already populated from the base archive"),
    JSON.stringify([rootfs, template]));
    await shot("jail", 3);
    await openPane(4);
    await page.selectOption("#network-picker", "");
    const vnetOff = await page.evaluate(() => document.getElementById("vnet-input").disabled && document.getElementById("jail-ip-input").disabled);
    await page.selectOption("#network-picker", "lan");
    await page.check("#vnet-input");
    check("vnet-needs-network", vnetOff && !(await page.evaluate(() => document.getElementById("vnet-input").disabled)), String(vnetOff));
    await shot("jail", 4);
    await page.click("#guided-next");
    const jailReview = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll("#review dd"))
      .filter((d) => !d.hidden).map((d) => [d.id.replace("review-", ""), d.textContent])));
    check("review-jail", jailReview.kind === "FreeBSD jail" && jailReview.rootfs === "base archive base.txz" &&
      jailReview.vnet === "Enabled" && jailReview.network === "Office LAN (10.60.0.0/24)" && !("compute" in jailReview), JSON.stringify(jailReview));
    await shot("jail", 5);

    // A VM-only control forced back on is refused by the server; the form stays and Create works again.
    await page.evaluate(() => { document.getElementById("desired-state").disabled = false; });
    await page.click("#guided-submit");
    await page.waitForFunction(() => document.getElementById("create-error").textContent !== "");
    const refusal = await text("#create-error");
    check("server-refuses", refusal.startsWith("Initial state is a VM field:") &&
      !(await page.evaluate(() => document.getElementById("guided-submit").disabled)), refusal);
    await page.screenshot({ path: `${outDir}/guided-jail-refused.png`, fullPage: true });
    await page.evaluate(() => { document.getElementById("desired-state").disabled = true; });
    // The jail as submitted: none of the VM's fields.
    await page.evaluate(() => {
      document.getElementById("guided-form").addEventListener("htmx:afterRequest", () => {
        sessionStorage.setItem("afterDisabled", String(document.getElementById("guided-submit").disabled));
      });
    });
    const nav = page.waitForURL(base + "/jails");
    await page.click("#guided-submit");
    await nav;
    const jailPost = posts[posts.length - 1];
    const keys = Array.from(new URLSearchParams(jailPost.body).keys());
    const vmKeys = keys.filter((k) => ["vcpus", "memory_mb", "iso_name", "base_image_name", "disk_size_mb", "clone_source_vm_id",
      "clone_snapshot_name", "desired_state", "fw_direction", "fw_action", "fw_port"].includes(k));
    check("jail-submits-no-vm-fields", jailPost.url.endsWith("/jails") && vmKeys.length === 0 && keys.includes("hostname") &&
      keys.includes("vnet") && new URLSearchParams(jailPost.body).get("kind") === "jail", jailPost.url + " " + jailPost.body);
    check("submit-stays-disabled", (await page.evaluate(() => sessionStorage.getItem("afterDisabled"))) === "true",
      await page.evaluate(() => sessionStorage.getItem("afterDisabled")));

    // Back to a VM on a fresh page: switched to a jail and back, the VM's fields are sent again.
    await page.goto(base + "/create?kind=jail");
    await page.check("#kind-vm");
    await page.click(".guided-rail-step[data-pane='0']");
    for (let i = 0; i < 5; i++) {
      if (i === 1) await page.fill("#vm-id", "vm-two");
      await page.click("#guided-next");
    }
    const vmNav = page.waitForURL(base + "/vms");
    await page.click("#guided-submit");
    await vmNav;
    const vmPost = posts[posts.length - 1];
    const vmBody = new URLSearchParams(vmPost.body);
    check("vm-submits-vm-fields", vmPost.url.endsWith("/vms") && vmBody.get("vcpus") === "1" && vmBody.get("memory_mb") === "512" &&
      vmBody.get("desired_state") === "stopped" && !vmBody.has("hostname") && !vmBody.has("base_template") && !vmBody.has("vnet") &&
      !vmBody.has("ip_address"), vmPost.body);

    // At a phone width the page still fits.
    const phone = await browser.newPage({ viewport: { width: 600, height: 900 } });
    await phone.goto(base + "/vms/new");
    await phone.click("#guided-next");
    await phone.click("#guided-next");
    await phone.screenshot({ path: `${outDir}/guided-vm-600.png`, fullPage: true });
    const sideways = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    check("no-horizontal-scroll-600", !sideways, "the page scrolls sideways");
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
