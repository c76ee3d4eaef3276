{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#LOAD_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>
<p><a href="/vms">Back to VMs</a></p>{{/LOAD_ERROR}}
{{#VM}}<div class="cards vm-cards">
  <section class="card">
    <h3>Status</h3>
    <dl class="detail-grid">
      <dt>Observed state</dt><dd><span class="badge {{PHASE}}"{{#PHASE_TITLE}} title="{{TITLE}}"{{/PHASE_TITLE}}>{{PHASE}}</span></dd>
      <dt>Desired state</dt><dd>{{DESIRED}}</dd>
      <dt>Owner node</dt><dd>{{NODE}}</dd>
      <dt>Replica node</dt><dd>{{REPLICA_NODE}}</dd>
    </dl>
    {{#PHASE_ERROR}}<div class="error-line">{{TEXT}}</div>{{/PHASE_ERROR}}
  </section>
  <section class="card">
    <h3>Compute</h3>
    <dl class="detail-grid">
      <dt>vCPUs</dt><dd>{{VCPUS}}</dd>
      <dt>Memory</dt><dd>{{MEMORY_MB}} MB</dd>
      <dt>Installer image</dt><dd>{{ISO}}</dd>
      <dt>Base image</dt><dd>{{BASE_IMAGE}}</dd>
    </dl>
  </section>
  <section class="card">
    <h3>Access</h3>
    <p class="muted">The graphical console runs in this browser; the serial log shows what the guest wrote to its serial port.</p>
    <div class="vm-access">
      <a class="btn btn-primary" href="/vms/{{ID_PATH}}/console">Console</a>
      <a class="btn btn-secondary" href="/vms/{{ID_PATH}}/serial">Serial log and evidence</a>
    </div>
  </section>
</div>
<section class="panel" id="vm-config">
  <h3>Configuration</h3>
  {{#CONFIG_NOTICE}}<div class="success-banner" role="status">{{TEXT}}</div>{{/CONFIG_NOTICE}}
  <p>Configured now: <strong>{{CONFIG_VCPUS_NOW}}</strong> vCPUs, <strong>{{CONFIG_MEMORY_NOW}}</strong> MB memory.</p>
  <p class="muted">Changes to vCPUs or memory are restart-required: they apply the next time the VM starts and are never applied live.</p>
  {{#CONFIG_ERROR}}<div class="error-line" role="alert">{{TEXT}}</div>{{/CONFIG_ERROR}}
  {{#CONFIG_FORM}}<details class="vm-config-edit"{{#CONFIG_OPEN}} open{{/CONFIG_OPEN}}>
    <summary>Edit configuration</summary>
    <form method="post" action="/vms/{{ID_PATH}}/config" id="vm-config-form" class="form-grid">
      <label for="vm-config-vcpus">vCPUs</label>
      <input id="vm-config-vcpus" name="vcpus" type="number" min="1" max="16" step="1" required value="{{DRAFT_VCPUS}}" data-current="{{CURRENT_VCPUS}}">
      <label for="vm-config-memory">Memory (MB)</label>
      <input id="vm-config-memory" name="memory_mb" type="number" min="128" step="1" required value="{{DRAFT_MEMORY}}" data-current="{{CURRENT_MEMORY}}">
      <p class="muted form-wide" id="vm-config-pending" aria-live="polite">No pending changes.</p>
      <p class="muted form-wide">Valid vCPUs are 1 to 16. Memory must be at least 128 MB and fit in the owner node's physical memory alongside its other VMs. The id, name, owner, disks, base image or clone source, installer image, network, addresses, replica and lifecycle state are not editable here.</p>
      <div class="form-actions form-wide"><button class="btn btn-primary" type="submit">Save configuration</button></div>
    </form>
  </details>
  <script>
  (function () {
    var form = document.getElementById("vm-config-form");
    var line = document.getElementById("vm-config-pending");
    var fields = [[form.elements.vcpus, "vCPUs", ""], [form.elements.memory_mb, "Memory", " MB"]];
    function update() {
      var changes = [];
      fields.forEach(function (f) {
        var v = f[0].value.trim(), cur = f[0].getAttribute("data-current");
        if (v !== "" && v !== cur) changes.push(f[1] + " " + cur + " to " + v + f[2]);
      });
      line.textContent = changes.length ? "Pending: " + changes.join(", ") + ". Restart required: applies the next time this VM starts." : "No pending changes.";
    }
    form.addEventListener("input", update);
    update();
  })();
  </script>{{/CONFIG_FORM}}
</section>
{{#LIFECYCLE}}<section class="panel" id="vm-lifecycle">
  <h3>Lifecycle</h3>
  <form method="post" action="/vms/{{ID_PATH}}/lifecycle" class="inline-form">
    {{#STOP}}<button class="btn" type="submit" name="action" value="stop">Stop</button>{{/STOP}}
    {{#START}}<button class="btn btn-primary" type="submit" name="action" value="start">Start</button>{{/START}}
    {{#RESTART}}<button class="btn" type="submit" name="action" value="restart">Restart</button>{{/RESTART}}
  </form>
</section>{{/LIFECYCLE}}
<div class="cards vm-cards">
  <section class="card">
    <h3>Network</h3>
    <dl class="detail-grid">
      <dt>Network</dt><dd>{{#NETWORK}}<code>{{NETWORK_ID}}</code>{{/NETWORK}}{{#DEFAULT_BRIDGE}}default bridge{{/DEFAULT_BRIDGE}}</dd>
      <dt>IP address</dt><dd>{{#ADDRESS}}<code>{{IP_ADDRESS}}</code>{{/ADDRESS}}{{#EXTERNAL_DHCP}}<span class="muted" title="No address was allocated by Varnel because this VM is not on a managed network; the guest may hold a lease from an outside DHCP server that Varnel cannot see.">external DHCP</span>{{/EXTERNAL_DHCP}}</dd>
      <dt>MAC address</dt><dd>{{#MAC}}<code>{{ADDRESS}}</code> {{>COPY_MAC}}{{/MAC}}{{#NO_MAC}}<span class="muted">not assigned</span>{{/NO_MAC}}</dd>
    </dl>
  </section>
  <section class="card">
    <h3>Provisioning evidence</h3>
    <dl class="detail-grid">
      <dt>Last reconciliation</dt><dd><span class="badge {{PHASE}}">{{PHASE}}</span></dd>
    </dl>
    <p class="muted">Recorded on {{RECORDED_NODE}} when this VM is started.</p>
    <p><a href="/vms/{{ID_PATH}}/serial">Serial log</a></p>
  </section>
</div>
<section class="panel" id="vm-firewall">
  <h3>Firewall rules</h3>
  <p class="muted">No rules means all traffic is allowed. Rules with a higher priority are evaluated later and win (the host firewall's last match wins).</p>
  {{#FIREWALL_ERROR}}<div class="error-line" role="alert">{{TEXT}}</div>{{/FIREWALL_ERROR}}
  {{#RULES_FORM}}<form method="post" action="/vms/{{ID_PATH}}/firewall-rules">
    <div class="table-wrap">
    <table class="workload-table" id="vm-firewall-rules">
      <thead><tr><th>Direction</th><th>Action</th><th>Protocol</th><th>Port</th><th>Priority</th><th><span class="visually-hidden">Remove</span></th></tr></thead>
      <tbody id="vm-firewall-rule-rows">{{#RULE_ROW}}<tr>
        <td><select name="fw_direction" aria-label="Direction"><option value=""{{#DIR_UNUSED}} selected{{/DIR_UNUSED}}>(unused)</option><option value="in"{{#DIR_IN}} selected{{/DIR_IN}}>in</option><option value="out"{{#DIR_OUT}} selected{{/DIR_OUT}}>out</option>{{#DIR_OTHER}}<option value="{{DIRECTION}}" selected>{{DIRECTION}}</option>{{/DIR_OTHER}}</select></td>
        <td><select name="fw_action" aria-label="Action"><option value="pass"{{#ACT_PASS}} selected{{/ACT_PASS}}>pass</option><option value="block"{{#ACT_BLOCK}} selected{{/ACT_BLOCK}}>block</option>{{#ACT_OTHER}}<option value="{{ACTION}}" selected>{{ACTION}}</option>{{/ACT_OTHER}}</select></td>
        <td><select name="fw_protocol" aria-label="Protocol"><option value=""{{#PROTO_ANY}} selected{{/PROTO_ANY}}>any</option><option value="tcp"{{#PROTO_TCP}} selected{{/PROTO_TCP}}>tcp</option><option value="udp"{{#PROTO_UDP}} selected{{/PROTO_UDP}}>udp</option><option value="icmp"{{#PROTO_ICMP}} selected{{/PROTO_ICMP}}>icmp</option>{{#PROTO_OTHER}}<option value="{{PROTOCOL}}" selected>{{PROTOCOL}}</option>{{/PROTO_OTHER}}</select></td>
        <td><input name="fw_port" type="text" value="{{PORT}}" placeholder="any, 22 or 8000-9000" aria-label="Port"></td>
        <td><input name="fw_priority" type="number" step="1" value="{{PRIORITY}}" aria-label="Priority"></td>
        <td><button class="btn btn-secondary rule-remove" type="button">Remove</button></td>
      </tr>{{/RULE_ROW}}</tbody>
    </table>
    </div>
    <div class="form-actions">
      <button class="btn btn-secondary" type="button" id="vm-add-firewall-rule">Add rule</button>
      <button class="btn btn-primary" type="submit">Save firewall rules</button>
    </div>
  </form>
  <template id="vm-firewall-rule-template"><tr>
    <td><select name="fw_direction" aria-label="Direction"><option value="" selected>(unused)</option><option value="in">in</option><option value="out">out</option></select></td>
    <td><select name="fw_action" aria-label="Action"><option value="pass" selected>pass</option><option value="block">block</option></select></td>
    <td><select name="fw_protocol" aria-label="Protocol"><option value="" selected>any</option><option value="tcp">tcp</option><option value="udp">udp</option><option value="icmp">icmp</option></select></td>
    <td><input name="fw_port" type="text" value="" placeholder="any, 22 or 8000-9000" aria-label="Port"></td>
    <td><input name="fw_priority" type="number" step="1" value="0" aria-label="Priority"></td>
    <td><button class="btn btn-secondary rule-remove" type="button">Remove</button></td>
  </tr></template>
  <script>
  (function () {
    var rows = document.getElementById("vm-firewall-rule-rows");
    var tpl = document.getElementById("vm-firewall-rule-template");
    document.getElementById("vm-add-firewall-rule").addEventListener("click", function () {
      rows.appendChild(tpl.content.firstElementChild.cloneNode(true));
    });
    rows.addEventListener("click", function (ev) {
      var btn = ev.target.closest && ev.target.closest(".rule-remove");
      if (btn) btn.closest("tr").remove();
    });
  })();
  </script>{{/RULES_FORM}}
  {{#RULES_READONLY}}{{#HAS_RULES}}<div class="table-wrap"><table class="workload-table">
    <thead><tr><th>Direction</th><th>Action</th><th>Protocol</th><th>Port</th><th>Priority</th></tr></thead>
    <tbody>{{#RULE}}<tr><td>{{DIRECTION}}</td><td>{{ACTION}}</td><td>{{PROTOCOL}}</td><td>{{PORT}}</td><td>{{PRIORITY}}</td></tr>{{/RULE}}</tbody>
  </table></div>{{/HAS_RULES}}{{#NO_RULES}}<p class="muted">No rules. Traffic is allowed by default.</p>{{/NO_RULES}}{{/RULES_READONLY}}
</section>
{{>REPLICA_FRESHNESS}}
<section class="panel" id="vm-snapshots">
  <h3>Snapshots</h3>
  <p class="muted">A snapshot is a ZFS checkpoint of this VM's entire disk. Restoring rolls the disk back to exactly that point, losing anything written since.</p>
  {{#SNAPSHOT_ERROR}}<div class="error-line" role="alert">{{TEXT}}</div>{{/SNAPSHOT_ERROR}}
  {{#RUNNING_NOTE}}<p class="muted">This VM is running. Stop it first before restoring a snapshot - restoring while running is refused.</p>{{/RUNNING_NOTE}}
  {{#SNAPSHOTS}}<div class="table-wrap"><table class="workload-table" id="vm-snapshot-table">
    <thead><tr><th>Name</th>{{#SNAPSHOT_ACTIONS_HEAD}}<th><span class="visually-hidden">Actions</span></th>{{/SNAPSHOT_ACTIONS_HEAD}}</tr></thead>
    <tbody>{{#SNAPSHOT}}<tr><td><code>{{NAME}}</code></td>{{#SNAPSHOT_ACTIONS}}<td class="row-actions">
      <form method="post" action="/vms/{{ID_PATH}}/snapshots/{{NAME_PATH}}/restore" class="inline-form" data-progress="Restoring {{ID}} to snapshot {{NAME}}" onsubmit="return confirm(this.getAttribute('data-confirm'))" data-confirm="Restore {{ID}} to snapshot {{NAME}}? The VM must be stopped first. The restore replaces its current disk contents and cannot be undone."><button class="btn" type="submit">Restore</button></form>
      <form method="post" action="/vms/{{ID_PATH}}/snapshots/{{NAME_PATH}}/delete" class="inline-form" onsubmit="return confirm(this.getAttribute('data-confirm'))" data-confirm="Delete snapshot {{NAME}} of {{ID}}? This cannot be undone."><button class="btn btn-danger" type="submit">Delete</button></form>
    </td>{{/SNAPSHOT_ACTIONS}}</tr>{{/SNAPSHOT}}</tbody>
  </table></div>{{/SNAPSHOTS}}
  {{#NO_SNAPSHOTS}}<p class="muted">No snapshots yet.</p>{{/NO_SNAPSHOTS}}
  {{#SNAPSHOT_FORM}}<form method="post" action="/vms/{{ID_PATH}}/snapshots" class="inline-form" data-progress="Creating snapshot">
    <label for="vm-snapshot-name" class="visually-hidden">Snapshot name</label>
    <input id="vm-snapshot-name" name="snapshot_name" type="text" required placeholder="before-upgrade" autocomplete="off" title="The name must be unique among this VM's snapshots.">
    <button class="btn btn-primary" type="submit">Create snapshot</button>
  </form>
  <p class="muted">The name must be unique among this VM's snapshots.</p>{{/SNAPSHOT_FORM}}
</section>
<section class="panel" id="vm-exposure">
  <h3>Public exposure</h3>
  {{#CLOUDFLARE_UNCONFIGURED}}<div class="error-line" role="note">The owning Comb has no Cloudflare Tunnel configured (or its status could not be confirmed). A hostname set here has no effect until that Comb's keeperd is configured with the Cloudflare token, zone, tunnel and tunnel credentials. <a href="/machine">Machine settings</a></div>{{/CLOUDFLARE_UNCONFIGURED}}
  {{#EXPOSED}}<p><a href="https://{{HOSTNAME}}" target="_blank" rel="noopener noreferrer">{{HOSTNAME}}</a> to local port {{PORT}}</p>{{/EXPOSED}}
  {{#NOT_EXPOSED}}<p class="muted">Not exposed.</p>{{/NOT_EXPOSED}}
  {{#EXPOSURE_ERROR}}<div class="error-line" role="alert">{{TEXT}}</div>{{/EXPOSURE_ERROR}}
  {{#EXPOSURE_FORM}}<form method="post" action="/vms/{{ID_PATH}}/cloudflare-exposure" class="inline-form">
    <label for="vm-cloudflare-hostname">Hostname</label>
    <input id="vm-cloudflare-hostname" name="cloudflare_hostname" type="text" value="{{HOSTNAME}}" placeholder="app.example.com" autocomplete="off"{{#EXPOSURE_DISABLED}} disabled{{/EXPOSURE_DISABLED}}>
    <label for="vm-cloudflare-port">Port</label>
    <input id="vm-cloudflare-port" name="cloudflare_port" type="number" min="1" max="65535" value="{{PORT}}"{{#EXPOSURE_DISABLED}} disabled{{/EXPOSURE_DISABLED}}>
    <button class="btn btn-primary" type="submit"{{#EXPOSURE_DISABLED}} disabled{{/EXPOSURE_DISABLED}}>Save</button>
  </form>
  <p class="muted">Clearing the hostname stops the exposure. A new hostname needs the VM on a managed network.</p>{{/EXPOSURE_FORM}}
</section>
{{#DANGER_ZONE}}<section class="panel danger-zone">
  <h3>Danger zone</h3>
  <button class="btn btn-danger" type="button" hx-delete="/vms/{{ID_PATH}}" hx-target="#vm-detail-error" hx-swap="innerHTML" hx-confirm="Delete {{ID}}?" data-progress="Deleting {{ID}}">Delete VM</button>
  <div id="vm-detail-error" aria-live="polite"></div>
</section>{{/DANGER_ZONE}}{{/VM}}
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
</body>
</html>
