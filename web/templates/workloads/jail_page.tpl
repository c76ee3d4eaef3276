{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#LOAD_ERROR}}<div class="error-line" role="alert">{{ERROR}}</div>
<p><a href="/jails">Back to Jails</a></p>{{/LOAD_ERROR}}
{{#JAIL}}<div class="cards jail-cards">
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
    <h3>Network</h3>
    <dl class="detail-grid">
      <dt>Network</dt><dd>{{#NETWORK}}<code>{{NETWORK_ID}}</code>{{/NETWORK}}{{#INHERIT}}<span class="muted">ip4=inherit (host's network stack)</span>{{/INHERIT}}</dd>
      <dt>IP address</dt><dd>{{#ADDRESS}}<code>{{IP_ADDRESS}}</code>{{/ADDRESS}}{{#NO_ADDRESS}}<span class="muted">not assigned</span>{{/NO_ADDRESS}}</dd>
    </dl>
  </section>
</div>
{{>REPLICA_FRESHNESS}}
<section class="panel" id="jail-hostname">
  <h3>Host name</h3>
  <p class="muted">Changing the host name records the new name; it does not by itself change what already runs inside the jail until the jail is restarted.</p>
  {{#HOSTNAME_ERROR}}<div class="error-line" role="alert">{{TEXT}}</div>{{/HOSTNAME_ERROR}}
  {{#HOSTNAME_FORM}}<form method="post" action="/jails/{{ID_PATH}}/hostname" class="inline-form" data-progress="Saving host name">
    <label for="jail-hostname-input" class="visually-hidden">Host name</label>
    <input id="jail-hostname-input" name="hostname" type="text" value="{{HOSTNAME}}" autocomplete="off">
    <button class="btn" type="submit">Save</button>
  </form>{{/HOSTNAME_FORM}}{{#HOSTNAME_TEXT}}<p>{{#HAS_HOSTNAME}}<code>{{HOSTNAME}}</code>{{/HAS_HOSTNAME}}{{#NO_HOSTNAME}}<span class="muted">none</span>{{/NO_HOSTNAME}}</p>{{/HOSTNAME_TEXT}}
</section>
<section class="panel" id="jail-firewall">
  <h3>Firewall rules</h3>
  {{#NO_VNET}}<p class="muted">This jail shares the host's network stack, so pf has no interface of the jail's own to filter. Firewall rules need a network of the jail's own (VNET).</p>{{/NO_VNET}}
  {{#VNET}}<p class="muted">No rules means all traffic is allowed. Rules with a higher priority are evaluated later and win (pf's last match wins). The rule syntax and ordering are the same as for VMs.</p>
  {{#FIREWALL_ERROR}}<div class="error-line" role="alert">{{TEXT}}</div>{{/FIREWALL_ERROR}}
  {{#RULES_FORM}}<form method="post" action="/jails/{{ID_PATH}}/firewall-rules" data-progress="Saving firewall rules">
    <div class="table-wrap">
    <table class="workload-table" id="jail-firewall-rules">
      <thead><tr><th>Direction</th><th>Action</th><th>Protocol</th><th>Port</th><th>Priority</th><th><span class="visually-hidden">Remove</span></th></tr></thead>
      <tbody id="jail-firewall-rule-rows">{{#RULE_ROW}}<tr>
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
      <button class="btn btn-secondary" type="button" id="jail-add-firewall-rule">Add rule</button>
      <button class="btn btn-primary" type="submit">Save firewall rules</button>
    </div>
  </form>
  <template id="jail-firewall-rule-template"><tr>
    <td><select name="fw_direction" aria-label="Direction"><option value="" selected>(unused)</option><option value="in">in</option><option value="out">out</option></select></td>
    <td><select name="fw_action" aria-label="Action"><option value="pass" selected>pass</option><option value="block">block</option></select></td>
    <td><select name="fw_protocol" aria-label="Protocol"><option value="" selected>any</option><option value="tcp">tcp</option><option value="udp">udp</option><option value="icmp">icmp</option></select></td>
    <td><input name="fw_port" type="text" value="" placeholder="any, 22 or 8000-9000" aria-label="Port"></td>
    <td><input name="fw_priority" type="number" step="1" value="0" aria-label="Priority"></td>
    <td><button class="btn btn-secondary rule-remove" type="button">Remove</button></td>
  </tr></template>
  <script>
  (function () {
    var rows = document.getElementById("jail-firewall-rule-rows");
    var tpl = document.getElementById("jail-firewall-rule-template");
    document.getElementById("jail-add-firewall-rule").addEventListener("click", function () {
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
  </table></div>{{/HAS_RULES}}{{#NO_RULES}}<p class="muted">No rules. Traffic is allowed by default.</p>{{/NO_RULES}}{{/RULES_READONLY}}{{/VNET}}
</section>
<section class="panel">
  <h3>Lifecycle and deletion</h3>
  <p>Start, stop, restart, and delete remain on the Jails list. <a href="/jails">Back to Jails</a></p>
</section>{{/JAIL}}
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
</body>
</html>
