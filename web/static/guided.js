// The guided creation page: six panes walked in order, the kind applied to every control, and the
// rules that let an earlier answer narrow a later choice. Every verdict about a Comb or an image
// comes from the server with the page; this script only copies those answers, disables what does
// not apply (a disabled control is not submitted) and says why beside the control. The server
// checks the submitted form again whatever this script did.
(function () {
  "use strict";
  var form = document.getElementById("guided-form");
  if (!form) return;
  function $(id) { return document.getElementById(id); }
  function each(list, fn) { Array.prototype.forEach.call(list, fn); }
  var page = window.varnelPage || {};
  var missing = page.missing || {};
  var clones = page.clones || {};

  var panes = Array.prototype.slice.call(form.querySelectorAll(".guided-pane"));
  var railSteps = Array.prototype.slice.call(document.querySelectorAll(".guided-rail-step"));
  var back = $("guided-back"), next = $("guided-next"), submit = $("guided-submit");
  var host = form.querySelector("#vm-hostname, #jail-hostname"), hostLabel = $("hostname-label");
  var idInput = $("vm-id"), nameInput = $("vm-name");
  var current = 0, furthest = 0, idEdited = false, nameEdited = false;

  function kind() {
    var c = form.querySelector('input[name="kind"]:checked');
    return c && c.value === "jail" ? "jail" : "vm";
  }
  function value(id) { var el = $(id); return el && !el.disabled ? el.value : ""; }
  function ownerValue() { var el = $("owner-node"); return el ? el.value : ""; }
  function setAvailable(el, ok, why) {
    if (!el) return;
    el.disabled = !ok;
    if (ok) el.removeAttribute("title"); else el.title = why;
  }
  function selectedText(sel) {
    var o = sel && sel.options[sel.selectedIndex];
    return o ? o.textContent : "";
  }

  // ---- Panes
  function show(i, focus) {
    current = i;
    if (i > furthest) furthest = i;
    panes.forEach(function (p, n) { p.hidden = n !== i; });
    railSteps.forEach(function (b, n) {
      b.classList.toggle("current", n === i);
      b.classList.toggle("done", n < i);
      b.classList.toggle("reachable", n <= furthest);
      b.disabled = n > furthest;
      if (n === i) b.setAttribute("aria-current", "step"); else b.removeAttribute("aria-current");
    });
    var last = i === panes.length - 1;
    back.hidden = i === 0;
    next.hidden = last;
    submit.hidden = !last;
    if (last) fillReview();
    if (focus !== false) {
      var h = panes[i].querySelector("h2");
      if (h) h.focus();
    }
  }
  function firstInvalid(pane) {
    var controls = pane.querySelectorAll("input, select, textarea");
    for (var n = 0; n < controls.length; n++) {
      if (!controls[n].disabled && !controls[n].checkValidity()) return controls[n];
    }
    return null;
  }
  function advance() {
    var bad = firstInvalid(panes[current]);
    if (bad) { bad.reportValidity(); return; }
    if (current < panes.length - 1) show(current + 1);
  }
  next.addEventListener("click", advance);
  back.addEventListener("click", function () { if (current > 0) show(current - 1); });
  railSteps.forEach(function (b, n) {
    b.addEventListener("click", function () { if (n <= furthest) show(n); });
  });
  // Ahead of htmx: Enter (or the button) before Review only advances; on Review an invalid control
  // anywhere opens its pane and nothing is sent.
  document.addEventListener("submit", function (ev) {
    if (ev.target !== form) return;
    var stop = function () { ev.preventDefault(); ev.stopImmediatePropagation(); };
    if (current !== panes.length - 1) { stop(); advance(); return; }
    for (var n = 0; n < panes.length; n++) {
      var bad = firstInvalid(panes[n]);
      if (bad) { stop(); show(n, false); bad.reportValidity(); return; }
    }
  }, true);
  form.addEventListener("htmx:beforeRequest", function (ev) {
    if (ev.detail.elt === form) submit.disabled = true;
  });
  form.addEventListener("htmx:afterRequest", function (ev) {
    if (ev.detail.elt !== form) return;
    var xhr = ev.detail.xhr;
    // A created workload: the browser is leaving for the list, so the button stays off.
    if (xhr && xhr.getResponseHeader("HX-Redirect")) return;
    submit.disabled = false;
  });

  // ---- The kind
  function applyKind() {
    var k = kind();
    each(form.querySelectorAll("[data-only]"), function (el) {
      var on = el.getAttribute("data-only") === k;
      el.hidden = !on;
      if (el.matches("input, select, textarea, button")) el.disabled = !on;
      each(el.querySelectorAll("input, select, textarea, button"), function (c) { c.disabled = !on; });
    });
    each(document.querySelectorAll("#review [data-only]"), function (el) {
      el.hidden = el.getAttribute("data-only") !== k;
    });
    var action = k === "jail" ? "/jails" : "/vms";
    if (form.getAttribute("hx-post") !== action) {
      form.setAttribute("hx-post", action);
      if (window.htmx) window.htmx.process(form);
    }
    submit.textContent = k === "jail" ? "Create Jail" : "Create Virtual Machine";
    form.setAttribute("data-progress", k === "jail" ? "Creating jail" : "Creating virtual machine");
    form.setAttribute("data-kind", k);
    if (k === "jail") {
      host.name = "hostname";
      host.required = true;
      host.id = "jail-hostname";
    } else {
      host.removeAttribute("name");
      host.required = false;
      host.id = "vm-hostname";
    }
    hostLabel.htmlFor = host.id;
    var first = $("network-default");
    if (first) first.textContent = k === "jail" ? "None (ip4=inherit)" : "Default bridge";
    refreshAll(false);
  }
  each(form.querySelectorAll('input[name="kind"]'), function (r) { r.addEventListener("change", applyKind); });

  // ---- Identity
  function deriveID(h) {
    var s = h.toLowerCase().replace(/[^a-z0-9_-]+/g, "-").replace(/-+/g, "-").replace(/^-+|-+$/g, "");
    return s.slice(0, 64).replace(/-+$/, "");
  }
  host.addEventListener("input", function () {
    if (!idEdited) idInput.value = deriveID(host.value);
    if (!nameEdited) nameInput.value = host.value;
  });
  idInput.addEventListener("input", function () { idEdited = idInput.value !== deriveID(host.value); });
  nameInput.addEventListener("input", function () { nameEdited = nameInput.value !== host.value; });

  // ---- Placement
  function refreshPlacement(keepNotes) {
    var notes = [], k = kind();
    var owner = $("owner-node"), replica = $("replica-node");
    if (owner && owner.tagName === "SELECT") {
      var attr = k === "jail" ? "data-unavailable-jail" : "data-unavailable-vm";
      each(owner.options, function (o) { o.disabled = o.getAttribute(attr) === "1"; });
      var sel = owner.options[owner.selectedIndex];
      if (sel && sel.disabled) {
        var open = Array.prototype.filter.call(owner.options, function (o) { return !o.disabled; })[0];
        if (open) {
          var old = sel.value;
          owner.value = open.value;
          notes.push("Owner node changed from " + old + " to " + open.value + ": " + old +
            (k === "jail" ? " has jail provisioning disabled, and a jail needs it."
                          : " does not report bhyve provisioning, and a virtual machine needs it."));
          askReplicas();
        }
      }
    }
    if (owner && replica && replica.value !== "" && replica.value === owner.value) {
      replica.value = "";
      notes.push("Replica node cleared: it was the same Comb as the owner node, and HAST replication runs between two different Combs.");
    }
    if (notes.length || !keepNotes) $("placement-why").textContent = notes.join(" ");
  }
  var replicaBefore = "";
  function askReplicas() {
    var slot = $("replica-node-slot");
    if (!slot || !window.htmx) return;
    var replica = $("replica-node");
    replicaBefore = replica ? replica.value : "";
    window.htmx.ajax("GET", "/create/replica-nodes?owner=" + encodeURIComponent(ownerValue()),
      { target: "#replica-node-slot", swap: "innerHTML" });
  }
  var slot = $("replica-node-slot");
  if (slot) {
    slot.addEventListener("htmx:afterSwap", function () {
      var replica = $("replica-node");
      if (replica && replicaBefore && replicaBefore !== ownerValue()) {
        var kept = Array.prototype.some.call(replica.options, function (o) { return o.value === replicaBefore; });
        if (kept) replica.value = replicaBefore;
      }
      refreshAll(true);
    });
  }

  // ---- Disk and boot media, snapshots
  function refreshSnapshots() {
    var src = $("clone-source-vm"), snap = $("clone-source-snapshot");
    var id = src.disabled ? "" : src.value, before = snap.value;
    while (snap.firstChild) snap.removeChild(snap.firstChild);
    function add(v, text) {
      var o = document.createElement("option");
      o.value = v;
      o.textContent = text;
      snap.appendChild(o);
    }
    var c = id && clones[id];
    if (!c) {
      add("", "Select a source VM first");
      snap.disabled = true;
      return "";
    }
    var owner = ownerValue();
    var remote = owner !== "" && owner !== c.node_id;
    (c.snapshots || []).forEach(function (s) { add(s, remote ? s + " - will be fetched from " + c.node_id : s); });
    snap.disabled = false;
    if ((c.snapshots || []).indexOf(before) >= 0) snap.value = before;
    if (!remote) return "";
    return "Clone source " + id + " lives on " + c.node_id + ", not the owner node " + owner +
      ": its snapshot will be transferred here and the clone made locally.";
  }
  function refreshDisk() {
    var cue = $("storage-cue");
    if (kind() !== "vm") { cue.textContent = ""; return; }
    var notes = [];
    var replica = $("replica-node"), base = $("base-image-picker"), src = $("clone-source-vm");
    var hasReplica = !!replica && replica.value !== "";
    var hadClone = src.value !== "";
    if (hasReplica) {
      if (base.value !== "") {
        base.value = "";
        notes.push("Base image cleared: a HAST-replicated disk is the replicated device itself, and the base image is only ever copied onto a local one.");
      }
      if (src.value !== "") {
        src.value = "";
        notes.push("Clone source cleared: a HAST-replicated disk is a raw device, not a cloneable ZFS dataset.");
      }
    }
    if (hadClone && base.value !== "") {
      base.value = "";
      notes.push("Base image cleared: a clone already has the source snapshot's contents, so a base image could never be copied in on top of it.");
    }
    setAvailable(base, !hasReplica && src.value === "",
      "Unavailable: a base image seeds a local disk only, and a HAST-replicated disk or an existing clone is not one.");
    setAvailable(src, !hasReplica, "Unavailable: a HAST-replicated disk is a raw device, not a cloneable ZFS dataset.");
    var transfer = refreshSnapshots();
    if (transfer) notes.push(transfer);
    cue.textContent = notes.join(" ");
  }

  // ---- Images missing on the owner, and the disk size default
  function refreshImageCue() {
    var owner = ownerValue();
    ["iso-picker", "base-image-picker"].forEach(function (id) {
      each($(id).options, function (o) {
        if (!o.value) return;
        var label = o.getAttribute("data-label") || o.value;
        var lacks = owner !== "" && (missing[o.value] || []).indexOf(owner) >= 0;
        o.textContent = lacks ? label + " - will be fetched from a peer" : label;
      });
    });
  }
  function refreshDiskSize() {
    var base = $("base-image-picker"), size = $("disk-size-mb");
    var o = base.options[base.selectedIndex];
    if (!o || !o.value) return;
    var def = parseInt(o.getAttribute("data-default-size-mb") || "0", 10);
    if (!(def > 0)) return;
    var typed = size.value === "" ? 0 : Number(size.value);
    if (size.value === "" || !(typed >= def)) size.value = String(def);
  }

  // ---- Root filesystem
  function refreshRootfs() {
    var cue = $("rootfs-cue");
    if (kind() !== "jail") { cue.textContent = ""; return; }
    var notes = [], tpl = $("base-template"), arch = $("base-archive-picker"), replica = $("replica-node");
    if (tpl.value !== "") {
      if (arch.value !== "") {
        arch.value = "";
        notes.push("Base archive cleared: a base template and a base archive are two ways to populate the same empty root, and only one can apply.");
      }
      if (replica && replica.value !== "") {
        replica.value = "";
        notes.push("Replica node cleared: a base template is a ZFS template dataset the root is cloned from, and a HAST-replicated root is a raw device with no template to clone from. A base archive can be used with a replica instead.");
      }
    }
    setAvailable(arch, tpl.value === "",
      "Unavailable: the root is already populated from the base template, and only one way to populate it can apply.");
    setAvailable(tpl, arch.value === "",
      "Unavailable: the root is already populated from the base archive, and only one way to populate it can apply.");
    cue.textContent = notes.join(" ");
  }

  // ---- Network
  function refreshNetwork() {
    var net = $("network-picker"), has = net.value !== "";
    var ip = $("jail-ip-input"), vnet = $("vnet-input"), help = $("network-help"), cue = $("vnet-cue");
    if (kind() === "jail") {
      setAvailable(ip, has, "An IPv4 address needs a managed network to be allocated from, so a network has to be named first.");
      $("jail-ip-help").textContent = has
        ? "Optional. Leave blank and Varnel allocates the lowest free address on this network."
        : "Pick a network above to set an address on it.";
      setAvailable(vnet, has, "VNET wires this jail's own network stack to a named managed network's bridge, so a network has to be named first.");
      help.textContent = has
        ? "VNET below gives this jail its own network stack, wired to this network's bridge via a private epair(4) pair."
        : "Pick a network to enable the VNET option below. With no network named, the jail keeps the default ip4=inherit networking.";
      cue.textContent = !has && vnet.checked ? "VNET stays off until a network is named: the box is not sent without one." : "";
    } else {
      vnet.disabled = true;
      cue.textContent = "";
      help.textContent = has
        ? "The VM gets its own tap interface on this network's bridge."
        : "The VM's tap interface joins the owner node's default bridge.";
    }
  }

  function refreshAll(keepNotes) {
    refreshPlacement(keepNotes);
    refreshDisk();
    refreshRootfs();
    refreshNetwork();
    refreshImageCue();
    refreshDiskSize();
  }
  form.addEventListener("change", function (ev) {
    var id = ev.target && ev.target.id;
    if (id === "owner-node") { askReplicas(); refreshAll(false); return; }
    if (["replica-node", "clone-source-vm", "base-template", "base-archive-picker", "network-picker", "vnet-input"].indexOf(id) >= 0) {
      refreshAll(false);
      return;
    }
    if (id === "base-image-picker") refreshDiskSize();
  });

  // ---- Firewall rows
  var rows = $("firewall-rule-rows");
  $("add-firewall-rule").addEventListener("click", function () {
    var tr = document.createElement("tr");
    tr.innerHTML =
      '<td><select name="fw_direction" aria-label="Direction"><option value="">(unused)</option><option value="in">in</option><option value="out">out</option></select></td>' +
      '<td><select name="fw_action" aria-label="Action"><option value="pass">pass</option><option value="block">block</option></select></td>' +
      '<td><select name="fw_protocol" aria-label="Protocol"><option value="">any</option><option value="tcp">tcp</option><option value="udp">udp</option><option value="icmp">icmp</option></select></td>' +
      '<td><input type="text" name="fw_port" aria-label="Port" placeholder="22 or 8000-9000"></td>' +
      '<td><input type="number" name="fw_priority" aria-label="Priority" value="0" step="1"></td>' +
      '<td><button type="button" class="btn btn-secondary fw-remove">Remove</button></td>';
    tr.querySelector(".fw-remove").addEventListener("click", function () { tr.parentNode.removeChild(tr); });
    rows.appendChild(tr);
  });

  // ---- Review
  function fillReview() {
    var k = kind();
    function set(id, text) { $(id).textContent = text; }
    set("review-kind", k === "jail" ? "FreeBSD jail" : "Virtual machine");
    set("review-hostname", host.value || "(none)");
    set("review-id", idInput.value);
    set("review-name", nameInput.value || "(none)");
    set("review-owner", ownerValue() || "(none)");
    set("review-replica", value("replica-node") || "None");
    if (k === "vm") {
      set("review-compute", $("vm-vcpus").value + " vCPU, " + $("vm-memory").value + " MB");
      var parts = [], src = value("clone-source-vm"), snap = value("clone-source-snapshot");
      var base = value("base-image-picker"), iso = value("iso-picker");
      if (src) parts.push("clone of " + src + (snap ? "@" + snap : ""));
      else if (base) parts.push("base image " + base);
      else parts.push("blank disk");
      if (iso) parts.push("installer " + iso + " attached");
      set("review-disk", parts.join("; "));
      set("review-state", selectedText($("desired-state")) || "Stopped");
      var n = rows.querySelectorAll("tr").length;
      set("review-firewall", n === 0 ? "None - all traffic allowed" : n + " rule" + (n === 1 ? "" : "s"));
    } else {
      var root = [], tpl = value("base-template"), arch = value("base-archive-picker");
      if (tpl) root.push("base template " + tpl);
      if (arch) root.push("base archive " + arch);
      set("review-rootfs", root.length ? root.join("; ") : "empty - must be populated before this jail can start");
      var vnet = $("vnet-input");
      set("review-vnet", vnet.checked && !vnet.disabled ? "Enabled" : "Disabled (ip4=inherit)");
    }
    var net = $("network-picker");
    set("review-network", net.value ? selectedText(net) : "None");
  }

  applyKind();
  show(0, false);
})();
