{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="tallyd-config-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#LOOPBACK}}<div class="error-line" role="alert">{{LOOPBACK_WARNING}}</div>{{/LOOPBACK}}
<p class="field-help">These settings are read-only here: the internal token must match keeperd's tallyd token, and a change of Raft TLS material on one voter can cost quorum. Change them by editing <code>tallyd.json</code> and restarting varnel_tallyd.</p>
<dl class="detail-grid">
  <dt>Data directory</dt><dd><code>{{DATA_DIR}}</code></dd>
  <dt>Socket</dt><dd><code>{{SOCKET}}</code></dd>
  <dt>Raft bind address</dt><dd><code>{{RAFT_BIND}}</code></dd>
  <dt>Raft TLS certificate</dt><dd>{{#RAFT_TLS_CERT_SET}}<code>{{RAFT_TLS_CERT}}</code>{{/RAFT_TLS_CERT_SET}}{{#RAFT_TLS_CERT_UNSET}}(unset - plain TCP raft traffic){{/RAFT_TLS_CERT_UNSET}}</dd>
  <dt>Raft TLS key</dt><dd>{{#RAFT_TLS_KEY_SET}}<code>{{RAFT_TLS_KEY}}</code>{{/RAFT_TLS_KEY_SET}}{{#RAFT_TLS_KEY_UNSET}}(unset){{/RAFT_TLS_KEY_UNSET}}</dd>
  <dt>Raft TLS CA</dt><dd>{{#RAFT_TLS_CA_SET}}<code>{{RAFT_TLS_CA}}</code>{{/RAFT_TLS_CA_SET}}{{#RAFT_TLS_CA_UNSET}}(unset){{/RAFT_TLS_CA_UNSET}}</dd>
  <dt>Internal token</dt><dd>{{#TOKEN_SET}}<span class="badge true">set</span>{{/TOKEN_SET}}{{#TOKEN_UNSET}}<span class="badge unknown">not set</span>{{/TOKEN_UNSET}}</dd>
  <dt>Single node</dt><dd>{{#SINGLE_NODE}}<span class="badge true">yes</span>{{/SINGLE_NODE}}{{#NOT_SINGLE_NODE}}<span class="badge stopped">no</span>{{/NOT_SINGLE_NODE}}</dd>
</dl>
{{#ADMIN}}<h4>Correct a stale voter address</h4>
<p class="field-help">This only fixes the recorded address of an existing voter. The new address is tested for reachability before it is committed.</p>
{{#VOTER_ERROR}}<div class="error-line" role="alert">{{VOTER_ERROR_TEXT}}</div>{{/VOTER_ERROR}}
{{#VOTER_OK}}<div class="success-banner" role="status">{{VOTER_OK_TEXT}}</div>{{/VOTER_OK}}
<form class="settings-form" method="post" action="/machine/tallyd/update-voter-address" hx-post="/machine/tallyd/update-voter-address" hx-target="#tallyd-config-panel" hx-swap="innerHTML" data-progress="Correcting voter address">
  <div class="form-grid">
    <div class="form-row"><label for="tv-node">Node ID</label><input id="tv-node" type="text" name="node_id" required autocomplete="off"></div>
    <div class="form-row"><label for="tv-addr">New Raft address</label><input id="tv-addr" type="text" name="new_raft_bind_address" required placeholder="10.0.0.5:17600" autocomplete="off"></div>
  </div>
  <div class="form-actions"><button class="btn btn-primary" type="submit">Correct voter address</button></div>
</form>{{/ADMIN}}
